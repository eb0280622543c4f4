/*
 * Advances a gated delta memory over a sequence of tokens: for each token the state decays, is
 * corrected towards the token's value along its key, and is read with its query. The update entry
 * point derives decay and write strength, supplies a zero state if none is given, and picks one of
 * three engines: the tensor library's fast routine, a CPU kernel defined here, or a loop of tensor
 * operations. Each returns the outputs and the next state, which the caller passes in again to
 * continue the sequence. The state has shape [B, Hv, Dv, Dk].
 */
#include "PellucorCommon/GatedDelta.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/Autograd.h"
#include "Tensor/CustomKernel.h"
#include "Tensor/Eval.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/ThreadPool.h"

#include <mutex>
#include <string>

namespace pellucor {

using tensor::Array;
using tensor::Shape;

namespace {

// Tokens per recomputed chunk in the operation loop: 40 tokens run as 16, 16 and 8.
constexpr int64_t chunkSize = 16;

[[noreturn]] void stop(const std::string& message) { fatalError(message.c_str()); }

// ---- the "gated_delta_step" kernel ---------------------------------------------------------

/// Lanes of the compensated sums: like the lanes of one SIMD group, each keeps its own Kahan
/// sum over every lanes-th entry, and the lanes are added at the end. Independent lanes let the
/// compiler overlap (or vectorize) what a single compensated sum would serialize.
constexpr int lanes = 8;

float laneTotal(const float* sum) {
  float total = 0.0f;
  for (int l = 0; l < lanes; ++l) total += sum[l];
  return total;
}

/// s ← g·s; returns s·k (Kahan-compensated per lane).
float decayAndDot(float* s, float g, const float* k, int n) {
  float sum[lanes] = {}, c[lanes] = {};
  // The inner loop always runs all eight lanes, so n must be a multiple of 8 or it would pass the
  // end of the row. The kernel's entry point demands a multiple of 32.
  for (int i = 0; i < n; i += lanes)
    for (int l = 0; l < lanes; ++l) {
      const float si = s[i + l] * g;
      s[i + l] = si;
      const float term = si * k[i + l] - c[l];
      const float next = sum[l] + term;
      // Captures the rounding error of the addition just made, which the next term of the same
      // lane subtracts. The order of operations matters: algebraically this is zero, so a compiler
      // allowed to reassociate floating point would remove the compensation.
      c[l] = (next - sum[l]) - term;
      sum[l] = next;
    }
  return laneTotal(sum);
}

/// s ← s + delta·k; returns s·q (Kahan-compensated per lane).
float updateAndDot(float* s, float delta, const float* k, const float* q, int n) {
  float sum[lanes] = {}, c[lanes] = {};
  for (int i = 0; i < n; i += lanes)
    for (int l = 0; l < lanes; ++l) {
      // The row is written and read in one pass, so the dot product already sees the corrected
      // state.
      const float si = s[i + l] + k[i + l] * delta;
      s[i + l] = si;
      const float term = si * q[i + l] - c[l];
      const float next = sum[l] + term;
      c[l] = (next - sum[l]) - term;
      sum[l] = next;
    }
  return laneTotal(sum);
}


/// One state row per work item, carried through every token of the block. The dot products
/// use Kahan-compensated sums so the state stays stable over long blocks.
void gatedDeltaStep(tensor::fast::KernelContext& ctx, bool masked) {
  const int Dk = ctx.templateInt("Dk"), Dv = ctx.templateInt("Dv"), Hk = ctx.templateInt("Hk"),
            Hv = ctx.templateInt("Hv");
  const float* q = ctx.input("q").data<float>();
  const float* k = ctx.input("k").data<float>();
  const float* v = ctx.input("v").data<float>();
  const float* g = ctx.input("g").data<float>();
  const float* beta = ctx.input("beta").data<float>();
  const float* stateIn = ctx.input("state_in").data<float>();
  const int64_t T = ctx.input("T").item<int64_t>();
  const uint8_t* mask = masked ? ctx.input("mask").data<uint8_t>() : nullptr;
  float* y = ctx.output("y").mutableData<float>();
  float* stateOut = ctx.output("state_out").mutableData<float>();
  // The third grid entry is batch times value heads, as the kernel's caller sets it up.
  const int64_t heads = ctx.grid()[2];
  const int64_t rows = int64_t(heads) * Dv;
  // A row depends on no other row and writes only its own output column and state row, so ranges
  // can run in parallel without locking.
  tensor::parallelFor(rows, 16, [&](int64_t begin, int64_t end) {
    // One scratch row per range, refilled for each row, so the input state is never modified.
    std::vector<float> s(static_cast<size_t>(Dk));
    for (int64_t row = begin; row < end; ++row) {
      const int64_t n = row / Dv, dv = row % Dv;
      // Unpacks the flat row. With Hv = 32, Hk = 16 and Dv = 128, row 4500 is n = 35 and dv = 20,
      // hence batch 1, value head 3, and key head 3 / 2 = 1.
      const int64_t b = n / Hv, hv = n % Hv, hk = hv / (Hv / Hk);
      const float* in = stateIn + (n * Dv + dv) * Dk;
      std::copy(in, in + Dk, s.begin());
      for (int64_t t = 0; t < T; ++t) {
        const int64_t bt = b * T + t;
        float* yOut = y + (bt * Hv + hv) * Dv + dv;
        // A masked token gives zero output and skips the decay as well as the write, so the state
        // passes through unchanged. The mask holds one byte per batch entry and token.
        if (mask && !mask[bt]) {
          *yOut = 0.0f;
          continue;
        }
        // Queries and keys are indexed by key head, so value heads that share one read the same
        // data and nothing has to be repeated beforehand.
        const float* kt = k + (bt * Hk + hk) * Dk;
        const float* qt = q + (bt * Hk + hk) * Dk;
        const float gt = g[bt * Hv + hv], bt_ = beta[bt * Hv + hv];
        // The decay happens inside this call, so it has to run before the update below. With a
        // single nonzero entry s = 2, g = 0.5, k = q = 1, v = 3 and beta = 0.5: s decays to 1,
        // delta is (3 - 1) * 0.5 = 1, s becomes 2 and the output is 2.
        const float delta = (v[(bt * Hv + hv) * Dv + dv] - decayAndDot(s.data(), gt, kt, Dk)) * bt_;
        const float out = updateAndDot(s.data(), delta, kt, qt, Dk);
        *yOut = out;
      }
      std::copy(s.begin(), s.end(), stateOut + (n * Dv + dv) * Dk);
    }
  });
}

void registerKernels() {
  static std::once_flag once;
  // Makes registration happen once, even if several threads reach their first kernel call
  // together. The names must match those used where the kernels are created.
  std::call_once(once, [] {
    tensor::fast::registerKernel("gated_delta_step", [](tensor::fast::KernelContext& c) { gatedDeltaStep(c, false); });
    tensor::fast::registerKernel("gated_delta_step_mask",
                                 [](tensor::fast::KernelContext& c) { gatedDeltaStep(c, true); });
  });
}

bool hasFastGatedDelta(int64_t Hk, int64_t Hv, int64_t Dk, int64_t Dv, bool masked) {
  // The fast routine is used only without a mask, at width 128 for both keys and values, and for
  // the head pairs listed below.
  if (masked || Dk != 128 || Dv != 128) return false;
  static const std::pair<int64_t, int64_t> layouts[] = {{32, 32}, {24, 24}, {16, 16}, {16, 32}, {16, 48}, {16, 64}};
  for (const auto& [k, v] : layouts)
    if (k == Hk && v == Hv) return true;
  return false;
}

// ---- the operation loop --------------------------------------------------------------------

/// The tokens of one chunk, one after another.
std::pair<Array, Array> steps(const Array& q, const Array& k, const Array& v, const Array& g, const Array& beta,
                              Array state, const std::optional<Array>& mask) {
  // Queries and keys must already have as many heads as the values here; the caller repeats them.
  const int64_t T = q.shape(1);
  std::vector<Array> ys;
  ys.reserve(size_t(T));
  for (int64_t t = 0; t < T; ++t) {
    Array qt = tensor::squeeze(tensor::slice(q, 1, t, t + 1), 1); // [B, Hv, Dk]
    Array kt = tensor::squeeze(tensor::slice(k, 1, t, t + 1), 1);
    Array vt = tensor::squeeze(tensor::slice(v, 1, t, t + 1), 1); // [B, Hv, Dv]
    Array gt = tensor::squeeze(tensor::slice(g, 1, t, t + 1), 1);
    Array bt = tensor::squeeze(tensor::slice(beta, 1, t, t + 1), 1); // [B, Hv]
    Array decay;
    // With the time axis gone, the decay is either one number per head, spread over the whole
    // state matrix, or has a further axis that lines up with the key width.
    if (gt.ndim() == 2) decay = tensor::expandDims(gt, {2, 3});
    else if (gt.ndim() == 3) decay = tensor::expandDims(gt, 2);
    else stop("Unsupported gating shape " + tensor::shapeToString(gt.shape()));
    // Kept so that masked entries can take back the state from before both the decay and the
    // write.
    Array before = state;
    Array s = tensor::multiply(state, decay);
    // Reads what the decayed memory currently returns for this key; the difference from the value
    // is what gets written.
    Array kvMem = tensor::sum(tensor::multiply(s, tensor::expandDims(kt, 2)), -1); // [B, Hv, Dv]
    Array delta = tensor::multiply(tensor::subtract(vt, kvMem), tensor::expandDims(bt, 2));
    // An outer product by broadcasting: delta as [B, Hv, Dv, 1] times the key as [B, Hv, 1, Dk]
    // gives one correction per state entry.
    s = tensor::add(s, tensor::multiply(tensor::expandDims(delta, 3), tensor::expandDims(kt, 2)));
    ys.push_back(tensor::sum(tensor::multiply(s, tensor::expandDims(qt, 2)), -1).asType(q.dtype()));
    if (mask) {
      Array mt = tensor::squeeze(tensor::slice(*mask, 1, t, t + 1), 1);
      Array m;
      // The mask is given trailing axes of size 1 so that it broadcasts over the four-axis state,
      // whether it holds one flag per batch entry or finer ones.
      if (mt.ndim() == 1) m = tensor::reshape(mt, {mt.shape(0), 1, 1, 1});
      else if (mt.ndim() == 2) m = tensor::expandDims(mt, {2, 3});
      else if (mt.ndim() == 3) m = tensor::expandDims(mt, -1);
      else stop("Unsupported mask shape " + tensor::shapeToString(mt.shape()));
      s = tensor::where(m, s, before);
    }
    state = s;
  }
  return {tensor::stack(ys, 1), state};
}

// The operation loop's chunks, as functions whose gradient is their step loop run again from the
// chunk's inputs (queries, keys, values, decay, write strength, state and, for `masked`, the
// mask): training then holds the state at chunk boundaries, not at every token.
namespace GatedDeltaRecompute {
const tensor::RecomputedFunction& unmasked() {
  static const tensor::RecomputedFunction f([](const std::vector<Array>& in) {
    auto [y, next] = steps(in[0], in[1], in[2], in[3], in[4], in[5], std::nullopt);
    return std::vector<Array>{y, next};
  });
  return f;
}
const tensor::RecomputedFunction& masked() {
  static const tensor::RecomputedFunction f([](const std::vector<Array>& in) {
    auto [y, next] = steps(in[0], in[1], in[2], in[3], in[4], in[5], in[6]);
    return std::vector<Array>{y, next};
  });
  return f;
}
} // namespace GatedDeltaRecompute

} // namespace

Array computeGatedDeltaG(const Array& aLog, const Array& a, const Array& dtBias) {
  static tensor::CompiledFunction compiled = tensor::compile(
      [](const std::vector<Array>& in) -> std::vector<Array> {
        Array x = tensor::add(in[1], in[2]);
        // log(exp(x) + exp(0)) is softplus, computed without overflow for large x.
        Array softplus = tensor::logAddExp(x, tensor::zerosLike(x));
        Array rate = tensor::exp(in[0].asType(tensor::float32));
        // The decay is exp(-exp(aLog) * softplus(a + dtBias)), which lies between 0 and 1 because
        // the exponent is not positive. With aLog = 0 and a + dtBias = 0 it is exp(-ln 2) = 0.5.
        return {tensor::exp(tensor::negative(tensor::multiply(rate, softplus)))};
      },
      true);
  return compiled({aLog, a, dtBias}).front();
}

GatedDeltaEngine gatedDeltaEngine(const Shape& qShape, const Shape& vShape, bool masked, bool useKernel) {
  // Tested first and regardless of useKernel, which only chooses between the other two engines.
  if (hasFastGatedDelta(qShape[2], vShape[2], qShape[3], vShape[3], masked)) return GatedDeltaEngine::fast;
  // The same multiple of 32 that the kernel's entry point insists on; any other width goes to the
  // operation loop instead of stopping the program.
  if (useKernel && qShape[3] % 32 == 0) return GatedDeltaEngine::kernel;
  return GatedDeltaEngine::operations;
}

std::pair<Array, Array> gatedDeltaOps(const Array& q0, const Array& k0, const Array& v, const Array& g,
                                      const Array& beta, const std::optional<Array>& state0,
                                      const std::optional<Array>& mask) {
  Array q = q0, k = k0;
  const int64_t repeats = v.shape(2) / q.shape(2);
  if (repeats >= 2) {
    // Each head is repeated next to itself: 16 heads for 32 value heads become 0, 0, 1, 1 and so
    // on, the same pairing the kernel gets by dividing the head index.
    q = tensor::repeat(q, repeats, 2);
    k = tensor::repeat(k, repeats, 2);
  }
  const int64_t B = q.shape(0), T = q.shape(1), Dk = q.shape(3), Hv = v.shape(2), Dv = v.shape(3);
  Array state = state0 ? *state0 : tensor::zeros({B, Hv, Dv, Dk}, tensor::float32);
  std::vector<Array> ys;
  for (int64_t start = 0; start < T; start += chunkSize) {
    const int64_t end = std::min(T, start + chunkSize);
    auto cut = [&](const Array& a) { return tensor::slice(a, 1, start, end); };
    // The order is a contract with the recomputed functions, which read their inputs by position;
    // the mask, if present, must come last.
    std::vector<Array> chunk{cut(q), cut(k), cut(v), cut(g), cut(beta), state};
    if (mask) chunk.push_back(cut(*mask));
    std::vector<Array> out = mask ? GatedDeltaRecompute::masked()(chunk) : GatedDeltaRecompute::unmasked()(chunk);
    ys.push_back(out[0]);
    // Each chunk starts from the state the previous one returned, so chunks have to run in order.
    state = out[1];
  }
  // A sequence of no tokens leaves nothing to concatenate: the result has an empty time axis and
  // the state is returned as it came.
  if (ys.empty()) return {tensor::zeros({B, 0, Hv, Dv}, q0.dtype()), state};
  return {ys.size() == 1 ? ys.front() : tensor::concatenate(ys, 1), state};
}

std::pair<Array, Array> gatedDeltaKernel(const Array& q, const Array& k, const Array& v, const Array& g,
                                         const Array& beta, const Array& state, const std::optional<Array>& mask) {
  // Must come before the kernels are created and called by name below.
  registerKernels();
  const int64_t B = q.shape(0), T = q.shape(1), Hk = q.shape(2), Dk = q.shape(3), Hv = v.shape(2), Dv = v.shape(3);
  if (Dk % 32 != 0) stop("Gated delta kernel not available");
  static const tensor::fast::CustomKernel plain = tensor::fast::customKernel(
      "gated_delta_step", {"q", "k", "v", "g", "beta", "state_in", "T"}, {"y", "state_out"});
  static const tensor::fast::CustomKernel masked = tensor::fast::customKernel(
      "gated_delta_step_mask", {"q", "k", "v", "g", "beta", "state_in", "T", "mask"}, {"y", "state_out"});
  // The CPU kernel computes in float32 throughout; the output returns in q's dtype.
  std::vector<Array> inputs{q.asType(tensor::float32),    k.asType(tensor::float32),
                            v.asType(tensor::float32),    g.asType(tensor::float32),
                            beta.asType(tensor::float32), state.asType(tensor::float32),
                            Array(int32_t(T), tensor::int32)};
  // Appended last to match the input names of the masked kernel.
  if (mask) inputs.push_back(mask->asType(tensor::uint8));
  tensor::fast::TemplateArgs args{{"InT", tensor::float32}, {"StT", tensor::float32}, {"Dk", int(Dk)},
                                  {"Dv", int(Dv)},         {"Hk", int(Hk)},          {"Hv", int(Hv)}};
  const tensor::fast::CustomKernel& kernel = mask ? masked : plain;
  // The last grid entry, B * Hv, is what the kernel reads back as its head count; together with Dv
  // it sets the number of state rows.
  std::vector<Array> outs = kernel(inputs, args, {32, int(Dv), int(B * Hv)}, {32, 4, 1},
                                   {{B, T, Hv, Dv}, state.shape()}, {tensor::float32, tensor::float32});
  return {outs[0].asType(q.dtype()), outs[1]};
}

std::pair<Array, Array> gatedDeltaUpdate(const Array& q, const Array& k, const Array& v, const Array& a,
                                         const Array& b, const Array& aLog, const Array& dtBias,
                                         const std::optional<Array>& state0, const std::optional<Array>& mask,
                                         bool useKernel) {
  // The sigmoid keeps the write strength between 0, which writes nothing, and 1, which corrects
  // the full difference.
  Array beta = tensor::sigmoid(b).asType(tensor::float32);
  Array g = computeGatedDeltaG(aLog, a, dtBias);
  // The state is held in float32 whatever the type of the inputs, while the outputs go back to the
  // type of q.
  Array state = state0 ? state0->asType(tensor::float32)
                       : tensor::zeros({q.shape(0), v.shape(2), v.shape(3), q.shape(3)}, tensor::float32);
  switch (gatedDeltaEngine(q.shape(), v.shape(), mask.has_value(), useKernel)) {
  case GatedDeltaEngine::fast: {
    auto [y, next] = tensor::fast::gatedDelta(q.asType(tensor::float32), k.asType(tensor::float32), v, g, beta, state);
    return {y.asType(q.dtype()), next};
  }
  case GatedDeltaEngine::kernel: return gatedDeltaKernel(q, k, v, g, beta, state, mask);
  case GatedDeltaEngine::operations: break;
  }
  return gatedDeltaOps(q, k, v, g, beta, state, mask);
}

} // namespace pellucor

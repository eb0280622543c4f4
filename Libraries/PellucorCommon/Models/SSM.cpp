/*
 * Advances a selective state-space recurrence over a sequence and returns the outputs with the new
 * state. ssmUpdate picks the path: one position with a carried state goes through ssmStep to a
 * registered CPU kernel that spreads state rows over threads, and anything else goes to ssmAttn,
 * which turns each chunk of positions into matrix products and hands the state on to the next
 * chunk. Both paths check the groups, take their time step from computeDt and cast the results
 * back to the callers' dtypes.
 */
#include "PellucorCommon/Models/SSM.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/CustomKernel.h"
#include "Tensor/Ops.h"
#include "Tensor/ThreadPool.h"

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

namespace pellucor {

using tensor::Array;

namespace ssmkernel {

// What the blocks of four leave over goes straight into total: n = 10 takes two blocks, then k = 8
// and 9.
float rowPortable(const float* stateIn, float* stateOut, const float* b, const float* c, float dA, float xdt, int n) {
  // Four independent partial sums, like the lanes of a vector unit.
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int k = 0;
  for (; k + 4 <= n; k += 4)
    for (int l = 0; l < 4; ++l) {
      const float v = dA * stateIn[k + l] + xdt * b[k + l];
      stateOut[k + l] = v;
      acc[l] += v * c[k + l];
    }
  float total = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; k < n; ++k) {
    const float v = dA * stateIn[k] + xdt * b[k];
    stateOut[k] = v;
    total += v * c[k];
  }
  return total;
}

} // namespace ssmkernel

namespace {

[[noreturn]] void stop(const std::string& message) { fatalError(message.c_str()); }

using RowFunction = float (*)(const float*, float*, const float*, const float*, float, float, int);

RowFunction rowFunction() {
#if defined(__x86_64__)
  const tensor::Isa isa = tensor::kernelIsa();
  if (isa == tensor::Isa::avx2 || isa == tensor::Isa::avx512) return &ssmkernel::rowAvx2;
#endif
  return &ssmkernel::rowPortable;
}

/// "ssm_kernel": one position of the recurrence for every (row·head, head-dimension) state row.
/// Inputs X [b, 1, h, dh], A_log [h], B and C [b, 1, g, ds], D [h], dt [b, 1, h] (the effective
/// step), state_in [b, h, dh, ds], all float32; outputs out [b, 1, h, dh] and state_out.
void ssmKernel(tensor::fast::KernelContext& ctx) {
  const int Dh = ctx.templateInt("Dh"), Ds = ctx.templateInt("Ds"), H = ctx.templateInt("H"),
            G = ctx.templateInt("G");
  // These sizes are divisors below (r / Dh, 16384 / Ds, n % H, n / G), so a zero has to stop here.
  if (Dh < 1 || Ds < 1 || H < 1 || G < 1) stop("ssm_kernel: sizes must be positive");
  const float* x = ctx.input("X").data<float>();
  const float* aLog = ctx.input("A_log").data<float>();
  const float* b = ctx.input("B").data<float>();
  const float* c = ctx.input("C").data<float>();
  const float* d = ctx.input("D").data<float>();
  const float* dt = ctx.input("dt").data<float>();
  const float* stateIn = ctx.input("state_in").data<float>();
  float* out = ctx.output("out").mutableData<float>();
  float* stateOut = ctx.output("state_out").mutableData<float>();
  const int64_t rowHeads = ctx.grid()[2];
  const int64_t rows = rowHeads * Dh;
  const RowFunction row = rowFunction();
  // Aims at about 16384 state elements per piece of work: Ds = 64 gives 256 rows. A Ds above 16384
  // divides to 0, which the max lifts to 1.
  const int64_t grain = std::max<int64_t>(1, 16384 / Ds);
  tensor::parallelFor(rows, grain, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const int64_t n = r / Dh, dIndex = r % Dh;
      // n counts heads across the whole batch, and G is the number of heads per group. With H = 8
      // and G = 4, n = 13 is head 5 of batch row 1, and gi = 3 is that row's second group, because
      // each batch row takes H / G = 2 entries of B and C.
      const int64_t head = n % H, gi = n / G;
      const float dtv = dt[n];
      const float dA = std::exp(-std::exp(aLog[head]) * dtv);
      const float xv = x[n * Dh + dIndex];
      // Equal to r * Ds, so two rows never write the same part of state_out or out and the threads
      // need no lock.
      const int64_t offset = (n * Dh + dIndex) * Ds;
      const float acc = row(stateIn + offset, stateOut + offset, b + gi * Ds, c + gi * Ds, dA, xv * dtv, Ds);
      out[n * Dh + dIndex] = acc + xv * d[head];
    }
  });
}

const tensor::fast::CustomKernel& kernel() {
  static std::once_flag once;
  std::call_once(once, [] { tensor::fast::registerKernel("ssm_kernel", &ssmKernel); });
  static const tensor::fast::CustomKernel k = tensor::fast::customKernel(
      "ssm_kernel", {"X", "A_log", "B", "C", "D", "dt", "state_in"}, {"out", "state_out"});
  return k;
}

void checkGroups(const Array& x, const Array& B) {
  const int64_t h = x.shape(2), g = B.shape(-2);
  if (g < 1 || h % g != 0) stop("SSM groups must be positive and divide the heads");
}

// Groups p, q with repeats 2 become heads p, p, q, q, the same order that n / G assumes in the
// kernel.
Array heads(const Array& perGroup, int64_t repeats) {
  // [b, c, g, ds] → [b, h, c, ds], each group's r heads next to each other.
  Array t = tensor::transpose(perGroup, {0, 2, 1, 3});
  return repeats > 1 ? tensor::repeat(t, repeats, 1) : t;
}

} // namespace

Array computeDt(const Array& dt, const Array& dtBias, SSMTimeStepLimit limit) {
  Array v = tensor::add(dt.asType(tensor::float32), dtBias.asType(tensor::float32));
  // log(exp(v) + exp(0)) is softplus without overflow for large v: v = 0 gives about 0.693, which
  // limits of 0.001 and 0.1 then clip to 0.1.
  Array soft = tensor::logAddExp(v, tensor::zerosLike(v));
  std::optional<Array> hi;
  if (std::isfinite(limit.high)) hi = Array(limit.high);
  return tensor::clip(soft, Array(limit.low), hi);
}

Array segsum(const Array& x0, const std::optional<Array>& mask) {
  Array x = x0;
  const int64_t c = x.shape(-1);
  std::optional<Array> m;
  if (mask) {
    m = mask->asType(tensor::float32);
    x = tensor::multiply(x, tensor::expandDims(*m, 1).asType(x.dtype()));
  }
  tensor::Shape shape = x.shape();
  shape.push_back(c);
  Array r = tensor::broadcastTo(tensor::expandDims(x, -1), shape);
  // Row i now holds x[i] in the columns left of the diagonal, so the running sum down column j
  // starts at x[j + 1]. For x = [p, q, r] the rows come out as [0, 0, 0], [q, 0, 0], [q + r, r,
  // 0].
  r = tensor::tril(r, -1);
  Array s = tensor::cumsum(r, -2);
  if (m) {
    // Nonzero only where both positions are valid. The −∞ put elsewhere, masked diagonal entries
    // included, turns to 0 under the caller's exp.
    Array pair = tensor::multiply(tensor::expandDims(*m, -1), tensor::expandDims(*m, 1)); // [b, c, c]
    Array keep = tensor::notEqual(tensor::expandDims(pair, 1), Array(0.0f));
    s = tensor::where(keep, s, Array(-std::numeric_limits<float>::infinity(), s.dtype()));
  }
  return s;
}

std::pair<Array, Array> ssmAttn(const Array& x, const Array& aLog, const Array& B, const Array& C, const Array& d,
                                const Array& dt, const Array& dtBias, const std::optional<Array>& state,
                                SSMTimeStepLimit limit, const std::optional<Array>& mask,
                                const std::optional<Array>& lengths0, int64_t step) {
  checkGroups(x, B);
  if (step < 1) stop("SSM chunk length must be positive");
  const int64_t b = x.shape(0), l = x.shape(1), h = x.shape(2), dh = x.shape(3), g = B.shape(-2);
  const int64_t r = h / g;
  Array dtEff = computeDt(dt, dtBias, limit);
  Array A = tensor::reshape(tensor::negative(tensor::exp(aLog).asType(dtEff.dtype())), {1, 1, h});
  Array dtA = tensor::multiply(dtEff, A);
  Array xdt = tensor::multiply(x, tensor::expandDims(dtEff, -1));
  const tensor::Dtype outDtype = state ? state->dtype() : x.dtype();
  std::optional<Array> S = state;
  std::optional<Array> lengths;
  if (lengths0) lengths = lengths0->asType(tensor::int32);
  std::vector<Array> ys;
  for (int64_t s = 0; s < l; s += step) {
    const int64_t e = std::min(l, s + step), c = e - s;
    auto cut = [&](const Array& a) { return tensor::slice(a, 1, s, e); };
    Array xdtC = cut(xdt), dtAC = cut(dtA);
    Array bHeads = heads(cut(B), r).asType(tensor::float32);  // [b, h, c, ds]
    Array cHeads = heads(cut(C), r).asType(tensor::float32);  // [b, h, c, ds]
    std::optional<Array> maskC;
    if (mask) maskC = cut(*mask);
    // Entry [i, j] is C at position i dotted with B at position j. Multiplied by lm, the decay
    // from j to i, it weighs how much of input j reaches output i.
    Array cb = tensor::matmul(cHeads, tensor::swapAxes(bHeads, -1, -2)); // [b, h, c, c]
    Array lm = tensor::exp(segsum(tensor::transpose(dtAC, {0, 2, 1}), maskC));
    // segsum leaves 0 above the diagonal, which exp turns to 1, so tril is needed to keep later
    // inputs out of earlier outputs.
    Array m = tensor::tril(tensor::multiply(cb, lm));
    Array xdtT = tensor::transpose(xdtC, {0, 2, 1, 3}).asType(tensor::float32); // [b, h, c, dh]
    Array y = tensor::transpose(tensor::matmul(m, xdtT), {0, 2, 1, 3});        // [b, c, h, dh]
    Array decay;
    if (lengths) {
      // Index of each row's last valid position in this chunk, at least 0. With step 256 a length
      // of 300 picks 255, then 44 remain and pick 43. Lengths must not exceed l, or a short last
      // chunk finds no match in pick.
      Array rb = tensor::maximum(tensor::subtract(tensor::minimum(*lengths, Array(int32_t(step))), Array(int32_t(1))),
                                 Array(int32_t(0)));
      Array pick = tensor::equal(tensor::reshape(tensor::arange(int(c)), {1, c}),
                                 tensor::expandDims(rb, 1))
                       .asType(tensor::float32); // [b, c]
      // The one-hot row selects line rb of lm, the decay from each position to the last valid one.
      // Columns after it drop to 0 only through the mask's −∞, so lengths need the matching mask.
      decay = tensor::squeeze(tensor::matmul(tensor::reshape(pick, {b, 1, 1, c}), lm), 2); // [b, h, c]
    } else {
      decay = tensor::squeeze(tensor::slice(lm, 2, c - 1, c), 2);
    }
    Array weighted = tensor::multiply(tensor::swapAxes(xdtT, -1, -2), tensor::expandDims(decay, 2)); // [b,h,dh,c]
    Array next = tensor::matmul(weighted, bHeads); // [b, h, dh, ds]
    if (S) {
      // Padding neither adds to the state nor decays it: the carried state reaches a row's
      // next call as it stood after that row's last real position.
      Array dtAValid = maskC ? tensor::multiply(dtAC, tensor::expandDims(maskC->asType(dtAC.dtype()), -1)) : dtAC;
      // Decay from the start of the chunk through each position. The last entry carries the old
      // state across the whole chunk; each entry also weighs what that state adds to the output at
      // its position.
      Array p = tensor::exp(tensor::cumsum(dtAValid, 1)); // [b, c, h]
      Array last = tensor::reshape(tensor::slice(p, 1, c - 1, c), {b, h, 1, 1});
      Array carried = S->asType(tensor::float32);
      next = tensor::add(next, tensor::multiply(last, carried));
      Array off = tensor::matmul(cHeads, tensor::swapAxes(carried, -1, -2)); // [b, h, c, dh]
      off = tensor::multiply(tensor::transpose(off, {0, 2, 1, 3}), tensor::expandDims(p, -1));
      y = tensor::add(y, off);
      if (lengths) {
        // A row whose valid tokens are all behind this chunk keeps its state: decaying it over
        // padding would corrupt what the next call continues from.
        Array ended = tensor::reshape(tensor::lessEqual(*lengths, Array(int32_t(0))), {b, 1, 1, 1});
        next = tensor::where(ended, carried, next);
      }
    }
    ys.push_back(y.asType(x.dtype()));
    // The next chunk starts from the state rounded to outDtype, just as a separate call would.
    S = next.asType(outDtype);
    if (lengths) lengths = tensor::subtract(*lengths, Array(int32_t(step)));
  }
  if (!S || ys.empty()) stop("SSM update did not produce a state");
  Array y = ys.size() == 1 ? ys.front() : tensor::concatenate(ys, 1);
  y = tensor::add(y, tensor::multiply(x, tensor::reshape(d, {1, 1, h, 1})));
  (void)dh;
  return {y, *S};
}

std::pair<Array, Array> ssmStep(const Array& x, const Array& aLog, const Array& B, const Array& C, const Array& d,
                                const Array& dt, const Array& dtBias, const Array& state, SSMTimeStepLimit limit) {
  checkGroups(x, B);
  const int64_t b = x.shape(0), h = x.shape(2), dh = x.shape(3), g = B.shape(-2), ds = B.shape(-1);
  auto f32 = [](const Array& a) { return a.asType(tensor::float32); };
  std::vector<Array> inputs{f32(x), f32(aLog), f32(B), f32(C), f32(d), computeDt(dt, dtBias, limit), f32(state)};
  // The kernel computes in float32; the results return in the callers' dtypes.
  tensor::fast::TemplateArgs args{{"T", tensor::float32}, {"U", tensor::float32}, {"Dh", int(dh)},
                                  {"Ds", int(ds)},        {"H", int(h)},          {"G", int(h / g)}};
  // The kernel takes its row count from the third grid entry, so that has to be b * h; G is heads
  // per group, not the group count.
  std::vector<Array> outs = kernel()(inputs, args, {32, int(dh), int(b * h)}, {32, 8, 1},
                                     {{b, 1, h, dh}, state.shape()}, {tensor::float32, tensor::float32});
  return {outs[0].asType(x.dtype()), outs[1].asType(state.dtype())};
}

std::pair<Array, Array> ssmUpdate(const Array& hiddenStates, const Array& aLog, const Array& B, const Array& C,
                                  const Array& d, const Array& dt, const Array& dtBias,
                                  const std::optional<Array>& state, SSMTimeStepLimit limit,
                                  const std::optional<Array>& mask, const std::optional<Array>& lengths,
                                  int64_t step) {
  // A single position without a state takes the chunked form, which treats the absent state as
  // zero; the kernel always reads a state array.
  if (hiddenStates.shape(1) == 1 && state) return ssmStep(hiddenStates, aLog, B, C, d, dt, dtBias, *state, limit);
  return ssmAttn(hiddenStates, aLog, B, C, d, dt, dtBias, state, limit, mask, lengths, step);
}

} // namespace pellucor

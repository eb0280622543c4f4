/*
 * Runs one decoding position through a kernel registered under a fixed name. gatedDeltaDecodeStep
 * registers the kernel once, checks that the shapes agree and passes the widths as template
 * arguments, because the kernel works on flat float buffers. decodeStepKernel widens its inputs to
 * float32 scratch, except the recurrent state, and handles the batch rows one after another. That
 * leaves the mixed q, k, v and the per-head decay and write strength ready for a parallel loop
 * over value heads. The loop writes the new recurrent state straight into its output array, while
 * the other two outputs are narrowed at the end.
 */
#include "PellucorLLM/Models/GatedDeltaDecodeStep.h"

#include "Tensor/CustomKernel.h"
#include "Tensor/Error.h"
#include "Tensor/ThreadPool.h"

#include <cmath>
#include <mutex>
#include <string>

namespace pellucor {

using tensor::Array;
using tensor::Dtype;

namespace {

const char* const kernelName = "qwen35_gated_delta_decode_step";

/// x rounded to `dtype` (and read back as float).
inline float roundTo(Dtype dtype, float x) {
  // Narrowing and widening again drops the bits `dtype` cannot hold: 33.94 becomes 34 in bfloat16,
  // whose step between 32 and 64 is 0.25. Other dtypes pass x through unchanged.
  switch (dtype) {
  case Dtype::bfloat16: return tensor::bfloat16ToFloat(tensor::floatToBfloat16(x));
  case Dtype::float16: return tensor::halfToFloat(tensor::floatToHalf(x));
  default: return x;
  }
}

/// The elements of a row-contiguous float array, as float32.
void readFloats(const Array& a, std::vector<float>& out) {
  const size_t n = size_t(a.size());
  out.resize(n);
  switch (a.dtype()) {
  case Dtype::float32: std::copy_n(a.data<float>(), n, out.data()); break;
  case Dtype::bfloat16: {
    const auto* p = a.data<tensor::BFloat16>();
    for (size_t i = 0; i < n; ++i) out[i] = tensor::toFloat(p[i]);
    break;
  }
  case Dtype::float16: {
    const auto* p = a.data<tensor::Half>();
    for (size_t i = 0; i < n; ++i) out[i] = tensor::toFloat(p[i]);
    break;
  }
  default: throw tensor::Error("gatedDeltaDecodeStep", "float inputs are needed");
  }
}

// `values` must hold at least a.size() elements. Results kept in float32 until now get their final
// rounding to the array's dtype here.
void writeFloats(Array& a, const float* values) {
  const size_t n = size_t(a.size());
  switch (a.dtype()) {
  case Dtype::float32: std::copy_n(values, n, a.mutableData<float>()); break;
  case Dtype::bfloat16: {
    auto* p = a.mutableData<tensor::BFloat16>();
    for (size_t i = 0; i < n; ++i) p[i].bits = tensor::floatToBfloat16(values[i]);
    break;
  }
  case Dtype::float16: {
    auto* p = a.mutableData<tensor::Half>();
    for (size_t i = 0; i < n; ++i) p[i].bits = tensor::floatToHalf(values[i]);
    break;
  }
  default: throw tensor::Error("gatedDeltaDecodeStep", "float outputs are needed");
  }
}

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void decodeStepKernel(tensor::fast::KernelContext& ctx) {
  const int Hk = ctx.templateInt("Hk"), Hv = ctx.templateInt("Hv"), Dk = ctx.templateInt("Dk"),
            Dv = ctx.templateInt("Dv"), K = ctx.templateInt("K");
  const Dtype T = ctx.templateDtype("T");
  const Array& qkvIn = ctx.input("qkv");
  const int64_t B = qkvIn.shape(0);
  // A row of qkv holds all queries, then all keys, then all values: Hk = 2, Dk = 3, Hv = 4 and Dv
  // = 5 give C = 32, with keys starting at 6 and values at 12.
  const int64_t keyDim = int64_t(Hk) * Dk, valueDim = int64_t(Hv) * Dv, C = 2 * keyDim + valueDim;

  // Scratch kept per thread: fresh buffers every step would fault their pages in each time. The
  // names below are plain references, so the workers of the head loop see the caller's buffers.
  struct Scratch {
    std::vector<float> qkv, z, b, a, conv, weight, aLog, dtBias, normWeight, epsValue, out, convOut, mixed, g, beta;
  };
  thread_local Scratch scratch;
  Scratch& sc = scratch;
  std::vector<float>&qkv = sc.qkv, &z = sc.z, &b = sc.b, &a = sc.a, &conv = sc.conv, &weight = sc.weight,
  &aLog = sc.aLog, &dtBias = sc.dtBias, &normWeight = sc.normWeight, &epsValue = sc.epsValue, &out = sc.out,
  &convOut = sc.convOut, &mixed = sc.mixed, &g = sc.g, &beta = sc.beta;
  readFloats(qkvIn, qkv);
  readFloats(ctx.input("z"), z);
  readFloats(ctx.input("b"), b);
  readFloats(ctx.input("a"), a);
  readFloats(ctx.input("conv_state"), conv);
  readFloats(ctx.input("conv_weight"), weight);
  readFloats(ctx.input("a_log"), aLog);
  readFloats(ctx.input("dt_bias"), dtBias);
  readFloats(ctx.input("norm_weight"), normWeight);
  readFloats(ctx.input("norm_eps"), epsValue);
  const float normEps = epsValue.at(0);
  const float* stateIn = ctx.input("rec_state").data<float>();

  Array& outArray = ctx.output("out");
  Array& convOutArray = ctx.output("conv_state_out");
  float* stateOut = ctx.output("rec_state_out").mutableData<float>();
  out.resize(size_t(B * valueDim));
  convOut.resize(size_t(B * (K - 1) * C));

  // Convolution, SiLU and the query/key normalisation: cheap, one pass per batch row.
  mixed.resize(size_t(B * C));
  g.resize(size_t(B * Hv));
  beta.resize(size_t(B * Hv));
  // After RMS normalisation the squares of a head sum to about Dk, so s brings keys to a length of
  // about 1 and s·s brings queries to about s. With Dk = 64, s is 0.125 and s·s is 0.015625.
  const float s = 1.0f / std::sqrt(float(Dk));
  // Added to the mean of squares, this equals adding 1e-6 to their sum; it keeps the factor finite
  // for an all-zero head.
  const float qkEps = 1e-6f / float(Dk);
  const float qScale = roundTo(T, s * s), kScale = roundTo(T, s);
  for (int64_t bi = 0; bi < B; ++bi) {
    const float* window = conv.data() + bi * (K - 1) * C; // K − 1 stored positions
    const float* now = qkv.data() + bi * C;
    float* m = mixed.data() + bi * C;
    for (int64_t ch = 0; ch < C; ++ch) {
      float acc = 0.f;
      // Taps run from oldest to newest: with K = 4, taps 0 to 2 weigh the stored positions and tap
      // 3 the current one. The sum is rounded once, after the last tap.
      for (int w = 0; w < K - 1; ++w) acc += roundTo(T, window[w * C + ch]) * weight[size_t(ch * K + w)];
      acc += now[ch] * weight[size_t(ch * K + K - 1)];
      const float x = roundTo(T, acc);
      m[ch] = roundTo(T, x * roundTo(T, sigmoid(x)));
    }
    // The state drops its oldest position and takes the new one (a single tap keeps none).
    float* shifted = convOut.data() + bi * (K - 1) * C;
    for (int w = 0; w + 1 < K - 1; ++w)
      for (int64_t ch = 0; ch < C; ++ch) shifted[w * C + ch] = window[(w + 1) * C + ch];
    // The raw qkv is stored, not the convolved value, because later steps convolve it again. With
    // K = 1 the offset (K − 2) · C would be negative, hence the guard.
    if (K > 1) std::copy_n(now, C, shifted + (K - 2) * C);
    // q ← (s·s)·rmsnorm(q), k ← s·rmsnorm(k), per key head.
    for (int part = 0; part < 2; ++part)
      for (int h = 0; h < Hk; ++h) {
        float* x = m + part * keyDim + int64_t(h) * Dk;
        double sum = 0;
        for (int i = 0; i < Dk; ++i) sum += double(x[i]) * x[i];
        const float r = 1.0f / std::sqrt(float(sum / Dk) + qkEps);
        const float scale = part == 0 ? qScale : kScale;
        for (int i = 0; i < Dk; ++i) x[i] = roundTo(T, roundTo(T, x[i] * r) * scale);
      }
    for (int h = 0; h < Hv; ++h) {
      const int64_t i = bi * Hv + h;
      beta[size_t(i)] = roundTo(T, sigmoid(b[size_t(i)]));
      const float x = roundTo(T, a[size_t(i)] + dtBias[size_t(h)]);
      // Softplus, log(1 + eˣ), in a form that cannot overflow because the exponent is never
      // positive: x = 0 gives 0.693 and x = 100 gives 100.
      const float softplus = roundTo(T, std::max(x, 0.f) + std::log1p(std::exp(-std::fabs(x))));
      // The decay stays between 0 and 1 because both factors in the exponent are non-negative:
      // aLog = 0 with softplus 0.693 gives 0.5. Unlike beta it is not rounded to T.
      g[size_t(i)] = std::exp(-(std::exp(aLog[size_t(h)]) * softplus));
    }
  }

  // The recurrence and the gated norm, one value head per work item.
  const int ratio = Hv / Hk;
  // Each item writes only its own slices of the state and of `out`, and `mixed`, `g` and `beta`
  // are complete by now, so the workers need no locking.
  tensor::parallelFor(B * Hv, 1, [&](int64_t begin, int64_t end) {
    thread_local std::vector<float> y;
    y.resize(static_cast<size_t>(Dv));
    for (int64_t n = begin; n < end; ++n) {
      // Consecutive value heads share a key head: Hk = 2 and Hv = 4 give ratio 2, so n = 5 is
      // batch row 1, value head 1, key head 0.
      const int64_t bi = n / Hv, hv = n % Hv, hk = hv / ratio;
      const float* m = mixed.data() + bi * C;
      const float* q = m + hk * Dk;
      const float* k = m + keyDim + hk * Dk;
      const float* v = m + 2 * keyDim + hv * Dv;
      const float gn = g[size_t(n)], bn = beta[size_t(n)];
      const float* S0 = stateIn + n * Dv * Dk;
      float* S = stateOut + n * Dv * Dk;
      // Each row decays first, then its reading for k is compared with v, and the error times beta
      // is written back before q reads the row. With Dk = 1, old row 2, gn = 0.5, k = q = 1, v = 3
      // and bn = 0.5, the row decays to 1, delta is 1, the row ends at 2 and yi is 2.
      for (int i = 0; i < Dv; ++i) {
        const float* row0 = S0 + int64_t(i) * Dk;
        float* row = S + int64_t(i) * Dk;
        float kv = 0.f;
        for (int j = 0; j < Dk; ++j) {
          row[j] = row0[j] * gn;
          kv += row[j] * k[j];
        }
        const float delta = (v[i] - kv) * bn;
        float yi = 0.f;
        for (int j = 0; j < Dk; ++j) {
          row[j] += delta * k[j];
          yi += row[j] * q[j];
        }
        y[size_t(i)] = roundTo(T, yi);
      }
      // silu(z) · rmsnorm(y, weight), in float32.
      double sum = 0;
      for (int i = 0; i < Dv; ++i) sum += double(y[size_t(i)]) * y[size_t(i)];
      const float r = 1.0f / std::sqrt(float(sum / Dv) + normEps);
      const float* zn = z.data() + n * Dv;
      float* o = out.data() + n * Dv;
      for (int i = 0; i < Dv; ++i) {
        const float normed = roundTo(T, y[size_t(i)] * r * normWeight[size_t(i)]);
        const float gate = zn[i] * sigmoid(zn[i]);
        o[i] = gate * normed;
      }
    }
  });
  writeFloats(outArray, out.data());
  writeFloats(convOutArray, convOut.data());
}

void registerDecodeStep() {
  static std::once_flag once;
  std::call_once(once, [] { tensor::fast::registerKernel(kernelName, decodeStepKernel); });
}

} // namespace

std::vector<Array> gatedDeltaDecodeStep(const GatedDeltaDecodeInputs& in) {
  registerDecodeStep();
  const char* op = "gatedDeltaDecodeStep";
  const int64_t B = in.qkv.shape(0), Hk = in.numKHeads, Dk = in.headKDim;
  const int64_t Hv = in.z.ndim() == 4 ? in.z.shape(2) : 0, Dv = in.z.ndim() == 4 ? in.z.shape(3) : 0;
  const int64_t C = 2 * Hk * Dk + Hv * Dv;
  const int64_t K = in.convWeight.ndim() == 3 ? in.convWeight.shape(1) : 0;
  // Hk < 1 is ruled out before Hv % Hk divides by it, and a convolution weight of the wrong rank
  // arrives as K = 0 and fails here. The recurrent state must be float32 because the kernel reads
  // it through a raw float pointer.
  if (in.qkv.ndim() != 3 || in.qkv.shape(1) != 1 || in.qkv.shape(2) != C || Hk < 1 || Hv % Hk != 0 || K < 1 ||
      in.convWeight.shape(0) != C || in.convState.shape() != tensor::Shape{B, K - 1, C} ||
      in.recState.shape() != tensor::Shape{B, Hv, Dv, Dk} || in.recState.dtype() != tensor::float32 ||
      in.b.shape() != tensor::Shape{B, 1, Hv} || in.a.shape() != tensor::Shape{B, 1, Hv} ||
      in.aLog.size() != Hv || in.dtBias.size() != Hv || in.normWeight.size() != Dv)
    throw tensor::Error(op, "the inputs of one decoding position do not fit together");
  // Built on the first call and then reused; the names must match those decodeStepKernel asks its
  // context for.
  static const tensor::fast::CustomKernel kernel = tensor::fast::customKernel(
      kernelName,
      {"qkv", "z", "b", "a", "conv_state", "conv_weight", "a_log", "dt_bias", "rec_state", "norm_weight", "norm_eps"},
      {"out", "conv_state_out", "rec_state_out"});
  const Dtype T = in.qkv.dtype();
  tensor::fast::TemplateArgs args{{"T", T},         {"Hk", int(Hk)}, {"Hv", int(Hv)},
                                  {"Dk", int(Dk)},  {"Dv", int(Dv)}, {"K", int(K)}};
  return kernel({in.qkv, in.z, in.b, in.a, in.convState.asType(T), in.convWeight, in.aLog, in.dtBias, in.recState,
                 in.normWeight, Array(in.normEps)},
                args, {1, 1, 1}, {1, 1, 1}, {{B, 1, Hv * Dv}, {B, K - 1, C}, {B, Hv, Dv, Dk}}, {T, T, tensor::float32});
}

} // namespace pellucor

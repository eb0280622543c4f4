// Bodies of the primitive kernels: element-wise operations, RMS norms, rotary embeddings, the
// int4/int8 matrix-vector products and the int4 embedding lookup.
#include "Compute/ComputePipelineState.h"
#include "Compute/KernelRegistry.h"
#include "Compute/Kernels/KernelSupport.h"

#include <algorithm>

namespace skerrow::kern {

namespace {

// Fixed-shape specialisation: a pipeline built for a shape must be used with that shape.
void checkFixed(const Dispatch& d, int64_t flagIndex, int64_t index, uint32_t actual, const char* what) {
  // A pipeline whose flag is unset accepts every size. With the flag set, a width fixed at 512
  // fails a dispatch of 256, while a size with no recorded constant is let through.
  if (!d.pipeline.boolConstant(flagIndex)) return;
  auto fixed = d.pipeline.uintConstant(index);
  if (fixed && *fixed != actual)
    d.fail(std::string("pipeline specialised for ") + what + " " + std::to_string(*fixed) + " dispatched with " +
           std::to_string(actual));
}

// Works in place: buffer 0 is both input and result. A gate value of 0 has sigmoid 0.5 and so
// halves its element.
void sigmoidGateMul(const Dispatch& d) {
  uint32_t n = d.value<uint32_t>(2);
  auto* x = d.buffer<uint16_t>(0, n);
  const auto* g = d.buffer<uint16_t>(1, n);
  for (uint32_t i = 0; i < n; ++i) x[i] = f2h(h2f(x[i]) * sigmoid(h2f(g[i])));
}

void sigmoidScalarMul(const Dispatch& d) {
  uint32_t n = d.value<uint32_t>(2);
  auto* x = d.buffer<uint16_t>(0, n);
  // One gate value serves the whole row, so its sigmoid is taken once, outside the loop.
  float s = sigmoid(h2f(*d.buffer<uint16_t>(1, 1)));
  for (uint32_t i = 0; i < n; ++i) x[i] = f2h(h2f(x[i]) * s);
}

// The sum replaces the contents of buffer 0; buffer 1 is only read.
void residualAdd(const Dispatch& d) {
  uint32_t n = d.value<uint32_t>(2);
  auto* a = d.buffer<uint16_t>(0, n);
  const auto* b = d.buffer<uint16_t>(1, n);
  // A prompt's rows (a chunk's whole hidden state) in spans across the pool; a decode step's one
  // row on this thread.
  constexpr uint32_t span = 16384;
  // Rounds up to whole spans: 40000 elements make three, the last holding 7232. Widening to 64
  // bits first keeps the rounding from wrapping for n near the 32-bit limit, and n of 0 gives no
  // spans.
  forEach((int64_t(n) + span - 1) / span, 1, [&](int64_t s) {
    const uint32_t i0 = uint32_t(s) * span;
    addHalf(a + i0, b + i0, std::min(span, n - i0));
  });
}

// A packed row holds, per head, `dim` query values followed by `dim` gate values.
void splitQGate(const Dispatch& d) {
  // The sizes are widened to 64 bits so that the products below can't wrap at 32.
  uint64_t heads = d.value<uint32_t>(3), dim = d.value<uint32_t>(4);
  const auto* packed = d.buffer<uint16_t>(0, 2 * heads * dim);
  auto* q = d.buffer<uint16_t>(1, heads * dim);
  auto* gate = d.buffer<uint16_t>(2, heads * dim);
  // With dim 4, head 1 takes its query from packed element 8 and its gate from element 12, and
  // writes both at element 4 of their outputs. The copy length is dim * 2 because memcpy counts
  // bytes and a half has two.
  for (uint64_t h = 0; h < heads; ++h) {
    std::memcpy(q + h * dim, packed + 2 * h * dim, dim * 2);
    std::memcpy(gate + h * dim, packed + 2 * h * dim + dim, dim * 2);
  }
}

template <bool Silu> void actMul(const Dispatch& d) {
  uint32_t n = d.value<uint32_t>(3);
  const auto* g = d.buffer<uint16_t>(0, n);
  const auto* u = d.buffer<uint16_t>(1, n);
  auto* out = d.buffer<uint16_t>(2, n);
  // The SiLU form hands the whole row to siluProduct and returns here; the loop below does the
  // work for the GELU form.
  if (Silu) return siluProduct(g, u, n, out);
  for (uint32_t i = 0; i < n; ++i) {
    float a = h2f(g[i]);
    out[i] = f2h((Silu ? silu(a) : geluTanh(a)) * h2f(u[i]));
  }
}

template <bool Weighted> void rmsNorm(const Dispatch& d) {
  uint32_t n = d.value<uint32_t>(3);
  checkFixed(d, 31, 30, n, "width");
  float eps = d.value<float>(4);
  const auto* x = d.buffer<uint16_t>(0, n);
  // Without weights there is no weight buffer and the output moves down to slot 1, while the width
  // and epsilon keep slots 3 and 4 in both forms.
  const uint16_t* w = Weighted ? d.buffer<uint16_t>(1, n) : nullptr;
  auto* out = d.buffer<uint16_t>(Weighted ? 2 : 1, n);
  rmsNormRow(x, n, w, eps, out);
}

// One threadgroup per head: the head count is the grid's width.
template <bool Weighted> void rmsNormPerHead(const Dispatch& d) {
  uint32_t dim = d.value<uint32_t>(3);
  checkFixed(d, 31, 30, dim, "head dimension");
  float eps = d.value<float>(4);
  uint64_t heads = d.groups.x;
  auto* x = d.buffer<uint16_t>(0, heads * dim);
  // A single weight row of dim values is shared by all heads, unlike x and out, which hold one row
  // per head.
  const uint16_t* w = Weighted ? d.buffer<uint16_t>(1, dim) : nullptr;
  auto* out = d.buffer<uint16_t>(Weighted ? 2 : 1, heads * dim);
  for (uint64_t h = 0; h < heads; ++h) rmsNormRow(x + h * dim, dim, w, eps, out + h * dim);
}

// Rotary kinds: whole head, the proportional rotation of the full-attention layers (the first
// `pairs` of each half rotate, frequencies over the whole head), or a leading sub-dimension.
enum class Rope { full, proportional, subdim };

template <Rope Kind> void rope(const Dispatch& d) {
  float position = float(d.value<uint32_t>(1));
  uint32_t dim = d.value<uint32_t>(2), heads = d.value<uint32_t>(3);
  float theta = d.value<float>(4);
  if (d.pipeline.boolConstant(53)) {
    checkFixed(d, 53, 50, dim, "head dimension");
    checkFixed(d, 53, 51, heads, "heads");
  }
  // These defaults are the full rotation, and the other kinds narrow them. A subdim rotation with
  // dim 128 and span 32 ends up with 16 pairs.
  uint32_t pairs = dim / 2, span = dim;
  if (Kind == Rope::proportional) {
    auto fixed = d.pipeline.uintConstant(52);
    // Slot 5 depends on the kind: here it is the number of rotating pairs, read only if the
    // pipeline hasn't fixed that number, and for subdim it is the width of the leading part.
    pairs = d.pipeline.boolConstant(53) && fixed ? *fixed : d.value<uint32_t>(5);
  } else if (Kind == Rope::subdim) {
    span = d.value<uint32_t>(5);
    pairs = span / 2;
  }
  // Checked before the row is touched, since values from slot 5 could otherwise reach past a head.
  // With dim 128, 64 pairs are accepted and 65 are refused.
  if (dim % 2 || span > dim || span % 2 || 2 * pairs > dim) d.fail("rotary dimensions out of range");
  auto* x = d.buffer<uint16_t>(0, uint64_t(heads) * dim);
  // Every head of the row has the row's position: the angles are worked out once for all of them.
  const uint32_t half = Kind == Rope::subdim ? span / 2 : dim / 2, dims = Kind == Rope::subdim ? span : dim;
  // Kept per thread so that repeated calls reuse the allocation; it holds two floats for each
  // rotating pair.
  thread_local std::vector<float> angles;
  angles.resize(2 * size_t(pairs));
  ropeAngles(pairs, dims, position, theta, angles.data());
  // Heads lie dim elements apart and are rotated in place. In the subdim form, only the leading
  // span of each head takes part.
  for (uint32_t h = 0; h < heads; ++h) ropeApply(x + uint64_t(h) * dim, half, pairs, angles.data());
}

template <int Bits> void dequantGemv(const Dispatch& d) {
  uint32_t m = d.value<uint32_t>(5), n = d.value<uint32_t>(6);
  // The int4 and int8 pipelines number their constants differently; these ids have to agree with
  // the declarations in registerPrimitiveKernels.
  int64_t flag = Bits == 4 ? 22 : 72, mi = Bits == 4 ? 20 : 70, ni = Bits == 4 ? 21 : 71;
  checkFixed(d, flag, mi, m, "rows");
  checkFixed(d, flag, ni, n, "width");
  auto q = affineMatrix(d, 0, 1, 2, m, n, Bits);
  const auto unpacked = readBoundRowBlocks(d, 7, q);
  auto x = toFloat(d.buffer<uint16_t>(3, n), n);
  gemvHalf(q, x.data(), d.buffer<uint16_t>(4, m));
}

// Query, key and value products share one input vector, converted to float once. Key and value
// have the same row count, while the query has its own.
void qkvGemv(const Dispatch& d) {
  uint32_t qRows = d.value<uint32_t>(13), kvRows = d.value<uint32_t>(14), n = d.value<uint32_t>(15);
  checkFixed(d, 26, 23, qRows, "query rows");
  checkFixed(d, 26, 24, kvRows, "key-value rows");
  checkFixed(d, 26, 25, n, "width");
  auto q = affineMatrix(d, 0, 1, 2, qRows, n, 4);
  auto k = affineMatrix(d, 3, 4, 5, kvRows, n, 4);
  auto v = affineMatrix(d, 6, 7, 8, kvRows, n, 4);
  auto x = toFloat(d.buffer<uint16_t>(9, n), n);
  // The targets point at the local matrices q, k and v, which therefore have to live until
  // gemvHalf returns.
  GemvTarget targets[3] = {{&q, d.buffer<uint16_t>(10, qRows)}, {&k, d.buffer<uint16_t>(11, kvRows)},
                           {&v, d.buffer<uint16_t>(12, kvRows)}};
  gemvHalf(targets, 3, x.data());
}

void embedLookupInt4(const Dispatch& d) {
  uint32_t token = d.value<uint32_t>(4), dim = d.value<uint32_t>(5);
  float scale = d.value<float>(6);
  // Zero is tested on its own because it would pass the remainder test.
  if (dim == 0 || dim % kGroupSize) d.fail("width is not a multiple of 64");
  // The table's row count is not bound; the buffer lengths bound the token instead.
  uint64_t rows = uint64_t(token) + 1;
  // The view is made just tall enough to contain the requested row: token 5 gives 6 rows, of which
  // only the half-open range 5 to 6 is dequantized. The row count is 64-bit, so the largest token
  // doesn't wrap to zero rows.
  auto q = affineMatrix(d, 0, 1, 2, int64_t(rows), dim, 4);
  std::vector<float> row(dim);
  tensor::qk::dequantizeRows(q, token, int64_t(token) + 1, row.data());
  auto* out = d.buffer<uint16_t>(3, dim);
  // The scale is applied in float, before the value is rounded to half.
  for (uint32_t i = 0; i < dim; ++i) out[i] = f2h(row[i] * scale);
}

// Fused int8 gate, up and activation of the shared expert.
void sharedInt8GateUpAct(const Dispatch& d) {
  uint32_t inter = d.value<uint32_t>(8), dim = d.value<uint32_t>(9);
  checkFixed(d, 72, 70, inter, "intermediate size");
  checkFixed(d, 72, 71, dim, "hidden size");
  bool useSilu = d.pipeline.boolConstant(74);
  auto gate = affineMatrix(d, 0, 1, 2, inter, dim, 8);
  auto up = affineMatrix(d, 3, 4, 5, inter, dim, 8);
  auto x = toFloat(d.buffer<uint16_t>(6, dim), dim);
  auto* out = d.buffer<uint16_t>(7, inter);
  std::vector<float> g(inter), u(inter);
  // Prepared once and used for both products, which share the input, the shape and the 8-bit
  // width. The object has to outlive the parallel loop, since the workers use its raw pointer.
  const auto prepared = prepareInput(x.data(), gate);
  // Each worker fills g and u for its own rows before combining them, so the activation needs no
  // second pass and no two workers write the same output row.
  tensor::parallelFor(inter, 32, [&](int64_t b, int64_t e) {
    gemvRangeFloat(gate, x.data(), g.data(), b, e, prepared.get());
    gemvRangeFloat(up, x.data(), u.data(), b, e, prepared.get());
    for (int64_t r = b; r < e; ++r) out[r] = f2h((useSilu ? silu(g[size_t(r)]) : geluTanh(g[size_t(r)])) * u[size_t(r)]);
  });
}

} // namespace

// Ties each module and kernel name to its body and to the constants its pipeline may fix. The ids
// in these lists are the ones the bodies query, so a change on one side must be made on the other.
void registerPrimitiveKernels(KernelRegistry& r) {
  auto add = [&](const char* module, const char* name, KernelFn fn, std::vector<ConstantDeclaration> c = {}) {
    r.add({module, name, fn, std::move(c), 1024});
  };
  add("utility", "sigmoid_gate_mul_fp16", sigmoidGateMul);
  add("utility", "sigmoid_scalar_mul_fp16", sigmoidScalarMul);
  add("utility", "residual_add_fp16", residualAdd);
  add("utility", "split_q_gate_fp16", splitQGate);
  add("utility", "silu_mul_fp16", actMul<true>);
  add("utility", "gelu_mul_fp16", actMul<false>);
  // Shared by the four norms: constant 30 is the fixed width, or head dimension in the per-head
  // forms, and 31 switches its check on.
  std::vector<ConstantDeclaration> norm = {{30, kUintConstant}, {31, kBoolConstant}};
  add("rmsnorm", "rmsnorm_bf16w", rmsNorm<true>, norm);
  add("rmsnorm", "rmsnorm_no_scale", rmsNorm<false>, norm);
  add("rmsnorm", "rmsnorm_bf16w_perhead", rmsNormPerHead<true>, norm);
  add("rmsnorm", "rmsnorm_no_scale_perhead", rmsNormPerHead<false>, norm);
  // All three rotary kinds declare the same set, though only the proportional one reads constant
  // 52, its pair count.
  std::vector<ConstantDeclaration> ropeC = {{50, kUintConstant}, {51, kUintConstant}, {52, kUintConstant}, {53, kBoolConstant}};
  add("rope", "rope_default_neox", rope<Rope::full>, ropeC);
  add("rope", "rope_proportional_neox", rope<Rope::proportional>, ropeC);
  add("rope", "rope_neox_subdim", rope<Rope::subdim>, ropeC);
  add("dequant_int4", "dequant_int4_gemv_simd", dequantGemv<4>, {{20, kUintConstant}, {21, kUintConstant}, {22, kBoolConstant}});
  add("dequant_int4", "dequant_int4_qkv_gemv_simd", qkvGemv,
      {{23, kUintConstant}, {24, kUintConstant}, {25, kUintConstant}, {26, kBoolConstant}});
  add("dequant_int4", "embed_lookup_int4", embedLookupInt4);
  add("dequant_int8", "dequant_int8_gemv_simd", dequantGemv<8>, {{70, kUintConstant}, {71, kUintConstant}, {72, kBoolConstant}});
  // Constant 74 selects the activation when the pipeline is built: SiLU if true, otherwise GELU.
  add("dequant_int8", "shared_int8_gate_up_act_simd", sharedInt8GateUpAct,
      {{70, kUintConstant}, {71, kUintConstant}, {72, kBoolConstant}, {73, kUintConstant}, {74, kBoolConstant}});
}

} // namespace skerrow::kern

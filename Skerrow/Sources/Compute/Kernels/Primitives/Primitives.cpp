/*
 * Fetches Metal pipelines for the primitive kernels by name and encodes compute passes with them.
 * Constructors build general pipelines and, for some kernels, further ones with a fixed shape set
 * through function constants. Selectors such as pipelineFor return a specialised pipeline only on
 * an exact shape match and the general one otherwise, so an unlisted shape still runs. Encoding
 * methods bind buffers and values by index on the caller's command buffer, dispatch and end the
 * encoder, but neither commit nor wait. When no encoder is available they return without an error,
 * and that pass is simply absent.
 */
#include "Compute/Kernels/Primitives/Primitives.h"

#include "Compute/MetalError.h"

#include <algorithm>

namespace skerrow {

namespace {
// `flag` is the index of a boolean constant, not its value, which is true here. fixed(30, 2816,
// 31) sets constant 30 to 2816 and constant 31 to true.
FunctionConstants fixed(int64_t index, uint32_t value, int64_t flag) {
  return {MetalFunctionConstant::uint32(index, value), MetalFunctionConstant::boolean(flag, true)};
}
// The default rotary's specialisations pass 0 for `pairs`; the proportional ones pass 64.
FunctionConstants ropeShape(uint32_t dim, uint32_t heads, uint32_t pairs) {
  return {MetalFunctionConstant::uint32(50, dim), MetalFunctionConstant::uint32(51, heads),
          MetalFunctionConstant::uint32(52, pairs), MetalFunctionConstant::boolean(53, true)};
}
// The range test must precede the narrowing casts: 2^32 + 128 would otherwise wrap to 128, and a
// pipeline would be filed under a shape nobody asked for. Zero and UINT32_MAX itself are accepted.
GemvShape checkedShape(const std::pair<int64_t, int64_t>& s) {
  computeRequire(s.first >= 0 && s.first <= int64_t(UINT32_MAX) && s.second >= 0 && s.second <= int64_t(UINT32_MAX),
                 "matrix-vector shape out of range");
  return {uint32_t(s.first), uint32_t(s.second)};
}
} // namespace

uint32_t threadsPerGroup256(const ComputePipelineState& p) { return std::min<uint32_t>(256, p.maxTotalThreadsPerThreadgroup()); }

Elementwise::Elementwise(MetalContext& c)
    : sigmoidGateMulPSO(c.pipeline("sigmoid_gate_mul_fp16")), sigmoidScalarMulPSO(c.pipeline("sigmoid_scalar_mul_fp16")),
      residualAddPSO(c.pipeline("residual_add_fp16")), splitQGatePSO(c.pipeline("split_q_gate_fp16")) {}

// Encodes one pass per row, with offsets in bytes and values of two bytes. With heads = 16 and dim
// = 256, width is 4096, so row 1 starts 16384 bytes into the packed data but 8192 bytes into q and
// into gate. Zero rows encode nothing.
void Elementwise::encodeSplitQGate(CommandBuffer& cb, const BufferPtr& packed, int64_t packedOffset, const BufferPtr& q,
                                   int64_t qOffset, const BufferPtr& gate, int64_t gateOffset, int64_t heads, int64_t dim,
                                   int64_t rows) const {
  int64_t width = 0;
  // The sign tests come first, so the multiplication is only tried on non-negative sizes; it also
  // fills in `width`, which the checks and offsets below use.
  computeRequire(heads >= 0 && dim >= 0 && !__builtin_mul_overflow(heads, dim, &width), "split: heads × dim overflows");
  computeRequire(rows >= 0, "split: negative row count");
  // Checking the product alone is not enough: heads = 0 with dim = 2^33 gives a width of 0, yet
  // dim would be cut to 32 bits when bound below.
  computeRequire(heads <= int64_t(UINT32_MAX) && dim <= int64_t(UINT32_MAX) && width <= int64_t(UINT32_MAX),
                 "split: sizes exceed 32 bits");
  for (int64_t r = 0; r < rows; ++r) {
    auto* e = cb.makeComputeCommandEncoder();
    // Rows encoded before this point stay in the command buffer.
    if (!e) return;
    e->setComputePipelineState(splitQGatePSO);
    e->setBuffer(packed, uint64_t(packedOffset + r * 2 * width * 2), 0);
    e->setBuffer(q, uint64_t(qOffset + r * width * 2), 1);
    e->setBuffer(gate, uint64_t(gateOffset + r * width * 2), 2);
    e->setValue(uint32_t(heads), 3);
    e->setValue(uint32_t(dim), 4);
    e->dispatchThreads({uint32_t(width), 1, 1}, {threadsPerGroup256(*splitQGatePSO), 1, 1});
    e->endEncoding();
  }
}

// The specialised pipelines reuse the general kernels' names and differ only in constants 30 and
// 31, so a change to either index must be matched in the kernels.
RMSNorm::RMSNorm(MetalContext& c)
    : psoBF16(c.pipeline("rmsnorm_bf16w")), psoNoScale(c.pipeline("rmsnorm_no_scale")),
      psoBF16PerHead(c.pipeline("rmsnorm_bf16w_perhead")), psoNoScalePerHead(c.pipeline("rmsnorm_no_scale_perhead")),
      psoBF16D2816(c.pipeline("rmsnorm_bf16w", fixed(30, 2816, 31))),
      psoNoScaleD2816(c.pipeline("rmsnorm_no_scale", fixed(30, 2816, 31))),
      psoBF16PerHead256(c.pipeline("rmsnorm_bf16w_perhead", fixed(30, 256, 31))),
      psoBF16PerHead512(c.pipeline("rmsnorm_bf16w_perhead", fixed(30, 512, 31))),
      psoNoScalePerHead256(c.pipeline("rmsnorm_no_scale_perhead", fixed(30, 256, 31))),
      psoNoScalePerHead512(c.pipeline("rmsnorm_no_scale_perhead", fixed(30, 512, 31))) {}

void RMSNorm::encodeBF16W(CommandBuffer& cb, const BufferPtr& x, int64_t xOffset, const BufferPtr& weight,
                          int64_t weightOffset, const BufferPtr& out, int64_t outOffset, uint32_t d, float eps) const {
  // The weight and offsets play no part in the choice; `d` is bound at index 3 for both pipelines,
  // so the bindings are the same whichever is picked.
  const PipelinePtr& p = d == 2816 ? psoBF16D2816 : psoBF16;
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(p);
  e->setBuffer(x, uint64_t(xOffset), 0);
  e->setBuffer(weight, uint64_t(weightOffset), 1);
  e->setBuffer(out, uint64_t(outOffset), 2);
  e->setValue(d, 3);
  e->setValue(eps, 4);
  uint32_t t = threadsPerGroup256(*p);
  // Grid and group have the same size, so exactly one threadgroup runs whatever `d` is. The thread
  // count therefore says nothing about the vector's length, which the kernel gets only as a value
  // or constant.
  e->dispatchThreads({t, 1, 1}, {t, 1, 1});
  e->endEncoding();
}

const PipelinePtr& RMSNorm::perHeadPipeline(uint32_t headDim) const {
  // Head dimensions other than 256 and 512 get the general per-head pipeline.
  return headDim == 256 ? psoBF16PerHead256 : headDim == 512 ? psoBF16PerHead512 : psoBF16PerHead;
}

RoPE::RoPE(MetalContext& c)
    : defaultNeox(c.pipeline("rope_default_neox")), proportionalNeox(c.pipeline("rope_proportional_neox")),
      neoxSubdim(c.pipeline("rope_neox_subdim")), defaultNeoxSWAQ(c.pipeline("rope_default_neox", ropeShape(256, 16, 0))),
      defaultNeoxSWAK(c.pipeline("rope_default_neox", ropeShape(256, 8, 0))),
      proportionalNeoxFullQ(c.pipeline("rope_proportional_neox", ropeShape(512, 16, 64))),
      proportionalNeoxFullK(c.pipeline("rope_proportional_neox", ropeShape(512, 2, 64))) {}

// Both numbers must match: 256 with 16 heads or with 8 is specialised, while 256 with 2 heads gets
// the general pipeline. The proportional pipelines are not chosen here; callers take those members
// directly.
const PipelinePtr& RoPE::defaultPipeline(uint32_t headDim, uint32_t heads) const {
  if (headDim == 256 && heads == 16) return defaultNeoxSWAQ;
  if (headDim == 256 && heads == 8) return defaultNeoxSWAK;
  return defaultNeox;
}

void encodeGemv(CommandBuffer& cb, const PipelinePtr& p, const BufferPtr& weights, int64_t weightsOffset,
                const BufferPtr& scales, int64_t scalesOffset, const BufferPtr& biases, int64_t biasesOffset,
                const BufferPtr& x, int64_t xOffset, const BufferPtr& y, int64_t yOffset, uint32_t m, uint32_t n,
                const BufferPtr& rowBlocks) {
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(p);
  // Index 7 stays unbound when there is no row-block copy. The ordinary weights are bound at 0 in
  // either case.
  if (rowBlocks) e->setBuffer(rowBlocks, 0, 7);
  e->setBuffer(weights, uint64_t(weightsOffset), 0);
  e->setBuffer(scales, uint64_t(scalesOffset), 1);
  e->setBuffer(biases, uint64_t(biasesOffset), 2);
  e->setBuffer(x, uint64_t(xOffset), 3);
  e->setBuffer(y, uint64_t(yOffset), 4);
  e->setValue(m, 5);
  e->setValue(n, 6);
  // Each threadgroup covers up to eight output rows, rounded up so that a partial block is still
  // computed: m = 2816 gives 352 groups, and m = 2820 gives 353.
  e->dispatchThreadgroups({(m + 7) / 8, 1, 1}, {256, 1, 1});
  e->endEncoding();
}

DequantInt4GEMV::DequantInt4GEMV(MetalContext& c, const std::vector<std::pair<int64_t, int64_t>>& additional)
    : pipeline(c.pipeline("dequant_int4_gemv_simd", {}, 512)) {
  std::vector<std::pair<int64_t, int64_t>> shapes = {{4096, 2816}, {2048, 2816}, {2816, 4096},
                                                     {8192, 2816}, {1024, 2816}, {2816, 8192}};
  // Extra shapes come after the built-in ones. One that repeats an earlier shape adds no map
  // entry; it replaces the pipeline with one requested with the same constants.
  shapes.insert(shapes.end(), additional.begin(), additional.end());
  for (const auto& s : shapes) {
    GemvShape shape = checkedShape(s);
    specializedPipelines[shape] =
        c.pipeline("dequant_int4_gemv_simd",
                   {MetalFunctionConstant::uint32(20, shape.m), MetalFunctionConstant::uint32(21, shape.n),
                    MetalFunctionConstant::boolean(22, true)},
                   512);
  }
}

// The pair is ordered, so {4096, 2816} and {2816, 4096} are separate entries. The result refers to
// a member of this object and must not outlive it.
const PipelinePtr& DequantInt4GEMV::pipelineFor(uint32_t m, uint32_t n) const {
  auto it = specializedPipelines.find({m, n});
  return it == specializedPipelines.end() ? pipeline : it->second;
}

void DequantInt4GEMV::encode(CommandBuffer& cb, const BufferPtr& weights, int64_t weightsOffset, const BufferPtr& scales,
                             int64_t scalesOffset, const BufferPtr& biases, int64_t biasesOffset, const BufferPtr& x,
                             int64_t xOffset, const BufferPtr& y, int64_t yOffset, uint32_t m, uint32_t n,
                             const BufferPtr& rowBlocks) const {
  // Both checks come before the encoder is requested. The width test concerns only n: 2816 is 44 ×
  // 64 and passes, 2820 does not, and m may be any row count.
  computeRequire(n % 64 == 0, "int4 matrix-vector product: n is not a multiple of 64");
  computeRequire(weightsOffset % 2 == 0, "int4 matrix-vector product: odd weight offset");
  encodeGemv(cb, pipelineFor(m, n), weights, weightsOffset, scales, scalesOffset, biases, biasesOffset, x, xOffset, y,
             yOffset, m, n, rowBlocks);
}

// Follows the int4 constructor, but the shape goes into constants 70 to 72 instead of 20 to 22,
// and no third argument is passed to the pipeline lookup.
DequantInt8GEMV::DequantInt8GEMV(MetalContext& c, const std::vector<std::pair<int64_t, int64_t>>& additional)
    : pso(c.pipeline("dequant_int8_gemv_simd")) {
  std::vector<std::pair<int64_t, int64_t>> shapes = {{128, 2816}, {2112, 2816}, {2816, 2112}};
  shapes.insert(shapes.end(), additional.begin(), additional.end());
  for (const auto& s : shapes) {
    GemvShape shape = checkedShape(s);
    specializedPSOs[shape] = c.pipeline("dequant_int8_gemv_simd",
                                        {MetalFunctionConstant::uint32(70, shape.m), MetalFunctionConstant::uint32(71, shape.n),
                                         MetalFunctionConstant::boolean(72, true)});
  }
}

const PipelinePtr& DequantInt8GEMV::pipelineFor(uint32_t m, uint32_t n) const {
  auto it = specializedPSOs.find({m, n});
  return it == specializedPSOs.end() ? pso : it->second;
}

void DequantInt8GEMV::encode(CommandBuffer& cb, const BufferPtr& weights, int64_t weightsOffset, const BufferPtr& scales,
                             int64_t scalesOffset, const BufferPtr& biases, int64_t biasesOffset, const BufferPtr& x,
                             int64_t xOffset, const BufferPtr& y, int64_t yOffset, uint32_t m, uint32_t n) const {
  computeRequire(n % 64 == 0, "int8 matrix-vector product: n is not a multiple of 64");
  // encodeGemv casts offsets to uint64_t, where a negative one would turn into a huge positive
  // offset.
  computeRequire(xOffset >= 0 && yOffset >= 0, "int8 matrix-vector product: negative offset");
  // Leaves out `rowBlocks`, so its null default applies and nothing is bound at index 7.
  encodeGemv(cb, pipelineFor(m, n), weights, weightsOffset, scales, scalesOffset, biases, biasesOffset, x, xOffset, y,
             yOffset, m, n);
}

EmbedLookupInt4::EmbedLookupInt4(MetalContext& c) : pso(c.pipeline("embed_lookup_int4")) {}

} // namespace skerrow

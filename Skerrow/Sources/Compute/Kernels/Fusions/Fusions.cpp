/*
 * Encodes fused Metal compute passes and picks, for each call, between a generic pipeline and one
 * built for a known shape. Constructors request the pipelines up front; the encode methods check
 * sizes, look up the pipeline by exact shape, bind buffers and values by index, and dispatch. The
 * sizes are bound as values whichever pipeline is chosen. Two of the classes only choose a
 * pipeline and leave the encoding to their caller. The greedy head chains three passes through
 * private scratch buffers that it owns.
 */
#include "Compute/Kernels/Fusions/Fusions.h"

#include "Compute/MetalError.h"

#include <algorithm>

namespace skerrow {

namespace {
using C = MetalFunctionConstant;
// Turns a failed pipeline build into null, so that a specialisation that cannot be built costs
// only the fallback to the generic pipeline instead of failing the constructor. Exceptions not
// derived from std::exception still pass through.
PipelinePtr optionalPipeline(MetalContext& c, const std::string& name, const FunctionConstants& constants) {
  try {
    return c.pipeline(name, constants);
  } catch (const std::exception&) {
    return nullptr;
  }
}
} // namespace

// The specialisations are built without optionalPipeline, so an exception from one of them leaves
// the constructor.
FusedQKVGEMV::FusedQKVGEMV(MetalContext& c) : pso(c.pipeline("dequant_int4_qkv_gemv_simd", {}, 512)) {
  for (Shape s : {Shape{4096, 2048, 2816}, Shape{8192, 1024, 2816}})
    specializedPSOs[s] = c.pipeline("dequant_int4_qkv_gemv_simd",
                                    {C::uint32(23, s.qRows), C::uint32(24, s.kvRows), C::uint32(25, s.n), C::boolean(26, true)},
                                    512);
}

void FusedQKVGEMV::encode(CommandBuffer& cb, const BufferPtr& qW, int64_t qWo, const BufferPtr& qS, int64_t qSo,
                          const BufferPtr& qB, int64_t qBo, const BufferPtr& kW, int64_t kWo, const BufferPtr& kS,
                          int64_t kSo, const BufferPtr& kB, int64_t kBo, const BufferPtr& vW, int64_t vWo,
                          const BufferPtr& vS, int64_t vSo, const BufferPtr& vB, int64_t vBo, const BufferPtr& x,
                          const BufferPtr& qOut, int64_t qOutOffset, const BufferPtr& kOut, int64_t kOutOffset,
                          const BufferPtr& vOut, int64_t vOutOffset, uint32_t qRows, uint32_t kvRows, uint32_t n) const {
  computeRequire(qWo % 2 == 0 && kWo % 2 == 0 && vWo % 2 == 0, "fused q/k/v: odd weight offset");
  computeRequire(n % 64 == 0, "fused q/k/v: n is not a multiple of 64");
  // Only an exact match of all three sizes selects a specialised pipeline, because its constants
  // fix them: 4096/2048/2816 hits, 4096/2048/2880 falls back to pso.
  auto it = specializedPSOs.find({qRows, kvRows, n});
  const PipelinePtr& p = it == specializedPSOs.end() ? pso : it->second;
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(p);
  const BufferPtr* bufs[9] = {&qW, &qS, &qB, &kW, &kS, &kB, &vW, &vS, &vB};
  int64_t offs[9] = {qWo, qSo, qBo, kWo, kSo, kBo, vWo, vSo, vBo};
  // Slots 0 to 8 take weights, scales and biases of q, then k, then v. Both arrays must keep that
  // order, since index i pairs a buffer with its offset.
  for (int i = 0; i < 9; ++i) e->setBuffer(*bufs[i], uint64_t(offs[i]), i);
  e->setBuffer(x, 0, 9);
  e->setBuffer(qOut, uint64_t(qOutOffset), 10);
  e->setBuffer(kOut, uint64_t(kOutOffset), 11);
  e->setBuffer(vOut, uint64_t(vOutOffset), 12);
  e->setValue(qRows, 13);
  e->setValue(kvRows, 14);
  e->setValue(n, 15);
  // One group per eight rows, with the q, k and v rows counted as one run and rounded up once:
  // 4096 + 2 × 2048 rows give 1024 groups. The sum is formed in 64 bits so that it cannot wrap
  // before the division.
  e->dispatchThreadgroups({uint32_t((uint64_t(qRows) + 2ull * kvRows + 7) / 8), 1, 1}, {256, 1, 1});
  e->endEncoding();
}

// The two shapes agree with those of FusedQKVGEMV: 16 heads of 256 make its 4096 query rows and 8
// make its 2048 key rows, while 16 and 2 heads of 512 make 8192 and 1024.
FusedQKVEpilogue::FusedQKVEpilogue(MetalContext& c) : pso(c.pipeline("fused_qkv_epilogue")) {
  for (Shape s : {Shape{256, 16, 8, 128}, Shape{512, 16, 2, 64}})
    specializedPSOs[s] = c.pipeline("fused_qkv_epilogue", {C::uint32(82, s.headDim), C::uint32(83, s.numQHeads),
                                                           C::uint32(84, s.numKVHeads), C::uint32(85, s.rotatedPairs),
                                                           C::boolean(86, true)});
}

void FusedQKVEpilogue::encode(CommandBuffer& cb, const BufferPtr& q, int64_t qOffset, const BufferPtr& k, int64_t kOffset,
                              const BufferPtr& v, int64_t vOffset, const BufferPtr& qWeight, int64_t qWeightOffset,
                              const BufferPtr& kWeight, int64_t kWeightOffset, uint32_t headDim, uint32_t qh, uint32_t kvh,
                              uint32_t position, float theta, uint32_t pairs, float eps) const {
  computeRequire(pairs <= uint32_t(INT32_MAX), "q/k/v epilogue: rotated pairs out of range");
  // A rotated pair takes two channels of a head, so 128 pairs need a headDim of at least 256. The
  // product is widened so that a large pair count cannot wrap and pass.
  computeRequire(headDim <= 512 && uint64_t(headDim) >= 2ull * pairs, "q/k/v epilogue: bad head dimension");
  // Keeps the 32-bit group count qh + 2 * kvh below from wrapping. There is one group per head: 16
  // query heads and 8 key/value heads give 32.
  computeRequire(uint64_t(qh) + 2ull * kvh <= UINT32_MAX, "q/k/v epilogue: too many heads");
  auto it = specializedPSOs.find({headDim, qh, kvh, pairs});
  const PipelinePtr& p = it == specializedPSOs.end() ? pso : it->second;
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(p);
  e->setBuffer(q, uint64_t(qOffset), 0);
  e->setBuffer(k, uint64_t(kOffset), 1);
  e->setBuffer(v, uint64_t(vOffset), 2);
  e->setBuffer(qWeight, uint64_t(qWeightOffset), 3);
  e->setBuffer(kWeight, uint64_t(kWeightOffset), 4);
  e->setValue(headDim, 5);
  e->setValue(qh, 6);
  e->setValue(kvh, 7);
  e->setValue(position, 8);
  e->setValue(theta, 9);
  e->setValue(pairs, 10);
  e->setValue(eps, 11);
  e->dispatchThreadgroups({qh + 2 * kvh, 1, 1}, {threadsPerGroup256(*pso), 1, 1});
  e->endEncoding();
}

// The constant 2816 must stay equal to the size that pipelineFor tests, or the specialised
// pipeline would be handed out for another width.
FusedPostAttentionSetup::FusedPostAttentionSetup(MetalContext& c)
    : pso(c.pipeline("fused_post_attn_setup")),
      specializedPSO(optionalPipeline(c, "fused_post_attn_setup", {C::uint32(80, 2816), C::boolean(86, true)})) {}

const PipelinePtr& FusedPostAttentionSetup::pipelineFor(uint32_t d) const {
  computeRequire(d <= 4096, "post-attention setup: hidden size above 4096");
  // A null specializedPSO falls through to the generic pipeline even at 2816. The result refers to
  // a member, so it is valid only while this object lives.
  return d == 2816 && specializedPSO ? specializedPSO : pso;
}

FusedLayerTail::FusedLayerTail(MetalContext& c)
    : pso(c.pipeline("fused_layer_tail")),
      specializedPSO(optionalPipeline(c, "fused_layer_tail", {C::uint32(80, 2816), C::boolean(86, true)})) {}

// Same choice as FusedPostAttentionSetup::pipelineFor, over this class's own two pipelines.
const PipelinePtr& FusedLayerTail::pipelineFor(uint32_t d) const {
  computeRequire(d <= 4096, "layer tail: hidden size above 4096");
  return d == 2816 && specializedPSO ? specializedPSO : pso;
}

LMHeadChainInt4::LMHeadChainInt4(MetalContext& c, int64_t maxD_, int64_t maxVocab_)
    : specializedD(0), specializedVocab(0), rms(c), maxD(maxD_), maxVocab(maxVocab_) {
  computeRequire(maxD >= 0 && maxD <= int64_t(UINT32_MAX) && maxVocab >= 0 && maxVocab <= int64_t(UINT32_MAX),
                 "greedy head: sizes exceed 32 bits");
  // Narrowed here and not in the initialiser list, because the range check above has to come
  // first.
  specializedD = uint32_t(maxD);
  specializedVocab = uint32_t(maxVocab);
  rowGreedy = c.pipeline("lm_head_greedy_int4_rows_chunk_raw");
  rowGreedySpecialized = c.pipeline("lm_head_greedy_int4_rows_chunk_raw",
                                    {C::uint32(10, specializedD), C::uint32(11, specializedVocab), C::boolean(13, true)});
  rowReducer = c.pipeline("lm_head_greedy_int4_rows_reduce");
  // Two bytes per normalised value, with room for at least one value so that maxD = 0 does not ask
  // for an empty buffer.
  xNormedBuffer = c.device()->makeBuffer(size_t(std::max<int64_t>(maxD, 1)) * 2, StorageMode::privateStorage);
  // Eight bytes for each group of eight rows: a maxVocab of 1001 gives 126 groups and 1008 bytes.
  rowSummariesBuffer = c.device()->makeBuffer(size_t((maxVocab + 7) / 8 * 8), StorageMode::privateStorage);
  if (!xNormedBuffer || !rowSummariesBuffer) throw MetalError::noDevice();
}

// Encodes norm, row pass and reduction in that order, each reading what the one before wrote. The
// method is const but its passes write the object's scratch buffers, so two encodings must not run
// on the GPU at the same time.
void LMHeadChainInt4::encodeGreedyDecode(CommandBuffer& cb, const BufferPtr& hidden, int64_t hiddenOffset,
                                         const BufferPtr& normWeight, int64_t normOffset, const BufferPtr& weights,
                                         int64_t weightsOffset, const BufferPtr& scales, int64_t scalesOffset,
                                         const BufferPtr& biases, int64_t biasesOffset, const BufferPtr& outToken,
                                         uint32_t d, uint32_t vocab, float rmsEps) const {
  // The scratch buffers are sized for the maxima, so a larger shape would run past them.
  computeRequire(d <= maxD && vocab <= maxVocab, "greedy head: shape above its maximum");
  computeRequire(weightsOffset % 2 == 0 && hiddenOffset >= 0, "greedy head: bad offsets");
  computeRequire(d % 64 == 0, "greedy head: d is not a multiple of 64");
  rms.encodeBF16W(cb, hidden, hiddenOffset, normWeight, normOffset, xNormedBuffer, 0, d, rmsEps);
  // The specialised pipeline has the maxima baked in, so a smaller d or vocab must take the
  // generic one.
  const PipelinePtr& rows = d == specializedD && vocab == specializedVocab ? rowGreedySpecialized : rowGreedy;
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(rows);
  e->setBuffer(xNormedBuffer, 0, 0);
  e->setBuffer(weights, uint64_t(weightsOffset), 1);
  e->setBuffer(scales, uint64_t(scalesOffset), 2);
  e->setBuffer(biases, uint64_t(biasesOffset), 3);
  e->setBuffer(rowSummariesBuffer, 0, 4);
  e->setValue(d, 5);
  e->setValue(vocab, 6);
  e->dispatchThreadgroups({(vocab + 7) / 8, 1, 1}, {256, 1, 1});
  e->endEncoding();
  auto* r = cb.makeComputeCommandEncoder();
  if (!r) return;
  r->setComputePipelineState(rowReducer);
  r->setBuffer(rowSummariesBuffer, 0, 0);
  r->setBuffer(outToken, 0, 1);
  // The reducer gets the number of summaries, which must equal the group count of the row pass:
  // 125 for a vocab of 1000.
  r->setValue(uint32_t((vocab + 7) / 8), 2);
  // Grid and group are both 256 threads wide, so the whole reduction runs in a single threadgroup.
  r->dispatchThreads({256, 1, 1}, {256, 1, 1});
  r->endEncoding();
}

} // namespace skerrow

/*
 * Picks pipelines and chunk geometry for attention and encodes the compute passes. Both decode
 * classes work in two passes: a partial kernel handles chunks of the key range and fills three
 * scratch buffers, then a combine kernel reads those buffers and writes the output. The scratch
 * belongs to the instance and is reused by each encode, so the two passes of one call must run in
 * order and not interleave with those of another call. Prefill needs no scratch: it validates its
 * parameters, selects one of two kernel families and encodes a single pass.
 */
#include "Compute/Kernels/Attention/Attention.h"

#include "Compute/Kernels/Primitives/Primitives.h"
#include "Compute/MetalError.h"
#include "Compute/BufferAllocationError.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace skerrow {

namespace {
// Builds the constants that fix a pipeline to one shape: 60 is the head dimension, 61 the query
// heads, 62 the key-value heads. Index 65 is added only for the 16-chunk variant, so a pipeline
// built with it may be used only when the plan has exactly 16 chunks.
FunctionConstants shape(uint32_t dim, uint32_t qh, uint32_t kvh, bool chunks16) {
  FunctionConstants c = {MetalFunctionConstant::uint32(60, dim), MetalFunctionConstant::uint32(61, qh),
                         MetalFunctionConstant::uint32(62, kvh), MetalFunctionConstant::boolean(63, true)};
  if (chunks16) c.push_back(MetalFunctionConstant::uint32(65, 16));
  return c;
}
const FunctionConstants kSWA = shape(256, 16, 8, false), kFull = shape(512, 16, 2, false);
const FunctionConstants kSWA16 = shape(256, 16, 8, true), kFull16 = shape(512, 16, 2, true);
// These tests must name the same numbers as the shape() calls above, because a match selects a
// pipeline that was specialised with those numbers.
bool isSWAShape(uint32_t d, uint32_t q, uint32_t k) { return d == 256 && q == 16 && k == 8; }
bool isFullShape(uint32_t d, uint32_t q, uint32_t k) { return d == 512 && q == 16 && k == 2; }
} // namespace

Attention::Attention(MetalContext& c)
    : ctx(c), psoGroupedVecFull(c.pipeline("attention_decode_full_grouped_vec_partial", kFull)),
      psoPartial(c.pipeline("attention_decode_partial")), psoGQAPartial(c.pipeline("attention_decode_gqa_swa_partial")),
      psoCombine(c.pipeline("attention_decode_combine")), psoPartialSWA(c.pipeline("attention_decode_partial", kSWA)),
      psoPartialFull(c.pipeline("attention_decode_partial", kFull)),
      psoGQAPartialSWA(c.pipeline("attention_decode_gqa_swa_partial", kSWA)),
      psoGQAPartialSWAChunks16(c.pipeline("attention_decode_gqa_swa_partial", kSWA16)),
      psoPartialFullChunks16(c.pipeline("attention_decode_partial", kFull16)),
      psoCombineSWA(c.pipeline("attention_decode_combine", kSWA)), psoCombineFull(c.pipeline("attention_decode_combine", kFull)),
      psoCombineSWAChunks16(c.pipeline("attention_decode_combine", kSWA16)),
      psoCombineFullChunks16(c.pipeline("attention_decode_combine", kFull16)) {
  // Sized for the largest plan, 32 query heads by 64 chunks: 32 * 64 * 4 bytes = 8192 for one
  // float per pair, and 8192 * 512 = 4194304 for one vector of the largest head dimension per
  // pair.
  mPartial = c.device()->makeBuffer(8192);
  dPartial = c.device()->makeBuffer(8192);
  oPartial = c.device()->makeBuffer(4194304);
  if (!mPartial || !dPartial || !oPartial) throw MetalError::missingFunction("attention split-KV scratch");
}

// Falls back to the unspecialised combine kernel for a shape other than the two known ones. The
// choice depends on shape and chunk count alone, so it holds for whichever partial kernel the plan
// uses.
const PipelinePtr& Attention::combineFor(uint32_t dim, uint32_t qh, uint32_t kvh, uint32_t chunks) const {
  if (isSWAShape(dim, qh, kvh)) return chunks == 16 ? psoCombineSWAChunks16 : psoCombineSWA;
  if (isFullShape(dim, qh, kvh)) return chunks == 16 ? psoCombineFullChunks16 : psoCombineFull;
  return psoCombine;
}

// Rejects shapes that the scratch buffers or the head grouping cannot take. The zero test has to
// come first because the modulo divides by kvh.
static void checkDecode(uint32_t headDim, uint32_t qh, uint32_t kvh) {
  computeRequire(kvh > 0, "attention: no key-value heads");
  computeRequire(headDim <= Attention::kMaxHeadDim, "attention: head dimension above 512");
  computeRequire(qh % kvh == 0, "attention: query heads not a multiple of key-value heads");
  computeRequire(qh <= Attention::kMaxQueryHeads, "attention: more than 32 query heads");
}

// Limits attention to the last window positions and splits them into chunks. Example with
// 256/16/8, seqLen 1000 and window 512: start is 488, count 512 and group 2, so l is 8, chunks 2 *
// 8 = 16, chunkSize (512 - 1 + 16) / 16 = 32 and multiplier 8.
DecodeAttentionPlan Attention::planSWA(uint32_t dim, uint32_t qh, uint32_t kvh, uint32_t seqLen, uint32_t window,
                                       uint32_t ring) {
  checkDecode(dim, qh, kvh);
  DecodeAttentionPlan p;
  // The comparison keeps the unsigned subtraction from wrapping while the sequence is still
  // shorter than the window.
  p.start = seqLen < window ? 0 : seqLen - window;
  int64_t count = int64_t(seqLen) - p.start;
  uint32_t group = qh / kvh;
  // With three or more query heads per key-value head the partial pass gets one threadgroup per
  // query head and chunk; with fewer, one per key-value head and chunk. The multiplier records
  // which, and encodePair uses it for the dispatch size.
  bool queryKernel = group >= 3;
  if (queryKernel) {
    p.chunks = count < 1 ? 1 : uint32_t(std::min<int64_t>(count, 16));
    p.multiplier = qh;
  } else {
    uint32_t l = count < 1 ? 1 : uint32_t(std::min<int64_t>(count, 8));
    // The group is at most 2 and l at most 8 here, so no more than 16 chunks result. There can be
    // more chunks than positions: 3 positions with a group of 2 give 6 chunks of size 1.
    p.chunks = group * l >= 64 ? 64 : std::max(group * l, l);
    p.multiplier = kvh;
  }
  p.chunkSize = uint32_t((std::max<int64_t>(count, 0) - 1 + p.chunks) / p.chunks);
  // An empty range would give size 0 from the rounding above; it is planned as one chunk of one
  // position instead.
  if (count < 1) p.chunkSize = 1;
  if (ring == 0) {
    if (!queryKernel)
      p.partial = isSWAShape(dim, qh, kvh) ? (p.chunks == 16 ? psoGQAPartialSWAChunks16 : psoGQAPartialSWA) : psoGQAPartial;
    else
      p.partial = isSWAShape(dim, qh, kvh)    ? psoPartialSWA
                  : isFullShape(dim, qh, kvh) ? (p.chunks == 16 ? psoPartialFullChunks16 : psoPartialFull)
                                              : psoPartial;
  } else {
    // The ring capacity is a pipeline constant, so the pipelines built in the constructor cannot
    // serve a ring. This one is requested from the context for the given shape and capacity, with
    // index 69 holding the capacity.
    FunctionConstants c = {MetalFunctionConstant::uint32(60, dim), MetalFunctionConstant::uint32(61, qh),
                           MetalFunctionConstant::uint32(62, kvh), MetalFunctionConstant::boolean(63, true)};
    if (p.chunks == 16) c.push_back(MetalFunctionConstant::uint32(65, 16));
    c.push_back(MetalFunctionConstant::uint32(69, ring));
    // The ring kernels belong to the main library; failing to build one is a broken install.
    try {
      p.partial = ctx.pipeline(queryKernel ? "attention_decode_partial" : "attention_decode_gqa_swa_partial", c);
    } catch (const std::exception& e) {
      computeFatal(std::string("attention: ring pipeline unavailable: ") + e.what());
    }
  }
  p.combine = combineFor(dim, qh, kvh, p.chunks);
  return p;
}

DecodeAttentionPlan Attention::planFull(uint32_t dim, uint32_t qh, uint32_t kvh, uint32_t seqLen,
                                        bool useGroupedVector) const {
  checkDecode(dim, qh, kvh);
  // The chunk count comes from seqLen and is the divisor below, so zero must be refused here.
  computeRequire(seqLen > 0, "attention: empty sequence");
  DecodeAttentionPlan p;
  p.start = 0;
  p.chunks = std::min<uint32_t>(seqLen, 16);
  // Rounds up so that the chunks cover the sequence: 100 positions in 16 chunks give 115 / 16 = 7,
  // which covers 112. The last chunks can therefore be short or empty.
  p.chunkSize = (seqLen + p.chunks - 1) / p.chunks;
  if (useGroupedVector && isFullShape(dim, qh, kvh)) {
    p.partial = psoGroupedVecFull;
    // The grouped kernel is dispatched per key-value head, of which this shape has 2: 2 * 16 = 32
    // threadgroups instead of the 16 * 16 = 256 of the per-query-head kernel.
    p.multiplier = 2;
  } else {
    if (dim == 256) p.partial = isSWAShape(dim, qh, kvh) ? psoPartialSWA : psoPartial;
    else if (dim == 512)
      p.partial = isFullShape(dim, qh, kvh) ? (p.chunks == 16 ? psoPartialFullChunks16 : psoPartialFull) : psoPartial;
    else p.partial = psoPartial;
    p.multiplier = qh;
  }
  p.combine = combineFor(dim, qh, kvh, p.chunks);
  return p;
}

// Encodes the partial and the combine pass of a plan. The argument indices are the contract with
// the kernels, and the three scratch buffers move from slots 3 to 5 in the first pass to slots 0
// to 2 in the second. When the command buffer gives no encoder, the method returns without
// reporting it.
void Attention::encodePair(CommandBuffer& cb, const DecodeAttentionPlan& plan, const BufferPtr& q, int64_t qOffset,
                           const BufferPtr& k, int64_t kOffset, const BufferPtr& v, int64_t vOffset, const BufferPtr& out,
                           int64_t outOffset, uint32_t dim, uint32_t qh, uint32_t kvh, uint32_t seqLen, float scale) {
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(plan.partial);
  e->setBuffer(q, uint64_t(qOffset), 0);
  e->setBuffer(k, uint64_t(kOffset), 1);
  e->setBuffer(v, uint64_t(vOffset), 2);
  e->setBuffer(mPartial, 0, 3);
  e->setBuffer(dPartial, 0, 4);
  e->setBuffer(oPartial, 0, 5);
  e->setValue(dim, 6);
  e->setValue(qh, 7);
  e->setValue(kvh, 8);
  e->setValue(seqLen, 9);
  e->setValue(plan.start, 10);
  e->setValue(plan.chunkSize, 11);
  e->setValue(plan.chunks, 12);
  e->setValue(scale, 13);
  // One threadgroup per chunk for each head counted by the multiplier, for example 8 * 16 = 128.
  e->dispatchThreadgroups({plan.multiplier * plan.chunks, 1, 1}, {threadsPerGroup256(*plan.partial), 1, 1});
  e->endEncoding();
  auto* c = cb.makeComputeCommandEncoder();
  if (!c) return;
  c->setComputePipelineState(plan.combine);
  c->setBuffer(mPartial, 0, 0);
  c->setBuffer(dPartial, 0, 1);
  c->setBuffer(oPartial, 0, 2);
  c->setBuffer(out, uint64_t(outOffset), 3);
  c->setValue(dim, 4);
  c->setValue(plan.chunks, 5);
  // One threadgroup per query head, whichever way the partial pass was grouped.
  c->dispatchThreadgroups({qh, 1, 1}, {threadsPerGroup256(*plan.combine), 1, 1});
  c->endEncoding();
}

void Attention::encodeSWA(CommandBuffer& cb, const BufferPtr& q, int64_t qOffset, const BufferPtr& k, int64_t kOffset,
                          const BufferPtr& v, int64_t vOffset, const BufferPtr& out, int64_t outOffset, uint32_t dim,
                          uint32_t qh, uint32_t kvh, uint32_t seqLen, uint32_t window, std::optional<float> scale,
                          uint32_t ring) {
  auto plan = planSWA(dim, qh, kvh, seqLen, window, ring);
  // Without an explicit scale the usual 1 / sqrt(dim) applies, which is 0.0625 for a dimension of
  // 256.
  encodePair(cb, plan, q, qOffset, k, kOffset, v, vOffset, out, outOffset, dim, qh, kvh, seqLen,
             scale ? *scale : 1.0f / std::sqrt(float(dim)));
}

void Attention::encodeFull(CommandBuffer& cb, const BufferPtr& q, int64_t qOffset, const BufferPtr& k, int64_t kOffset,
                           const BufferPtr& v, int64_t vOffset, const BufferPtr& out, int64_t outOffset, uint32_t dim,
                           uint32_t qh, uint32_t kvh, uint32_t seqLen, std::optional<float> scale, bool useGroupedVector) {
  auto plan = planFull(dim, qh, kvh, seqLen, useGroupedVector);
  encodePair(cb, plan, q, qOffset, k, kOffset, v, vOffset, out, outOffset, dim, qh, kvh, seqLen,
             scale ? *scale : 1.0f / std::sqrt(float(dim)));
}

// ---- Flint ------------------------------------------------------------------------------------

FlintDecodeAttention::FlintDecodeAttention(MetalContext& c, int64_t heads)
    : partial(c.pipeline("flint_attention_partial", PrivateModule{"flint"})),
      combine(c.pipeline("flint_attention_combine", PrivateModule{"flint"})), numQueryHeads(heads) {
  // The sizes follow from the limit of 128 chunks in chunking(): 128 * 4 = 512 bytes per head for
  // one float per chunk, and 128 * 128 * 4 = 65536 for one head vector per chunk. At least one
  // head is assumed so that no buffer has size 0.
  uint64_t h = uint64_t(std::max<int64_t>(heads, 1));
  maxima = c.device()->makeBuffer(h * 512, StorageMode::privateStorage);
  normalizers = c.device()->makeBuffer(h * 512, StorageMode::privateStorage);
  outputs = c.device()->makeBuffer(h * 65536, StorageMode::privateStorage);
  if (!maxima || !normalizers || !outputs) throw BufferAllocationError();
  maxima->setLabel("flint.attention.max");
  normalizers->setLabel("flint.attention.sum");
  outputs->setLabel("flint.attention.partial");
}

std::pair<uint32_t, uint32_t> FlintDecodeAttention::chunking(int64_t count) {
  // Chunks hold up to 32 positions until the limit of 128 chunks is reached, after which they
  // grow. 33 positions give 2 chunks of 17, and 5000 give 128 chunks of 40.
  uint32_t chunks = count <= 32 ? 1 : uint32_t(std::min<int64_t>((count + 31) / 32, 128));
  uint32_t size = uint32_t((std::max<int64_t>(count, 0) + chunks - 1) / chunks);
  return {chunks, size};
}

void FlintDecodeAttention::encode(CommandBuffer& cb, const BufferPtr& q, int64_t qOffset, const BufferPtr& k,
                                  const BufferPtr& v, const BufferPtr& sinks, int64_t sinksOffset, const BufferPtr& out,
                                  int64_t outOffset, int64_t kvh, int64_t seqLen, int64_t kvStart, float scale,
                                  int64_t ring) const {
  computeRequire(kvh > 0, "flint attention: no key-value heads");
  computeRequire(numQueryHeads % kvh == 0, "flint attention: query heads not a multiple of key-value heads");
  computeRequire(kvStart >= 0 && kvStart < seqLen, "flint attention: empty key range");
  int64_t group = numQueryHeads / kvh, count = seqLen - kvStart;
  // Bounds the partial pass to 32 * 32 = 1024 threads per threadgroup, as it uses 32 threads for
  // each query head of a group.
  computeRequire(group <= 32, "flint attention: group above 32");
  // A ring holds no more than its capacity, so a longer key range could not be fully present in
  // it. Zero means that no ring is used.
  computeRequire(ring >= 0 && (ring == 0 || count <= ring), "flint attention: range exceeds the ring");
  // These values are narrowed to uint32_t below, and this check keeps the casts from cutting them
  // off.
  computeRequire(seqLen <= int64_t(UINT32_MAX) && ring <= int64_t(UINT32_MAX) && numQueryHeads <= int64_t(UINT32_MAX),
                 "flint attention: values exceed 32 bits");
  auto [chunks, chunkSize] = chunking(count);
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(partial);
  e->setBuffer(q, uint64_t(qOffset), 0);
  e->setBuffer(k, 0, 1);
  e->setBuffer(v, 0, 2);
  e->setBuffer(maxima, 0, 3);
  e->setBuffer(normalizers, 0, 4);
  e->setBuffer(outputs, 0, 5);
  e->setValue(uint32_t(kvh), 6);
  e->setValue(uint32_t(group), 7);
  e->setValue(uint32_t(seqLen), 8);
  e->setValue(uint32_t(kvStart), 9);
  e->setValue(chunkSize, 10);
  e->setValue(chunks, 11);
  e->setValue(scale, 12);
  e->setValue(uint32_t(ring), 13);
  e->dispatchThreadgroups({uint32_t(kvh) * chunks, 1, 1}, {uint32_t(group) * 32, 1, 1});
  e->endEncoding();
  auto* c = cb.makeComputeCommandEncoder();
  if (!c) return;
  c->setComputePipelineState(combine);
  c->setBuffer(maxima, 0, 0);
  c->setBuffer(normalizers, 0, 1);
  c->setBuffer(outputs, 0, 2);
  // The sinks enter only in this pass, after the chunks have been computed.
  c->setBuffer(sinks, uint64_t(sinksOffset), 3);
  c->setBuffer(out, uint64_t(outOffset), 4);
  c->setValue(chunks, 5);
  c->dispatchThreadgroups({uint32_t(numQueryHeads), 1, 1}, {128, 1, 1});
  c->endEncoding();
}

// ---- prefill ----------------------------------------------------------------------------------

const char* runtimePrefillAttentionPathName(RuntimePrefillAttentionPath p) {
  switch (p) {
  case RuntimePrefillAttentionPath::causalTiled: return "causal-tiled";
  case RuntimePrefillAttentionPath::fullTensorOps2DPreferred: return "full-tensorops-2d-preferred";
  case RuntimePrefillAttentionPath::fullTensorOps2DValidityV2: return "full-tensorops-2d-validity-v2";
  }
  // Reached only for a value outside the enumerators, which then reads as the tiled path.
  return "causal-tiled";
}

std::optional<RuntimePrefillAttentionPath> runtimePrefillAttentionPathFromName(const std::string& name) {
  // Searches by the names themselves, so the two functions cannot disagree, but a new path must
  // also be added to this list. The match is exact.
  for (auto p : {RuntimePrefillAttentionPath::causalTiled, RuntimePrefillAttentionPath::fullTensorOps2DPreferred,
                 RuntimePrefillAttentionPath::fullTensorOps2DValidityV2})
    if (name == runtimePrefillAttentionPathName(p)) return p;
  return std::nullopt;
}

PrefillAttention::PrefillAttention(MetalContext& c, bool simulatingMissingTensorOps)
    : context(c), psoCausalTiled(c.pipeline("attention_prefill_causal_tiled")) {
  // Leaves the tensor-op pipeline null, the same state as a failed build below. The tiled pipeline
  // is created outside the try block, so its failure does reach the caller.
  if (simulatingMissingTensorOps) return;
  try {
    psoFullTensorOps2DValidityV2 = c.pipeline("attention_prefill_full_tensorops_2d_validity_v2");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "PrefillAttention: TensorOps 2D pipeline unavailable; using causal-tiled fallback: %s\n", e.what());
  }
}

PipelinePtr PrefillAttention::encodeCausal(CommandBuffer& cb, const BufferPtr& q, int64_t qOffset, const BufferPtr& k,
                                           int64_t kOffset, const BufferPtr& v, int64_t vOffset, const BufferPtr& out,
                                           int64_t outOffset, PrefillAttentionParams p, uint32_t ring,
                                           PrefillAttentionLayerKind kind, RuntimePrefillAttentionPath path) {
  computeRequire(p.queryCount && p.headDim && p.numQHeads && p.numKVHeads, "prefill attention: zero size");
  // Widened to 64 bits before multiplying, so the limit test below sees the true product.
  uint64_t qWidth = uint64_t(p.headDim) * p.numQHeads, kvWidth = uint64_t(p.headDim) * p.numKVHeads;
  computeRequire(qWidth <= UINT32_MAX && kvWidth <= UINT32_MAX, "prefill attention: widths exceed 32 bits");
  computeRequire(uint64_t(p.startPosition) + p.queryCount <= p.kvLength, "prefill attention: queries past kvLength");
  computeRequire(p.numQHeads % p.numKVHeads == 0, "prefill attention: query heads not a multiple of key-value heads");
  computeRequire(p.qTokenStride >= qWidth && p.outTokenStride >= qWidth && p.kvTokenStride >= kvWidth,
                 "prefill attention: row stride too small");
  computeRequire(p.bidirStart <= p.bidirEnd && p.bidirEnd <= p.kvLength, "prefill attention: bad bidirectional block");
  // Full layers carry no bidirectional block. p is a copy, so the caller's parameters stay as they
  // were and the kernel receives the cleared range.
  if (kind == PrefillAttentionLayerKind::full) p.bidirStart = p.bidirEnd = 0;
  // The tensor-op kernel is considered only for a full layer of shape 512/16/2 with scale 1, no
  // ring and a window that cuts nothing off. Any other input takes the tiled kernel, even when the
  // path asks for tensor ops.
  bool tensorOps = path != RuntimePrefillAttentionPath::causalTiled && kind == PrefillAttentionLayerKind::full &&
                   ring == 0 && (p.window == 0 || p.window >= p.kvLength) && p.headDim == 512 && p.numQHeads == 16 &&
                   p.numKVHeads == 2 && p.scale == 1.0f;
  // Only the validity path insists on the tensor-op pipeline; the preferred path falls through to
  // the tiled kernel.
  if (tensorOps && !psoFullTensorOps2DValidityV2 && path == RuntimePrefillAttentionPath::fullTensorOps2DValidityV2)
    computeFatal("prefill attention: the tensor-op path was required but is unavailable");
  PipelinePtr pipeline;
  Size3 groups, threads;
  if (tensorOps && psoFullTensorOps2DValidityV2) {
    pipeline = psoFullTensorOps2DValidityV2;
    threads = {128, 1, 1};
    // Each threadgroup covers 8 query heads, so 16 heads need 2 threadgroups per query.
    groups = {p.queryCount, p.numQHeads / 8, 1};
  } else {
    if (ring == 0) pipeline = psoCausalTiled;
    else {
      try {
        pipeline = context.pipeline("attention_prefill_causal_tiled", {MetalFunctionConstant::uint32(76, ring)});
      } catch (const std::exception& e) {
        computeFatal(std::string("prefill attention: ring pipeline unavailable: ") + e.what());
      }
    }
    uint32_t width = std::max<uint32_t>(pipeline->threadExecutionWidth(), 1);
    // Rounds the head dimension up to a multiple of the execution width: 100 with width 32 gives 4
    // * 32 = 128 threads. The lower bound of 1 on the width prevents a division by zero.
    threads = {std::max(width, (p.headDim + width - 1) / width * width), 1, 1};
    groups = {p.queryCount, p.numQHeads, 1};
  }
  computeRequire(pipeline->maxTotalThreadsPerThreadgroup() >= threads.x, "prefill attention: too many threads");
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return nullptr;
  e->setComputePipelineState(pipeline);
  e->setBuffer(q, uint64_t(qOffset), 0);
  e->setBuffer(k, uint64_t(kOffset), 1);
  e->setBuffer(v, uint64_t(vOffset), 2);
  e->setBuffer(out, uint64_t(outOffset), 3);
  e->setValue(p, 4);
  e->dispatchThreadgroups(groups, threads);
  e->endEncoding();
  return pipeline;
}

} // namespace skerrow

/*
 * Encodes the passes that handle a block of token rows at once: matrix products, query/key/value
 * normalization with rotary embedding, routing, the shared expert and the logits of one chosen
 * row. Each public entry validates its sizes first and then adds one or more compute passes to the
 * caller's command buffer. The query/key passes work in place, so normalization has to be encoded
 * before rotation. Offsets are in bytes while row strides count values, and the code doubles
 * strides where it forms byte offsets for 16-bit data.
 */
#include "Compute/Kernels/Prefill/PrefillBlocks.h"

#include "Compute/MetalError.h"

#include <algorithm>

namespace skerrow {

// Encodes a single pass that produces an m by n result in y from x and the quantized weight w, s,
// b, with k as the shared inner size.
void PrefillInt4QMM::encode(CommandBuffer& cb, const BufferPtr& w, int64_t wo, const BufferPtr& s, int64_t so,
                            const BufferPtr& b, int64_t bo, const BufferPtr& x, int64_t xo, const BufferPtr& y, int64_t yo,
                            uint32_t m, uint32_t n, uint32_t k) const {
  computeRequire(k % 64 == 0 && wo % 2 == 0, "block matrix multiply: k not a multiple of 64 or odd weight offset");
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(pso);
  e->setBuffer(w, uint64_t(wo), 0);
  e->setBuffer(s, uint64_t(so), 1);
  e->setBuffer(b, uint64_t(bo), 2);
  e->setBuffer(x, uint64_t(xo), 3);
  e->setBuffer(y, uint64_t(yo), 4);
  e->setValue(m, 5);
  e->setValue(n, 6);
  e->setValue(k, 7);
  // Each 8 by 8 threadgroup covers a tile of the output, n across and m down, rounded up at the
  // edges. For m = 5 and n = 128 that is 16 by 1 groups, or 128 by 8 threads, more than m needs;
  // the true sizes are therefore passed as values.
  e->dispatchThreadgroups({(n + 7) / 8, (m + 7) / 8, 1}, {8, 8, 1});
  e->endEncoding();
}

// Normalizes every head of every row in place. A null weight pointer selects the pipeline without
// a learned scale.
void PrefillQKVEpilogue::encodeNorm(CommandBuffer& cb, const BufferPtr& x, int64_t offset, const BufferPtr* weight,
                                    int64_t weightOffset, uint32_t rows, uint32_t headDim, uint32_t heads, uint32_t stride,
                                    float eps) const {
  const PipelinePtr& p = weight ? perHeadNorm.psoBF16W : perHeadNorm.psoNoScale;
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(p);
  e->setBuffer(x, uint64_t(offset), 0);
  // The optional weight shifts all later slots by one: with it, x is the output at 2 and eps lands
  // at 7; without it, they are 1 and 6. The order of these calls is thus part of the kernel
  // interface.
  int i = 1;
  if (weight) e->setBuffer(*weight, uint64_t(weightOffset), i++);
  // The same range is bound again as the destination, which makes the pass overwrite its input.
  e->setBuffer(x, uint64_t(offset), i++);
  e->setValue(rows, i++);
  e->setValue(headDim, i++);
  e->setValue(heads, i++);
  e->setValue(stride, i++);
  e->setValue(eps, i++);
  // One threadgroup per head and row, so each head vector is reduced within its own group.
  e->dispatchThreadgroups({heads, rows, 1}, {threadsPerGroup256(*p), 1, 1});
  e->endEncoding();
}

// Rotates heads in place, with one thread per rotated pair along width. The start value gives the
// position of the first row, so a later block continues where the previous one ended.
void PrefillQKVEpilogue::encodeRope(CommandBuffer& cb, const PipelinePtr& p, const BufferPtr& x, int64_t offset,
                                    uint32_t start, uint32_t rows, uint32_t headDim, uint32_t heads, uint32_t stride,
                                    float theta, uint32_t extra, uint32_t width) const {
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(p);
  e->setBuffer(x, uint64_t(offset), 0);
  e->setValue(start, 1);
  e->setValue(headDim, 2);
  e->setValue(heads, 3);
  e->setValue(stride, 4);
  e->setValue(theta, 5);
  // The default pipeline rotates the full head and gets no extra size; the others receive it in
  // slot 6, as a pair count or a dimension depending on the caller.
  if (p != rope.psoDefaultNeox) e->setValue(extra, 6);
  // The group width is kept between 1 and the pipeline's limit, since a zero-sized threadgroup is
  // invalid.
  e->dispatchThreads({width, heads, rows}, {std::min(p->maxTotalThreadsPerThreadgroup(), std::max(width, 1u)), 1, 1});
  e->endEncoding();
}

namespace {
void checkHeads(uint32_t headDim, uint32_t qh, uint32_t kvh, uint32_t qStride, uint32_t kvStride, uint32_t rows) {
  // Widening before multiplying keeps the check honest: 70000 heads of 70000 values is 4.9
  // billion, which would wrap in 32 bits and could pass the stride test.
  uint64_t qw = uint64_t(qh) * headDim, kw = uint64_t(kvh) * headDim;
  computeRequire(qw <= UINT32_MAX && kw <= UINT32_MAX, "q/k epilogue: widths exceed 32 bits");
  computeRequire(qStride >= qw && kvStride >= kw, "q/k epilogue: row stride too small");
  // Rotation works on pairs of values, so the head size must be even. Zero sizes get through the
  // width tests above and are stopped here.
  computeRequire(qh && kvh && rows && headDim && headDim % 2 == 0, "q/k epilogue: zero or odd size");
}
} // namespace

// Scales and rotates q and k, while v is normalized without a weight and not rotated, as position
// enters through q and k alone.
void PrefillQKVEpilogue::encode(CommandBuffer& cb, const BufferPtr& q, int64_t qo, const BufferPtr& k, int64_t ko,
                                const BufferPtr& v, int64_t vo, const BufferPtr& qw, int64_t qwo, const BufferPtr& kw,
                                int64_t kwo, uint32_t start, uint32_t rows, uint32_t headDim, uint32_t qh, uint32_t kvh,
                                uint32_t qStride, uint32_t kvStride, float theta, uint32_t pairs, float eps) const {
  computeRequire(pairs < (1u << 31), "q/k epilogue: rotated pairs out of range");
  checkHeads(headDim, qh, kvh, qStride, kvStride, rows);
  // A pair takes two values, so a head of 64 allows 1 to 32 pairs.
  computeRequire(pairs != 0 && 2ull * pairs <= headDim, "q/k epilogue: bad rotated pairs");
  encodeNorm(cb, q, qo, &qw, qwo, rows, headDim, qh, qStride, eps);
  encodeNorm(cb, k, ko, &kw, kwo, rows, headDim, kvh, kvStride, eps);
  encodeNorm(cb, v, vo, nullptr, 0, rows, headDim, kvh, kvStride, eps);
  // With a head of 64, 32 pairs select the default pipeline at width 32, while 16 pairs select the
  // proportional one with 16 threads per head.
  bool full = 2ull * pairs == headDim;
  const PipelinePtr& p = full ? rope.psoDefaultNeox : rope.psoProportionalNeox;
  uint32_t width = full ? headDim / 2 : pairs;
  // Queries and keys must share start, theta and pairs, otherwise their dot products would no
  // longer depend on relative position.
  encodeRope(cb, p, q, qo, start, rows, headDim, qh, qStride, theta, pairs, width);
  encodeRope(cb, p, k, ko, start, rows, headDim, kvh, kvStride, theta, pairs, width);
}

// Variant that leaves v to the caller and rotates part of each head. Here the rotated size is
// given in values, not in pairs as encode takes it.
void PrefillQKVEpilogue::encodeNeoxSubdimNoVNorm(CommandBuffer& cb, const BufferPtr& q, int64_t qo, const BufferPtr& k,
                                                 int64_t ko, const BufferPtr& qw, int64_t qwo, const BufferPtr& kw,
                                                 int64_t kwo, uint32_t start, uint32_t rows, uint32_t headDim, uint32_t qh,
                                                 uint32_t kvh, uint32_t qStride, uint32_t kvStride, float theta,
                                                 uint32_t rotaryDim, float eps) const {
  checkHeads(headDim, qh, kvh, qStride, kvStride, rows);
  computeRequire(rotaryDim != 0 && rotaryDim % 2 == 0 && rotaryDim <= headDim, "q/k epilogue: bad rotary dimension");
  encodeNorm(cb, q, qo, &qw, qwo, rows, headDim, qh, qStride, eps);
  encodeNorm(cb, k, ko, &kw, kwo, rows, headDim, kvh, kvStride, eps);
  // The kernel gets the full rotary dimension, but the grid needs one thread per pair: 32 values
  // make 16 threads.
  encodeRope(cb, rope.psoNeoxSubdim, q, qo, start, rows, headDim, qh, qStride, theta, rotaryDim, rotaryDim / 2);
  encodeRope(cb, rope.psoNeoxSubdim, k, ko, start, rows, headDim, kvh, kvStride, theta, rotaryDim, rotaryDim / 2);
}

// Encodes routing for all rows in one pass, with idx and wts bound as the last two buffers. The
// checks bound experts and topK before anything is encoded.
void PrefillRouter::encodeGemma4Block(CommandBuffer& cb, const BufferPtr& w, int64_t wo, const BufferPtr& s, int64_t so,
                                      const BufferPtr& b, int64_t bo, const BufferPtr& hidden, int64_t ho,
                                      const BufferPtr& eff, int64_t effo, const BufferPtr& pes, int64_t peso,
                                      const BufferPtr& idx, int64_t idxo, const BufferPtr& wts, int64_t wtso, uint32_t rows,
                                      uint32_t experts, uint32_t d, uint32_t topK, uint32_t stride,
                                      uint32_t weightBits) const {
  computeRequire(d <= stride && d % 64 == 0 && rows != 0 && experts <= 256 && topK >= 1 && topK <= 64 &&
                     (weightBits == 4 || weightBits == 8),
                 "block router: bad arguments");
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(pso);
  // Array position is the binding slot, so both arrays must keep the same order and the scalars
  // must start at 8.
  const BufferPtr* bufs[8] = {&w, &s, &b, &hidden, &eff, &pes, &idx, &wts};
  int64_t offs[8] = {wo, so, bo, ho, effo, peso, idxo, wtso};
  for (int i = 0; i < 8; ++i) e->setBuffer(*bufs[i], uint64_t(offs[i]), i);
  e->setValue(rows, 8);
  e->setValue(experts, 9);
  e->setValue(d, 10);
  e->setValue(topK, 11);
  e->setValue(stride, 12);
  e->setValue(weightBits, 13);
  // Each row has its own threadgroup, aiming at one thread per expert with a floor of 32: 8
  // experts ask for 32 threads, 128 ask for 128, and the pipeline's limit caps both.
  e->dispatchThreadgroups({rows, 1, 1}, {std::min(pso->maxTotalThreadsPerThreadgroup(), std::max(experts, 32u)), 1, 1});
  e->endEncoding();
}

// Applies the single-token shared expert to each row in turn. Zero rows pass the checks and encode
// nothing.
void PrefillSharedExpert::encodeBlock(CommandBuffer& cb, const BufferPtr& x, int64_t xo, const BufferPtr& y, int64_t yo,
                                      const SharedExpertProjection& gate, const SharedExpertProjection& up,
                                      const SharedExpertProjection& down, const BufferPtr& sg, int64_t sgo,
                                      const BufferPtr& su, int64_t suo, const BufferPtr& sa, int64_t sao, int64_t rows,
                                      int64_t d, int64_t inter, int64_t xStride, int64_t yStride) const {
  computeRequire(rows >= 0 && d >= 1 && inter >= 1 && xStride >= d && yStride >= d, "block shared expert: bad arguments");
  computeRequire(d <= int64_t(UINT32_MAX) && inter <= int64_t(UINT32_MAX), "block shared expert: sizes exceed 32 bits");
  // The 32-bit projection sizes are widened for the comparison, so a large r or c is not truncated
  // into a false match.
  auto is = [](const SharedExpertProjection& p, int64_t r, int64_t c) { return p.rows == r && p.cols == c; };
  if (!is(gate, inter, d) || !is(up, inter, d) || !is(down, d, inter))
    throw SharedExpertInt8Error::dimensionMismatch("expected gate/up=(" + std::to_string(inter) + "," + std::to_string(d) +
                                                   ") down=(" + std::to_string(d) + "," + std::to_string(inter) + ")");
  // Strides count 16-bit values, hence the factor 2: with xStride 2816, row 3 starts 16896 bytes
  // after xo. Every row reuses the same scratch ranges, so a row's passes must finish with them
  // before the next row writes.
  for (int64_t t = 0; t < rows; ++t)
    shared.encode(cb, x, xo + t * xStride * 2, gate, up, down, y, yo + t * yStride * 2, sg, sgo, su, suo, sa, sao);
}

// Allocates the row buffer once for the widest d it will serve. The upper bound on maxD keeps the
// doubled byte size far from overflow.
PrefillFinalRowHeadInt4::PrefillFinalRowHeadInt4(MetalContext& c, int64_t maxD_) : rms(c), int4(c), maxD(maxD_) {
  computeRequire(maxD >= 1 && maxD <= (int64_t(1) << 40), "final-row head: bad maximum width");
  // Private storage is reachable by the GPU alone, which suffices because one pass writes this
  // buffer and the next reads it.
  normed = c.device()->makeBuffer(size_t(maxD) * 2, StorageMode::privateStorage);
  if (!normed) throw MetalError::noDevice();
}

// Normalizes just the requested row into normed and multiplies it by the vocab by d weight, so the
// other rows cost nothing. All calls on this object share normed, so each norm pass must be
// followed by its own product before another call's norm runs.
void PrefillFinalRowHeadInt4::encodeLogits(CommandBuffer& cb, const BufferPtr& hiddenBlock, int64_t row, int64_t stride,
                                           const BufferPtr& normWeight, int64_t normWeightOffset, const BufferPtr& w,
                                           int64_t wo, const BufferPtr& s, int64_t so, const BufferPtr& b, int64_t bo,
                                           const BufferPtr& logits, int64_t logitsOffset, uint32_t d, uint32_t vocab,
                                           float eps) const {
  int64_t rowOffset = 0;
  // The sign and stride tests come first, so the product is never negative. Capping it at half of
  // INT64_MAX lets it be doubled into bytes: row 4 at stride 2816 is 11264 values, or 22528 bytes.
  // The d <= maxD test keeps the result inside normed.
  computeRequire(row >= 0 && stride >= d && d % 64 == 0 && d <= maxD && wo % 2 == 0 &&
                     !__builtin_mul_overflow(row, stride, &rowOffset) && rowOffset <= INT64_MAX / 2,
                 "final-row head: bad arguments");
  rms.encodeBF16W(cb, hiddenBlock, rowOffset * 2, normWeight, normWeightOffset, normed, 0, d, eps);
  encodeGemv(cb, int4.pipelineFor(vocab, d), w, wo, s, so, b, bo, normed, 0, logits, logitsOffset, vocab, d);
}

} // namespace skerrow

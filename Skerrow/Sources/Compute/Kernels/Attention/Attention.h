/*
 * Declares the classes that turn attention inputs into encoded compute passes. Each one obtains
 * its fixed pipelines in its constructor and can then encode many times into command buffers the
 * caller supplies; encoding only records work. For split-KV decode, a plan method first settles
 * the geometry and pipelines, and the matching encode method calls it and records the partial and
 * combine passes.
 */
#pragma once
// Attention wrappers: split-KV decode attention (`Attention`), the Flint decode attention with
// sinks (`FlintDecodeAttention`) and causal prefill attention (`PrefillAttention`).
#include "Compute/Kernels/Attention/PrefillAttentionParams.h"
#include "Compute/Kernels/Attention/PrefillAttentionPath.h"
#include "Compute/MetalContext.h"

#include <optional>
#include <string>

namespace skerrow {

/// The geometry of one split-KV decode attention (exposed so tests and callers can check it).
struct DecodeAttentionPlan {
  // chunks * chunkSize covers the positions from start to the sequence end, and multiplier *
  // chunks is the number of threadgroups in the partial pass.
  uint32_t start = 0, chunks = 0, chunkSize = 0, multiplier = 0;
  PipelinePtr partial, combine;
};

class Attention {
public:
  explicit Attention(MetalContext& context);

  // Held by reference and used again for ring pipelines, so the context must outlive this object.
  MetalContext& ctx;
  PipelinePtr psoGroupedVecFull, psoPartial, psoGQAPartial, psoCombine, psoPartialSWA, psoPartialFull, psoGQAPartialSWA,
      psoGQAPartialSWAChunks16, psoPartialFullChunks16, psoCombineSWA, psoCombineFull, psoCombineSWAChunks16,
      psoCombineFullChunks16;
  // Scratch passed from the partial to the combine pass. It is shared by all encodes of this
  // object, so their pairs must not overlap in execution.
  BufferPtr mPartial, dPartial, oPartial;

  // The scratch buffers are sized for these limits with plain numbers in the constructor, so
  // raising a limit means enlarging the buffers too.
  static constexpr uint32_t kMaxQueryHeads = 32, kMaxChunks = 64, kMaxHeadDim = 512;

  // A ringCapacity of 0 selects the pipelines for a plain, non-ring cache.
  DecodeAttentionPlan planSWA(uint32_t headDim, uint32_t numQHeads, uint32_t numKVHeads, uint32_t seqLen,
                              uint32_t window, uint32_t ringCapacity);
  // Requires a non-empty sequence and attends from position 0; useGroupedVector has an effect only
  // for the 512/16/2 shape.
  DecodeAttentionPlan planFull(uint32_t headDim, uint32_t numQHeads, uint32_t numKVHeads, uint32_t seqLen,
                               bool useGroupedVector) const;

  void encodeSWA(CommandBuffer& commandBuffer, const BufferPtr& q, int64_t qOffset, const BufferPtr& k, int64_t kOffset,
                 const BufferPtr& v, int64_t vOffset, const BufferPtr& out, int64_t outOffset, uint32_t headDim,
                 uint32_t numQHeads, uint32_t numKVHeads, uint32_t seqLen, uint32_t window, std::optional<float> scale,
                 uint32_t ringCapacity);
  void encodeFull(CommandBuffer& commandBuffer, const BufferPtr& q, int64_t qOffset, const BufferPtr& k, int64_t kOffset,
                  const BufferPtr& v, int64_t vOffset, const BufferPtr& out, int64_t outOffset, uint32_t headDim,
                  uint32_t numQHeads, uint32_t numKVHeads, uint32_t seqLen, std::optional<float> scale,
                  bool useGroupedVector);

private:
  const PipelinePtr& combineFor(uint32_t headDim, uint32_t qh, uint32_t kvh, uint32_t chunks) const;
  void encodePair(CommandBuffer& cb, const DecodeAttentionPlan& plan, const BufferPtr& q, int64_t qOffset,
                  const BufferPtr& k, int64_t kOffset, const BufferPtr& v, int64_t vOffset, const BufferPtr& out,
                  int64_t outOffset, uint32_t headDim, uint32_t qh, uint32_t kvh, uint32_t seqLen, float scale);
};

// Decode attention with a fixed head dimension of 128 and a head count set at construction. The
// scratch is sized by that count, so numQueryHeads must not be raised afterwards.
class FlintDecodeAttention {
public:
  static constexpr uint32_t headDim = 128;
  FlintDecodeAttention(MetalContext& context, int64_t numQueryHeads);

  PipelinePtr partial, combine;
  BufferPtr maxima, normalizers, outputs;
  int64_t numQueryHeads;

  /// Chunk count and size for `count` attended positions.
  static std::pair<uint32_t, uint32_t> chunking(int64_t count);

  // Attends to positions kvStart up to but not including seqLen, a range that must not be empty. k
  // and v are bound from their start, as they take no offset.
  void encode(CommandBuffer& commandBuffer, const BufferPtr& q, int64_t qOffset, const BufferPtr& k, const BufferPtr& v,
              const BufferPtr& sinks, int64_t sinksOffset, const BufferPtr& out, int64_t outOffset, int64_t numKVHeads,
              int64_t seqLen, int64_t kvStart, float scale, int64_t ringCapacity) const;
};

enum class PrefillAttentionLayerKind { full = 0, sliding = 1 };
/// "causal-tiled", "full-tensorops-2d-preferred", "full-tensorops-2d-validity-v2".
const char* runtimePrefillAttentionPathName(RuntimePrefillAttentionPath path);
// Returns no value for an unknown name, leaving the choice of a default to the caller.
std::optional<RuntimePrefillAttentionPath> runtimePrefillAttentionPathFromName(const std::string& name);

class PrefillAttention {
public:
  // Passing true skips the tensor-op pipeline, which lets the tiled fallback be exercised where
  // tensor ops exist.
  PrefillAttention(MetalContext& context, bool simulatingMissingTensorOps = false);

  MetalContext& context;
  PipelinePtr psoCausalTiled;
  PipelinePtr psoFullTensorOps2DValidityV2;  // null when unavailable

  /// Encodes causal attention of a chunk; returns the pipeline that was used (null when the
  /// command buffer gave no encoder).
  PipelinePtr encodeCausal(CommandBuffer& commandBuffer, const BufferPtr& q, int64_t qOffset, const BufferPtr& k,
                           int64_t kOffset, const BufferPtr& v, int64_t vOffset, const BufferPtr& out, int64_t outOffset,
                           PrefillAttentionParams params, uint32_t kvRingCapacity, PrefillAttentionLayerKind layerKind,
                           RuntimePrefillAttentionPath path);
};

} // namespace skerrow

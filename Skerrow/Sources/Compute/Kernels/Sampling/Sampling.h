#pragma once
// Sampling on the compute device: soft-capped softmax, the general sampler and the top-64
// chain, so only one token id comes back per step.
#include "Compute/MetalContext.h"

#include <stdexcept>

namespace skerrow {

class LogitSoftcapSoftmax {
public:
  explicit LogitSoftcapSoftmax(MetalContext& context) : pso(context.pipeline("logit_softcap_softmax")) {}
  PipelinePtr pso;
  /// probs = softmax(cap · tanh(logits / cap)); a cap of 0 applies no cap.
  void encode(CommandBuffer& commandBuffer, const BufferPtr& logits, const BufferPtr& probs, uint32_t vocab,
              float cap) const;
};

class Sample {
public:
  explicit Sample(MetalContext& context) : pso(context.pipeline("sample")) {}
  PipelinePtr pso;
  void encode(CommandBuffer& commandBuffer, const BufferPtr& probs, const BufferPtr& outToken, uint32_t vocab,
              float temperature, uint32_t topK, float topP, uint64_t seed, uint32_t position) const;
};

class SampleTopK64Error : public std::runtime_error {
public:
  enum class Kind { unsupportedVocabulary, scratchAllocationFailed };
  static SampleTopK64Error unsupportedVocabulary(int64_t vocab);
  static SampleTopK64Error scratchAllocationFailed();
  Kind kind() const { return kind_; }
  int64_t vocabulary() const { return vocab_; }

private:
  SampleTopK64Error(Kind k, int64_t vocab, const std::string& text) : std::runtime_error(text), kind_(k), vocab_(vocab) {}
  Kind kind_;
  int64_t vocab_;
};

class SampleTopK64 {
public:
  SampleTopK64(MetalContext& context, int64_t vocab);

  MetalContext& ctx;
  PipelinePtr stage1PSO, reducePSO, finalPSO;
  BufferPtr stage1Values, stage1Indices, stage2Values, stage2Indices;
  int64_t stage1Groups, stage2Groups, stage1Count, stage2Count, vocab, scratchBytes;

  void encode(CommandBuffer& commandBuffer, const BufferPtr& probs, const BufferPtr& outToken, float temperature,
              float topP, uint64_t seed) const;
};

} // namespace skerrow

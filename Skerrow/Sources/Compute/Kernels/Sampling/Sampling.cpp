/*
 * Encodes the passes that turn logits into one token id. The softmax pass writes half-precision
 * probabilities, which either the general sampler or the top-64 chain can then read. The chain
 * narrows the vocabulary over three passes, handing candidates on through private scratch buffers
 * owned by the SampleTopK64 object. Each encode of the same object reuses that scratch, so runs
 * must not overlap on the device.
 */
#include "Compute/Kernels/Sampling/Sampling.h"

#include "Compute/Kernels/Primitives/Primitives.h"

namespace skerrow {

void LogitSoftcapSoftmax::encode(CommandBuffer& cb, const BufferPtr& logits, const BufferPtr& probs, uint32_t vocab,
                                 float cap) const {
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(pso);
  e->setBuffer(logits, 0, 0);
  e->setBuffer(probs, 0, 1);
  e->setValue(vocab, 2);
  e->setValue(cap, 3);
  uint32_t t = threadsPerGroup256(*pso);
  // A single threadgroup is dispatched; the kernel divides the vocabulary into blocks itself.
  e->dispatchThreads({t, 1, 1}, {t, 1, 1});
  e->endEncoding();
}

// A temperature of 0 or below makes the kernel pick the most probable token, topK = 0 applies no
// top-k cut, and topP cuts only strictly between 0 and 1. The random number depends on seed and
// position together, so one seed can serve a whole sequence.
void Sample::encode(CommandBuffer& cb, const BufferPtr& probs, const BufferPtr& outToken, uint32_t vocab,
                    float temperature, uint32_t topK, float topP, uint64_t seed, uint32_t position) const {
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  if (temperature == 0.0f) temperature = 0.0f;  // a negative zero is passed as 0
  e->setComputePipelineState(pso);
  e->setBuffer(probs, 0, 0);
  e->setBuffer(outToken, 0, 1);
  e->setValue(vocab, 2);
  e->setValue(temperature, 3);
  e->setValue(topK, 4);
  e->setValue(topP, 5);
  e->setValue(seed, 6);
  e->setValue(position, 7);
  uint32_t t = threadsPerGroup256(*pso);
  e->dispatchThreads({t, 1, 1}, {t, 1, 1});
  e->endEncoding();
}

SampleTopK64Error SampleTopK64Error::unsupportedVocabulary(int64_t vocab) {
  return {Kind::unsupportedVocabulary, vocab, "SampleTopK64Error.unsupportedVocabulary(" + std::to_string(vocab) + ")"};
}
SampleTopK64Error SampleTopK64Error::scratchAllocationFailed() {
  return {Kind::scratchAllocationFailed, 0, "SampleTopK64Error.scratchAllocationFailed"};
}

namespace {
// Accepts 1 to 262144: at that upper limit stage two leaves exactly 1024 slots, one full span for
// the final pass. Testing for values below 1 first keeps `vocab - 1` from overflowing.
int64_t checkedVocab(int64_t vocab) {
  if (vocab < 1 || vocab - 1 >= (int64_t(1) << 18)) throw SampleTopK64Error::unsupportedVocabulary(vocab);
  return vocab;
}
} // namespace

SampleTopK64::SampleTopK64(MetalContext& c, int64_t v) : ctx(c), vocab(checkedVocab(v)) {
  stage1PSO = c.pipeline("sample_topk64_stage1");
  reducePSO = c.pipeline("sample_topk64_reduce");
  finalPSO = c.pipeline("sample_topk64_final");
  // Every 1024 inputs are cut to 64 slots, twice. A vocabulary of 262144 gives 256 groups and
  // 16384 slots, then 16 groups and 1024 slots.
  stage1Groups = (vocab + 1023) / 1024;
  stage2Groups = (stage1Groups * 64 + 1023) / 1024;
  stage1Count = stage1Groups * 64;
  stage2Count = stage2Groups * 64;
  // A group's 64 slots take 256 bytes of float values and 256 of 32-bit indices, hence 512 here
  // and 256 per buffer below.
  scratchBytes = (stage1Groups + stage2Groups) * 512;
  stage1Values = c.device()->makeBuffer(size_t(stage1Groups) * 256, StorageMode::privateStorage);
  stage1Indices = c.device()->makeBuffer(size_t(stage1Groups) * 256, StorageMode::privateStorage);
  stage2Values = c.device()->makeBuffer(size_t(stage2Groups) * 256, StorageMode::privateStorage);
  stage2Indices = c.device()->makeBuffer(size_t(stage2Groups) * 256, StorageMode::privateStorage);
  if (!stage1Values || !stage1Indices || !stage2Values || !stage2Indices) {
    stage1Values = stage1Indices = stage2Values = stage2Indices = nullptr;
    throw SampleTopK64Error::scratchAllocationFailed();
  }
}

// Takes no position, and the final kernel always draws with position 0, so the caller must change
// the seed between steps to get fresh random numbers.
void SampleTopK64::encode(CommandBuffer& cb, const BufferPtr& probs, const BufferPtr& outToken, float temperature,
                          float topP, uint64_t seed) const {
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(stage1PSO);
    e->setBuffer(probs, 0, 0);
    e->setBuffer(stage1Values, 0, 1);
    e->setBuffer(stage1Indices, 0, 2);
    e->setValue(uint32_t(vocab), 3);
    e->dispatchThreadgroups({uint32_t(stage1Groups), 1, 1}, {256, 1, 1});
    e->endEncoding();
  } else {
    // Later passes would read scratch that this run never filled, so the chain stops here.
    return;
  }
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(reducePSO);
    e->setBuffer(stage1Values, 0, 0);
    e->setBuffer(stage1Indices, 0, 1);
    e->setBuffer(stage2Values, 0, 2);
    e->setBuffer(stage2Indices, 0, 3);
    // Counts slots, not real candidates; unfilled slots carry an index of 0xFFFFFFFF, which the
    // kernel skips.
    e->setValue(uint32_t(stage1Count), 4);
    e->dispatchThreadgroups({uint32_t(stage2Groups), 1, 1}, {256, 1, 1});
    e->endEncoding();
  } else {
    return;
  }
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(finalPSO);
    e->setBuffer(stage2Values, 0, 0);
    e->setBuffer(stage2Indices, 0, 1);
    e->setBuffer(outToken, 0, 2);
    e->setValue(uint32_t(stage2Count), 3);
    e->setValue(temperature, 4);
    e->setValue(topP, 5);
    e->setValue(seed, 6);
    // One group merges all remaining slots. If no token has a positive probability this kernel
    // fails, whereas the general sampler returns token 0.
    e->dispatchThreadgroups({1, 1, 1}, {256, 1, 1});
    e->endEncoding();
  }
}

} // namespace skerrow

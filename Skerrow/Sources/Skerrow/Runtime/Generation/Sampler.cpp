/*
 * Picks one token from half-precision logits. Sampling first applies any repetition penalty in
 * place, then either scans for the largest value on the host or runs a softmax and a sampling
 * kernel on the device and waits for the id. The device buffers are built once per sampler and
 * reused by each draw, so calls that draw on the same sampler must not overlap even though
 * sampling is const.
 */
#include "Skerrow/Runtime/Generation/Sampler.h"

#include "Compute/BufferAllocationError.h"
#include "Compute/Kernels/Sampling/Sampling.h"
#include "Compute/MetalContext.h"
#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Runtime/Generation/Half.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <unordered_set>

namespace skerrow {

namespace {
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// Created on first use and then shared by all samplers built without a context of their own.
MetalContext& sharedSamplingContext() {
  static MetalContext context;
  return context;
}

BufferPtr deviceBuffer(MetalContext& context, size_t bytes) {
  BufferPtr buffer = context.device()->makeBuffer(bytes);
  if (!buffer) throw BufferAllocationError();
  return buffer;
}
}  // namespace

// Holds the context by reference, so a context passed in by the caller must outlive the sampler.
struct Sampler::Kernels {
  Kernels(MetalContext& context, int64_t vocab)
      : context(context), softmax(context), sample(context), topK64(context, vocab),
        probs(deviceBuffer(context, static_cast<size_t>(vocab) * 2)), outToken(deviceBuffer(context, 4)) {}
  MetalContext& context;
  LogitSoftcapSoftmax softmax;
  Sample sample;
  SampleTopK64 topK64;
  BufferPtr probs, outToken;  // vocab halves; one 32-bit id
};

Sampler::Sampler(MetalContext& context, int64_t vocab, float logitSoftcap)
    : vocabSize(vocab), softcap(logitSoftcap), kernels(std::make_unique<Kernels>(context, vocab)) {}

Sampler::Sampler(int64_t vocab, float logitSoftcap) : Sampler(sharedSamplingContext(), vocab, logitSoftcap) {}

// Defined here, as is the move constructor, because unique_ptr needs the complete Kernels type to
// destroy it.
Sampler::~Sampler() = default;
Sampler::Sampler(Sampler&&) noexcept = default;

SamplingKernel Sampler::kernelFor(const GenerationConfig& config) {
  if (config.temperature == 0.0f) return SamplingKernel::none;  // -0 counts as 0
  // Only a topK of exactly 64 takes the special chain; 63, 65 or an unset value go to the general
  // kernel.
  return config.topK && *config.topK == 64 ? SamplingKernel::topK64 : SamplingKernel::sample;
}

uint64_t Sampler::seedFor(const GenerationConfig& config, int64_t position) {
  if (!config.seed) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t s = static_cast<uint64_t>(ts.tv_sec) + static_cast<uint64_t>(ts.tv_nsec) * kGolden;
    return s == 0 ? kGolden : s;
  }
  // Unsigned addition wraps, so large seeds are fine. Zero is replaced because the mixing steps
  // map it to zero; as they are invertible, no other input can give a zero seed.
  uint64_t z = *config.seed + static_cast<uint64_t>(position) + kGolden;
  if (z == 0) return kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void Sampler::applyRepetitionPenaltyInPlace(std::span<uint16_t> logits, std::span<const int32_t> history,
                                            float penalty) const {
  require(static_cast<int64_t>(logits.size()) >= vocabSize, "logit buffer smaller than the vocabulary");
  std::unordered_set<int32_t> seen;
  seen.reserve(history.size());
  const float cap = softcap;
  // Keeps atanh finite, as it is infinite at 1. With cap 30 and penalty 2, a capped value of -20
  // becomes -40, is clamped to -29.997 and maps back to about -148.5.
  const float bound = 0.9999f * cap;
  for (int32_t id : history) {
    // Ids outside the vocabulary are skipped, and a repeated id is penalised only once, however
    // often it occurs.
    if (id < 0 || id >= vocabSize || !seen.insert(id).second) continue;
    float x = halfToFloat(logits[static_cast<size_t>(id)]);
    float out;
    if (cap > 0) {
      float v = cap * std::tanh(x / cap);
      float v2 = v > 0 ? v / penalty : v * penalty;
      v2 = std::clamp(v2, -bound, bound);
      out = cap * std::atanh(v2 / cap);
    } else {
      // The sign decides the operation so that a penalty above 1 lowers the logit either way: with
      // 2, a logit of 3 becomes 1.5 and -3 becomes -6.
      out = x > 0 ? x / penalty : x * penalty;
    }
    logits[static_cast<size_t>(id)] = floatToHalf(out);
  }
}

Sampler::Result Sampler::sample(std::span<uint16_t> logits, std::vector<float>& /*probs*/,
                                std::span<const int32_t> history, const GenerationConfig& config,
                                int64_t position) const {
  require(static_cast<int64_t>(logits.size()) >= vocabSize, "logit buffer smaller than the vocabulary");
  bool penalized = false;
  if (config.repetitionPenalty != 1.0f && !history.empty()) {
    applyRepetitionPenaltyInPlace(logits, history, config.repetitionPenalty);
    penalized = true;
  }
  const auto n = static_cast<size_t>(vocabSize);
  const SamplePath drawn = penalized ? SamplePath::penalized : SamplePath::stochastic;
  const SamplingKernel kernel = kernelFor(config);
  if (kernel == SamplingKernel::none) {
    // Greedy on the host: the softcap is monotonic, so the first largest raw logit is the pick.
    // Ranking works on order-preserving 16-bit keys of the half values, with no conversions or
    // transcendental functions. NaN ranks lowest.
    auto key = [](uint16_t h) -> uint16_t {
      // Positive values get the top bit set and negative ones have all bits inverted, so unsigned
      // order follows numeric order: 1.0 (0x3C00) gives 0xBC00, -1.0 (0xBC00) gives 0x43FF and
      // -2.0 (0xC000) gives 0x3FFF.
      uint16_t flipped = static_cast<uint16_t>(h ^ ((h & 0x8000) ? 0xFFFF : 0x8000));
      return (h & 0x7FFF) > 0x7C00 ? uint16_t(0) : flipped;
    };
    // Keys in one branch-free pass, then the first largest.
    const uint16_t* raw = logits.data();
    // Kept per thread so that greedy picks do not allocate for every token.
    static thread_local std::vector<uint16_t> keys;
    keys.resize(n);
    uint16_t bestKey = 0;
    for (size_t i = 0; i < n; ++i) {
      keys[i] = key(raw[i]);
      bestKey = std::max(bestKey, keys[i]);
    }
    // Ties go to the lowest id. If every logit is NaN, all keys are 0 and token 0 is returned.
    const auto best = std::find(keys.begin(), keys.end(), bestKey) - keys.begin();
    return {static_cast<int32_t>(best), penalized ? SamplePath::penalized : SamplePath::greedy};
  }

  require(config.topK.value_or(0) >= 0 && config.topK.value_or(0) <= std::numeric_limits<uint32_t>::max() &&
              position >= 0 && position <= std::numeric_limits<uint32_t>::max(),
          "topK and position must fit in 32 bits");
  // The logits are read in place; the device writes the probabilities and the one token id.
  BufferPtr logitBuffer = Buffer::wrap(logits.data(), n * 2);
  // Both passes go into one command buffer, softmax first, because the sampling kernel reads the
  // probabilities it writes.
  auto commandBuffer = kernels->context.queue().makeCommandBuffer();
  kernels->softmax.encode(*commandBuffer, logitBuffer, kernels->probs, static_cast<uint32_t>(vocabSize), softcap);
  const float topP = config.topP.value_or(1.0f);
  const uint64_t seed = seedFor(config, position);
  if (kernel == SamplingKernel::topK64)
    kernels->topK64.encode(*commandBuffer, kernels->probs, kernels->outToken, config.temperature, topP, seed);
  else
    kernels->sample.encode(*commandBuffer, kernels->probs, kernels->outToken, static_cast<uint32_t>(vocabSize),
                           config.temperature, static_cast<uint32_t>(config.topK.value_or(0)), topP, seed,
                           static_cast<uint32_t>(position));
  commandBuffer->commit();
  // The wait keeps the wrapped logits in use only during this call. The error check must precede
  // the read, or a failed run could return the id left by an earlier draw.
  commandBuffer->waitUntilCompleted();
  checkCommandBufferError(*commandBuffer);
  const uint32_t token = *kernels->outToken->at<uint32_t>(0);
  require(token < static_cast<uint32_t>(vocabSize), "sampling kernel returned a token outside the vocabulary");
  return {static_cast<int32_t>(token), drawn};
}

}  // namespace skerrow

#pragma once
// The generation driver: prefill, then token-by-token decoding with sampling, streaming
// detokenization, stop strings and stop tokens.
#include "Skerrow/Runtime/Configuration/RuntimeConfiguration.h"
#include "Skerrow/Runtime/Generation/GenerationConfig.h"
#include "Skerrow/Runtime/Generation/LogitProducer.h"
#include "Skerrow/Runtime/Generation/Sampler.h"

#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace skerrow {

class SkTokenizer;

/// Per-model buffers reused across turns: the shared logits buffer the producer writes (one
/// half per vocabulary entry), the sampler's probability scratch, and the sampler.
struct RawCompletionScratch {
  BufferPtr logits;
  std::vector<float> probs;
  Sampler sampler;

  /// Throws BufferAllocationError when the logits buffer cannot be allocated, and the
  /// sampler's construction errors. The sampler draws on `context`'s queue.
  RawCompletionScratch(MetalContext& context, int64_t vocab, float logitSoftcap);
  /// The same on the process's shared compute context.
  RawCompletionScratch(int64_t vocab, float logitSoftcap);
  const BufferPtr& logitsBuffer() const { return logits; }
  /// The logits as half bit patterns.
  std::span<uint16_t> logitValues() const;
};

/// Where a turn starts: `resume` with the number of prompt tokens the producer already holds,
/// or `reset` for an empty producer.
struct RawCompletionStart {
  bool isReset = true;
  int64_t cachedTokens = 0;
  static RawCompletionStart reset() { return {}; }
  static RawCompletionStart resume(int64_t n) { return {false, n}; }
  bool operator==(const RawCompletionStart&) const = default;
};

struct RawDecodeProgress {
  enum class Kind { prefill, token, tail };
  Kind kind;
  int64_t done = 0, total = 0;  // prefill
  int64_t index = 0;            // token
  int32_t tokenID = 0;          // token
  std::string text;             // token, tail
};

struct RawDecodeResult {
  int64_t prefillTokens = 0;
  int64_t cachedPromptTokens = 0;
  int64_t computedPrefillTokens = 0;
  double prefillSeconds = 0;
  int64_t newTokens = 0;
  double decodeSeconds = 0;
  StopReason reason = StopReason::eos;
  int64_t kvPosition = 0;
  std::vector<int32_t> kvBackedTokenIDs;
  std::vector<int32_t> uncommittedBoundaryTokenIDs;
};

/// Thrown when the caller's stop token is triggered at one of the loop's check points.
class GenerationCancelled : public std::runtime_error {
public:
  GenerationCancelled() : std::runtime_error("generation cancelled") {}
};

/// Runs one completion turn. `multimodalInput` may be null. Cancellation is checked before each
/// token-by-token prefill step, once after prefill and at the start of every decode step after
/// the first.
RawDecodeResult runRawCompletion(LogitProducer& producer, const SkTokenizer& tokenizer,
                                 const std::vector<int32_t>& promptIds, const MultimodalPrefillInput* multimodalInput,
                                 const GenerationConfig& config, RawCompletionScratch& scratch,
                                 const PrefillRuntimeConfig& prefillConfig, RawCompletionStart start,
                                 const std::function<bool()>& shouldStop,
                                 const std::function<void(const RawDecodeProgress&)>& onProgress,
                                 std::stop_token cancel = {});

/// Pre-fills a prompt prefix without generating.
void runRawPrefill(ContinuableLogitProducer& producer, const std::vector<int32_t>& promptIds,
                   RawCompletionScratch& scratch, const PrefillRuntimeConfig& prefillConfig, RawCompletionStart start,
                   std::stop_token cancel = {});

}  // namespace skerrow

#pragma once
// The boundary between forward runners and the generation layer.
#include "Compute/Buffer.h"
#include "Skerrow/Runtime/Configuration/RuntimeConfiguration.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace skerrow {

/// Logits travel in a shared compute buffer of half-precision values (IEEE binary16), one per
/// vocabulary entry. The producer writes it; the sampler reads it and may rewrite it in place.
using LogitBuffer = Buffer;

enum class PrefillOutputMode { logits, greedyIfAvailable };

struct PrefillSeed {
  enum class Kind { greedyToken, logitsWritten };
  Kind kind = Kind::logitsWritten;
  int32_t token = 0;
  static PrefillSeed greedyToken(int32_t t) { return {Kind::greedyToken, t}; }
  static PrefillSeed logitsWritten() { return {}; }
  bool operator==(const PrefillSeed&) const = default;
};

struct PrefillResult {
  int64_t newPosition = 0;
  PrefillSeed seed;
  bool operator==(const PrefillResult&) const = default;
};

enum class StopReason { eos, endOfTurn, maxTokens, stopString, toolCalls };

/// Request errors of the generation layer.
class GeneratorError : public std::runtime_error {
public:
  enum class Kind { contextOverflow, invalidGenerationConfig, invalidContinuation, emptyPrompt, promptOutgrowsMemory };
  static GeneratorError contextOverflow(int64_t prompt, int64_t maxNew, int64_t window) {
    GeneratorError e(Kind::contextOverflow, "context overflow: prompt " + std::to_string(prompt) + " + maxNew " +
                                                std::to_string(maxNew) + " exceeds maxContext " + std::to_string(window));
    e.numbers = {prompt, maxNew, window};
    return e;
  }
  static GeneratorError invalidGenerationConfig(const std::string& m) { return {Kind::invalidGenerationConfig, m}; }
  static GeneratorError invalidContinuation(const std::string& m) { return {Kind::invalidContinuation, m}; }
  static GeneratorError emptyPrompt() { return {Kind::emptyPrompt, "empty prompt"}; }
  /// A prompt whose context rows and least working buffers the memory limit cannot hold, `bytes`
  /// short.
  static GeneratorError promptOutgrowsMemory(uint64_t bytes) {
    const uint64_t mb = std::max<uint64_t>((bytes + 999'999) / 1'000'000, 1);
    GeneratorError e(Kind::promptOutgrowsMemory,
                     "This prompt needs about " + std::to_string(mb) +
                         " MB more than the memory limit leaves for it. Shorten the prompt (or start a new chat), or "
                         "raise the memory limit.");
    e.numbers = {int64_t(bytes)};
    return e;
  }
  Kind kind() const { return k; }
  bool operator==(const GeneratorError& o) const {
    return k == o.k && std::string(what()) == o.what() && numbers == o.numbers;
  }

private:
  GeneratorError(Kind kind, const std::string& m) : std::runtime_error(m), k(kind) {}
  Kind k;
  std::vector<int64_t> numbers;
};

/// A prompt with image spans fed as precomputed embeddings (built by the vision tower).
struct MultimodalPrefillInput;

/// Feeds tokens to one loaded model and leaves the next position's logits.
class LogitProducer {
public:
  virtual ~LogitProducer() = default;
  /// Forget every fed position; the next position is 0.
  virtual void reset() = 0;
  /// Feeds one token at `position`; when it returns, `into` holds the next position's logits
  /// (or, with a fused greedy head on, the chosen token is in `lastGreedyToken`).
  virtual void produce(int32_t token, int64_t position, LogitBuffer& into) = 0;
};

class ContinuableLogitProducer : public virtual LogitProducer {
public:
  virtual int64_t continuationPosition() const = 0;
  /// Keeps positions 0..expectedPosition-1 and continues there, or throws and changes nothing.
  virtual void prepareForContinuation(int64_t expectedPosition) = 0;
};

class ContextWindowReporting {
public:
  virtual ~ContextWindowReporting() = default;
  virtual int64_t maxContext() const = 0;
};

class ChunkedPrefillRunner : public virtual LogitProducer {
public:
  virtual PrefillResult prefillChunked(std::span<const int32_t> tokens, int64_t startPosition,
                                       PrefillOutputMode outputMode, const PrefillRuntimeConfig& config,
                                       LogitBuffer& into, const std::function<void(int64_t)>& onProgress) = 0;
};

class MultimodalPrefillRunner : public virtual LogitProducer {
public:
  virtual PrefillResult prefillMultimodal(const MultimodalPrefillInput& input, int64_t startPosition,
                                          PrefillOutputMode outputMode, const PrefillRuntimeConfig& config,
                                          LogitBuffer& into, const std::function<void(int64_t)>& onProgress) = 0;
};

/// A runner whose head can pick the arg-max token itself (the Gemma 4 / Qwen 3.6 runner).
class FusedGreedyHead {
public:
  virtual ~FusedGreedyHead() = default;
  virtual bool useFusedGreedyHead() const = 0;
  virtual int32_t lastGreedyToken() const = 0;
};

}  // namespace skerrow

#pragma once
// The engine's run-time settings for one loaded model: expert-cache slots and policy, read
// advice, chunked prefill, prefill attention path, output head and early expert reads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Compute/Kernels/Attention/PrefillAttentionPath.h"
#include "Skerrow/Infrastructure/Streaming/StreamLayout.h"

namespace skerrow {

enum class RuntimeExpertCachePolicy { lfu, lru };
enum class RuntimePrefillPolicy { off, chunked };
enum class RuntimeHeadPath { fusedRows, logits };
enum class RuntimeEarlyExpertRead { off, router };
/// The forward runner's read-advice policy.
enum class RDAdvicePolicyMode { defaultMode, off, bounded, adaptive };

/// The forward runner's prefill setting.
struct PrefillRuntimeConfig {
  enum class Mode { off, chunked };
  Mode mode = Mode::off;
  int64_t chunkTokens = 128;
  bool operator==(const PrefillRuntimeConfig&) const = default;

  /// The largest chunk any planner produces.
  static constexpr int64_t maxChunkTokens = 128;
  static PrefillRuntimeConfig off() { return {Mode::off, 128}; }
  static PrefillRuntimeConfig defaultChunked() { return {Mode::chunked, 128}; }
  /// Chunked with one of the allowed chunk sizes (32, 64, 128); any other size stops the process.
  static PrefillRuntimeConfig production(int64_t chunkTokens);
  bool enabled() const { return mode == Mode::chunked; }
  PrefillRuntimeConfig replacingChunkTokens(int64_t n) const { return {mode, n < 1 ? 1 : n}; }
  /// What to use instead for a prompt with an image (always prefilled in chunks): nothing when
  /// already chunked, the default chunked setting when off.
  std::optional<PrefillRuntimeConfig> coercedForImagePrompt() const {
    if (mode == Mode::chunked) return std::nullopt;
    return defaultChunked();
  }
};
const char* runtimeName(PrefillRuntimeConfig::Mode v);

// String values ("lfu", "causal-tiled", "fused-rows", ...); parsing is exact.
const char* runtimeName(RuntimeExpertCachePolicy v);
const char* runtimeName(RuntimePrefillPolicy v);
const char* runtimeName(RuntimePrefillAttentionPath v);
const char* runtimeName(RuntimeHeadPath v);
const char* runtimeName(RuntimeEarlyExpertRead v);
const char* runtimeName(RDAdvicePolicyMode v);
std::optional<RuntimeExpertCachePolicy> parseRuntimeExpertCachePolicy(const std::string& s);
std::optional<RuntimePrefillPolicy> parseRuntimePrefillPolicy(const std::string& s);
std::optional<RuntimePrefillAttentionPath> parseRuntimePrefillAttentionPath(const std::string& s);
std::optional<RuntimeHeadPath> parseRuntimeHeadPath(const std::string& s);
std::optional<RuntimeEarlyExpertRead> parseRuntimeEarlyExpertRead(const std::string& s);
std::optional<RDAdvicePolicyMode> parseRDAdvicePolicyMode(const std::string& s);

struct RuntimeConfiguration {
  int64_t expertCacheSlots = 16;
  RuntimeExpertCachePolicy expertCachePolicy = RuntimeExpertCachePolicy::lfu;
  RDAdvicePolicyMode rdadvisePolicy = RDAdvicePolicyMode::off;
  RuntimePrefillPolicy prefillPolicy = RuntimePrefillPolicy::chunked;
  int64_t prefillChunkTokens = 128;
  RuntimePrefillAttentionPath prefillAttentionPath = RuntimePrefillAttentionPath::fullTensorOps2DPreferred;
  RuntimeHeadPath headPath = RuntimeHeadPath::fusedRows;
  RuntimeEarlyExpertRead earlyExpertRead = RuntimeEarlyExpertRead::router;

  /// Stops the process for a slot count or chunk size outside the allowed lists.
  static RuntimeConfiguration make(int64_t expertCacheSlots, RuntimeExpertCachePolicy expertCachePolicy,
                                   RDAdvicePolicyMode rdadvisePolicy, bool prefillEnabled, int64_t prefillChunkTokens,
                                   RuntimePrefillAttentionPath prefillAttentionPath, bool forceLogitsHead,
                                   RuntimeEarlyExpertRead earlyExpertRead);
  static RuntimeConfiguration production();
  static const std::vector<int64_t>& allowedExpertCacheSlots();
  static const std::vector<int64_t>& allowedPrefillChunkTokens();
  static const std::vector<RuntimeEarlyExpertRead>& allEarlyExpertReads();

  bool rdadviseEnabled() const { return rdadvisePolicy != RDAdvicePolicyMode::off; }
  PrefillRuntimeConfig prefillConfig() const;
  ExpertCachePolicy modelExpertCachePolicy() const;
  bool operator==(const RuntimeConfiguration&) const = default;
};

}  // namespace skerrow

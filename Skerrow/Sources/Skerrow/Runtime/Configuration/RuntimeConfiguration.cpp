/*
 * Converts the runtime settings to and from their names, and builds configurations whose slot
 * count and chunk size are checked. Each parser compares its input with the output of runtimeName,
 * so the spelling of a name is kept in one place. production goes through make and so meets the
 * same checks. prefillConfig and modelExpertCachePolicy then translate the stored settings into
 * the types used by the forward runner and the expert cache.
 */
#include "Skerrow/Runtime/Configuration/RuntimeConfiguration.h"

#include <algorithm>

#include "Skerrow/Infrastructure/ContractViolation.h"

namespace skerrow {

namespace {
// Returns the first listed value whose name equals s, with the runtimeName overload chosen by E.
// For the cache policy, "lru" fails against "lfu" and then matches, while "LRU" gives nullopt.
template <class E, size_t N>
std::optional<E> parse(const std::string& s, const E (&values)[N]) {
  for (E v : values)
    if (s == runtimeName(v)) return v;
  return std::nullopt;
}
}  // namespace

// Everything but lfu is named "lru", so a third policy would need its own branch here. The other
// one-line overloads work the same way.
const char* runtimeName(RuntimeExpertCachePolicy v) { return v == RuntimeExpertCachePolicy::lfu ? "lfu" : "lru"; }
const char* runtimeName(RuntimePrefillPolicy v) { return v == RuntimePrefillPolicy::off ? "off" : "chunked"; }
const char* runtimeName(RuntimePrefillAttentionPath v) {
  // There is no default case, which lets the compiler warn when a new enum value has no name. The
  // return after the switch serves only values outside the enum.
  switch (v) {
    case RuntimePrefillAttentionPath::causalTiled: return "causal-tiled";
    case RuntimePrefillAttentionPath::fullTensorOps2DPreferred: return "full-tensorops-2d-preferred";
    case RuntimePrefillAttentionPath::fullTensorOps2DValidityV2: return "full-tensorops-2d-validity-v2";
  }
  return "";
}
const char* runtimeName(RuntimeHeadPath v) { return v == RuntimeHeadPath::fusedRows ? "fused-rows" : "logits"; }
const char* runtimeName(RuntimeEarlyExpertRead v) { return v == RuntimeEarlyExpertRead::off ? "off" : "router"; }
const char* runtimeName(RDAdvicePolicyMode v) {
  switch (v) {
    case RDAdvicePolicyMode::defaultMode: return "default";
    case RDAdvicePolicyMode::off: return "off";
    case RDAdvicePolicyMode::bounded: return "bounded";
    case RDAdvicePolicyMode::adaptive: return "adaptive";
  }
  return "";
}

std::optional<RuntimeExpertCachePolicy> parseRuntimeExpertCachePolicy(const std::string& s) {
  static const RuntimeExpertCachePolicy all[] = {RuntimeExpertCachePolicy::lfu, RuntimeExpertCachePolicy::lru};
  return parse(s, all);
}
std::optional<RuntimePrefillPolicy> parseRuntimePrefillPolicy(const std::string& s) {
  static const RuntimePrefillPolicy all[] = {RuntimePrefillPolicy::off, RuntimePrefillPolicy::chunked};
  return parse(s, all);
}
std::optional<RuntimePrefillAttentionPath> parseRuntimePrefillAttentionPath(const std::string& s) {
  static const RuntimePrefillAttentionPath all[] = {RuntimePrefillAttentionPath::causalTiled,
                                                    RuntimePrefillAttentionPath::fullTensorOps2DPreferred,
                                                    RuntimePrefillAttentionPath::fullTensorOps2DValidityV2};
  return parse(s, all);
}
std::optional<RuntimeHeadPath> parseRuntimeHeadPath(const std::string& s) {
  static const RuntimeHeadPath all[] = {RuntimeHeadPath::fusedRows, RuntimeHeadPath::logits};
  return parse(s, all);
}
std::optional<RuntimeEarlyExpertRead> parseRuntimeEarlyExpertRead(const std::string& s) {
  static const RuntimeEarlyExpertRead all[] = {RuntimeEarlyExpertRead::off, RuntimeEarlyExpertRead::router};
  return parse(s, all);
}
std::optional<RDAdvicePolicyMode> parseRDAdvicePolicyMode(const std::string& s) {
  // A mode missing from this array would still have a name but could not be parsed, so a new enum
  // value belongs here as well.
  static const RDAdvicePolicyMode all[] = {RDAdvicePolicyMode::defaultMode, RDAdvicePolicyMode::off,
                                           RDAdvicePolicyMode::bounded, RDAdvicePolicyMode::adaptive};
  return parse(s, all);
}

const std::vector<int64_t>& RuntimeConfiguration::allowedExpertCacheSlots() {
  // Built once on first use and alive until the program exits, so callers may keep the reference.
  static const std::vector<int64_t> v{8, 16, 24, 32};
  return v;
}
const std::vector<int64_t>& RuntimeConfiguration::allowedPrefillChunkTokens() {
  static const std::vector<int64_t> v{32, 64, 128};
  return v;
}
const std::vector<RuntimeEarlyExpertRead>& RuntimeConfiguration::allEarlyExpertReads() {
  static const std::vector<RuntimeEarlyExpertRead> v{RuntimeEarlyExpertRead::off, RuntimeEarlyExpertRead::router};
  return v;
}

static bool contains(const std::vector<int64_t>& list, int64_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

RuntimeConfiguration RuntimeConfiguration::make(int64_t slots, RuntimeExpertCachePolicy policy, RDAdvicePolicyMode advice,
                                                bool prefillEnabled, int64_t chunk, RuntimePrefillAttentionPath path,
                                                bool forceLogitsHead, RuntimeEarlyExpertRead early) {
  // The message spells out the allowed list by hand; the two have to change together.
  require(contains(allowedExpertCacheSlots(), slots), "expert cache slot count must be 8, 16, 24 or 32");
  // The chunk size is checked even with prefill disabled: 100 is refused either way.
  require(contains(allowedPrefillChunkTokens(), chunk), "prefill chunk must be 32, 64 or 128 tokens");
  RuntimeConfiguration c;
  c.expertCacheSlots = slots;
  c.expertCachePolicy = policy;
  c.rdadvisePolicy = advice;
  c.prefillPolicy = prefillEnabled ? RuntimePrefillPolicy::chunked : RuntimePrefillPolicy::off;
  c.prefillChunkTokens = chunk;
  c.prefillAttentionPath = path;
  // The flag chooses between the two head paths: true gives logits, false gives fusedRows.
  c.headPath = forceLogitsHead ? RuntimeHeadPath::logits : RuntimeHeadPath::fusedRows;
  c.earlyExpertRead = early;
  return c;
}

// These values equal the member defaults in the header, so a default-constructed configuration
// compares equal to this one. Changing only one of the two places would break that.
RuntimeConfiguration RuntimeConfiguration::production() {
  return make(16, RuntimeExpertCachePolicy::lfu, RDAdvicePolicyMode::off, true, 128,
              RuntimePrefillAttentionPath::fullTensorOps2DPreferred, false, RuntimeEarlyExpertRead::router);
}

PrefillRuntimeConfig PrefillRuntimeConfig::production(int64_t chunkTokens) {
  require(contains(RuntimeConfiguration::allowedPrefillChunkTokens(), chunkTokens),
          "prefill chunk must be 32, 64 or 128 tokens");
  return {Mode::chunked, chunkTokens};
}

const char* runtimeName(PrefillRuntimeConfig::Mode v) { return v == PrefillRuntimeConfig::Mode::off ? "off" : "chunked"; }

PrefillRuntimeConfig RuntimeConfiguration::prefillConfig() const {
  // The stored chunk size is ignored when prefill is off: off with 32 tokens gives {off, 128},
  // which equals PrefillRuntimeConfig::off().
  if (prefillPolicy == RuntimePrefillPolicy::off) return {PrefillRuntimeConfig::Mode::off, 128};
  // The fields are public and may have changed since make, so the size is checked again before
  // use.
  require(contains(allowedPrefillChunkTokens(), prefillChunkTokens), "prefill chunk must be 32, 64 or 128 tokens");
  return {PrefillRuntimeConfig::Mode::chunked, prefillChunkTokens};
}

// The two enums list their values in opposite order: lfu is 0 in the runtime enum and 1 in the
// cache's. A plain cast would swap the policies, hence the mapping by name.
ExpertCachePolicy RuntimeConfiguration::modelExpertCachePolicy() const {
  return expertCachePolicy == RuntimeExpertCachePolicy::lfu ? ExpertCachePolicy::lfu : ExpertCachePolicy::lru;
}

}  // namespace skerrow

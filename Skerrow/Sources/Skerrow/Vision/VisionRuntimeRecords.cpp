/*
 * Sums timing records with overflow checks and converts enums to and from their text names. A sum
 * that does not fit 64 bits ends the process instead of wrapping to a believable small time. Name
 * lookups need an exact match and return nullopt otherwise.
 */
#include "Skerrow/Vision/VisionRuntimeRecords.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace skerrow {

namespace {

[[noreturn]] void overflow(const char* what) {
  std::fprintf(stderr, "fatal: %s overflows 64 bits\n", what);
  std::abort();
}

uint64_t add(uint64_t a, uint64_t b, const char* what) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) overflow(what);
  return r;
}

// Indexed by the enum's integer value, so the order must follow the enum, and the loop bound of 5
// below must follow this list.
constexpr const char* kVariantNames[] = {"native72", "native72Q16", "mppTensorOps72", "mlxPadded80", "mlxSteel80"};

} // namespace

// What remains of the total after the three waits: 100 less 30, 20 and 40 gives 10. Waits above
// the total give 0, not an unsigned wrap.
uint64_t VisionWallBreakdown::encodeNanoseconds() const {
  const char* what = "vision wall breakdown";
  const uint64_t waits = add(add(scratchAllocationNanoseconds, weightMapNanoseconds, what), gpuWaitNanoseconds, what);
  return totalNanoseconds - std::min(waits, totalNanoseconds);
}

uint64_t VisionStageProfile::totalNanoseconds() const {
  const char* what = "vision stage profile";
  uint64_t t = add(patchPositionNanoseconds, attentionNanoseconds, what);
  t = add(t, linearNanoseconds, what);
  t = add(t, elementwiseNanoseconds, what);
  return add(t, poolProjectorNanoseconds, what);
}

std::string visionAttentionVariantName(VisionAttentionVariant variant) { return kVariantNames[int(variant)]; }

std::optional<VisionAttentionVariant> visionAttentionVariantNamed(const std::string& name) {
  for (int i = 0; i < 5; ++i)
    if (name == kVariantNames[i]) return VisionAttentionVariant(i);
  return std::nullopt;
}

std::string visionResidencyPolicyName(VisionResidencyPolicy policy) {
  return policy == VisionResidencyPolicy::onDemand ? "on-demand" : "keep-ready";
}

// Compares against visionResidencyPolicyName, so both directions share one spelling.
std::optional<VisionResidencyPolicy> visionResidencyPolicyNamed(const std::string& name) {
  for (VisionResidencyPolicy p : {VisionResidencyPolicy::onDemand, VisionResidencyPolicy::keepReady})
    if (name == visionResidencyPolicyName(p)) return p;
  return std::nullopt;
}

} // namespace skerrow

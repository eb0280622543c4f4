/*
 * Turns a baseline and the sizes of the active tickets into a byte limit, and decides whether one
 * more ticket fits. The sum and budget policies add everything up and compare it with the cap from
 * effectiveCap(), while the max policy looks only at the largest size.
 */
#include "PellucorCommon/Generation/WiredMemoryPolicies.h"

#include "PellucorCommon/Generation/SpeculativeDecoding.h"

#include <algorithm>

namespace pellucor {

namespace {
// A negative explicit cap becomes 0. Without one, a positive recommended working set serves as the
// cap; otherwise there is none, limits stay uncut and canAdmit() accepts every ticket.
std::optional<std::int64_t> effectiveCap(std::optional<std::int64_t> cap) {
    if (cap) return std::max<std::int64_t>(*cap, 0);
    auto recommended = recommendedWorkingSetBytes();
    if (recommended && *recommended > 0) return recommended;
    return std::nullopt;
}
std::int64_t sum(std::int64_t start, std::span<const std::int64_t> sizes) {
    for (auto s : sizes) start = checkedSum(start, s);
    return start;
}
} // namespace

std::int64_t WiredSumPolicy::limit(std::int64_t baseline, std::span<const std::int64_t> active) const {
    std::int64_t total = sum(baseline, active);
    auto c = effectiveCap(cap);
    return c ? std::min(total, *c) : total;
}

// A negative new size counts as 0, so it cannot make room. Reaching the cap exactly is allowed:
// baseline 10, active {20, 30} and a cap of 100 admit 40 but not 41.
bool WiredSumPolicy::canAdmit(std::int64_t baseline, std::span<const std::int64_t> active, std::int64_t newSize) const {
    auto c = effectiveCap(cap);
    if (!c) return true;
    return checkedSum(sum(baseline, active), std::max<std::int64_t>(newSize, 0)) <= *c;
}

std::int64_t WiredMaxPolicy::limit(std::int64_t baseline, std::span<const std::int64_t> active) const {
    // Starting from 0 makes the baseline the limit when there are no tickets, provided it is not
    // negative.
    std::int64_t largest = 0;
    for (auto s : active) largest = std::max(largest, s);
    return std::max(baseline, largest);
}

WiredBudgetPolicy::WiredBudgetPolicy(std::int64_t baseBytes, std::optional<std::int64_t> cap, Uuid id)
    : identifier_(id), baseBytes_(std::max<std::int64_t>(baseBytes, 0)), cap_(cap) {}

std::int64_t WiredBudgetPolicy::limit(std::int64_t baseline, std::span<const std::int64_t> active) const {
    std::int64_t total = sum(checkedSum(baseline, baseBytes_), active);
    auto c = effectiveCap(cap_);
    return c ? std::min(total, *c) : total;
}

// The base bytes count on top of the baseline, as in limit(): baseline 10, base 20, active {30}
// and cap 100 leave room for 40.
bool WiredBudgetPolicy::canAdmit(std::int64_t baseline, std::span<const std::int64_t> active,
                                 std::int64_t newSize) const {
    auto c = effectiveCap(cap_);
    if (!c) return true;
    return checkedSum(sum(checkedSum(baseline, baseBytes_), active), std::max<std::int64_t>(newSize, 0)) <= *c;
}

std::int64_t WiredMemoryMeasurement::totalBytes() const {
    return checkedSum(checkedSum(std::max<std::int64_t>(weightBytes, 0), std::max<std::int64_t>(kvBytes, 0)),
                      std::max<std::int64_t>(workspaceBytes, 0));
}

} // namespace pellucor

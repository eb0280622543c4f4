#pragma once

// Policies for a wired-memory manager: each answers what limit to apply for a baseline and the
// sizes of the active tickets, and whether a new ticket may be admitted. Sizes are bytes.

#include "PellucorCommon/Utilities/Uuid.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace pellucor {



struct WiredSumPolicy {
    std::optional<std::int64_t> cap;
    std::int64_t limit(std::int64_t baseline, std::span<const std::int64_t> activeSizes) const;
    bool canAdmit(std::int64_t baseline, std::span<const std::int64_t> activeSizes, std::int64_t newSize) const;
    bool operator==(const WiredSumPolicy&) const = default;
};

struct WiredMaxPolicy {
    std::int64_t limit(std::int64_t baseline, std::span<const std::int64_t> activeSizes) const;
    bool canAdmit(std::int64_t, std::span<const std::int64_t>, std::int64_t) const { return true; }
    bool operator==(const WiredMaxPolicy&) const { return true; }
};

struct WiredFixedPolicy {
    std::int64_t bytes = 0;
    std::int64_t limit(std::int64_t, std::span<const std::int64_t>) const { return bytes; }
    bool canAdmit(std::int64_t, std::span<const std::int64_t>, std::int64_t) const { return true; }
    bool operator==(const WiredFixedPolicy&) const = default;
};

// Identity (equality and hashing) is the identifier alone.
class WiredBudgetPolicy {
public:
    WiredBudgetPolicy(std::int64_t baseBytes, std::optional<std::int64_t> cap, Uuid id);
    std::int64_t baseBytes() const { return baseBytes_; }
    std::optional<std::int64_t> cap() const { return cap_; }
    const Uuid& identifier() const { return identifier_; }
    std::int64_t limit(std::int64_t baseline, std::span<const std::int64_t> activeSizes) const;
    bool canAdmit(std::int64_t baseline, std::span<const std::int64_t> activeSizes, std::int64_t newSize) const;
    bool operator==(const WiredBudgetPolicy& o) const { return identifier_ == o.identifier_; }

private:
    Uuid identifier_;
    std::int64_t baseBytes_;
    std::optional<std::int64_t> cap_;
};

struct WiredMemoryMeasurement {
    std::int64_t weightBytes = 0;
    std::int64_t kvBytes = 0;
    std::int64_t workspaceBytes = 0;
    std::int64_t peakActiveBytes = 0;
    std::int64_t tokenCount = 0;
    std::int64_t prefillStepSize = 0;
    std::int64_t totalBytes() const;
};

} // namespace pellucor

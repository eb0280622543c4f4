#pragma once
// How many expert slots each layer gets when the cache is sized from the memory there is: the
// memory cgroup's limit (v1 memory.limit_in_bytes, v2 memory.max, the smallest along the path to
// the root) less what the group holds that it cannot give back, and the machine's MemAvailable,
// whichever is smaller, less what the rest of the engine will take and a margin.
#include <cstdint>
#include <optional>
#include <string>

namespace skerrow {

/// Where the memory figures are read (a test points these at files of its own).
struct MemoryFiles {
  std::string selfCgroup = "/proc/self/cgroup";
  std::string meminfo = "/proc/meminfo";
  std::string cgroupRoot = "/sys/fs/cgroup";
};

struct MemoryLimits {
  /// The smallest limit of this process's memory cgroup and its ancestors; none when unlimited.
  std::optional<uint64_t> cgroupLimit;
  /// What that cgroup could still take: its limit less its usage, its file pages counted as free.
  std::optional<uint64_t> cgroupHeadroom;
  /// MemAvailable of /proc/meminfo.
  std::optional<uint64_t> memAvailable;
  /// The smaller of the two headrooms; none when neither is known.
  std::optional<uint64_t> headroom() const;
};

MemoryLimits readMemoryLimits(const MemoryFiles& files = {});

struct ExpertCacheRequest {
  int64_t expertLayers = 0;     // layers with routed experts
  int64_t expertsPerLayer = 0;  // routed experts in each
  int64_t topK = 1;             // experts routed per token: the fewest slots a layer can work with
  int64_t minimumSlots = 0;     // more than top-k where the runner's prompt tiles need them
  uint64_t slotBytes = 0;       // memory of one slot
  uint64_t reservedBytes = 0;   // what the engine takes besides the slots (caches, scratch)
  int64_t cap = 0;              // most slots a layer may get; 0 = every expert
};

struct ExpertCacheSize {
  int64_t slotsPerLayer = 0;
  uint64_t budgetBytes = 0;  // what was left for the slots
  bool allExperts = false;   // every expert of every layer fits
};

/// The margin kept free: 128 MiB and a sixteenth of the headroom.
uint64_t expertCacheMargin(uint64_t headroom);

/// Slots per layer for `headroom` bytes (none known: the cap, or every expert): as many as fit
/// after the reserve and the margin, at most the cap and the experts of a layer, at least top-k and
/// the minimum (which may exceed the experts of a layer).
ExpertCacheSize sizeExpertCache(const ExpertCacheRequest& request, std::optional<uint64_t> headroom);

}  // namespace skerrow

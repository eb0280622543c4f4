#pragma once
// How many expert slots each layer gets when the cache is sized from the memory there is: the
// memory cgroup's limit (v1 memory.limit_in_bytes, v2 memory.max, the smallest along the path to
// the root) less what the group holds that it cannot give back, and the machine's MemAvailable,
// whichever is smaller, less what the rest of the engine will take and a margin.
#include <cstdint>
#include <functional>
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
  /// The mapped file pages (code, mappings in use) of the group whose headroom that is.
  std::optional<uint64_t> mappedFile;
  /// The smaller of the two headrooms; none when neither is known.
  std::optional<uint64_t> headroom() const;
  /// The headroom less the group's mapped file pages: what an expert cache, held as long as the
  /// model is, may take (the pages in use would fault straight back if reclaimed). A prompt
  /// chunk's buffers, gone after the prompt, are sized from headroom() and a wider margin.
  std::optional<uint64_t> expertCacheHeadroom() const;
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
  /// Slots of all layers together held back at first (PreadExpertStreamer::withholdSlots): those
  /// beyond the budget up to what the floor leaves, which the runner takes once it sees the memory
  /// is there.
  int64_t withheldSlots = 0;
};

/// The margin the expert cache leaves free: 64 MiB and a sixty-fourth of the headroom. The reserve
/// covers the engine's own buffers and the expert cache's headroom counts the mapped pages as
/// taken, so this is only slack for what varies (Benchmarks/README.md).
uint64_t expertCacheMargin(uint64_t headroom);
/// The least the expert cache leaves free while it runs, 16 MiB and a 256th of the headroom: a
/// runner gives slots back below it, and takes withheld ones again above it where the cache holds
/// three quarters of a layer's experts or more (above the margin otherwise).
uint64_t expertCacheFloor(uint64_t headroom);
/// The margin a prompt chunk leaves free: 128 MiB and a sixteenth of the headroom.
uint64_t prefillChunkMargin(uint64_t headroom);
/// The margin a prompt read in spans leaves free beside what its chunk, its spans and the scratch
/// the allocator keeps are counted to take: 64 MiB and a thirty-second of the headroom, for the
/// process's code, the page cache and what varies (a few MB a compute thread).
uint64_t prefillSpanMargin(uint64_t headroom);

/// Slots per layer for `headroom` bytes (none known: the cap, or every expert): as many as fit
/// after the reserve and the margin, at most the cap and the experts of a layer, at least top-k and
/// the minimum (which may exceed the experts of a layer). The slots are counted over all layers:
/// where they do not fill whole layers, each layer gets one more and the rest are withheld; where
/// they hold three quarters of the experts or more, slots up to what the floor alone leaves are
/// made too, withheld.
ExpertCacheSize sizeExpertCache(const ExpertCacheRequest& request, std::optional<uint64_t> headroom);

/// The memory the process may still take (none known: no limit). Runners read it before each
/// prompt; a test hands them one of its own.
using MemoryHeadroom = std::function<std::optional<uint64_t>()>;
MemoryHeadroom systemMemoryHeadroom(const MemoryFiles& files = {});
/// The same for what an expert cache may take (MemoryLimits::expertCacheHeadroom).
MemoryHeadroom systemExpertCacheHeadroom(const MemoryFiles& files = {});

/// A prompt chunk's buffers: `fixedBytes` whatever its length and `bytesPerToken` for each token
/// (the buffers of an n-token chunk take at most fixed + n × per token).
struct PrefillChunkRequest {
  uint64_t fixedBytes = 0;
  uint64_t bytesPerToken = 0;
  int64_t cap = 2048;  // the runner's setting: the most tokens a chunk may take
};

constexpr int64_t kPrefillChunkMost = 2048, kPrefillChunkLeast = 16;

/// What a product of `rows` rows from `in` to `out` values takes while it runs: its input and
/// output as floats and its input rounded to bytes with their scales.
uint64_t productScratchBytes(uint64_t rows, uint64_t in, uint64_t out);

/// The request for buffers that `chunkBytes(n)` sizes for n tokens, when from 1024 tokens on they
/// grow by the same bytes a token and below that by no more (scratch that stops growing at some
/// length): the bytes a token from the 1024- and 2048-token chunks, the rest of the longest the
/// fixed part.
PrefillChunkRequest prefillChunkRequest(const std::function<uint64_t(int64_t)>& chunkBytes, int64_t cap);

/// Tokens of a prompt chunk for `headroom` bytes (none known: the cap): as many as fit after the
/// fixed buffers and the chunk's margin (what the process takes besides its own buffers,
/// and the pages its code needs, live there), between 16 and 2048, and never more than the cap.
int64_t sizePrefillChunk(const PrefillChunkRequest& request, std::optional<uint64_t> headroom);
/// The same with the margin given.
int64_t sizePrefillChunk(const PrefillChunkRequest& request, std::optional<uint64_t> headroom, uint64_t margin);

}  // namespace skerrow

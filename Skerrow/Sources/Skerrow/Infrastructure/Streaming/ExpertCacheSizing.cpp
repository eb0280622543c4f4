/*
 * Turns the system's memory figures into expert slots per layer and tokens per prompt chunk.
 * readMemoryLimits goes through the groups found by memoryGroups and keeps the tightest figures,
 * and MemoryLimits reduces them to one optional headroom. The sizing functions take a reserve and
 * a margin from that and divide the rest by the cost of a slot or token. An empty optional means
 * the headroom is unknown and leads to the caps, not to zero. Byte counts are unsigned, so
 * differences are held at zero instead of wrapping.
 */
#include "Skerrow/Infrastructure/Streaming/ExpertCacheSizing.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace skerrow {

namespace {

// A v1 group without a limit reports the page counter's maximum (about 2^63); anything from 2^62
// on is no limit.
constexpr uint64_t kUnlimited = uint64_t(1) << 62;

// Gives nothing for a file that is absent, unreadable or empty, which callers use to test whether
// a control file exists.
std::optional<std::string> firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Digits only, because stoull would also accept leading blanks and a sign and turn "-1" into a
// huge value. Twenty digits is the length of 2^64 - 1; a larger twenty-digit number throws and
// gives nothing.
std::optional<uint64_t> number(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 20) return std::nullopt;
  try {
    return std::stoull(text);
  } catch (...) {
    return std::nullopt;
  }
}

// The value after `key` (a whole word at the start of a line) in a "key value" file.
std::optional<uint64_t> statValue(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name, value;
  // For "MemAvailable: 2048 kB" the name keeps its colon, the value is 2048 and the unit is
  // dropped with the rest of the line.
  while (in >> name >> value) {
    if (name == key) return number(value);
    std::string rest;
    std::getline(in, rest);
  }
  return std::nullopt;
}

struct Group {
  std::string directory;  // the cgroup's directory
  bool v2 = false;
};

std::vector<std::string> ancestry(const std::string& path) {
  // "/a/b" → "/a/b", "/a", "/"
  std::vector<std::string> out;
  std::string p = path.empty() ? "/" : path;
  while (true) {
    out.push_back(p);
    if (p == "/") break;
    size_t cut = p.find_last_of('/');
    // From "/a/b" the last slash is at 2, giving "/a"; there it is at 0, giving "/". A path
    // without a slash also goes to "/", so the loop ends.
    p = cut == 0 || cut == std::string::npos ? "/" : p.substr(0, cut);
  }
  return out;
}

std::string join(const std::string& root, const std::string& path) { return path == "/" ? root : root + path; }

std::vector<Group> memoryGroups(const MemoryFiles& files) {
  std::ifstream in(files.selfCgroup);
  std::string line, v1Path, v2Path;
  bool hasV2 = false;
  while (std::getline(in, line)) {
    // hierarchy-id:controllers:path
    size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    // "0::/a" is the v2 entry, while "5:cpu,memory:/a" names a v1 hierarchy and its controllers.
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      hasV2 = true;
      v2Path = path;
      continue;
    }
    std::stringstream list(controllers);
    for (std::string c; std::getline(list, c, ',');)
      if (c == "memory") v1Path = path;
  }
  std::vector<Group> groups;
  // The v1 path wins when both exist: the memory controller belongs to one hierarchy at a time, so
  // on a hybrid system the v2 groups then carry no memory limit.
  if (!v1Path.empty()) {
    for (const std::string& p : ancestry(v1Path)) groups.push_back({join(files.cgroupRoot + "/memory", p), false});
  } else if (hasV2) {
    // Unified mount at the root, or under "unified" on a hybrid system.
    for (const std::string& root : {files.cgroupRoot, files.cgroupRoot + "/unified"})
      if (firstLine(join(root, v2Path) + "/memory.max") || firstLine(root + "/cgroup.controllers")) {
        // The v2 root group has no memory.max, so cgroup.controllers also marks a root as the
        // mount. The first root that matches is the only one used.
        for (const std::string& p : ancestry(v2Path)) groups.push_back({join(root, p), true});
        break;
      }
  }
  return groups;
}

}  // namespace

std::optional<uint64_t> MemoryLimits::headroom() const {
  if (cgroupHeadroom && memAvailable) return std::min(*cgroupHeadroom, *memAvailable);
  return cgroupHeadroom ? cgroupHeadroom : memAvailable;
}

// The mapped pages are subtracted even when MemAvailable is the smaller figure: a group headroom
// of 8 GiB, 6 GiB available and 1 GiB mapped give 5 GiB.
std::optional<uint64_t> MemoryLimits::expertCacheHeadroom() const {
  std::optional<uint64_t> h = headroom();
  if (h && cgroupHeadroom && mappedFile) *h -= std::min(*h, *mappedFile);
  return h;
}

MemoryLimits readMemoryLimits(const MemoryFiles& files) {
  MemoryLimits limits;
  if (auto kib = statValue(files.meminfo, "MemAvailable:")) limits.memAvailable = *kib * 1024;
  // Ancestors count as well, since a parent's limit also binds its children.
  for (const Group& g : memoryGroups(files)) {
    std::optional<uint64_t> limit, usage, reclaimable, mapped;
    if (g.v2) {
      auto text = firstLine(g.directory + "/memory.max");
      // No limit at this level; the loop still goes on to the ancestors.
      if (!text || *text == "max") continue;
      limit = number(*text);
      if (auto current = firstLine(g.directory + "/memory.current")) usage = number(*current);
      reclaimable = statValue(g.directory + "/memory.stat", "file");
      mapped = statValue(g.directory + "/memory.stat", "file_mapped");
    } else {
      auto text = firstLine(g.directory + "/memory.limit_in_bytes");
      if (!text) continue;
      limit = number(*text);
      if (auto current = firstLine(g.directory + "/memory.usage_in_bytes")) usage = number(*current);
      auto active = statValue(g.directory + "/memory.stat", "total_active_file"),
           inactive = statValue(g.directory + "/memory.stat", "total_inactive_file");
      // One missing counter counts as zero. With both missing the value stays unset and the whole
      // usage is treated as held.
      if (active || inactive) reclaimable = active.value_or(0) + inactive.value_or(0);
      mapped = statValue(g.directory + "/memory.stat", "total_mapped_file");
    }
    if (!limit || *limit >= kUnlimited) continue;
    // With a limit of 1000, usage 700 and 300 reclaimable, 400 is held and 600 free. The counters
    // are read one after another, so the reclaimable figure may exceed usage and is capped by it.
    // An unknown usage counts as nothing held.
    const uint64_t held = usage ? *usage - std::min(*usage, reclaimable.value_or(0)) : 0;
    const uint64_t free = *limit - std::min(*limit, held);
    // Limit and headroom are tracked apart because they may come from different groups. A child
    // limited to 4 GiB with 1 held and a parent limited to 10 GiB with 9 held give a limit of 4
    // GiB but a headroom of 1 GiB; mappedFile follows the headroom's group.
    if (!limits.cgroupLimit || *limit < *limits.cgroupLimit) limits.cgroupLimit = limit;
    if (!limits.cgroupHeadroom || free < *limits.cgroupHeadroom) {
      limits.cgroupHeadroom = free;
      limits.mappedFile = mapped.value_or(0);
    }
  }
  return limits;
}

// At 16 GiB of headroom this is 64 + 256 = 320 MiB, against 80 MiB for the floor, 1152 MiB for a
// prompt chunk and 576 MiB for spans.
uint64_t expertCacheMargin(uint64_t headroom) { return (uint64_t(64) << 20) + headroom / 64; }

uint64_t prefillChunkMargin(uint64_t headroom) { return (uint64_t(128) << 20) + headroom / 16; }

uint64_t prefillSpanMargin(uint64_t headroom) { return (uint64_t(64) << 20) + headroom / 32; }

uint64_t expertCacheFloor(uint64_t headroom) { return (uint64_t(16) << 20) + headroom / 256; }

ExpertCacheSize sizeExpertCache(const ExpertCacheRequest& r, std::optional<uint64_t> headroom) {
  ExpertCacheSize size;
  const int64_t experts = std::max<int64_t>(r.expertsPerLayer, 1);
  const int64_t most = r.cap > 0 ? std::min(r.cap, experts) : experts;
  // The minimum is applied after the clamp, so `least` may exceed both the cap and the experts of
  // a layer, and it wins over either.
  const int64_t least = std::max(std::clamp<int64_t>(r.topK, 1, experts), r.minimumSlots);
  if (!headroom) {
    size.slotsPerLayer = std::max(most, least);
  } else {
    const uint64_t layers = uint64_t(std::max<int64_t>(r.expertLayers, 1)), slot = std::max<uint64_t>(r.slotBytes, 1);
    auto fit = [&](uint64_t spend) { return *headroom > spend ? (*headroom - spend) / slot : 0; };
    size.budgetBytes = *headroom > r.reservedBytes + expertCacheMargin(*headroom)
                           ? *headroom - r.reservedBytes - expertCacheMargin(*headroom)
                           : 0;
    // Slots of all layers together: those the reserve and the margin leave are used at once.
    // When they hold three quarters of the experts or more, where each slot more spares a read
    // every few steps, slots up to the floor are made as well, the reserve among them, and
    // withheld: the runner takes them while what the rest of the engine really holds leaves room
    // and gives them back as it grows. Below that the disk is busy whatever the cache holds.
    const uint64_t used = fit(r.reservedBytes + expertCacheMargin(*headroom));
    // Three quarters tested without division: 10 layers of 8 experts make 80, and 60 slots just
    // pass, as 240 >= 240.
    const bool mostly = 4 * used >= 3 * uint64_t(experts) * layers;
    const uint64_t made = mostly ? std::max(used, fit(expertCacheFloor(*headroom))) : used;
    // Rounds up to whole layers. With those 80 experts, 65 slots used and 73 made give 8 per
    // layer; the total of 80 less the 65 kept leaves 15 withheld.
    const int64_t perLayer = int64_t(std::min<uint64_t>((made + layers - 1) / layers, uint64_t(most)));
    size.slotsPerLayer = std::max(least, perLayer);
    // At the bare minimum nothing is withheld, because each layer needs all of those slots to
    // work.
    if (size.slotsPerLayer > least) {
      const uint64_t total = uint64_t(size.slotsPerLayer) * layers;
      const uint64_t kept = std::max(used, uint64_t(least) * layers);
      size.withheldSlots = total > kept ? int64_t(total - kept) : 0;
    }
  }
  // In the example above each layer has its 8 slots, yet this is false because 15 of them are
  // withheld.
  size.allExperts = size.slotsPerLayer >= experts && size.withheldSlots == 0;
  return size;
}

MemoryHeadroom systemMemoryHeadroom(const MemoryFiles& files) {
  // Holds its own copy of the paths and reads the files anew on each call, so the answer follows
  // current memory use.
  return [files] { return readMemoryLimits(files).headroom(); };
}

MemoryHeadroom systemExpertCacheHeadroom(const MemoryFiles& files) {
  return [files] { return readMemoryLimits(files).expertCacheHeadroom(); };
}

// One row from 1024 to 512 values takes 1536 * 4 + 1024 + 128 = 7296 bytes.
uint64_t productScratchBytes(uint64_t rows, uint64_t in, uint64_t out) { return rows * ((in + out) * 4 + in + in / 8); }

PrefillChunkRequest prefillChunkRequest(const std::function<uint64_t(int64_t)>& chunkBytes, int64_t cap) {
  const int64_t half = kPrefillChunkMost / 2;
  const uint64_t top = chunkBytes(kPrefillChunkMost), low = chunkBytes(half);
  // For sizes of 1000 + 10n the two samples are 21480 and 11240, giving 10 bytes a token and a
  // fixed part of 1000. The division rounds up, and the fixed part stops at zero.
  const uint64_t perToken = (top - std::min(top, low) + uint64_t(half) - 1) / uint64_t(half);
  return {top - std::min(top, perToken * uint64_t(kPrefillChunkMost)), perToken, cap};
}

int64_t sizePrefillChunk(const PrefillChunkRequest& r, std::optional<uint64_t> headroom) {
  // The zero margin is never used, since the overload returns the cap when the headroom is
  // unknown.
  return sizePrefillChunk(r, headroom, headroom ? prefillChunkMargin(*headroom) : 0);
}

int64_t sizePrefillChunk(const PrefillChunkRequest& r, std::optional<uint64_t> headroom, uint64_t margin) {
  const int64_t cap = std::clamp<int64_t>(r.cap, 1, kPrefillChunkMost);
  if (!headroom) return cap;
  const uint64_t spend = r.fixedBytes + margin;
  const uint64_t budget = *headroom > spend ? *headroom - spend : 0;
  const uint64_t fit = budget / std::max<uint64_t>(r.bytesPerToken, 1);
  // The lower bound applies to the fit, not to the cap: an exhausted budget still gives 16 tokens,
  // while a cap of 5 gives 5. With 6500 bytes of headroom, 1000 fixed, a margin of 500 and 10 a
  // token, 500 tokens fit.
  return std::min(cap, int64_t(std::clamp<uint64_t>(fit, kPrefillChunkLeast, kPrefillChunkMost)));
}

}  // namespace skerrow

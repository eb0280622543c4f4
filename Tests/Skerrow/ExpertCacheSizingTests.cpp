// Sizing the expert cache and the prompt's chunks from the memory there is: the limits read from
// cgroup v1 and v2 files and /proc/meminfo (fake ones in a scratch directory), and the slots and
// chunk lengths that fit them.
#include <gtest/gtest.h>

#include <filesystem>

#include "PackFixture.h"
#include "Skerrow/Infrastructure/Streaming/ExpertCacheSizing.h"

namespace skerrow::testing {
namespace {

constexpr uint64_t MiB = uint64_t(1) << 20, GiB = uint64_t(1) << 30;

// A fake /proc and /sys/fs/cgroup under `dir`; `groups` maps a cgroup directory (relative to the
// cgroup root) to its files.
MemoryFiles fakeMemory(const std::string& dir, const std::string& selfCgroup, uint64_t availableKiB,
                       const std::map<std::string, std::map<std::string, std::string>>& groups) {
  MemoryFiles f{dir + "/self-cgroup", dir + "/meminfo", dir + "/cgroup"};
  writeFile(f.selfCgroup, selfCgroup);
  writeFile(f.meminfo, "MemTotal:       24000000 kB\nMemFree:         1000000 kB\nMemAvailable:   " +
                           std::to_string(availableKiB) + " kB\nBuffers:  10 kB\n");
  for (const auto& [group, files] : groups) {
    std::filesystem::create_directories(f.cgroupRoot + "/" + group);
    for (const auto& [name, text] : files) writeFile(f.cgroupRoot + "/" + group + "/" + name, text);
  }
  return f;
}

TEST(ExpertCacheSizing, LimitsFromCgroupFilesAndMeminfo) {
  const std::string dir = scratchDir();
  struct Case {
    const char* name;
    std::string selfCgroup;
    std::map<std::string, std::map<std::string, std::string>> groups;
    std::optional<uint64_t> limit, cgroupHeadroom, headroom;
    std::optional<uint64_t> cacheHeadroom = headroom;  // the headroom less mapped file pages
  };
  const std::string v1Unlimited = "9223372036854771712\n";
  const std::vector<Case> cases = {
      // v1: the group's limit less what it holds, its file pages counted as free.
      {"v1", "4:memory:/a/b\n3:cpuset:/\n0::/\n",
       {{"memory/a/b",
         {{"memory.limit_in_bytes", std::to_string(3 * GiB) + "\n"},
          {"memory.usage_in_bytes", std::to_string(2 * GiB) + "\n"},
          {"memory.stat", "cache 9\nrss 1\ntotal_active_file " + std::to_string(512 * MiB) +
                              "\ntotal_inactive_file " + std::to_string(512 * MiB) + "\n"}}},
        {"memory/a", {{"memory.limit_in_bytes", v1Unlimited}}},
        {"memory", {{"memory.limit_in_bytes", v1Unlimited}}}},
       3 * GiB, 2 * GiB, 2 * GiB},
      // v1: an ancestor's smaller limit holds; an unlimited group is no limit.
      {"v1 ancestor", "4:memory:/a/b\n",
       {{"memory/a/b", {{"memory.limit_in_bytes", v1Unlimited}, {"memory.usage_in_bytes", "100\n"}}},
        {"memory/a", {{"memory.limit_in_bytes", std::to_string(GiB) + "\n"},
                      {"memory.usage_in_bytes", std::to_string(256 * MiB) + "\n"}}}},
       GiB, 768 * MiB, 768 * MiB},
      // v2: memory.max, memory.current and the file pages of memory.stat.
      {"v2", "0::/user/app\n",
       {{"user/app",
         {{"memory.max", std::to_string(4 * GiB) + "\n"},
          {"memory.current", std::to_string(3 * GiB) + "\n"},
          {"memory.stat", "anon 5\nfile " + std::to_string(GiB) + "\nkernel 7\n"}}},
        {"user", {{"memory.max", "max\n"}}},
        {"", {{"cgroup.controllers", "cpu memory\n"}}}},
       4 * GiB, 2 * GiB, 2 * GiB},
      // Mapped file pages (code, mappings in use) are held, not free, for an expert cache: 256 MiB
      // of the group's 1 GiB of file pages.
      {"v1 mapped", "4:memory:/m\n",
       {{"memory/m",
         {{"memory.limit_in_bytes", std::to_string(3 * GiB) + "\n"},
          {"memory.usage_in_bytes", std::to_string(2 * GiB) + "\n"},
          {"memory.stat", "total_active_file " + std::to_string(GiB) + "\ntotal_mapped_file " + std::to_string(256 * MiB) +
                              "\n"}}}},
       3 * GiB, 2 * GiB, 2 * GiB, GiB + 768 * MiB},
      {"v2 mapped", "0::/m\n",
       {{"m",
         {{"memory.max", std::to_string(4 * GiB) + "\n"},
          {"memory.current", std::to_string(3 * GiB) + "\n"},
          {"memory.stat", "anon 5\nfile " + std::to_string(GiB) + "\nfile_mapped " + std::to_string(256 * MiB) + "\n"}}},
        {"", {{"cgroup.controllers", "memory\n"}}}},
       4 * GiB, 2 * GiB, 2 * GiB, GiB + 768 * MiB},
      // v2 with no limit anywhere, or no cgroup files at all: MemAvailable alone.
      {"v2 unlimited", "0::/user\n", {{"user", {{"memory.max", "max\n"}}}, {"", {{"cgroup.controllers", "memory\n"}}}},
       std::nullopt, std::nullopt, 6 * GiB},
      {"none", "", {}, std::nullopt, std::nullopt, 6 * GiB},
      // A group whose usage exceeds its limit has no headroom, not a wrapped-around one.
      {"over", "4:memory:/x\n",
       {{"memory/x", {{"memory.limit_in_bytes", std::to_string(GiB) + "\n"},
                      {"memory.usage_in_bytes", std::to_string(2 * GiB) + "\n"}}}},
       GiB, 0, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string root = dir + "/" + std::to_string(i);
    MemoryLimits got = readMemoryLimits(fakeMemory(root, c.selfCgroup, 6 * GiB / 1024, c.groups));
    EXPECT_EQ(got.memAvailable, 6 * GiB);
    EXPECT_EQ(got.cgroupLimit, c.limit);
    EXPECT_EQ(got.cgroupHeadroom, c.cgroupHeadroom);
    EXPECT_EQ(got.headroom(), c.headroom);
    EXPECT_EQ(got.expertCacheHeadroom(), c.cacheHeadroom);
  }
  // MemAvailable smaller than the group's headroom wins.
  MemoryLimits tight = readMemoryLimits(fakeMemory(dir + "/tight", cases[0].selfCgroup, 1024 * 1024, cases[0].groups));
  EXPECT_EQ(tight.headroom(), GiB);
}

TEST(ExpertCacheSizing, SlotsFitTheHeadroomBetweenTopKAndTheCap) {
  // 6 expert layers of 64 experts of 5 MiB: 30 MiB a slot across the layers, 1.875 GiB in all.
  const ExpertCacheRequest r{.expertLayers = 6, .expertsPerLayer = 64, .topK = 4, .slotBytes = 5 * MiB,
                             .reservedBytes = 100 * MiB};
  auto slotsFor = [&](std::optional<uint64_t> headroom, int64_t cap) {
    ExpertCacheRequest q = r;
    q.cap = cap;
    return sizeExpertCache(q, headroom);
  };
  // Everything fits: every expert, whatever the headroom beyond that.
  EXPECT_EQ(slotsFor(8 * GiB, 0).slotsPerLayer, 64);
  EXPECT_TRUE(slotsFor(8 * GiB, 0).allExperts);
  // 1 GiB: less 100 MiB reserved and 64 + 16 MiB of margin leaves 844 MiB, 28 slots of 30 MiB.
  ExpertCacheSize one = slotsFor(GiB, 0);
  EXPECT_EQ(one.budgetBytes, GiB - 100 * MiB - 64 * MiB - 16 * MiB);
  EXPECT_EQ(one.slotsPerLayer, 28);
  EXPECT_EQ(one.withheldSlots, 0);
  EXPECT_FALSE(one.allExperts);
  // Slots that do not fill whole layers: one more a layer, the rest withheld (237 MiB, 47 slots).
  ExpertCacheSize odd = slotsFor(407 * MiB + MiB / 2, 0);
  EXPECT_EQ(odd.slotsPerLayer, 8);
  EXPECT_EQ(odd.withheldSlots, 1);
  // Three quarters of the experts or more (1,502 MiB, 300 slots): slots up to the floor of
  // 16 + 6.6 MiB, the reserve among them, are made as well (333, so 56 a layer), those beyond the
  // 300 withheld.
  ExpertCacheSize most = slotsFor(1692 * MiB + MiB / 2, 0);
  EXPECT_EQ(most.slotsPerLayer, 56);
  EXPECT_EQ(most.withheldSlots, 36);
  EXPECT_FALSE(most.allExperts);
  // A fixed setting caps the count but never raises it above what fits.
  EXPECT_EQ(slotsFor(GiB, 16).slotsPerLayer, 16);
  EXPECT_EQ(slotsFor(GiB, 16).withheldSlots, 0);
  EXPECT_EQ(slotsFor(GiB, 32).slotsPerLayer, 28);
  EXPECT_EQ(slotsFor(8 * GiB, 100).slotsPerLayer, 64);
  // Too little memory still gives top-k, the fewest a layer can run with.
  EXPECT_EQ(slotsFor(150 * MiB, 0).slotsPerLayer, 4);
  EXPECT_EQ(slotsFor(150 * MiB, 0).budgetBytes, 0u);
  // A runner that needs more slots than top-k (and than a tiny layer has experts) gets them.
  const ExpertCacheRequest tiles{.expertLayers = 2, .expertsPerLayer = 8, .topK = 2, .minimumSlots = 16,
                                 .slotBytes = 5 * MiB};
  EXPECT_EQ(sizeExpertCache(tiles, 8 * GiB).slotsPerLayer, 16);
  EXPECT_EQ(sizeExpertCache(tiles, 200 * MiB).slotsPerLayer, 16);
  // Nothing known about memory: the cap, or every expert.
  EXPECT_EQ(slotsFor(std::nullopt, 16).slotsPerLayer, 16);
  EXPECT_EQ(slotsFor(std::nullopt, 0).slotsPerLayer, 64);
}

TEST(PrefillChunkSizing, ChunksFitWhatTheProcessMayStillTake) {
  const std::string dir = scratchDir();
  // 10 MiB of fixed buffers and 100,000 bytes a token.
  const uint64_t fixed = 10 * MiB, perToken = 100000;
  auto v2 = [](uint64_t limit, uint64_t current, std::string stat = "anon 1\nfile 0\n") {
    return std::map<std::string, std::map<std::string, std::string>>{
        {"app", {{"memory.max", std::to_string(limit) + "\n"}, {"memory.current", std::to_string(current) + "\n"},
                 {"memory.stat", stat}}},
        {"", {{"cgroup.controllers", "memory\n"}}}};
  };
  struct Case {
    const char* name;
    std::string selfCgroup;
    std::map<std::string, std::map<std::string, std::string>> groups;
    bool meminfo;
    int64_t cap, tokens;
  };
  const std::vector<Case> cases = {
      // No limit and 6 GiB available: the longest chunk.
      {"no limit", "0::/app\n", {{"app", {{"memory.max", "max\n"}}}, {"", {{"cgroup.controllers", "memory\n"}}}},
       true, 2048, 2048},
      // 200 MiB left in the group: less 128 + 12.5 MiB of margin and the fixed 10 MiB, 49.5 MiB
      // hold 519 tokens.
      {"tight", "0::/app\n", v2(GiB, GiB - 200 * MiB), true, 2048, 519},
      // The same with 50 MiB more in use, all of it mapped file pages: a chunk, gone after the
      // prompt, counts them as free (its margin holds the pages in use).
      {"tight, mapped pages", "0::/app\n",
       v2(GiB, GiB - 150 * MiB, "anon 1\nfile " + std::to_string(50 * MiB) + "\nfile_mapped " + std::to_string(50 * MiB) + "\n"),
       true, 2048, 519},
      // A smaller setting caps it, even under the floor.
      {"tight, capped", "0::/app\n", v2(GiB, GiB - 200 * MiB), true, 128, 128},
      {"tight, tiny cap", "0::/app\n", v2(GiB, GiB - 200 * MiB), true, 3, 3},
      // 145 MiB left: not one token's room after the margin; the floor.
      {"below one chunk", "0::/app\n", v2(GiB, GiB - 145 * MiB), true, 2048, 16},
      {"over the limit", "0::/app\n", v2(GiB, 2 * GiB), true, 2048, 16},
      // The group named but its files missing: MemAvailable alone; nothing readable: the cap.
      {"cgroup files unreadable", "0::/gone\n", {{"", {{"cgroup.controllers", "memory\n"}}}}, true, 2048, 2048},
      {"nothing readable", "", {}, false, 512, 512},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    MemoryFiles files = fakeMemory(dir + "/" + std::to_string(i), c.selfCgroup, 6 * GiB / 1024, c.groups);
    if (!c.meminfo) std::filesystem::remove(files.meminfo);
    EXPECT_EQ(sizePrefillChunk({fixed, perToken, c.cap}, systemMemoryHeadroom(files)()), c.tokens);
  }
  // A chunk's bytes: 1000 fixed, 50 a token up to 256 tokens, 7 a token throughout.
  const PrefillChunkRequest r = prefillChunkRequest(
      [](int64_t n) { return uint64_t(1000 + 50 * std::min<int64_t>(n, 256) + 7 * n); }, 99);
  EXPECT_EQ(r.bytesPerToken, 7u);
  EXPECT_EQ(r.fixedBytes, 1000u + 50 * 256);
  EXPECT_EQ(r.cap, 99);
}

} // namespace
} // namespace skerrow::testing

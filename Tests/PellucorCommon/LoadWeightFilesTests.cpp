/*
 * Checks which weight files are chosen from a model directory, which shard paths are accepted, how
 * safetensors headers are read, and how tensor sizes are split into load groups. The selection
 * tests write small files into a scratch directory and compare names and order; an index decides
 * first, then the conventional names, then whatever .safetensors files exist. The index and header
 * tests overwrite the same file again and again, so each expectation applies to the content
 * written just before it.
 */
#include "PellucorCommon/Loading/RepositoryPath.h"
#include "PellucorCommon/Loading/WeightFiles.h"
#include "LoadFixtures.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace loadfixtures;
namespace fs = std::filesystem;

namespace {
// Drops the directory but keeps the order, so the comparisons check both which files were chosen
// and how they are sorted.
std::vector<std::string> loadWeightFilesNames(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(fs::path(u).filename().string());
  return out;
}
} // namespace

TEST(LoadWeightFiles, ConventionalNamesAndCapitalisedExtension) {
  auto dir = scratchDirectory("conventional");
  // Shard 2 is written before shard 1, so the expected order has to come from sorting and not from
  // the order of creation.
  writeTensors(dir / "model-00002.safetensors", {"b"});
  writeTensors(dir / "model-00001.safetensors", {"a"});
  writeTensors(dir / "extra.safetensors", {"c"});
  writeText(dir / "weights.SAFETENSORS", "x");
  EXPECT_EQ(loadWeightFilesNames(safetensorWeightURLs(dir.string())),
            (std::vector<std::string>{"model-00001.safetensors", "model-00002.safetensors"}));
  EXPECT_EQ(loadWeightFilesNames(safetensorWeightURLs(dir.string(), WeightFileSelection::allFilesPresent)),
            (std::vector<std::string>{"extra.safetensors", "model-00001.safetensors", "model-00002.safetensors"}));
  // Additional files: an existing one is appended once, a missing one skipped.
  EXPECT_EQ(loadWeightFilesNames(safetensorWeightURLs(dir.string(), WeightFileSelection::automatic,
                                       {"extra.safetensors", "./model-00001.safetensors", "missing.safetensors",
                                        "./extra.safetensors"})),
            (std::vector<std::string>{"model-00001.safetensors", "model-00002.safetensors", "extra.safetensors"}));

  auto other = scratchDirectory("conventional-none");
  writeTensors(other / "b.safetensors", {"b"});
  writeTensors(other / "a.safetensors", {"a"});
  // Extension matching is case-sensitive: if this file counted, its conventional name would win
  // over a and b. As it doesn't, no conventional name is left and all .safetensors files are
  // returned, sorted.
  writeText(other / "model.SAFETENSORS", "x");
  EXPECT_EQ(loadWeightFilesNames(safetensorWeightURLs(other.string())), (std::vector<std::string>{"a.safetensors", "b.safetensors"}));
  EXPECT_TRUE(safetensorWeightURLs((dir / "nope").string()).empty());
}

TEST(LoadWeightFiles, IndexPresentMissingShardBrokenAndTraversal) {
  auto dir = scratchDirectory("index");
  // The z- names match no conventional pattern, so under automatic selection they can be chosen
  // only through the index. model-stray is what the fallback by name finds, which makes the two
  // outcomes easy to tell apart.
  writeTensors(dir / "z-2.safetensors", {"b"});
  writeTensors(dir / "z-1.safetensors", {"a"});
  writeTensors(dir / "model-stray.safetensors", {"c"});
  // Three tensors live in two shards; z-1 is named twice but is returned once.
  writeText(dir / "model.safetensors.index.json",
            R"({"metadata": {"total_size": 32}, "weight_map": {"a": "z-1.safetensors", "b": "z-2.safetensors", "a2": "z-1.safetensors"}})");
  EXPECT_EQ(loadWeightFilesNames(safetensorWeightURLs(dir.string())), (std::vector<std::string>{"z-1.safetensors", "z-2.safetensors"}));

  // One missing shard discards the whole index: z-1 exists, yet it isn't returned either.
  writeText(dir / "model.safetensors.index.json", R"({"weight_map": {"a": "z-1.safetensors", "b": "z-3.safetensors"}})");
  EXPECT_EQ(loadWeightFilesNames(safetensorWeightURLs(dir.string())), (std::vector<std::string>{"model-stray.safetensors"}));

  // A shard that names a folder is no weight file: the index is passed over as with a missing one.
  fs::create_directories(dir / "sub");
  writeText(dir / "model.safetensors.index.json", R"({"weight_map": {"a": "z-1.safetensors", "c": "sub"}})");
  EXPECT_EQ(loadWeightFilesNames(safetensorWeightURLs(dir.string())), (std::vector<std::string>{"model-stray.safetensors"}));
  EXPECT_EQ(loadWeightFilesNames(safetensorWeightURLs(dir.string(), WeightFileSelection::automatic, {"sub"})),
            (std::vector<std::string>{"model-stray.safetensors"}));

  // An index that maps no tensors is passed over like one with a missing shard, whereas the
  // malformed ones below throw.
  writeText(dir / "model.safetensors.index.json", R"({"weight_map": {}})");
  EXPECT_EQ(loadWeightFilesNames(safetensorWeightURLs(dir.string())), (std::vector<std::string>{"model-stray.safetensors"}));

  for (const char* broken : {R"({"weight_map": {"a": "z-1.safetensors",}})", R"({"metadata": {}})",
                             R"({"weight_map": {"a": 3}})", R"([])"}) {
    writeText(dir / "model.safetensors.index.json", broken);
    EXPECT_THROW(safetensorWeightURLs(dir.string()), std::runtime_error) << broken;
  }

  // A shard name that leaves the model directory is refused even when the file exists there.
  writeTensors(dir.parent_path() / "outside.safetensors", {"x"});
  // The rule looks at the spelling and not just at where the path ends up: "./z-1.safetensors"
  // names an existing file inside the directory and is still refused.
  for (const char* shard : {"../outside.safetensors", "/etc/passwd", "./z-1.safetensors", "sub//z.safetensors", "a\\b"}) {
    writeText(dir / "model.safetensors.index.json", std::string(R"({"weight_map": {"a": ")") + shard + "\"}}");
    EXPECT_THROW(safetensorWeightURLs(dir.string()), UnsafeShardNameError) << shard;
  }
  // allFilesPresent ignores the index.
  EXPECT_EQ(safetensorWeightURLs(dir.string(), WeightFileSelection::allFilesPresent).size(), 3u);
}

TEST(LoadWeightFiles, CanonicalRelativePathRule) {
  for (const char* ok : {"a", "sub/dir", ".hidden", "a.b/c...d", "with space", "\xc3\xa9t\xc3\xa9"})
    EXPECT_TRUE(isCanonicalRelativePath(ok)) << ok;
  // Wildcards, brackets, backslashes, control or invisible characters and invalid UTF-8 are
  // refused along with the absolute, empty and dotted segments. The literal before the last one is
  // split because b is a hex digit and would otherwise be read as part of the \x8b escape.
  for (const char* bad : {"", "/abs", "a//b", "a/", "./a", "a/../b", "..", "a*", "a?", "[a]", "{a}", "a\\b",
                          "a\tb", "a\xe2\x80\x8b" "b", "\xff"})
    EXPECT_FALSE(isCanonicalRelativePath(bad)) << bad;
}

TEST(LoadWeightFiles, HeaderSpansInFileOrderAndHostileHeaders) {
  auto dir = scratchDirectory("headers");
  auto file = dir / "h.safetensors";
  // b comes first in the JSON but starts at byte 8, so ordering by offset puts a first. The sizes
  // are end minus start: 8 - 0 = 8 and 24 - 8 = 16. The __metadata__ entry is not a tensor and
  // gives no span.
  writeRawSafetensors(file, R"({"b": {"data_offsets": [8, 24]}, "__metadata__": {"k": "v"}, "a": {"data_offsets": [0, 8]}})", 24);
  EXPECT_EQ(safetensorSpansInFileOrder(file.string()),
            (std::vector<SafetensorSpan>{{"a", 8}, {"b", 16}}));
  writeRawSafetensors(file, R"({"__metadata__": {}})", 0);
  EXPECT_TRUE(safetensorSpansInFileOrder(file.string()).empty());

  // The last two rows hold offsets beyond the range of int64_t: 2^64 - 1, and 9.3e18 against a
  // maximum of about 9.22e18. They must be rejected before any conversion to a signed size.
  const char* malformed[] = {
      R"({"a": {"data_offsets": [7, 3]}})",
      R"({"a": {"data_offsets": [0, 1, 2]}})",
      R"({"a": {"dtype": "F32"}})",
      R"({"a": 3})",
      R"([1, 2])",
      R"({"a": {"data_offsets": [0, 100]}})",                                   // beyond the file
      R"({"a": {"data_offsets": [-8, 0]}})",
      R"({"a": {"data_offsets": [0, 18446744073709551615]}})",
      R"({"a": {"data_offsets": [0, 9.3e18]}})",
  };
  for (const char* header : malformed) {
    writeRawSafetensors(file, header, 16);
    EXPECT_THROW(safetensorSpansInFileOrder(file.string()), MalformedSafetensorsHeader) << header;
  }
  writeRawSafetensors(file, "{not json", 16);
  EXPECT_THROW(safetensorSpansInFileOrder(file.string()), std::runtime_error);

  // Length field: short file, 0, above the cap, longer than the file.
  writeText(file, "12345");
  EXPECT_THROW(safetensorSpansInFileOrder(file.string()), MalformedSafetensorsHeader);
  for (uint64_t length : {uint64_t(0), (uint64_t(1) << 29) + 1, uint64_t(1000), ~uint64_t(0)}) {
    std::string bytes(8, '\0');
    // Writes the length as eight little-endian bytes whatever the host's byte order: 1000 is
    // 0x3E8, so the file starts with E8 03 and six zero bytes. With the "{}" after it the file has
    // 10 bytes, far fewer than 1000 claims.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    writeText(file, bytes + "{}");
    EXPECT_THROW(safetensorSpansInFileOrder(file.string()), MalformedSafetensorsHeader) << length;
  }
  EXPECT_THROW(safetensorSpansInFileOrder((dir / "missing.safetensors").string()), std::runtime_error);
}

TEST(LoadWeightFiles, ContiguousLoadGroups) {
  using R = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(contiguousLoadGroups({10, 10, 10, 10}, 2), (R{{0, 2}, {2, 4}}));
  // Groups are half-open index ranges that cover the list without gaps. The total is 103, about 34
  // per group, so the 100 stands alone and the three small sizes share the other two groups.
  EXPECT_EQ(contiguousLoadGroups({100, 1, 1, 1}, 3), (R{{0, 1}, {1, 2}, {2, 4}}));
  EXPECT_EQ(contiguousLoadGroups({5}, 3), (R{{0, 1}}));
  // With no bytes to balance, everything goes into one group, though four were allowed. The group
  // count is an upper limit.
  EXPECT_EQ(contiguousLoadGroups({0, 0, 0}, 4), (R{{0, 3}}));
  EXPECT_EQ(contiguousLoadGroups({1, 2, 3}, 1), (R{{0, 3}}));
  EXPECT_EQ(contiguousLoadGroups({}, 3), R{});
  EXPECT_EQ(contiguousLoadGroups({INT64_MAX, INT64_MAX, 5}, 3), (R{{0, 3}})); // sum overflows: one group
  // The sum is INT64_MAX - 1 and still fits, so the split goes ahead. Twice that sum would not
  // fit, so the balancing must not overflow when it scales sums by the group count.
  EXPECT_EQ(contiguousLoadGroups({INT64_MAX / 2, INT64_MAX / 2}, 2), (R{{0, 1}, {1, 2}}));
}

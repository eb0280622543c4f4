/*
 * Finds the weight files of a model directory and plans how one file's tensors are divided for
 * reading. safetensorWeightURLs is the entry point for the first task: it takes the index's shards
 * when the index is usable, otherwise falls back to file names, then appends extra files without
 * duplicates. For the second, safetensorSpansInFileOrder reads just a file's header and lists its
 * tensors by offset, and contiguousLoadGroups cuts a list of byte counts, such as those spans
 * carry, into ranges. Sizes, depths and offsets from the files are checked before they are used to
 * allocate or compute.
 */
#include "PellucorCommon/Loading/WeightFiles.h"

#include "PellucorCommon/Loading/RepositoryPath.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pellucor {
namespace {

// 512 MiB; it caps the buffer allocated from a length that the file itself states.
constexpr uint64_t maxHeaderLength = uint64_t(1) << 29;
// The largest checkpoints' indexes are a few megabytes, two levels deep.
constexpr std::uintmax_t maxIndexBytes = 64u << 20;
constexpr int maxIndexDepth = 8;

bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A weight file: a folder or a device of the same name is no shard.
bool isRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

} // namespace

std::vector<std::string> topLevelSafetensorURLs(const std::string& directory) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(directory, ec), end;
  // An unreadable directory yields an empty list, and an error midway ends the walk with the
  // entries found so far.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".safetensors" && p.stem() != "") entries.push_back(p);
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable. Names
  // compare as text: "model-10" comes before "model-2".
  std::stable_sort(entries.begin(), entries.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& p : entries) out.push_back(p.string());
  return out;
}

// Two outcomes must stay apart: an absent result lets safetensorWeightURLs fall back to file
// names, while an exception stops the load.
std::optional<std::vector<std::string>> indexedWeightURLs(const std::string& directory) {
  fs::path indexPath = fs::path(directory) / "model.safetensors.index.json";
  if (!pathExists(indexPath)) return std::nullopt;
  // A larger index (a sparse file of gigabytes, say) is refused before it is read, and a deeper
  // one as it is parsed: a page of brackets would become a value tree some forty times its size.
  std::error_code sizeError;
  // If the size can't be determined, the check is passed over and opening the file decides.
  if (const auto size = fs::file_size(indexPath, sizeError); !sizeError && size > maxIndexBytes)
    throw std::runtime_error("Cannot read '" + indexPath.string() + "': the file is larger than a weights index can be.");
  std::ifstream in(indexPath, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read '" + indexPath.string() + "'");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read '" + indexPath.string() + "'");
  nlohmann::json json;
  try {
    // The callback runs while parsing, so throwing stops the parse before the deep part is built.
    // The outermost object has depth 0, so eight nested levels pass and the ninth is refused.
    // Returning true keeps the value.
    json = nlohmann::json::parse(buffer.str(), [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
          depth >= maxIndexDepth)
        throw std::length_error("nested more than " + std::to_string(maxIndexDepth) + " levels deep");
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("Cannot decode '" + indexPath.string() + "': " + e.what());
  } catch (const std::length_error& e) {
    throw std::runtime_error("Cannot decode '" + indexPath.string() + "': " + e.what());
  }
  if (!json.is_object() || !json.contains("weight_map"))
    throw std::runtime_error("Cannot decode '" + indexPath.string() + "': no value associated with key \"weight_map\".");
  const auto& map = json["weight_map"];
  if (!map.is_object()) throw std::runtime_error("Cannot decode '" + indexPath.string() + "': \"weight_map\" is not an object.");
  // Many tensors share a shard; the set keeps each name once and in sorted order.
  std::set<std::string> shards;
  for (const auto& [tensor, shard] : map.items()) {
    if (!shard.is_string())
      throw std::runtime_error("Cannot decode '" + indexPath.string() + "': the shard of '" + tensor + "' is not a string.");
    shards.insert(shard.get<std::string>());
  }
  if (shards.empty()) return std::nullopt;
  // Shard names come from a downloaded file: each must stay inside the model directory.
  for (const auto& shard : shards)
    if (!isCanonicalRelativePath(shard)) throw UnsafeShardNameError(shard);
  std::vector<std::string> urls;
  for (const auto& shard : shards) {
    fs::path p = fs::path(directory) / shard;
    // One missing shard discards the whole index instead of returning a partial list.
    if (!isRegularFile(p)) return std::nullopt;
    urls.push_back(p.string());
  }
  return urls;
}

std::vector<std::string> conventionalWeightURLs(const std::vector<std::string>& urls) {
  for (const char* prefix : {"model", "weight"}) {
    std::vector<std::string> chosen;
    for (const auto& u : urls)
      if (fs::path(u).filename().string().rfind(prefix, 0) == 0) chosen.push_back(u);
    if (!chosen.empty()) return chosen;
  }
  return urls;
}

std::vector<std::string> safetensorWeightURLs(const std::string& directory, WeightFileSelection selection,
                                              const std::vector<std::string>& additionalFiles) {
  std::vector<std::string> topLevel = topLevelSafetensorURLs(directory);
  std::vector<std::string> result;
  // This choice never opens the index, so a broken index can't make it throw.
  if (selection == WeightFileSelection::allFilesPresent) {
    result = topLevel;
  } else if (auto indexed = indexedWeightURLs(directory)) {
    result = *indexed;
  } else {
    result = conventionalWeightURLs(topLevel);
  }
  std::set<std::string> seen;
  // Normalizing is purely textual: "dir/./a.safetensors" and "dir/a.safetensors" count as the same
  // file, but symbolic links are not resolved.
  for (const auto& u : result) seen.insert(fs::path(u).lexically_normal().string());
  for (const auto& name : additionalFiles) {
    fs::path p = fs::path(directory) / name;
    if (!isRegularFile(p)) continue;
    if (seen.insert(p.lexically_normal().string()).second) result.push_back(p.string());
  }
  return result;
}

std::vector<SafetensorSpan> safetensorSpansInFileOrder(const std::string& url) {
  // The smart pointer closes the file on every exit, including the throws below.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(url.c_str(), "rb"), &std::fclose);
  if (!file) throw std::runtime_error("Cannot open '" + url + "'");
  unsigned char lengthBytes[8];
  if (std::fread(lengthBytes, 1, 8, file.get()) != 8) throw MalformedSafetensorsHeader();
  uint64_t length = 0;
  // The length is little-endian, so the loop starts at the highest byte. Bytes 10 01 followed by
  // six zeros (hex) give 1, then (1 << 8) | 0x10 = 272.
  for (int i = 7; i >= 0; --i) length = (length << 8) | lengthBytes[i];
  if (length < 1 || length > maxHeaderLength) throw MalformedSafetensorsHeader();
  std::error_code ec;
  uint64_t fileSize = fs::file_size(url, ec);
  if (ec) throw std::runtime_error("Cannot read the size of '" + url + "'");
  // In a 100-byte file the header may take at most 92 bytes. This also keeps the dataSize
  // subtraction below from wrapping.
  if (length > fileSize - 8) throw MalformedSafetensorsHeader();
  // simdjson may read past the end of its input, so the buffer carries extra padding.
  simdjson::padded_string text(static_cast<size_t>(length));
  if (std::fread(text.data(), 1, length, file.get()) != length) throw MalformedSafetensorsHeader();
  const uint64_t dataSize = fileSize - 8 - length;

  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto error = parser.parse(text).get(root))
    throw std::runtime_error("Cannot parse the header of '" + url + "': " + simdjson::error_message(error));
  simdjson::dom::object object;
  if (root.get(object)) throw MalformedSafetensorsHeader();

  struct Record {
    std::string name;
    int64_t begin;
    int64_t byteCount;
  };
  std::vector<Record> records;
  int64_t total = 0;
  for (auto field : object) {
    if (field.key == "__metadata__") continue;
    simdjson::dom::object entry;
    simdjson::dom::array offsets;
    // simdjson's get returns an error code, so a true value means failure; a missing
    // "data_offsets" ends here too.
    if (field.value.get(entry) || entry["data_offsets"].get(offsets) || offsets.size() != 2) throw MalformedSafetensorsHeader();
    int64_t bounds[2];
    int i = 0;
    for (auto element : offsets) {
      double d;
      int64_t s;
      uint64_t u;
      // Integers are tried before double because a double can't hold every integer above 2^53
      // exactly.
      if (!element.get(s)) bounds[i] = s;
      else if (!element.get(u)) throw MalformedSafetensorsHeader(); // beyond int64
      else if (!element.get(d)) {
        // The limit lies just under 2^63, about 9.22e18, so the cast stays in range. A fraction is
        // cut off.
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) throw MalformedSafetensorsHeader();
        bounds[i] = static_cast<int64_t>(d);
      } else throw MalformedSafetensorsHeader();
      ++i;
    }
    // Offsets are relative to the data area and must lie inside it.
    if (bounds[0] < 0 || bounds[1] < bounds[0] || uint64_t(bounds[1]) > dataSize) throw MalformedSafetensorsHeader();
    // Can't overflow, as both bounds are non-negative and ordered by now. Equal bounds give a
    // tensor of zero bytes.
    int64_t count = bounds[1] - bounds[0];
    // total is not returned; it ensures that the counts handed out add up within int64.
    if (__builtin_add_overflow(total, count, &total)) throw MalformedSafetensorsHeader();
    records.push_back({std::string(field.key), bounds[0], count});
  }
  // Stable, so tensors with the same begin, such as an empty one and its successor, keep their
  // header order.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.begin < b.begin; });
  std::vector<SafetensorSpan> spans;
  spans.reserve(records.size());
  for (auto& r : records) spans.push_back({std::move(r.name), r.byteCount});
  return spans;
}

// Closes a group once the running sum reaches the next share of the total. For {40, 10, 30, 20}
// and three groups the marks are 33 and 66: 40 closes [0, 1), 80 closes [1, 3), and the rest forms
// [3, 4).
std::vector<std::pair<size_t, size_t>> contiguousLoadGroups(const std::vector<int64_t>& byteCounts, int groupCount) {
  std::vector<std::pair<size_t, size_t>> groups;
  if (byteCounts.empty()) return groups;
  int64_t total = 0;
  bool overflow = false;
  for (int64_t c : byteCounts) overflow = overflow || __builtin_add_overflow(total, c, &total);
  // A sum beyond 64 bits cannot come from a real file: read everything as one group.
  if (groupCount < 2 || total <= 0 || overflow) {
    groups.emplace_back(0, byteCounts.size());
    return groups;
  }
  // 128 bits, because the total times the boundary number can exceed int64.
  __int128 running = 0;
  size_t start = 0;
  int boundary = 1;
  for (size_t i = 0; i < byteCounts.size(); ++i) {
    running += byteCounts[i];
    // At most one mark is passed per item, so a huge tensor spanning several marks never produces
    // an empty group. The last group isn't closed here but takes what remains.
    if (boundary < groupCount && running >= (__int128(total) * boundary) / groupCount) {
      groups.emplace_back(start, i + 1);
      start = i + 1;
      ++boundary;
    }
  }
  // Nothing is left over when the final item has just closed a group.
  if (start < byteCounts.size()) groups.emplace_back(start, byteCounts.size());
  return groups;
}

} // namespace pellucor

#pragma once
// Which files of a model directory hold its weights, the tensors of one safetensors file in
// on-disk order, and the split of such a list into contiguous groups of about equal size.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

enum class WeightFileSelection {
  automatic,       // the index's shards, else files named "model*", else "weight*", else all
  allFilesPresent, // every top-level safetensors file
};

/// The decoded "model.safetensors.index.json": tensor name -> shard file name.
struct SafetensorsIndex {
  std::map<std::string, std::string> weightMap;
};

/// One tensor of a safetensors file: its name and byte count.
struct SafetensorSpan {
  std::string name;
  int64_t byteCount = 0;
  bool operator==(const SafetensorSpan&) const = default;
};

/// A safetensors header that breaks the format's rules.
class MalformedSafetensorsHeader : public std::runtime_error {
public:
  MalformedSafetensorsHeader() : std::runtime_error("Malformed") {}
};

/// An index that names a shard outside the model directory.
class UnsafeShardNameError : public std::runtime_error {
public:
  explicit UnsafeShardNameError(const std::string& shard)
      : std::runtime_error("The checkpoint index names the shard '" + shard +
                           "', which is not a canonical path inside the model directory; the checkpoint is refused.") {}
};

/// The weight files of `directory`, in order; `additionalFiles` that exist are appended once.
/// Throws when the index cannot be read or decoded, or names a shard outside the directory.
std::vector<std::string> safetensorWeightURLs(const std::string& directory,
                                              WeightFileSelection selection = WeightFileSelection::automatic,
                                              const std::vector<std::string>& additionalFiles = {});

/// Top-level "*.safetensors" entries (case-sensitive extension) sorted by name; never throws.
std::vector<std::string> topLevelSafetensorURLs(const std::string& directory);

/// The shards named by the index, sorted; absent when there is no index, it names nothing or a
/// shard is missing. Throws for an unreadable or undecodable index and for unsafe shard names.
std::optional<std::vector<std::string>> indexedWeightURLs(const std::string& directory);

/// Names beginning with "model", else "weight", else all of `urls`.
std::vector<std::string> conventionalWeightURLs(const std::vector<std::string>& urls);

/// The tensors of a safetensors file ordered by begin offset. Throws MalformedSafetensorsHeader
/// for a broken header (also spans that lie outside the file or whose sums overflow).
std::vector<SafetensorSpan> safetensorSpansInFileOrder(const std::string& url);

/// Contiguous half-open ranges [begin, end) of about equal byte size; at most `groupCount`.
std::vector<std::pair<size_t, size_t>> contiguousLoadGroups(const std::vector<int64_t>& byteCounts, int groupCount);

} // namespace pellucor

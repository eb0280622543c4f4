/*
 * Plain value types for the decoded index: a header with the sizes and a map from tensor name to
 * its entry.
 */
#pragma once
// The resident index of model_weights.bin as the engine keeps it.
#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace skerrow {

struct ResidentIndexHeader {
  // indexSize includes the header itself.
  uint64_t indexSize = 0, residentSize = 0, entryCount = 0;
  bool operator==(const ResidentIndexHeader&) const = default;
};

struct ResidentIndexEntry {
  std::string name;
  uint8_t dtype = 0;
  uint64_t fileOffset = 0, sizeBytes = 0;
  // Dimensions that a v1 entry does not give stay 0.
  std::array<uint32_t, 4> shape{};
  uint64_t scaleOffset = 0, scaleSize = 0, biasOffset = 0, biasSize = 0;
  bool operator==(const ResidentIndexEntry&) const = default;
};

struct ResidentIndex {
  ResidentIndexHeader header;
  // The key repeats the entry's own name.
  std::map<std::string, ResidentIndexEntry> entries;
};

}  // namespace skerrow

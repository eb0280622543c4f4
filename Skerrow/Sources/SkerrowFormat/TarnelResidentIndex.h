#pragma once
// The binary resident index at the start of model_weights.bin.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SkerrowFormat/TarnelFormat.h"

namespace skerrow {

struct TarnelResidentIndexHeaderV1 {
  uint64_t indexSize = 0, residentSize = 0, entryCount = 0;
  bool operator==(const TarnelResidentIndexHeaderV1&) const = default;
};

struct TarnelResidentIndexEntryV1 {
  std::string name;
  uint8_t dtype = 0;
  uint64_t fileOffset = 0, sizeBytes = 0;
  std::vector<uint32_t> shape;  // exactly four dimensions
  uint64_t scaleOffset = 0, scaleSize = 0, biasOffset = 0, biasSize = 0;
  bool operator==(const TarnelResidentIndexEntryV1&) const = default;
};

struct TarnelResidentIndexCodec {
  /// Reads the 24-byte header; truncated("resident.header") when fewer bytes are given.
  static TarnelResidentIndexHeaderV1 decodeHeader(const uint8_t* data, size_t size);
  /// Validates the region [0, indexSize) and returns its entries in table order.
  static std::vector<TarnelResidentIndexEntryV1> decodeRegion(const uint8_t* data, size_t size,
                                                              const TarnelResidentIndexHeaderV1& header);
  static void writeHeader(uint8_t* destination, const TarnelResidentIndexHeaderV1& header);
  /// Writes one 72-byte entry; throws invalid("resident.entry", ...) for a shape that is not
  /// four-dimensional or a name longer than 65,535 bytes.
  static void writeEntry(uint8_t* destination, const TarnelResidentIndexEntryV1& entry, uint32_t nameOffset);
};

}  // namespace skerrow

#pragma once
// Reads and checks the index region at the start of model_weights.bin: the v1 rules of the
// format codec first, the older (legacy) rules for files the codec refuses.
#include <cstdint>
#include <string>

#include "Skerrow/Infrastructure/ModelIO/ResidentIndex.h"
#include "SkerrowFormat/TarnelFormat.h"

namespace skerrow {

struct ResidentIndexReader {
  static constexpr uint64_t headerBytes = TarnelFormatV1::residentHeaderBytes;
  static constexpr uint64_t entryBytes = TarnelFormatV1::residentEntryBytes;
  static constexpr uint64_t defaultMaxBytes = TarnelFormatV1::residentIndexMaxBytes;

  /// Positioned reads only: the caller's descriptor is neither moved nor closed.
  static ResidentIndex load(int fileDescriptor, const std::string& displayPath, uint64_t maxBytes = defaultMaxBytes);
  /// The legacy rules over a whole index region (exposed for tests).
  static ResidentIndex parseLegacyEntries(const std::string& region, const ResidentIndexHeader& header, uint64_t regionLen);
};

}  // namespace skerrow

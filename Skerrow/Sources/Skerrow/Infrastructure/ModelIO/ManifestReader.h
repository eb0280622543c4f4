#pragma once
// Reading manifest.json: the V1 reading through the format codec, the legacy reading for packs
// the codec refuses, and the checks against the architecture the engine is about to build.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "Skerrow/Infrastructure/ModelIO/ArchConfig.h"
#include "Skerrow/Infrastructure/ModelIO/Manifest.h"

namespace skerrow {

struct ManifestReader {
  static constexpr uint64_t defaultMaxBytes = 4194304;
  static const std::set<std::string>& knownFlags();
  static const std::array<const char*, 2>& requiredFiles();

  static Manifest load(const std::string& directoryURL, const ArchConfig& expecting, uint64_t maxBytes = defaultMaxBytes);
  static Manifest decode(const std::string& data, const ArchConfig& expecting);
  static ModelFamily peekFamily(const std::string& directoryURL, uint64_t maxBytes = defaultMaxBytes);
  /// Architecture, quantization, page-size stride and required-file checks; throws ModelError.
  static void validate(const Manifest& manifest, const ArchConfig& against,
                       const std::optional<std::string>& directoryURL = std::nullopt);

  /// Reads manifest.json through an opened directory, turning a missing file into partialInstall.
  static std::string readManifestBytes(const std::string& directoryURL, uint64_t maxBytes);
};

/// Shortest decimal text that reads back to the same double, with ".0" on whole numbers.
std::string manifestDoubleText(double value);

}  // namespace skerrow

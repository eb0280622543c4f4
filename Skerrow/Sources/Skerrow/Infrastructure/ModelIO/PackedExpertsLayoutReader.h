#pragma once
// Decoders of packed_experts/layout.json: v1 through the format codec (optionally cross-checked
// with the manifest) and the older layout document.
#include <string>

#include "Skerrow/Infrastructure/ModelIO/Manifest.h"
#include "Skerrow/Infrastructure/ModelIO/PackedExpertsLayout.h"

namespace skerrow {

struct PackedExpertsLayoutReader {
  /// Throws TarnelFormatError for codec failures and ModelError::indexCorrupt for missing entries.
  static PackedExpertsLayout decodeV1(const std::string& data, const Manifest* manifest);
  /// Throws ModelError::indexCorrupt.
  static PackedExpertsLayout decodeLegacy(const std::string& data);
};

}  // namespace skerrow

#pragma once
// The engine's view of manifest.json. The architecture, quantization and file records are the
// format module's own; the engine's record drops only the repacker's bitWidthOverridesHonored.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "SkerrowFormat/TarnelManifest.h"

namespace skerrow {

using ManifestArch = TarnelManifestArchV1;
using ManifestQuantSlot = TarnelManifestQuantSlotV1;
using ManifestQuant = TarnelManifestQuantV1;
using ManifestFileEntry = TarnelManifestFileV1;

struct Manifest {
  std::string magic;
  int64_t versionMajor = 0, versionMinor = 0;
  std::map<std::string, bool> flags;
  std::string modelID;
  std::optional<std::string> sourceSnapshotHash;
  ManifestArch arch;
  std::optional<ManifestQuant> quant;
  std::map<std::string, ManifestFileEntry> files;
  int64_t expertsPerLayer = 0, numLayers = 0;
  uint64_t expertStride = 0;

  bool operator==(const Manifest&) const = default;
  static Manifest fromCodecRecord(const TarnelManifestV1& record);
};

}  // namespace skerrow

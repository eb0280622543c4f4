/*
 * Plain records nested as layout, layer, expert and sub-tensor, with a stateless validator and
 * codec beside them. Tensor offsets are relative to their expert's blob and blob offsets to their
 * layer file, so a tensor's place in the file is the sum of the two.
 */
#pragma once
// packed_experts/layout.json: where each expert blob and sub-tensor lies in the layer files.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SkerrowFormat/TarnelFormat.h"
#include "SkerrowFormat/TarnelManifest.h"

namespace skerrow {

struct TarnelSubTensorV1 {
  uint64_t offset = 0, size = 0;
  std::string dtype;
  std::vector<uint32_t> shape;
  std::optional<int64_t> bits;
  bool operator==(const TarnelSubTensorV1&) const = default;
};

struct TarnelExpertV1 {
  // Both may be empty: the id then falls back to the position in the layer's array, and the rank
  // to the id.
  std::optional<int64_t> expert, physicalRank;
  uint64_t offset = 0, size = 0;
  std::map<std::string, TarnelSubTensorV1> tensors;
  bool operator==(const TarnelExpertV1&) const = default;
};

struct TarnelLayerV1 {
  int64_t layer = 0;
  // A bare file name, looked up in the manifest below packed_experts/.
  std::string file;
  std::vector<TarnelExpertV1> experts;
  bool operator==(const TarnelLayerV1&) const = default;
};

struct TarnelPackedExpertsLayoutV1 {
  uint64_t expertStride = 0;
  int64_t numLayers = 0, expertsPerLayer = 0;
  std::vector<TarnelLayerV1> layers;
  bool operator==(const TarnelPackedExpertsLayoutV1&) const = default;
};

struct TarnelV1StructuralValidator {
  static void validate(const TarnelPackedExpertsLayoutV1& layout);
  // Checks agreement with the manifest only; run validate for the layout's own rules.
  static void crossValidate(int64_t manifestNumLayers, int64_t manifestExpertsPerLayer, uint64_t manifestExpertStride,
                            const std::map<std::string, uint64_t>& manifestFileSizes,
                            const TarnelPackedExpertsLayoutV1& layout);
  static void crossValidate(const TarnelManifestV1& manifest, const TarnelPackedExpertsLayoutV1& layout);
};

struct TarnelPackedExpertsLayoutCodec {
  static TarnelPackedExpertsLayoutV1 decode(const std::string& data);
  static std::string encode(const TarnelPackedExpertsLayoutV1& layout);
};

}  // namespace skerrow

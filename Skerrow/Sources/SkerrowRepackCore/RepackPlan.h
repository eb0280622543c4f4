#pragma once
// Where every source tensor goes in a Tarnel text pack: resident, packed per expert layer, or
// dropped (multimodal towers).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SkerrowRepackCore/ArchInfo.h"
#include "SkerrowRepackCore/IndexLoader.h"
#include "SkerrowRepackCore/ResidentFilePlan.h"
#include "SkerrowRepackCore/Safetensors.h"

namespace skerrow {

struct PerExpertTensorSlice {
  std::string role, component;
  uint8_t dtype = 0;
  std::vector<uint64_t> logicalShape;
  uint64_t offsetInExpertBlob = 0, sizeInExpertBlob = 0, sourceOffsetPerExpert = 0;
  SourceTensor sourceTensor;
  std::optional<int64_t> bitsForWeights;
};

struct LayerFilePlan {
  int64_t layerIndex = 0;
  std::string path;
  int64_t expertsPerLayer = 0;
  uint64_t expertStride = 0;
  std::vector<PerExpertTensorSlice> subTensors;
};

struct RepackPlan {
  ArchInfo arch;
  std::string baseMode;
  int64_t baseGroupSize = 64;
  int64_t bitsOverrideCount = 0;
  ResidentFilePlan resident;
  std::vector<LayerFilePlan> layers;
  std::optional<std::string> matchedModelID;
  std::vector<std::string> excludedMultimodalTensorNames;

  /// Most layers a family that lists every layer (Gemma 4, Qwen 3.6) may declare.
  static constexpr int64_t maxListedLayers = 65536;

  static RepackPlan build(const IndexLoader::SourceMetadata& metadata, const std::vector<Safetensors::Header>& headers,
                          const ArchInfo& arch, const std::string& outputDirectory);

  static std::optional<int64_t> layerNumber(const std::string& name);
  static std::optional<std::string> routedExpertRole(const std::string& name, RepackModelFamily family);
  static int64_t layerSlot(const std::string& name, RepackModelFamily family);
  static std::string layerFileName(int64_t number);
  /// Total bytes of the outputs: resident file plus every layer file (overflow-checked).
  uint64_t totalOutputBytes() const;
};

}  // namespace skerrow

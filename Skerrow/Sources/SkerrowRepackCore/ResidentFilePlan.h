#pragma once
// Placement of the resident tensors in model_weights.bin and its binary index region.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SkerrowRepackCore/IndexLoader.h"
#include "SkerrowRepackCore/Safetensors.h"

namespace skerrow {

class RepackAudit;

struct ResidentEntry {
  std::string name;
  uint8_t dtype = 0;
  std::vector<uint32_t> logicalShape4;
  uint64_t fileOffset = 0, sizeBytes = 0, scaleOffset = 0, scaleSize = 0, biasOffset = 0, biasSize = 0;
  std::optional<QuantSpec> quantSpec;
  SourceTensor sourceWeight;
  std::optional<SourceTensor> sourceScales, sourceBiases;
};

struct ResidentFilePlan {
  static constexpr uint64_t maxIndexBytes = 1048575;
  std::string path;
  std::vector<ResidentEntry> entries;
  std::string stringTable;
  std::vector<uint32_t> stringTableOffsets;
  uint64_t indexSize = 0, residentSize = 0;

  static ResidentFilePlan build(const std::string& path, const std::vector<std::string>& names,
                                const std::map<std::string, SourceTensor>& tensors,
                                const IndexLoader::SourceMetadata& metadata);
  std::string encodeIndexRegion() const;
  /// Creates the file at full size with its index region written; returns the open descriptor.
  int createFile(RepackAudit& audit) const;
  void writeIndexRegion(int fd, RepackAudit& audit) const;
};

/// The first four dimensions, zero-padded to four; a recorded dimension of 2^32 or more is an
/// error (shapeMismatch).
std::vector<uint32_t> fourDimensionalShape(const std::string& name, const std::vector<uint64_t>& shape);

/// The shape of a packed weight in elements: the last dimension (32-bit words) times 32 over the
/// bit width. A last dimension of 2^59 or more is an error (shapeMismatch): the product would wrap.
std::vector<uint64_t> unpackedShape(const std::string& name, std::vector<uint64_t> shape, int64_t bits);

}  // namespace skerrow

#pragma once
// model.safetensors.index.json and the quantization block of config.json.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SkerrowRepackCore/Safetensors.h"

namespace skerrow {

struct IndexLoader {
  struct SourceMetadata {
    std::string indexPath, configPath, indexSha256Hex;
    std::map<std::string, std::string> weightMap;
    int64_t baseBits = 4, baseGroupSize = 64;
    std::string baseMode = "affine";
    std::map<std::string, QuantSpec> bitsOverrides;
    std::vector<std::string> shardFilenames;
  };
  static SourceMetadata load(const std::string& directory);
  /// Compact canonical index: names sorted by byte order and escaped as JSON requires.
  static std::string canonicalIndexData(const std::map<std::string, std::string>& weightMap, uint64_t totalSize);
};

}  // namespace skerrow

#pragma once
// Small synthetic checkpoints in the Gemma 4 MLX 4-bit layout for the repacker's tests.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LoopbackHub.h"

namespace skerrow::testing {

struct FixtureTensor {
  std::string name, dtype;
  std::vector<uint64_t> shape;
  uint64_t bytes() const;
};

struct FixtureShape {
  int64_t hidden = 64, moeIntermediate = 32, experts = 4, layers = 2;
  bool withVision = true;
  bool withIndex = true;
  /// When set, shards are written to files in this directory and served from disk.
  std::string shardDirectory;
};

struct Fixture {
  std::map<std::string, LoopbackHub::File> files;
  std::map<std::string, std::vector<FixtureTensor>> shards;  // shard name -> tensors in order
  uint64_t visionTensorCount = 0, visionBytes = 0;
  std::string configJSON;
};

/// Deterministic tensor bytes: the same (name, offset) always gives the same byte.
void fillTensorBytes(const std::string& name, uint64_t offset, char* out, uint64_t count);
/// The safetensors header bytes (with the 8-byte length prefix) for tensors laid out in order.
std::string safetensorsHeader(const std::vector<FixtureTensor>& tensors);
Fixture makeGemmaFixture(const FixtureShape& shape, const std::string& seedText = "");
/// Writes one shard to disk without holding it in memory; returns its size.
uint64_t writeShardToDisk(const std::string& path, const std::vector<FixtureTensor>& tensors);

}  // namespace skerrow::testing

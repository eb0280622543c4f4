/*
 * Plain value types that hold the layout as a tree: layers, their experts, and each expert's named
 * sub-tensors. The defaulted comparisons go through the whole tree, so two decoded layouts can be
 * compared directly.
 */
#pragma once
// packed_experts/layout.json as the engine keeps it: layers[L] is layer L (v1) and
// layers[L].experts[e] is expert e.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace skerrow {

struct SubTensorEntry {
  uint64_t offset = 0, size = 0;
  std::string dtype;
  std::vector<uint32_t> shape;
  // No value means the document gave no bit width, which is distinct from a stored 0.
  std::optional<int64_t> bits;
  bool operator==(const SubTensorEntry&) const = default;
};

struct ExpertEntry {
  // Both decoders set physicalRank to the expert id when the document gives no rank.
  int64_t expert = 0, physicalRank = 0;
  uint64_t offset = 0, size = 0;
  std::map<std::string, SubTensorEntry> subTensors;
  bool operator==(const ExpertEntry&) const = default;
};

struct LayerLayout {
  int64_t layer = 0;
  std::string file;
  std::vector<ExpertEntry> experts;
  bool operator==(const LayerLayout&) const = default;
};

struct PackedExpertsLayout {
  uint64_t expertStride = 0;
  int64_t numLayers = 0, expertsPerLayer = 0;
  std::vector<LayerLayout> layers;
  bool operator==(const PackedExpertsLayout&) const = default;
};

}  // namespace skerrow

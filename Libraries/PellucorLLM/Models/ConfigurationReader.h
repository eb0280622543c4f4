#pragma once
// Reading the "config.json" of a decoder: typed keys with or without defaults (a missing or
// mistyped required key is a DecodingError naming the key) and the size limits a model is built
// under (a refused value is ModelFactoryError::invalidConfiguration naming "<record>.<key>").
#include "PellucorCommon/Models/RoPE.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace pellucor {

class ConfigurationReader {
public:
  /// `record` names the configuration type in refusals ("CohereConfiguration").
  ConfigurationReader(const nlohmann::json& json, std::string record);

  int64_t integer(const char* key) const;
  int64_t integer(const char* key, int64_t fallback) const;
  std::optional<int64_t> optionalInteger(const char* key) const;
  float number(const char* key) const;
  float number(const char* key, float fallback) const;
  bool boolean(const char* key) const;
  bool boolean(const char* key, bool fallback) const;
  std::string text(const char* key) const;
  std::optional<std::string> optionalText(const char* key) const;
  /// A map of free-form values, unchecked; absent when the key is absent or null.
  std::optional<RoPEScalingConfig> scalingMap(const char* key) const;

  // ---- Limits ---------------------------------------------------------------------------------
  /// Refuses a value below `minimum`.
  void requireAtLeast(const char* key, int64_t value, int64_t minimum) const;
  /// Refuses factors whose product leaves the signed 64-bit range; returns the product.
  int64_t requireProduct(const char* what, std::initializer_list<int64_t> factors) const;
  /// The sizes every decoder is built from: vocabulary and widths at least 1, layers not
  /// negative, key-value heads dividing the query heads, products within 64 bits. The head
  /// width is `headDim` when given, else hiddenSize / attentionHeads; it is returned.
  int64_t requireDecoderSizes(int64_t hiddenSize, int64_t hiddenLayers, int64_t intermediateSize,
                              int64_t attentionHeads, int64_t kvHeads, std::optional<int64_t> headDim,
                              int64_t vocabularySize) const;
  /// Throws ModelFactoryError::invalidConfiguration("<record>.<key>: <message>").
  [[noreturn]] void refuse(const char* key, const std::string& message) const;

  const std::string& record() const { return record_; }

private:
  const nlohmann::json* find(const char* key) const;
  const nlohmann::json& json_;
  std::string record_;
};

/// The "rope_scaling" map back as JSON.
nlohmann::json encodeScalingMap(const RoPEScalingConfig& map);
/// A configuration's maximum positions as the rotary factory takes them (clamped to int).
std::optional<int> ropeMaxPositions(std::optional<int64_t> maxPositionEmbeddings);

} // namespace pellucor

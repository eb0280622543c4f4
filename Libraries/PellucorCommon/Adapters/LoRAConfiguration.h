#pragma once
// The configuration of an adapter in the system's own directory format: the content of its
// "adapter_config.json" (how many of the last blocks to adapt, LoRA or DoRA, rank, scale,
// dropout and the module paths to adapt).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

enum class FineTuneType { lora, dora };

/// "lora" or "dora".
const char* fineTuneTypeName(FineTuneType type);

struct LoRAParameters {
  int64_t rank = 8;
  float scale = 20.0f;
  float dropout = 0.0f;                         // 0 <= dropout < 1
  std::optional<std::vector<std::string>> keys; // absent: the model's default keys

  LoRAParameters() = default;
  /// A dropout outside [0, 1) is a programmer error.
  LoRAParameters(int64_t rank, float scale, float dropout = 0.0f,
                 std::optional<std::vector<std::string>> keys = std::nullopt);
  bool operator==(const LoRAParameters&) const = default;
};

struct LoRAConfiguration {
  int64_t numLayers = 0;
  FineTuneType fineTuneType = FineTuneType::lora;
  LoRAParameters loraParameters;

  bool operator==(const LoRAConfiguration&) const = default;

  /// Throws DecodingError: a missing key, a mistyped value, an unknown "fine_tune_type", a
  /// negative "num_layers" or "rank", or a "dropout" outside [0, 1) ("LoRA dropout must be in
  /// the range [0, 1)").
  static LoRAConfiguration decode(const nlohmann::json& json);
  /// Parses JSON text first; text that is not JSON is a DecodingError too.
  static LoRAConfiguration decode(const std::string& text);
  nlohmann::json encode() const;
};

/// An integer of an adapter configuration (integral floats such as 8.0 included); DecodingError
/// of kind typeMismatch at `path` otherwise.
int64_t decodeAdapterInteger(const nlohmann::json& value, const std::string& path);

/// The largest rank an adapter file may declare (far above any practical adapter; it keeps a
/// hostile file from making the loader allocate without bound).
inline constexpr int64_t maximumLoRARank = 65536;

} // namespace pellucor

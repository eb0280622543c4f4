#pragma once
// The keys of a model's config.json that every family shares: the model type, the quantization
// of the stored weights (a default plus per-module exceptions) and the end-of-sequence ids.
#include "PellucorCommon/Loading/IntOrIntArray.h"
#include "Tensor/Quantized.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>

namespace pellucor {

struct BaseConfiguration {
  struct Quantization {
    int64_t groupSize = 0;
    int64_t bits = 0;
    std::optional<tensor::QuantizationMode> storedMode; // "mode"; absent means affine

    Quantization() {} // user-provided: clang then sees it before the defaults below are parsed
    Quantization(int64_t groupSize_, int64_t bits_) : groupSize(groupSize_), bits(bits_) {}
    Quantization(int64_t groupSize_, int64_t bits_, tensor::QuantizationMode mode_)
        : groupSize(groupSize_), bits(bits_), storedMode(mode_) {}

    tensor::QuantizationMode mode() const { return storedMode.value_or(tensor::QuantizationMode::affine); }
    std::tuple<int64_t, int64_t, tensor::QuantizationMode> asTuple() const { return {groupSize, bits, mode()}; }
    /// An absent mode is not equal to an explicit affine mode.
    bool operator==(const Quantization&) const = default;

    /// "group_size" and "bits" required (checked: positive and sane), "mode" optional.
    static Quantization decode(const nlohmann::json& json, const std::string& codingPath = "quantization");
    nlohmann::ordered_json encode() const;
  };

  struct Skip {
    bool operator==(const Skip&) const = default;
  };
  /// `Quantization`: the module is quantized with it; `Skip`: it is not quantized.
  using QuantizationOption = std::variant<Quantization, Skip>;

  struct PerLayerQuantization {
    std::optional<Quantization> quantization;                      // default
    std::map<std::string, QuantizationOption> perLayerQuantization; // module path -> option

    /// The exact entry for `layer`, else the default; absent for a skipped module.
    std::optional<Quantization> quantizationFor(const std::string& layer) const;
  };

  struct QuantizationContainer {
    Quantization quantization;
    PerLayerQuantization perLayerQuantization;

    static QuantizationContainer decode(const nlohmann::json& json);
    nlohmann::ordered_json encode() const;
  };

  std::string modelType;
  std::optional<QuantizationContainer> quantizationContainer;
  std::optional<std::optional<IntOrIntArray>> textConfiguration; // present "text_config" -> its eos ids
  std::optional<IntOrIntArray> eosTokenIds;

  std::optional<Quantization> quantization() const;
  std::optional<PerLayerQuantization> perLayerQuantization() const;
  std::set<int64_t> effectiveEOSTokenIds() const;

  /// Throws DecodingError for a missing or mistyped key, ConfigurationValueError for a group
  /// size or bit count out of range.
  static BaseConfiguration decode(const nlohmann::json& json);
  /// Reads `config.json` text leniently (JSON5) and decodes it.
  static BaseConfiguration decode(std::string_view text);
  nlohmann::ordered_json encode() const;
};

} // namespace pellucor

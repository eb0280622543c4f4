#pragma once
// Checks of the sizes a downloaded config.json declares (vocabulary size, layers, heads, widths,
// group size, bits), done before anything is allocated from them: a zero, negative, fractional,
// overflowing or absurd value is an error naming the field.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace pellucor {

class ConfigurationValueError : public std::runtime_error {
public:
  ConfigurationValueError(const std::string& field, const std::string& problem)
      : std::runtime_error("Invalid value for \"" + field + "\" in the model configuration: " + problem),
        field_(field) {}
  const std::string& field() const { return field_; }

private:
  std::string field_;
};

/// Upper bounds well beyond any real model, low enough that products of them cannot overflow.
struct ConfigurationLimits {
  static constexpr int64_t vocabularySize = int64_t(1) << 24;  // 16.7 M tokens
  static constexpr int64_t layerCount = 4096;
  static constexpr int64_t headCount = 4096;
  static constexpr int64_t width = int64_t(1) << 20;           // hidden / intermediate sizes
  static constexpr int64_t groupSize = 4096;
  static constexpr int64_t bits = 16;
};

/// `value` as an integer in [minimum, maximum]; throws ConfigurationValueError naming `field`
/// otherwise (wrong JSON type, fractional, out of range).
int64_t checkedConfigurationInt(const nlohmann::json& value, const std::string& field, int64_t minimum,
                                int64_t maximum);

/// The integer under `key` of `object` checked as above; absent when the key is missing or
/// null.
std::optional<int64_t> checkedConfigurationInt(const nlohmann::json& object, const char* key, int64_t minimum,
                                               int64_t maximum, const std::string& fieldPrefix = {});

/// Checks the common size keys of a config.json object (and of its "text_config" when present):
/// "vocab_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads",
/// "hidden_size", "intermediate_size", "head_dim", and the quantization "group_size"/"bits".
/// Keys that are missing or null are not checked.
void checkConfigurationSizes(const nlohmann::json& config);

} // namespace pellucor

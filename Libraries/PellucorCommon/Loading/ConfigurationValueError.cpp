/*
 * Checks integers in a model configuration and throws an error naming the field when one is
 * unusable. The overload taking a value does the testing, the one taking a key adds the lookup and
 * builds the field name, and checkConfigurationSizes applies the latter to the known size keys.
 * There the returned numbers are dropped, as the check itself is the purpose.
 */
#include "PellucorCommon/Loading/ConfigurationValueError.h"

#include <cmath>
#include <limits>

namespace pellucor {

int64_t checkedConfigurationInt(const nlohmann::json& value, const std::string& field, int64_t minimum,
                                int64_t maximum) {
  int64_t v = 0;
  // Asked first because is_number_integer is also true for unsigned values. Without the limit
  // test, a number above the int64_t maximum would turn negative in the cast.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      throw ConfigurationValueError(field, "the number is too large");
    v = static_cast<int64_t>(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    v = value.get<int64_t>();
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    // Whole numbers written as floats are accepted: 4096.0 passes, 0.5 does not.
    if (!std::isfinite(d) || d != std::floor(d)) throw ConfigurationValueError(field, "expected a whole number");
    // The range is tested before the cast, since converting a double that int64_t cannot hold is
    // undefined. With a maximum of 4096, 1e30 ends here.
    if (d > double(maximum) || d < double(minimum))
      throw ConfigurationValueError(field, std::string(d < double(minimum) ? "must be at least " + std::to_string(minimum)
                                                                           : "must be at most " + std::to_string(maximum)));
    v = static_cast<int64_t>(d);
  } else {
    throw ConfigurationValueError(field, std::string("expected an integer, found ") + value.type_name());
  }
  if (v < minimum) throw ConfigurationValueError(field, std::to_string(v) + " is below " + std::to_string(minimum));
  if (v > maximum) throw ConfigurationValueError(field, std::to_string(v) + " is above " + std::to_string(maximum));
  return v;
}

std::optional<int64_t> checkedConfigurationInt(const nlohmann::json& object, const char* key, int64_t minimum,
                                               int64_t maximum, const std::string& fieldPrefix) {
  // A parent that is not an object counts as a missing key, not as an error.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // The prefix carries its own dot, so "quantization." and "bits" are reported as
  // "quantization.bits".
  return checkedConfigurationInt(*it, fieldPrefix + key, minimum, maximum);
}

namespace {
void checkSizes(const nlohmann::json& object, const std::string& prefix) {
  using L = ConfigurationLimits;
  checkedConfigurationInt(object, "vocab_size", 1, L::vocabularySize, prefix);
  checkedConfigurationInt(object, "num_hidden_layers", 1, L::layerCount, prefix);
  checkedConfigurationInt(object, "num_attention_heads", 1, L::headCount, prefix);
  checkedConfigurationInt(object, "num_key_value_heads", 1, L::headCount, prefix);
  checkedConfigurationInt(object, "hidden_size", 1, L::width, prefix);
  checkedConfigurationInt(object, "intermediate_size", 1, L::width, prefix);
  checkedConfigurationInt(object, "head_dim", 1, L::width, prefix);
}
} // namespace

void checkConfigurationSizes(const nlohmann::json& config) {
  if (!config.is_object()) throw ConfigurationValueError("config.json", "the top level is not an object");
  checkSizes(config, "");
  // Unlike the top level, a nested section of another type, such as a null text_config, is skipped
  // without an error.
  if (auto t = config.find("text_config"); t != config.end() && t->is_object()) checkSizes(*t, "text_config.");
  if (auto q = config.find("quantization"); q != config.end() && q->is_object()) {
    checkedConfigurationInt(*q, "group_size", 1, ConfigurationLimits::groupSize, "quantization.");
    checkedConfigurationInt(*q, "bits", 1, ConfigurationLimits::bits, "quantization.");
  }
}

} // namespace pellucor

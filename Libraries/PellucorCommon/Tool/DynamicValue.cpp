#include "PellucorCommon/Tool/DynamicValue.h"

namespace pellucor {

namespace {
bool withinNesting(std::string_view text) {
  int depth = 0;
  bool inString = false, escape = false;
  for (char c : text) {
    if (inString) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maximumJSONNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}
} // namespace

std::optional<DynamicValue> readJSONValue(std::string_view text) {
  if (!withinNesting(text)) return std::nullopt;
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<DynamicValue> readJSONDocument(std::string_view text) {
  auto value = readJSONValue(text);
  if (!value || !(value->is_object() || value->is_array())) return std::nullopt;
  return value;
}

std::optional<DynamicValue> readJSONObject(std::string_view text) {
  auto value = readJSONValue(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::string writeJSON(const DynamicValue& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace pellucor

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

bool isJSONWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Braces and brackets in prose ("{a, b}", "[the report]") are common and cannot be JSON: the
// first token inside an object is a key or its end, inside an array a value or its end. Such
// text is refused here without running the full parser, which builds an error report each time.
bool plainlyNotJSON(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isJSONWhitespace(text[i])) ++i;
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return false;
  char open = text[i++];
  while (i < text.size() && isJSONWhitespace(text[i])) ++i;
  if (i == text.size()) return true;
  char c = text[i];
  if (open == '{') return c != '"' && c != '}';
  return !(c == ']' || c == '"' || c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
           c == 'f' || c == 'n');
}
} // namespace

std::optional<DynamicValue> readJSONValue(std::string_view text) {
  if (plainlyNotJSON(text) || !withinNesting(text)) return std::nullopt;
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

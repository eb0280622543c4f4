// The schema validator and the normaliser on a schema and a value read from the input (a JSON
// document, then a NUL byte, then the value).
#include "PellucorCommon/Tool/ToolArgumentNormalization.h"
#include "PellucorCommon/Tool/ToolSchemaValidator.h"

#include <cstdint>
#include <string_view>

using namespace pellucor;

namespace {
// Equal values of the same kinds all the way down (nlohmann's own equality takes 3 and 3u alike).
bool sameValue(const DynamicValue& a, const DynamicValue& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !sameValue(it.value(), b.at(it.key()))) return false;
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// What the reader makes of a text is what the JSON parser makes of it.
void checkReading(std::string_view text) {
  auto ours = readJSONValue(text);
  if (!ours) return; // refusals may also come from the nesting limit
  auto theirs = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (theirs.is_discarded() || !sameValue(*ours, theirs)) __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  checkReading(s);
  size_t nul = s.find('\0');
  if (nul == std::string_view::npos) return 0;
  auto schema = readJSONValue(s.substr(0, nul));
  auto value = readJSONValue(s.substr(nul + 1));
  if (!schema || !value) return 0;
  auto v = JSONValue::from(*value);
  auto normalized = ToolArgumentNormalization::normalize(v, &*schema, 0);
  auto result = ToolSchemaValidator::validate(normalized, *schema);
  ToolSchemaValidator::describe(result.violations, 3);
  if (v.isObject()) {
    ToolDeclarations tools = {DynamicValue{{"name", "t"}, {"parameters", *schema}}};
    ToolCall call(ToolCall::Function("t", v.asObject()));
    ToolSchemaValidator::validate(ToolArgumentNormalization::normalize(call, &tools).function.arguments, "t", &tools);
  }
  return 0;
}

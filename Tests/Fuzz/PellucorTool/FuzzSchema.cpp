// The schema validator and the normaliser on a schema and a value read from the input (a JSON
// document, then a NUL byte, then the value).
#include "PellucorCommon/Tool/ToolArgumentNormalization.h"
#include "PellucorCommon/Tool/ToolSchemaValidator.h"

#include <cstdint>
#include <string_view>

using namespace pellucor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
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

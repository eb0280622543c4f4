// Every dialect's parser over arbitrary text; the first byte picks the dialect and the tools.
#include "PellucorCommon/Tool/ToolCallFormat.h"
#include "PellucorCommon/Tool/ToolCallParser.h"

#include <cstdint>
#include <string_view>

using namespace pellucor;

// Puts one parser object through parse, parseAll and parseEOS in turn on the same text, so any
// state it keeps carries over. Results are dropped: only a crash or an escaping exception counts
// as a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const ToolDeclarations tools = {DynamicValue::parse(
      R"({"type":"function","function":{"name":"get_weather","parameters":{"type":"object","properties":{
      "city":{"type":"string"},"days":{"type":"integer"},"opts":{"type":"object"},"tags":{"type":"array","items":{"type":"integer"}},
      "flag":{"type":["boolean","null"]}},"required":["city"],"additionalProperties":false}}})")};
  auto format = allToolCallFormats[data[0] % allToolCallFormats.size()];
  // The quotient's parity is independent of the dialect: byte 2 gives dialect 2 with null tools,
  // byte size() + 2 the same dialect with them.
  const ToolDeclarations* t = (data[0] / allToolCallFormats.size()) % 2 ? &tools : nullptr;
  std::string_view s(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parser = createParser(format);
  parser->parse(s, t);
  parser->parseAll(s, t);
  parser->parseEOS(s, t);
  return 0;
}

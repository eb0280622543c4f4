// The streaming processor over arbitrary chunked text: the first byte picks the dialect, the
// tools and the validation policy; each chunk is prefixed by its length byte.
#include "PellucorCommon/Tool/ToolCallProcessor.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace pellucor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const ToolDeclarations tools = {
      DynamicValue::parse(R"({"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
        "properties":{"city":{"type":"string"},"days":{"type":"integer"}},"required":["city"]}}})"),
      DynamicValue::parse(R"({"type":"function","function":{"name":"f","parameters":{"type":"object"}}})")};
  uint8_t selector = data[0];
  auto format = allToolCallFormats[selector % allToolCallFormats.size()];
  std::optional<ToolDeclarations> declared;
  if ((selector / 14) % 2) declared = tools;
  ToolCallPolicy policy;
  if ((selector / 28) % 2) policy.validation = ToolCallValidationPolicy::strict;
  ToolCallProcessor processor(format, declared, policy);
  size_t p = 1;
  while (p < size) {
    size_t len = std::min<size_t>(data[p] % 17, size - p - 1);
    std::string_view chunk(reinterpret_cast<const char*>(data + p + 1), len);
    processor.processChunkOutputs(chunk);
    p += 1 + len;
  }
  processor.processEOSOutputs();
  // After the end of stream nothing is held back.
  if (processor.rejectedToolCallCount() == 0 && !processor.canEndForSteering()) std::abort();
  return 0;
}

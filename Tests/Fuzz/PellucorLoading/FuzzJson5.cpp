// Any byte string either parses or throws Json5Error; plain JSON that nlohmann accepts must
// read to the same value.
#include "PellucorCommon/Extensions/Json5.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json lenient;
  bool parsed = true, tooDeep = false;
  try {
    lenient = pellucor::json5().parse(text);
  } catch (const pellucor::Json5Error& e) {
    parsed = false;
    tooDeep = std::string_view(e.what()).find("nesting too deep") != std::string_view::npos;
  }
  // Compare with the strict reader on text without comments or control bytes (JSON5 allows raw
  // control characters in strings; the strict reader stops at a NUL), unless the lenient reader
  // refused it for its nesting, which the strict reader does not bound.
  bool comparable = !tooDeep && text.find('/') == std::string_view::npos;
  for (unsigned char c : text) comparable = comparable && (c >= 0x20 || c == ' ' || c == '\n' || c == '\t' || c == '\r');
  nlohmann::json strict = comparable ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
  if (comparable && !strict.is_discarded()) {
    if (!parsed) std::abort();
    if (lenient.dump() != strict.dump()) std::abort();
  }
  if (parsed) (void)lenient.dump();
  return 0;
}

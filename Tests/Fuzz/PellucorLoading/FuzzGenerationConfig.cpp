// A "generation_config.json" from a downloaded model: any text reads to a record or fails with
// its error (a syntax or decoding error), and a record that reads writes out and reads again as
// itself.
#include "PellucorCommon/Generation/GenerationConfigFile.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace {

// JSON writes no infinity or NaN (and a number beyond a float's range reads as an infinity): a
// record holding one is not compared with what it wrote.
bool hasNonFinite(const pellucor::GenerationConfigFile& c) {
  for (const auto& v : {c.temperature, c.topP, c.minP, c.repetitionPenalty})
    if (v && !std::isfinite(*v)) return true;
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pellucor::GenerationConfigFile config;
  try {
    config = pellucor::GenerationConfigFile::parse(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::string written = config.encode().dump();
  pellucor::GenerationConfigFile again;
  try {
    again = pellucor::GenerationConfigFile::parse(written);
  } catch (const std::runtime_error&) {
    std::abort(); // what it wrote it must read
  }
  if (!hasNonFinite(config) && !(again == config)) std::abort();
  return 0;
}

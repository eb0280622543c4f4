// Feeds an answer to the frame sanitizer whole and cut at two points chosen by the input; the
// released text must not depend on the cut, and nothing may stay pending after the final drain.

#include "PellucorZuruvod2/DazovozFrameSanitizer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string run(const std::vector<std::string>& chunks) {
  pellucor::DazovozFrameSanitizer sanitizer;
  std::string out;
  for (const auto& chunk : chunks) {
    sanitizer.append(chunk);
    out += sanitizer.drain(false);
  }
  out += sanitizer.drain(true);
  if (!sanitizer.pending().empty()) std::abort();
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t a = data[0] % (text.size() + 1), b = data[1] % (text.size() + 1);
  if (a > b) std::swap(a, b);
  const std::string whole = run({text});
  const std::string cut = run({text.substr(0, a), text.substr(a, b - a), text.substr(b)});
  if (whole != cut) std::abort();
  return 0;
}

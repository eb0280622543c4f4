#include "Skerrow/Runtime/Generation/StreamingStopMatcher.h"

#include <algorithm>
#include <string_view>

namespace skerrow {

StreamingStopMatcher::StreamingStopMatcher(std::vector<std::string> s) {
  for (auto& x : s)
    if (!x.empty()) stops.push_back(std::move(x));
}

std::string StreamingStopMatcher::push(const std::string& text) {
  if (stopped) return {};
  pending += text;
  size_t earliest = std::string::npos;
  for (const auto& s : stops) earliest = std::min(earliest, pending.find(s));
  if (earliest != std::string::npos) {
    std::string out = pending.substr(0, earliest);
    pending.clear();
    stopped = true;
    return out;
  }
  size_t k = longestPossibleSuffix(pending);
  std::string out = pending.substr(0, pending.size() - k);
  pending.erase(0, pending.size() - k);
  return out;
}

std::string StreamingStopMatcher::finish() {
  if (stopped) return {};
  std::string out;
  out.swap(pending);
  return out;
}

size_t StreamingStopMatcher::longestPossibleSuffix(const std::string& text) const {
  // Byte lengths; a match starts at a character boundary since both sides are whole characters.
  size_t best = 0;
  std::string_view t(text);
  for (const auto& s : stops) {
    for (size_t k = std::min(t.size(), s.size() - 1); k > best; --k) {
      if ((static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) continue;  // k must end a whole character of s
      if (t.substr(t.size() - k) == std::string_view(s).substr(0, k)) {
        best = k;
        break;
      }
    }
  }
  return best;
}

}  // namespace skerrow

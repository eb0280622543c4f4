/*
 * Filters streamed text so that no part of a recognised stop string is emitted. Each push joins
 * the new text to what was held back, cuts at the earliest match, or else releases all but a tail
 * that could still grow into one. Comparison works on composed characters, while cuts use their
 * byte offsets.
 */
#include "Skerrow/Runtime/Generation/StreamingStopMatcher.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "Skerrow/Tokenization/UnicodeText.h"

namespace skerrow {

namespace {

bool sameCharacters(const std::vector<StreamingStopMatcher::Character>& a, size_t from,
                    const std::vector<StreamingStopMatcher::Character>& b, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (a[from + i].key != b[i].key) return false;
  return true;
}

} // namespace

std::vector<StreamingStopMatcher::Character> StreamingStopMatcher::characters(const std::string& text) {
  // Neighbouring offsets bound one character, so the list holds one more entry than there are
  // characters.
  const std::vector<size_t> starts = unicode::characterStarts(text);
  std::vector<Character> out;
  out.reserve(starts.size() - 1);
  for (size_t i = 0; i + 1 < starts.size(); ++i)
    out.push_back({starts[i], starts[i + 1], unicode::composed(std::string_view(text).substr(starts[i], starts[i + 1] - starts[i]))});
  return out;
}

StreamingStopMatcher::StreamingStopMatcher(std::vector<std::string> s) {
  // Empty stop strings are dropped, as they would match at once.
  for (const auto& x : s)
    if (!x.empty()) stops.push_back(characters(x));
}

std::string StreamingStopMatcher::push(const std::string& text) {
  if (stopped) return {};
  pending += text;
  if (stops.empty()) return std::exchange(pending, {});
  const std::vector<Character> chars = characters(pending);
  // The earliest start of any stop string, in characters.
  size_t earliest = chars.size();
  for (const auto& s : stops)
    for (size_t i = 0; i + s.size() <= chars.size() && i < earliest; ++i)
      if (sameCharacters(chars, i, s, s.size())) {
        // Later stop strings only search before this point. With stops "b" and "ab", the text
        // "xab" is cut to "x".
        earliest = i;
        break;
      }
  if (earliest < chars.size()) {
    std::string out = pending.substr(0, chars[earliest].begin);
    pending.clear();
    stopped = true;
    return out;
  }
  // The longest tail that could begin a stop string (never a whole one: that was found above).
  size_t held = 0;
  for (const auto& s : stops)
    for (size_t k = std::min(chars.size(), s.size() - 1); k > held; --k)
      if (sameCharacters(chars, chars.size() - k, s, k)) {
        // With stop "END" and pending "theE", one character is held and "the" is released.
        held = k;
        break;
      }
  const size_t cut = held ? chars[chars.size() - held].begin : pending.size();
  std::string out = pending.substr(0, cut);
  pending.erase(0, cut);
  return out;
}

std::string StreamingStopMatcher::finish() {
  if (stopped) return {};
  return std::exchange(pending, {});
}

}  // namespace skerrow

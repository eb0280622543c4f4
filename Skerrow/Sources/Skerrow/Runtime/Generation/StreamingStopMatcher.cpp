#include "Skerrow/Runtime/Generation/StreamingStopMatcher.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace skerrow {

namespace {

// The composed (NFC) form of one character; a byte that is not UTF-8 stands for itself.
std::string composed(const std::string& text, size_t begin, size_t end) {
  const std::string piece = text.substr(begin, end - begin);
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(piece.data()), utf8proc_ssize_t(piece.size()), &out,
                   utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return piece;
  std::string key(reinterpret_cast<const char*>(out), size_t(n));
  std::free(out);
  return key;
}

bool sameCharacters(const std::vector<StreamingStopMatcher::Character>& a, size_t from,
                    const std::vector<StreamingStopMatcher::Character>& b, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (a[from + i].key != b[i].key) return false;
  return true;
}

} // namespace

std::vector<StreamingStopMatcher::Character> StreamingStopMatcher::characters(const std::string& text) {
  std::vector<Character> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const utf8proc_ssize_t size = utf8proc_ssize_t(text.size());
  utf8proc_int32_t previous = -1, state = 0;
  size_t begin = 0;
  for (utf8proc_ssize_t at = 0; at < size;) {
    utf8proc_int32_t c = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p + at, size - at, &c);
    if (n < 1) {
      // Not UTF-8: the byte is a character of its own.
      if (size_t(at) > begin) out.push_back({begin, size_t(at), {}});
      out.push_back({size_t(at), size_t(at) + 1, {}});
      begin = size_t(at) + 1;
      previous = -1;
      state = 0;
      at += 1;
      continue;
    }
    if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, c, &state)) {
      out.push_back({begin, size_t(at), {}});
      begin = size_t(at);
    }
    previous = c;
    at += n;
  }
  if (begin < text.size()) out.push_back({begin, text.size(), {}});
  for (Character& ch : out) ch.key = composed(text, ch.begin, ch.end);
  return out;
}

StreamingStopMatcher::StreamingStopMatcher(std::vector<std::string> s) {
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

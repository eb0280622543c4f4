#include "PellucorCommon/Tool/JSONLeadingObjectScanner.h"

#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

namespace {
size_t skipWhitespace(std::string_view s, size_t p) {
  while (p < s.size()) {
    size_t l = 0;
    if (!text::isWhitespace(text::decode(s, p, l))) break;
    size_t next = text::nextCharacter(s, p);
    // A white-space scalar that carries a combining mark is not white space as a character.
    if (next != p + l) break;
    p = next;
  }
  return p;
}
} // namespace

std::optional<JSONLeadingObjectScanner::Split> JSONLeadingObjectScanner::splitLeadingObject(std::string_view s) const {
  size_t start = skipWhitespace(s, 0);
  if (start >= s.size() || !text::characterIs(s, start, startCharacter)) return std::nullopt;
  int depth = 0;
  bool inString = false, escape = false;
  for (size_t p = start; p < s.size();) {
    size_t next = text::nextCharacter(s, p);
    bool single = next == p + 1;
    char c = s[p];
    if (inString) {
      if (escape) escape = false;
      else if (single && c == '\\') escape = true;
      else if (single && c == '"') inString = false;
    } else if (single) {
      if (c == '"') inString = true;
      else if (c == '{') ++depth;
      else if (c == '}') {
        if (depth == 1) return Split{s.substr(start, next - start), s.substr(next)};
        --depth;
      }
    }
    p = next;
  }
  return std::nullopt;
}

JSONLeadingObjectScanner::PrefixState JSONLeadingObjectScanner::evaluatePrefix(std::string_view s, size_t from) const {
  size_t p = skipWhitespace(s, from);
  if (p >= s.size() || !text::characterIs(s, p, startCharacter)) return PrefixState::notObject;
  p = skipWhitespace(s, p + 1);
  if (p >= s.size()) return PrefixState::needsMore;
  if (text::characterIs(s, p, '"') || text::characterIs(s, p, '}')) return PrefixState::plausible;
  return PrefixState::notObject;
}

JSONLeadingObjectScanner::PrefixState JSONLeadingObjectScanner::evaluatePrefix(std::string_view s) const {
  size_t p = skipWhitespace(s, 0);
  if (p >= s.size()) return PrefixState::notObject;
  return evaluatePrefix(s, p);
}

} // namespace pellucor

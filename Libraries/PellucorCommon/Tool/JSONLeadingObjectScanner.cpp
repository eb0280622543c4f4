#include "PellucorCommon/Tool/JSONLeadingObjectScanner.h"

#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

std::optional<JSONLeadingObjectScanner::Split> JSONLeadingObjectScanner::splitLeadingObject(std::string_view s) const {
  Progress progress;
  return splitLeadingObject(s, progress);
}

std::optional<JSONLeadingObjectScanner::Split> JSONLeadingObjectScanner::splitLeadingObject(std::string_view s,
                                                                                          Progress& progress) const {
  // The opening character is checked again while it is still the last character: appended text
  // may join a combining mark to it.
  if (!progress.started || progress.resume <= progress.start || progress.resume > s.size()) {
    size_t start = text::skipWhitespace(s, 0);
    if (start >= s.size() || !text::characterIs(s, start, startCharacter)) return std::nullopt;
    progress = Progress{start, start, 0, false, false, true};
  }
  // Appended text can only extend the last character, or the one before a UTF-8 sequence that
  // is cut at the end (completed, it may be a combining mark): the next scan starts again there.
  size_t cutSequence = s.size();
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[s.size() - k]);
    if ((b & 0xC0) == 0x80) continue;
    size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (length > k) cutSequence = s.size() - k;
    break;
  }
  int depth = progress.depth;
  bool inString = progress.inString, escape = progress.escape;
  Progress saved = progress;
  for (size_t p = progress.resume; p < s.size();) {
    // A run of ASCII characters each followed by ASCII: every one is a character of its own
    // (a carriage return, which may join a line feed, is left to the general step).
    for (; p + 1 < s.size(); ++p) {
      auto b = static_cast<unsigned char>(s[p]);
      if ((b | static_cast<unsigned char>(s[p + 1])) >= 0x80 || b == '\r') break;
      if (inString) {
        if (escape) escape = false;
        else if (b == '\\') escape = true;
        else if (b == '"') inString = false;
      } else if (b == '"') {
        inString = true;
      } else if (b == '{') {
        ++depth;
      } else if (b == '}') {
        if (depth == 1) return Split{s.substr(progress.start, p + 1 - progress.start), s.substr(p + 1)};
        --depth;
      }
    }
    if (p >= s.size()) break;
    size_t next = text::nextCharacter(s, p);
    if (p < cutSequence && next >= cutSequence) saved = Progress{progress.start, p, depth, inString, escape, true};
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
        if (depth == 1) return Split{s.substr(progress.start, next - progress.start), s.substr(next)};
        --depth;
      }
    }
    p = next;
  }
  progress = saved;
  return std::nullopt;
}

JSONLeadingObjectScanner::PrefixState JSONLeadingObjectScanner::evaluatePrefix(std::string_view s, size_t from) const {
  size_t p = text::skipWhitespace(s, from);
  if (p >= s.size() || !text::characterIs(s, p, startCharacter)) return PrefixState::notObject;
  p = text::skipWhitespace(s, p + 1);
  if (p >= s.size()) return PrefixState::needsMore;
  if (text::characterIs(s, p, '"') || text::characterIs(s, p, '}')) return PrefixState::plausible;
  return PrefixState::notObject;
}

JSONLeadingObjectScanner::PrefixState JSONLeadingObjectScanner::evaluatePrefix(std::string_view s) const {
  size_t p = text::skipWhitespace(s, 0);
  if (p >= s.size()) return PrefixState::notObject;
  return evaluatePrefix(s, p);
}

} // namespace pellucor

/*
 * Finds group ends and top-level separators in bracketed text. The queries all run through one
 * walk, which tracks quotes, escape-marker spans and bracket depth; each passes it a visitor that
 * looks at the depth and may stop it. No state is kept between calls.
 */
#include "PellucorCommon/Tool/Parsers/StructuredTextScanner.h"

#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

template <typename Visitor> void StructuredTextScanner::walk(std::string_view s, Visitor&& visit) const {
  int depth = 0;
  char openQuote = 0;
  bool escape = false;
  size_t p = 0;
  while (p < s.size()) {
    if (escapeMarker_ && !openQuote && s.compare(p, escapeMarker_->size(), *escapeMarker_) == 0) {
      size_t close = s.find(*escapeMarker_, p + escapeMarker_->size());
      // A marker without a partner ends the walk, so nothing after it is reported.
      if (close == std::string_view::npos) return;
      p = close + escapeMarker_->size();
      continue;
    }
    size_t next = text::nextCharacter(s, p);
    char c = next == p + 1 ? s[p] : 0;
    if (openQuote) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == openQuote) openQuote = 0;
    } else if (c && quotes_.find(c) != std::string::npos) {
      openQuote = c;
    } else if (c && isOpening(c)) {
      if (!visit(p, c, depth)) return;
      ++depth;
    } else if (c && isClosing(c)) {
      // Depth falls before this visit but rises after the visit to an opening bracket, so both are
      // seen at the depth outside the group: "(a)" gives 0, 1, 0.
      if (depth > 0) --depth;
      if (!visit(p, c, depth)) return;
    } else {
      if (!visit(p, c, depth)) return;
    }
    p = next;
  }
}

std::optional<size_t> StructuredTextScanner::endOfGroup(std::string_view s, size_t open) const {
  if (open >= s.size() || !text::characterIs(s, open, s[open]) || !isOpening(s[open])) return std::nullopt;
  char closer = partner(s[open]);
  std::optional<size_t> result;
  auto sub = s.substr(open);
  // The first return to depth 0 decides. "([a])" gives 4, while "(a]" gives none because the kinds
  // differ; kinds deeper inside are not compared.
  walk(sub, [&](size_t p, char c, int depth) {
    if (p == 0) return true;
    if (depth == 0) {
      if (c == closer) result = open + p;
      else if (!isClosing(c)) return true;
      return false;
    }
    return true;
  });
  return result;
}

std::optional<size_t> StructuredTextScanner::firstTopLevelIndex(char character, std::string_view s) const {
  std::optional<size_t> result;
  walk(s, [&](size_t p, char c, int depth) {
    if (depth == 0 && c == character) {
      result = p;
      return false;
    }
    return true;
  });
  return result;
}

std::vector<std::string_view> StructuredTextScanner::splitTopLevel(std::string_view s, char separator) const {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  walk(s, [&](size_t p, char c, int depth) {
    if (depth == 0 && c == separator) {
      pieces.push_back(s.substr(start, p - start));
      start = p + 1;
    }
    return true;
  });
  auto last = s.substr(start);
  // Blank pieces in the middle are kept: "a,,b" gives three pieces, but "a," gives one.
  if (!text::trim(last).empty()) pieces.push_back(last);
  return pieces;
}

} // namespace pellucor

/*
 * Matches text that begins with one of a fixed set of names followed by a JSON object, and tells
 * text that may still grow into a call from text that cannot. make builds a byte trie, where
 * children_ holds the edges of each node and terminal_ marks the nodes that end a name; scan walks
 * it. split uses no trie and accepts whatever name it finds. Both pass the text after the name to
 * arguments, and the views they return point into the caller's text, which must outlive them.
 */
#include "PellucorCommon/Tool/Parsers/NamedJSONCallScanner.h"

#include "PellucorCommon/Tool/Parsers/JSONPrefixScanner.h"

namespace pellucor {

namespace {
bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
} // namespace

void NamedJSONCallScanner::insert(std::string_view name) {
  // Needs a non-empty name, which make ensures by filtering.
  firstByte_[static_cast<uint8_t>(name[0])] = true;
  int32_t node = 0;
  for (char ch : name) {
    auto b = static_cast<uint8_t>(ch);
    auto it = children_[static_cast<size_t>(node)].find(b);
    if (it == children_[static_cast<size_t>(node)].end()) {
      // children_ and terminal_ grow together, since one node number indexes both. Growing may
      // move the maps, so the parent is looked up again by index below.
      children_.emplace_back();
      terminal_.push_back(false);
      auto created = static_cast<int32_t>(children_.size() - 1);
      children_[static_cast<size_t>(node)][b] = created;
      node = created;
    } else {
      node = it->second;
    }
  }
  terminal_[static_cast<size_t>(node)] = true;
  maximumNameLength_ = std::max<int64_t>(maximumNameLength_, static_cast<int64_t>(name.size()));
}

std::optional<NamedJSONCallScanner> NamedJSONCallScanner::make(const std::set<std::string>& names) {
  NamedJSONCallScanner s;
  for (const auto& n : names)
    if (!n.empty()) s.insert(n);
  // Only the root exists, so no name was inserted.
  if (s.children_.size() == 1) return std::nullopt;
  return s;
}

NamedJSONCallScanner::ArgumentsKind NamedJSONCallScanner::arguments(size_t i, std::string_view text,
                                                                    std::string_view& object) {
  if (i >= text.size()) return ArgumentsKind::moreNeeded;
  int skipped = 0;
  while (i < text.size() && isSeparator(text[i])) {
    // Eight separators are accepted; the ninth is a mismatch.
    if (++skipped > 8) return ArgumentsKind::mismatch;
    ++i;
  }
  if (i >= text.size()) return ArgumentsKind::moreNeeded;
  if (text[i] != '{') return ArgumentsKind::mismatch;
  JSONPrefixScanner scanner;
  auto rest = text.substr(i);
  auto r = scanner.scan(rest);
  switch (r.status) {
  case JSONPrefixScanner::Status::complete: object = rest.substr(0, r.consumed); return ArgumentsKind::complete;
  case JSONPrefixScanner::Status::incomplete: return ArgumentsKind::open;
  default: return ArgumentsKind::mismatch;
  }
}

NamedJSONCallScanner::Scan NamedJSONCallScanner::scan(std::string_view text) const {
  if (!text.empty() && !firstByte_[static_cast<uint8_t>(text[0])]) return {Kind::mismatch};
  int32_t node = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isSeparator(c) || c == '{') {
      // A separator or brace ends the name, so the walk must stand on a complete one. With "get"
      // and "get_time" declared, "get {" passes here while "ge {" is a mismatch.
      if (!terminal_[static_cast<size_t>(node)]) return {Kind::mismatch};
      std::string_view object;
      switch (arguments(i, text, object)) {
      case ArgumentsKind::complete: return {Kind::complete, text.substr(0, i), object};
      case ArgumentsKind::open: return {Kind::openArguments, text.substr(0, i), {}};
      case ArgumentsKind::moreNeeded: return {Kind::prefix};
      case ArgumentsKind::mismatch: return {Kind::mismatch};
      }
    }
    const auto& edges = children_[static_cast<size_t>(node)];
    auto it = edges.find(static_cast<uint8_t>(c));
    if (it == edges.end()) return {Kind::mismatch};
    node = it->second;
  }
  // The text ended inside a name or right after one. Even a complete name remains a prefix,
  // because its arguments or the rest of a longer name may follow.
  return {Kind::prefix};
}

std::optional<NamedJSONCallScanner::Split> NamedJSONCallScanner::split(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !isSeparator(text[i]) && text[i] != '{') ++i;
  if (i == text.size() || i == 0) return std::nullopt;
  std::string_view object;
  if (arguments(i, text, object) != ArgumentsKind::complete) return std::nullopt;
  // `object` is a view into `text`, so the pointer difference is the offset just past the object.
  size_t end = static_cast<size_t>(object.data() + object.size() - text.data());
  for (size_t j = end; j < text.size(); ++j)
    if (!isSeparator(text[j])) return std::nullopt;
  return Split{text.substr(0, i), object};
}

} // namespace pellucor

/*
 * Strict JSON is tried first; only when that fails is the text rewritten with its object keys
 * quoted and read a second time. The rewrite descends through objects and arrays, using the
 * scanner to cut at top-level commas and colons, and copies scalars through unchanged. A bad
 * scalar is therefore refused by the second read, not by the rewrite.
 */
#include "PellucorCommon/Tool/Parsers/BareKeyJSONParser.h"

#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

std::optional<DynamicValue> BareKeyJSONParser::parse(std::string_view text) const {
  if (auto v = readJSONDocument(text)) return v;
  auto rewritten = quotingBareKeys(text, 0);
  if (!rewritten) return std::nullopt;
  return readJSONDocument(*rewritten);
}

// Gives the inside of the group only if the bracket at index 0 closes on the last byte, so "{a:1}
// x" gives nothing.
std::optional<std::string_view> BareKeyJSONParser::groupBody(std::string_view t) const {
  if (t.empty() || !StructuredTextScanner::isOpening(t[0])) return std::nullopt;
  auto end = scanner_.endOfGroup(t, 0);
  if (!end || *end != t.size() - 1) return std::nullopt;
  return t.substr(1, t.size() - 2);
}

// A key already in quotes is passed on without a look inside; the final JSON read judges it.
std::optional<std::string> BareKeyJSONParser::quotedKey(std::string_view key) {
  if (key.size() >= 2 && key.front() == '"' && key.back() == '"') return std::string(key);
  if (key.empty()) return std::nullopt;
  for (size_t p = 0; p < key.size();) {
    size_t l = 0;
    char32_t c = text::decode(key, p, l);
    if (!(c == '_' || c == '-' || c == '.' || text::isLetter(c) || text::isNumber(c)) || c == 0xFFFD) return std::nullopt;
    p += l;
  }
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted.push_back('"');
  quoted.append(key);
  quoted.push_back('"');
  return quoted;
}

std::optional<std::string> BareKeyJSONParser::quotingBareKeys(std::string_view text, int depth) const {
  // Bounds the recursion, which goes one level deeper for each nested value.
  if (depth > maximumJSONNesting) return std::nullopt;
  auto t = text::trim(text);
  // An empty piece stays empty here, so {a:} becomes {"a":} and fails in the final read.
  if (t.empty()) return std::string();
  if (t[0] == '{') {
    auto body = groupBody(t);
    if (!body) return std::nullopt;
    std::string out = "{";
    bool first = true;
    for (auto m : scanner_.splitTopLevel(*body, ',')) {
      auto colon = scanner_.firstTopLevelIndex(':', m);
      if (!colon) return std::nullopt;
      auto key = quotedKey(text::trim(m.substr(0, *colon)));
      if (!key) return std::nullopt;
      auto value = quotingBareKeys(m.substr(*colon + 1), depth + 1);
      if (!value) return std::nullopt;
      if (!first) out += ",";
      first = false;
      out += *key + ":" + *value;
    }
    // For example, {a:[1,{b:2}]} comes out as {"a":[1,{"b":2}]}.
    return out + "}";
  }
  if (t[0] == '[') {
    auto body = groupBody(t);
    if (!body) return std::nullopt;
    std::string out = "[";
    bool first = true;
    for (auto e : scanner_.splitTopLevel(*body, ',')) {
      auto value = quotingBareKeys(e, depth + 1);
      if (!value) return std::nullopt;
      if (!first) out += ",";
      first = false;
      out += *value;
    }
    return out + "]";
  }
  return std::string(t);
}

} // namespace pellucor

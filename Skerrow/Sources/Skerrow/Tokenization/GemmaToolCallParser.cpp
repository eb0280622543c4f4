/*
 * Parses a tool call written as call:name{key:value,...} into a name and JSON arguments. The entry
 * point checks the size, decodes the text to code points and drives one Reader, whose cursor moves
 * forward while objects and arrays recurse through value. Keys are bare, and strings may use
 * either a JSON quote or the Gemma delimiter. Grammar errors share one malformed error, while
 * oversized text and unknown tools have their own.
 */
#include "Skerrow/Tokenization/GemmaToolCallParser.h"

#include "Skerrow/Tokenization/ToolCallParserError.h"
#include "Skerrow/Tokenization/UnicodeText.h"

namespace skerrow {

namespace {

// Wider than isNameChar by hyphen, dot and dollar sign. The public key check uses this same test,
// so a key it accepts can be read back whole.
bool isKeyChar(char32_t c) {
  return unicode::isLetter(c) || unicode::isNumber(c) || c == '_' || c == '-' || c == '.' || c == '$';
}
bool isNameChar(char32_t c) { return unicode::isLetter(c) || unicode::isNumber(c) || c == '_'; }

constexpr std::u32string_view kDelimiter = U"<|\"|>";

// Recursive-descent reader. The cursor p is the index of the next unread code point and never
// passes s.size(), which the substr in startsWith relies on.
class Reader {
public:
  explicit Reader(std::u32string t) : s(std::move(t)) {}
  std::u32string s;
  size_t p = 0;

  [[noreturn]] static void fail() { throw ToolCallParserError::malformed(); }
  bool atEnd() const { return p >= s.size(); }
  void skipWhitespace() {
    while (p < s.size() && unicode::isWhiteSpace(s[p])) ++p;
  }
  // Near the end substr returns a shorter piece, so a literal that no longer fits compares
  // unequal.
  bool startsWith(std::u32string_view lit) const { return std::u32string_view(s).substr(p, lit.size()) == lit; }
  void consume(std::u32string_view lit) {
    skipWhitespace();
    if (!startsWith(lit)) fail();
    p += lit.size();
  }
  // Whitespace is skipped even without a match, so a false return may still have moved p.
  bool take(char32_t c) {
    skipWhitespace();
    if (p < s.size() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  }
  std::string run(bool (*pred)(char32_t)) {
    size_t a = p;
    while (p < s.size() && pred(s[p])) ++p;
    return unicode::encode(std::u32string_view(s).substr(a, p - a));
  }

  JSONValue::Object objectBody(int depth) {
    // After "{" and optional whitespace; reads pairs up to and including "}".
    JSONValue::Object o;
    skipWhitespace();
    if (p < s.size() && s[p] == '}') {
      ++p;
      return o;
    }
    // A key is required on each pass, so {a:1,} fails after its comma; that is why the empty
    // object is handled beforehand.
    for (;;) {
      skipWhitespace();
      std::string key = run(isKeyChar);
      if (key.empty()) fail();
      consume(U":");
      JSONValue v = value(depth + 1);
      // A repeated key keeps its last value: {a:1,a:2} gives a = 2.
      o.insert_or_assign(std::move(key), std::move(v));
      skipWhitespace();
      if (p < s.size() && s[p] == '}') {
        ++p;
        return o;
      }
      consume(U",");
    }
  }

  JSONValue value(int depth) {
    // Bounds the recursion, so deep nesting fails as malformed instead of using up the stack.
    if (depth > GemmaToolCallParser::maximumDepth) fail();
    skipWhitespace();
    if (startsWith(kDelimiter)) {
      p += kDelimiter.size();
      return JSONValue::string(gemmaString());
    }
    if (startsWith(U"\"")) {
      ++p;
      return JSONValue::string(jsonString());
    }
    if (startsWith(U"{")) {
      ++p;
      // Passes depth unchanged because objectBody adds the one level itself, as the array branch
      // does for its elements.
      return JSONValue::object(objectBody(depth));
    }
    if (startsWith(U"[")) {
      ++p;
      JSONValue::Array a;
      skipWhitespace();
      if (p < s.size() && s[p] == ']') {
        ++p;
        return JSONValue::array(std::move(a));
      }
      for (;;) {
        a.push_back(value(depth + 1));
        if (take(']')) return JSONValue::array(std::move(a));
        consume(U",");
      }
    }
    // Only the word is consumed; in truex the leftover x fails in the caller, which expects a
    // comma or a closing bracket.
    if (startsWith(U"true")) {
      p += 4;
      return JSONValue::boolean(true);
    }
    if (startsWith(U"false")) {
      p += 5;
      return JSONValue::boolean(false);
    }
    if (startsWith(U"null")) {
      p += 4;
      return JSONValue::null();
    }
    return number();
  }

  // Reads exactly four digits, most significant first: 00e9 gives 0xE9.
  uint32_t hex4() {
    if (s.size() - p < 4) fail();
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char32_t c = s[p++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else fail();
    }
    return v;
  }

  // After a backslash.
  void escape(std::string& out) {
    if (p >= s.size()) fail();
    char32_t e = s[p++];
    switch (e) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': {
        uint32_t hi = hex4();
        // A low surrogate cannot come first, and a high one must be followed at once by an escaped
        // low one.
        if (hi >= 0xDC00 && hi <= 0xDFFF) fail();
        if (hi >= 0xD800 && hi <= 0xDBFF) {
          if (!startsWith(U"\\u")) fail();
          p += 2;
          uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail();
          // Joins the pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          unicode::append(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
        } else {
          unicode::append(out, hi);
        }
        return;
      }
      default: fail();
    }
  }

  std::string gemmaString() {
    std::string out;
    while (p < s.size()) {
      // Tested before a character is taken, so a lone quote inside the string is plain text and
      // only the full delimiter ends it.
      if (startsWith(kDelimiter)) {
        p += kDelimiter.size();
        return out;
      }
      char32_t c = s[p++];
      if (c == '\\' && p < s.size()) escape(out);
      else unicode::append(out, c);
    }
    fail();
  }

  std::string jsonString() {
    std::string out;
    while (p < s.size()) {
      char32_t c = s[p++];
      if (c == '"') return out;
      if (c == '\\') escape(out);
      else unicode::append(out, c);
    }
    fail();
  }

  static bool numberChar(char32_t c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  // Takes the whole run of number characters before checking it, so 1-2 is rejected as one token
  // and not read as 1.
  JSONValue number() {
    std::string t = run(numberChar);
    if (t.empty()) fail();
    // JSON's number grammar, checked by hand.
    size_t q = 0;
    if (q < t.size() && t[q] == '-') ++q;
    if (q >= t.size() || t[q] < '0' || t[q] > '9') fail();
    // No digits may follow a leading zero: 01 stops after the 0 and fails the length test below.
    if (t[q] == '0') ++q;
    else while (q < t.size() && t[q] >= '0' && t[q] <= '9') ++q;
    bool integral = true;
    if (q < t.size() && t[q] == '.') {
      integral = false;
      ++q;
      if (q >= t.size() || t[q] < '0' || t[q] > '9') fail();
      while (q < t.size() && t[q] >= '0' && t[q] <= '9') ++q;
    }
    if (q < t.size() && (t[q] == 'e' || t[q] == 'E')) {
      integral = false;
      ++q;
      if (q < t.size() && (t[q] == '+' || t[q] == '-')) ++q;
      if (q >= t.size() || t[q] < '0' || t[q] > '9') fail();
      while (q < t.size() && t[q] >= '0' && t[q] <= '9') ++q;
    }
    if (q != t.size()) fail();
    // Tries signed, then unsigned 64-bit, then decimal: 9223372036854775808 overflows the first
    // and is kept as unsigned.
    if (integral) {
      try {
        size_t used = 0;
        long long v = std::stoll(t, &used);
        if (used == t.size()) return JSONValue::integer(v);
      } catch (const std::exception&) {
      }
      // std::stoull accepts a minus sign and wraps the value, so negative numbers must skip this
      // attempt.
      if (t[0] != '-') {
        try {
          size_t used = 0;
          unsigned long long v = std::stoull(t, &used);
          if (used == t.size()) return JSONValue::unsignedInteger(v);
        } catch (const std::exception&) {
        }
      }
    }
    // Fractions and exponents come here directly, so 1.0 stays a decimal; integers too large for
    // both attempts follow.
    auto d = JSONDecimal::fromText(t);
    if (!d) fail();
    return JSONValue::decimal(std::move(*d));
  }
};

}  // namespace

bool GemmaToolCallParser::isRepresentableObjectKey(std::string_view key) {
  if (key.empty()) return false;
  for (char32_t c : unicode::decode(key))
    if (!isKeyChar(c)) return false;
  return true;
}

ParsedToolCall GemmaToolCallParser::parse(std::string_view text, const std::set<std::string, std::less<>>& allowedTools,
                                          const std::string& id) {
  // Counts bytes of the undecoded text, so oversized input is refused before the decoding work.
  if (text.size() > maximumBytes) throw ToolCallParserError::oversized();
  Reader r(unicode::decode(text));
  r.consume(U"call:");
  r.skipWhitespace();
  std::string name = r.run(isNameChar);
  if (name.empty()) Reader::fail();
  // Checked before the arguments are read, so an unknown tool is reported even if its arguments
  // are malformed.
  if (!allowedTools.count(name)) throw ToolCallParserError::unknownTool(name);
  r.consume(U"{");
  JSONValue::Object args = r.objectBody(0);
  r.skipWhitespace();
  // Trailing whitespace is accepted, but anything else, such as a second call, is malformed.
  if (!r.atEnd()) Reader::fail();
  ParsedToolCall call;
  call.id = id;
  call.name = std::move(name);
  call.arguments = JSONValue::object(std::move(args));
  // Encoded from the parsed value and not copied from the input, so it reflects steps such as
  // dropping repeated keys.
  call.argumentsJSON = call.arguments.encoded(true);
  return call;
}

}  // namespace skerrow

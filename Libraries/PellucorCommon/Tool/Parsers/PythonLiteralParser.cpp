/*
 * Reads a Python literal by recursive descent, with a cursor over text that it borrows. parse
 * demands that the whole text be used up; parseValue looks at the next character and picks the
 * string, array, object or atom reader, and the array and object readers call back into it for
 * their elements. A failure travels up as nullopt or false and ends the parse, since no reader
 * goes back to try another reading. The cursor moves by whole characters as text::nextCharacter
 * finds them, so the byte after a syntax character can matter.
 */
#include "PellucorCommon/Tool/Parsers/PythonLiteralParser.h"

#include "PellucorCommon/Tool/Text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace pellucor {

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
} // namespace

char PythonLiteralParser::current() const {
  if (atEnd()) return 0;
  // A character of several bytes, such as CR LF, gives 0, as does the end of the text. Thus 0
  // means "no syntax character here", and consume refuses to match it.
  return text::nextCharacter(text_, cursor_) == cursor_ + 1 ? text_[cursor_] : 0;
}

char PythonLiteralParser::peek(size_t n) const {
  size_t p = cursor_;
  for (size_t i = 0; i < n && p < text_.size(); ++i) p = text::nextCharacter(text_, p);
  if (p >= text_.size()) return 0;
  return text::nextCharacter(text_, p) == p + 1 ? text_[p] : 0;
}

void PythonLiteralParser::advance() { cursor_ = text::nextCharacter(text_, cursor_); }

bool PythonLiteralParser::consume(char c) {
  if (c && current() == c) {
    advance();
    return true;
  }
  return false;
}

void PythonLiteralParser::skipWhitespace() {
  while (!atEnd()) {
    size_t l = 0;
    char32_t c = text::decode(text_, cursor_, l);
    if (!text::isWhitespace(c)) break;
    advance();
  }
}

std::optional<DynamicValue> PythonLiteralParser::parse(std::string_view text) {
  PythonLiteralParser p(text);
  auto first = p.parseValue();
  if (!first) return std::nullopt;
  p.skipWhitespace();
  if (p.atEnd()) return first;
  // A comma after the first value makes a bare tuple: "1" gives 1, while "1, 2" gives [1, 2] and
  // "1," gives [1].
  if (!p.consume(',')) return std::nullopt;
  DynamicValue list = DynamicValue::array();
  list.push_back(std::move(*first));
  while (true) {
    p.skipWhitespace();
    if (p.atEnd()) break;
    auto v = p.parseValue();
    if (!v) return std::nullopt;
    list.push_back(std::move(*v));
    p.skipWhitespace();
    if (p.atEnd()) break;
    if (!p.consume(',')) return std::nullopt;
  }
  return list;
}

std::optional<DynamicValue> PythonLiteralParser::parseValue() {
  // depth_ counts the parseValue calls now active, so 32 may be nested and the next one fails.
  // This bounds the stack that deeply bracketed input can use.
  if (depth_ >= maximumDepth) return std::nullopt;
  ++depth_;
  // Lowers depth_ on each way out, failures included, so that neighbouring elements do not add up
  // as nesting.
  struct Restore {
    int& d;
    ~Restore() { --d; }
  } restore{depth_};
  skipWhitespace();
  // Must come before the other cases: a prefixed literal such as r'x' begins with a letter and
  // would otherwise be read as an atom.
  if (isAtString()) {
    auto s = parseString();
    if (!s) return std::nullopt;
    return DynamicValue(std::move(*s));
  }
  if (atEnd()) return std::nullopt;
  char c = current();
  if (c == '[' || c == '(') return parseArray();
  if (c == '{') return parseObject();
  return parseAtom();
}

bool PythonLiteralParser::isAtString() const {
  char c = current();
  if (c == 'r' || c == 'R' || c == 'u' || c == 'U') c = peek(1);
  return c == '\'' || c == '"';
}

std::optional<std::string> PythonLiteralParser::parseString() {
  std::string out;
  if (!parseStringLiteral(out)) return std::nullopt;
  // Adjacent literals are joined as in Python, so 'a' "b" gives "ab".
  while (true) {
    skipWhitespace();
    if (!isAtString()) break;
    if (!parseStringLiteral(out)) return std::nullopt;
  }
  return out;
}

bool PythonLiteralParser::parseHexValue(int digits, char32_t& out) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int h = hexDigit(current());
    if (h < 0) return false;
    v = v * 16 + static_cast<uint32_t>(h);
    advance();
  }
  // Surrogates and values above 0x10FFFF are not Unicode scalar values and have no valid UTF-8
  // form. The callers ask for at most 8 digits, so `v` cannot overflow its 32 bits.
  if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return false;
  out = v;
  return true;
}

bool PythonLiteralParser::parseUTF16Escape(char32_t& out) {
  auto four = [&](uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexDigit(current());
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
      advance();
    }
    return true;
  };
  uint32_t high = 0;
  if (!four(high)) return false;
  if (high >= 0xDC00 && high <= 0xDFFF) return false;
  if (high >= 0xD800 && high <= 0xDBFF) {
    if (!consume('\\') || !consume('u')) return false;
    uint32_t low = 0;
    if (!four(low) || low < 0xDC00 || low > 0xDFFF) return false;
    out = 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00);
    return true;
  }
  out = high;
  return true;
}

bool PythonLiteralParser::parseStringLiteral(std::string& out) {
  bool raw = false;
  char c = current();
  if (c == 'r' || c == 'R' || c == 'u' || c == 'U') {
    raw = c == 'r' || c == 'R';
    advance();
    if (atEnd()) return false;
  }
  char quote = current();
  if (quote != '\'' && quote != '"') return false;
  advance();
  bool triple = false;
  // Two more quotes after the first open a triple-quoted string. In an empty '' only one more
  // follows, so the loop below closes it at once.
  if (current() == quote && peek(1) == quote) {
    advance();
    advance();
    triple = true;
  }
  while (true) {
    if (atEnd()) return false;
    char ch = current();
    size_t start = cursor_;
    if (ch == quote) {
      if (!triple) {
        advance();
        return true;
      }
      if (peek(1) == quote && peek(2) == quote) {
        advance();
        advance();
        advance();
        return true;
      }
      // Fewer than three quotes in a row are content inside a triple-quoted string; they are added
      // one at a time.
      advance();
      out.push_back(quote);
      continue;
    }
    if (ch == '\\') {
      advance();
      if (atEnd()) return false;
      // A raw string keeps both the backslash and the character after it, so in r'\'' the middle
      // quote does not end the literal and the value is \'.
      if (raw) {
        size_t s = cursor_;
        advance();
        out.append("\\");
        out.append(text_.substr(s, cursor_ - s));
        continue;
      }
      char e = current();
      size_t escStart = cursor_;
      // A line break (LF, CR or CR LF, one character) after the backslash is dropped.
      if (text_[cursor_] == '\n' || text_[cursor_] == '\r') {
        size_t next = text::nextCharacter(text_, cursor_);
        std::string_view brk = text_.substr(cursor_, next - cursor_);
        if (brk == "\n" || brk == "\r" || brk == "\r\n") {
          cursor_ = next;
          continue;
        }
      }
      switch (e) {
      case '\\': case '\'': case '"': out.push_back(e); advance(); continue;
      case 'n': out.push_back('\n'); advance(); continue;
      case 'r': out.push_back('\r'); advance(); continue;
      case 't': out.push_back('\t'); advance(); continue;
      case 'a': out.push_back('\a'); advance(); continue;
      case 'b': out.push_back('\b'); advance(); continue;
      case 'f': out.push_back('\f'); advance(); continue;
      case 'v': out.push_back('\v'); advance(); continue;
      case 'x': case 'U': case 'u': {
        advance();
        char32_t cp = 0;
        bool ok = e == 'u' ? parseUTF16Escape(cp) : parseHexValue(e == 'x' ? 2 : 8, cp);
        if (!ok) return false;
        text::appendUTF8(out, cp);
        continue;
      }
      default:
        // Takes one to three octal digits and writes them as a code point: \101 is 65, "A". The
        // largest, \777, is 511 and takes two bytes in UTF-8.
        if (e >= '0' && e <= '7') {
          uint32_t v = 0;
          for (int i = 0; i < 3 && current() >= '0' && current() <= '7'; ++i) {
            v = v * 8 + static_cast<uint32_t>(current() - '0');
            advance();
          }
          text::appendUTF8(out, v);
          continue;
        }
        // An unknown escape keeps its backslash, so '\d' stays \d, which matters for patterns.
        advance();
        out.append("\\");
        out.append(text_.substr(escStart, cursor_ - escStart));
        continue;
      }
    }
    advance();
    out.append(text_.substr(start, cursor_ - start));
  }
}

std::optional<DynamicValue> PythonLiteralParser::parseArray() {
  char open = current();
  char close = open == '(' ? ')' : ']';
  advance();
  skipWhitespace();
  DynamicValue list = DynamicValue::array();
  if (consume(close)) return list;
  bool sawComma = false;
  while (true) {
    auto v = parseValue();
    if (!v) return std::nullopt;
    list.push_back(std::move(*v));
    skipWhitespace();
    if (consume(close)) break;
    if (!consume(',')) return std::nullopt;
    sawComma = true;
    skipWhitespace();
    // A trailing comma before the closing bracket is allowed.
    if (consume(close)) break;
  }
  // Parentheses around one value without a comma only group it: (1) gives 1, but (1,) gives [1],
  // and [1] stays a list.
  if (open == '(' && list.size() == 1 && !sawComma) return list[0];
  return list;
}

std::optional<DynamicValue> PythonLiteralParser::parseObject() {
  advance();
  skipWhitespace();
  DynamicValue map = DynamicValue::object();
  if (consume('}')) return map;
  while (true) {
    // Keys must be string literals, so {1: 2} fails as a whole.
    if (!isAtString()) return std::nullopt;
    auto key = parseString();
    if (!key) return std::nullopt;
    skipWhitespace();
    if (!consume(':')) return std::nullopt;
    auto v = parseValue();
    if (!v) return std::nullopt;
    // A repeated key keeps its last value.
    map[*key] = std::move(*v);
    skipWhitespace();
    if (consume('}')) break;
    if (!consume(',')) return std::nullopt;
    skipWhitespace();
    if (consume('}')) break;
  }
  return map;
}

std::optional<DynamicValue> PythonLiteralParser::parseAtom() {
  size_t start = cursor_;
  while (!atEnd()) {
    size_t l = 0;
    char32_t c = text::decode(text_, cursor_, l);
    if (text::isWhitespace(c)) break;
    char ch = current();
    if (ch == ',' || ch == ']' || ch == '}' || ch == ')') break;
    advance();
  }
  std::string_view token = text_.substr(start, cursor_ - start);
  if (token.empty()) return std::nullopt;
  if (token == "True" || token == "true") return DynamicValue(true);
  if (token == "False" || token == "false") return DynamicValue(false);
  if (token == "None" || token == "null" || token == "nil") return DynamicValue(nullptr);
  // Digit separators are dropped, so 1_000 reads as 1000; a token of underscores alone is left
  // empty and rejected.
  std::string s = text::removingAll(token, "_");
  if (s.empty()) return std::nullopt;
  {
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    bool digits = i < s.size();
    for (size_t j = i; j < s.size(); ++j) digits = digits && s[j] >= '0' && s[j] <= '9';
    if (digits) {
      // strtoll reports overflow through errno but does not clear it on success, hence the reset.
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno != ERANGE && *end == 0) return DynamicValue(static_cast<int64_t>(v));
    }
  }
  // Takes fractions and exponents, and also integers outside the 64-bit range, such as
  // 9223372036854775808, which become doubles. A bare word yields none.
  if (auto d = text::finiteDouble(s)) return DynamicValue(*d);
  return std::nullopt;
}

} // namespace pellucor

/*
 * Turns JSON text into nlohmann values by two routes: a hand-written recursive reader for JSON5,
 * and the library's own strict parser held to the same kind of nesting bound. The reader keeps one
 * cursor into the caller's text; each parse step begins with the cursor on the first character of
 * its construct and leaves it just past the last. Errors are raised where the cursor stands, so
 * the cursor's place at the moment of failure is part of the message. The file variants load the
 * whole file into a string first and then take the same path as text in memory.
 */
#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Extensions/PlainJson.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

namespace pellucor {
namespace {

// Both readers word this refusal here, so "1e400" gives the same sentence either way; the lenient
// reader then adds the position.
std::string numberPastDouble(const std::string& literal) {
  return "Parsed JSON number <" + literal + "> does not fit in Double.";
}

// Good for one document: the cursor only starts at zero on construction. The text is held as a
// view, so the caller's buffer must outlive the reader.
class Reader {
public:
  Reader(std::string_view text, int maxDepth) : s_(text), maxDepth_(maxDepth) {}

  nlohmann::json document() {
    skipSpace();
    nlohmann::json value = parseValue(0);
    skipSpace();
    // A complete value followed by more text is an error, so "1 2" is refused instead of being
    // read as 1.
    if (pos_ < s_.size()) fail("unexpected text after the value");
    return value;
  }

private:
  std::string_view s_;
  size_t pos_ = 0;
  // Counts open containers, not values: with a bound of 1, "[1]" is accepted and "[[1]]" fails at
  // the second bracket.
  int maxDepth_;

  // "line 2, column 8": where the reader stands.
  std::string where() const {
    // The position is counted from the start of the text only when an error is raised, so normal
    // parsing does no line bookkeeping. Columns count bytes: a two-byte character moves the column
    // by two.
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') { ++line; column = 1; } else { ++column; }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
  }

  // Being noreturn lets the value-returning parse methods end in a call to it without a return
  // statement.
  [[noreturn]] void fail(const std::string& what) const { throw Json5Error("JSON syntax error at " + where() + ": " + what); }

  bool atEnd() const { return pos_ >= s_.size(); }
  // Past the end this gives NUL, which matches no punctuation, digit or identifier test, so
  // callers can look ahead without a bounds check of their own.
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  // The byte length of the white space beyond ASCII that starts at `at` (U+00A0, U+FEFF, U+2028,
  // U+2029 count as white space in JSON5), or 0.
  size_t wideSpaceLength(size_t at) const {
    // Bytes past the end read as 0, so a sequence cut off by the end of the text matches nothing.
    auto byte = [&](size_t i) { return at + i < s_.size() ? static_cast<unsigned char>(s_[at + i]) : 0; };
    if (byte(0) == 0xC2 && byte(1) == 0xA0) return 2;
    if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return 3;
    if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) return 3;
    return 0;
  }

  void skipSpace() {
    while (!atEnd()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') { ++pos_; continue; }
      if (size_t wide = wideSpaceLength(pos_)) { pos_ += wide; continue; }
      // Stops on the line feed without consuming it; the next round of the loop takes it as
      // ordinary white space. A comment that runs to the end of the text is fine.
      if (c == '/' && peek(1) == '/') {
        while (!atEnd() && s_[pos_] != '\n') ++pos_;
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) fail("unterminated comment");
        pos_ = end + 2;
        continue;
      }
      break;
    }
  }

  // Expects white space to be skipped already. The depth passed in is the number of containers
  // open around this value; only objects and arrays raise it.
  nlohmann::json parseValue(int depth) {
    if (atEnd()) fail("unexpected end of input");
    char c = s_[pos_];
    if (c == '{') return parseObject(depth + 1);
    if (c == '[') return parseArray(depth + 1);
    if (c == '"' || c == '\'') return nlohmann::json(parseString());
    // 'I' and 'N' come here because Infinity and NaN may carry a sign, which the number reader
    // handles before it tries the words.
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') || c == 'I' || c == 'N') return parseNumber();
    if (matchWord("true")) return true;
    if (matchWord("false")) return false;
    if (matchWord("null")) return nullptr;
    fail(std::string("unexpected character '") + c + "'");
  }

  static bool isIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || static_cast<unsigned char>(c) >= 0x80;
  }

  // Succeeds only on a whole word: "trueish" is not true followed by leftovers. The cursor moves
  // on success alone, so a caller can try one word after another from the same place.
  bool matchWord(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    if (pos_ + word.size() < s_.size() && isIdentifierChar(s_[pos_ + word.size()])) return false;
    pos_ += word.size();
    return true;
  }

  nlohmann::json parseObject(int depth) {
    if (depth > maxDepth_) fail("nesting too deep");
    ++pos_; // {
    nlohmann::json object = nlohmann::json::object();
    skipSpace();
    if (peek() == '}') { ++pos_; return object; }
    while (true) {
      // This is also where a trailing comma lands: after "{a:1," the next round finds '}' in place
      // of a key and closes the object. "{,}" fails, since a comma cannot start a key.
      skipSpace();
      std::string key;
      char c = peek();
      if (c == '"' || c == '\'') key = parseString();
      else if ((isIdentifierChar(c) && !(c >= '0' && c <= '9')) || c == '\\') key = parseIdentifier();
      else if (c == '}') { ++pos_; return object; } // trailing comma
      else fail("expected an object key");
      skipSpace();
      if (peek() != ':') fail("expected ':' after an object key");
      ++pos_;
      skipSpace();
      // A key that occurs twice keeps its last value, because the assignment overwrites the
      // earlier one.
      object[key] = parseValue(depth);
      skipSpace();
      if (peek() == ',') { ++pos_; continue; }
      if (peek() == '}') { ++pos_; return object; }
      fail("expected ',' or '}' in an object");
    }
  }

  // An unquoted key: identifier characters and \uXXXX escapes of them, ended by anything else
  // (white space beyond ASCII included).
  std::string parseIdentifier() {
    std::string key;
    // The wide white space test must come first: those characters consist of bytes from 0x80 up,
    // which the identifier test would otherwise accept as part of the key.
    while (!atEnd() && wideSpaceLength(pos_) == 0) {
      const char c = s_[pos_];
      if (c == '\\') {
        if (peek(1) != 'u') fail("invalid escape in a key");
        pos_ += 2;
        const uint32_t cp = hexDigits(4);
        const bool digit = cp >= '0' && cp <= '9';
        const bool ascii = cp < 0x80 && isIdentifierChar(static_cast<char>(cp)) && !(digit && key.empty());
        // Surrogate halves and the code points that count as white space are refused, matching
        // what ends an unescaped key.
        const bool wide = cp >= 0x80 && !(cp >= 0xD800 && cp < 0xE000) && cp != 0xA0 && cp != 0xFEFF && cp != 0x2028 &&
                          cp != 0x2029;
        if (!ascii && !wide) fail("invalid escape in a key");
        appendUtf8(key, cp);
        continue;
      }
      if (!isIdentifierChar(c)) break;
      key += c;
      ++pos_;
    }
    // Bytes from 0x80 up were copied unchecked, so the finished key is tested as a whole.
    if (!validUtf8(key)) fail("invalid UTF-8 in a key");
    return key;
  }

  nlohmann::json parseArray(int depth) {
    if (depth > maxDepth_) fail("nesting too deep");
    ++pos_; // [
    nlohmann::json array = nlohmann::json::array();
    while (true) {
      skipSpace();
      if (peek() == ']') { ++pos_; return array; } // empty or trailing comma
      // A comma where a value should start is rejected by the value reader, so "[,]" and "[1,,2]"
      // are errors while "[1,]" is accepted.
      array.push_back(parseValue(depth));
      skipSpace();
      if (peek() == ',') { ++pos_; continue; }
      if (peek() == ']') { ++pos_; return array; }
      fail("expected ',' or ']' in an array");
    }
  }

  static bool validUtf8(const std::string& text) {
    size_t i = 0, n = text.size();
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // The lead byte gives the sequence length; 0 marks a stray continuation byte or an
      // impossible lead.
      size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      if (length == 0 || i + length > n) return false;
      uint32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k < length; ++k) {
        unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (d & 0x3F);
      }
      // Smallest code point that needs each length, indexed by length, to refuse overlong forms:
      // C0 AF decodes to 0x2F, below the 0x80 a two-byte sequence must reach.
      static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
      i += length;
    }
    return true;
  }

  // Does not check for surrogates; callers must replace or refuse them first. Example: U+00E9
  // becomes C3 A9.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18)); out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly the given number of digits. On a bad one the cursor is still on it, so the error
  // names that column.
  uint32_t hexDigits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      char c = peek();
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) fail("invalid hexadecimal escape");
      value = value * 16 + static_cast<uint32_t>(d);
      ++pos_;
    }
    return value;
  }

  // Called with the cursor on the opening quote; only the same quote ends the string, so the other
  // kind can appear inside unescaped.
  std::string parseString() {
    char quote = s_[pos_++];
    std::string out;
    while (true) {
      if (atEnd()) fail("unterminated string");
      char c = s_[pos_++];
      if (c == quote) {
        // Raw bytes and escapes are gathered first and checked together at the closing quote.
        if (!validUtf8(out)) fail("invalid UTF-8 in a string");
        return out;
      }
      if (c == '\n' || c == '\r') fail("line break in a string");
      if (c != '\\') { out += c; continue; }
      if (atEnd()) fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '0':
        // "\0" is the NUL character only when no digit follows, so "\01" cannot be taken for an
        // octal escape.
        if (peek() >= '0' && peek() <= '9') fail("octal escapes are not allowed");
        out += '\0';
        break;
      // Two digits name a code point, not a raw byte: "\xE9" adds the two UTF-8 bytes of U+00E9.
      case 'x': appendUtf8(out, hexDigits(2)); break;
      case 'u': {
        uint32_t cp = hexDigits(4);
        // Joins a high and a low surrogate into one code point: D83D and DE00 give 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp < 0xDC00 && peek() == '\\' && peek(1) == 'u') {
          // If the second escape is not a low surrogate, the cursor returns here so that it is
          // read again as a character of its own.
          size_t save = pos_;
          pos_ += 2;
          uint32_t low = hexDigits(4);
          if (low >= 0xDC00 && low < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          else pos_ = save;
        }
        // The replacement character keeps the output valid UTF-8; an encoded surrogate would fail
        // the check at the closing quote.
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD; // lone surrogate
        appendUtf8(out, cp);
        break;
      }
      case '\r':
        // An escaped CR LF pair counts as one line break; without this the LF would be reported as
        // a bare break in the string.
        if (peek() == '\n') ++pos_;
        break; // line continuation
      case '\n': break;
      default:
        // The first byte is already consumed, so the test looks one byte back. Any other character
        // starting with 0xE2 falls through, and its remaining bytes are copied by the ordinary
        // path.
        if (static_cast<unsigned char>(e) == 0xE2 && wideSpaceLength(pos_ - 1) == 3) {
          pos_ += 2; // line continuation over U+2028 or U+2029
          break;
        }
        if (e >= '1' && e <= '9') fail("invalid escape");
        out += e; // \" \' \\ \/ and any other character stand for themselves
      }
    }
  }

  nlohmann::json parseNumber() {
    size_t start = pos_;
    bool negative = false;
    // The sign is remembered apart from the digits because the hexadecimal and Infinity branches
    // apply it themselves.
    if (peek() == '+' || peek() == '-') { negative = peek() == '-'; ++pos_; }
    if (matchWord("Infinity")) return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (matchWord("NaN")) return std::numeric_limits<double>::quiet_NaN();
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      pos_ += 2;
      size_t digitsStart = pos_;
      uint64_t value = 0;
      bool overflow = false;
      while (std::isxdigit(static_cast<unsigned char>(peek()))) {
        char c = peek();
        unsigned d = (c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        // Tested before the shift: if any of the top four bits is in use, moving left by four
        // would lose it. Scanning goes on to the last digit, and the error is raised afterwards.
        if (value > (std::numeric_limits<uint64_t>::max() >> 4)) overflow = true;
        value = (value << 4) | d;
        ++pos_;
      }
      if (pos_ == digitsStart) fail("expected hexadecimal digits");
      if (overflow) fail("hexadecimal number too large");
      if (negative) {
        // The negative range reaches one further than the positive one. Its lowest value, 2^63 as
        // a magnitude, is returned as a constant because it does not fit in int64_t before
        // negation.
        if (value > uint64_t(std::numeric_limits<int64_t>::max()) + 1) fail("hexadecimal number too large");
        return value == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                          : -static_cast<int64_t>(value);
      }
      // Stored as signed whenever it fits, so 0x10 is the signed integer 16; only values from 2^63
      // up become unsigned.
      if (value <= uint64_t(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(value);
      return value;
    }
    size_t intStart = pos_;
    while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
    size_t intDigits = pos_ - intStart;
    // "0" and "0.5" pass, "012" does not.
    if (intDigits > 1 && s_[intStart] == '0') fail("leading zeros are not allowed");
    size_t fracDigits = 0;
    bool isFloat = false;
    if (peek() == '.') {
      isFloat = true;
      ++pos_;
      size_t f = pos_;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
      fracDigits = pos_ - f;
    }
    // One side of the point may be empty but not both: "5." and ".5" are numbers, "." and "+" are
    // not.
    if (intDigits == 0 && fracDigits == 0) fail("invalid number");
    if (peek() == 'e' || peek() == 'E') {
      isFloat = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      size_t e = pos_;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
      if (pos_ == e) fail("invalid exponent");
    }
    // Refuses a number that runs into a word, such as "12px".
    if (pos_ < s_.size() && isIdentifierChar(s_[pos_])) fail("invalid number");
    // Normalise to strict JSON text (no '+', digits on both sides of '.') and let nlohmann
    // decide between integer and floating point, exactly as the strict reader does.
    std::string text;
    if (negative) text += '-';
    std::string_view body = s_.substr(intStart, pos_ - intStart);
    if (intDigits == 0) text += '0';
    // Rewrites the accepted forms: ".5" to "0.5", "5." to "5.0", "5.e3" to "5.0e3". "+7" becomes
    // "7" and stays an integer.
    for (size_t i = 0; i < body.size(); ++i) {
      text += body[i];
      if (body[i] == '.' && (i + 1 == body.size() || !std::isdigit(static_cast<unsigned char>(body[i + 1])))) text += '0';
    }
    (void)start;
    (void)isFloat;
    try {
      return nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range&) {
      // Past the largest Double ("1e400"): refused as the platform's decoder refuses it, with the
      // number as written, not read as an infinity the file never wrote.
      const std::string literal(s_.substr(start, pos_ - start));
      // Moves the cursor back so that the reported position is the start of the number, not its
      // end. The literal has to be cut out before this.
      pos_ = start;
      throw Json5Error(numberPastDouble(literal) + " (" + where() + ")");
    } catch (const nlohmann::json::exception&) {
      fail("invalid number");
    }
  }
};

} // namespace

// Each call builds its own reader, so the decoder keeps nothing between calls and can be reused
// after an error.
nlohmann::json Json5Decoder::parse(std::string_view text) const {
  return Reader(text, maxDepth).document();
}

namespace {
// Binary mode keeps the bytes as stored, line endings included. An empty file gives an empty
// string, so its error comes from the parser.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read '" + path + "'");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read '" + path + "'");
  return buffer.str();
}
} // namespace

nlohmann::json Json5Decoder::parseFile(const std::string& path) const { return parse(fileText(path)); }

nlohmann::json parsePlainJSON(std::string_view text, int maxDepth) {
  // The library's own strict reader, stopped at the nesting bound as the lenient one is.
  const nlohmann::json::parser_callback_t bounded = [maxDepth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    // The library reports the outermost container at depth 0, hence ">=": with a bound of 1 the
    // second level is refused, as in the lenient reader. This exception is not one of the
    // library's own types, so it passes both catch clauses below unchanged.
    if (opens && depth >= maxDepth) throw Json5Error("JSON nesting deeper than " + std::to_string(maxDepth) + " levels");
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), bounded);
  } catch (const nlohmann::json::parse_error& error) {
    // "[json.exception.parse_error.101] parse error at line 2, column 1: syntax error ..."
    const std::string what = error.what();
    // Drops the library's bracketed prefix and keeps the text from the position on; if the phrase
    // is absent the whole message is used.
    const size_t at = what.find("at line ");
    throw Json5Error("JSON syntax error " + (at == std::string::npos ? what : what.substr(at)));
  } catch (const nlohmann::json::out_of_range& error) {
    // "[json.exception.out_of_range.406] number overflow parsing '1e400'": a number past the
    // largest Double, refused as the lenient reader refuses it.
    const std::string what = error.what();
    // The number is taken from between the quotes of the library's message; without a quoted part
    // the message is passed on as it is.
    const size_t open = what.find('\''), close = what.rfind('\'');
    if (open == std::string::npos || close <= open) throw Json5Error(what);
    throw Json5Error(numberPastDouble(what.substr(open + 1, close - open - 1)));
  }
}

nlohmann::json parsePlainJSONFile(const std::string& path, int maxDepth) { return parsePlainJSON(fileText(path), maxDepth); }

Json5Decoder json5() { return Json5Decoder{}; }

} // namespace pellucor

/*
 * Reads JSON text into JSONValue trees and writes trees back as JSON, as Gemma tool syntax or as
 * template values. JSONValue::parse runs a Reader that goes through the text once with a single
 * shared position and yields none at the first error. Numbers that fit no 64-bit integer go
 * through JSONDecimal, which keeps base-10 digits instead of rounding to binary. The writers
 * recurse over the tree and report failure by throwing ToolCallParserError::malformed. Reading and
 * writing share one nesting cap, because a tree can also be built through the factories without
 * passing the Reader.
 */
#include "Skerrow/Tokenization/JSONValue.h"

#include "Skerrow/Tokenization/GemmaToolCallParser.h"
#include "Skerrow/Tokenization/ToolCallParserError.h"
#include "Skerrow/Tokenization/UnicodeText.h"
#include "Tokenizers/Value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace skerrow {

namespace {

constexpr size_t kMaxDecimalDigits = 38;
constexpr int kMaxDecimalExponent = 127;
constexpr int kMinDecimalExponent = -128;
// The root counts as depth 0, so a value at depth 256 is accepted and one at 257 is not. A tree
// parsed right at the cap and then placed inside another object is one level too deep for the
// writers.
constexpr int kMaxJsonDepth = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void appendJsonString(std::string& out, std::string_view s, bool escapeSlash) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // The unsigned form matters for the `c < 0x20` test: where char is signed, UTF-8 bytes would
    // be negative and be escaped as control characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += escapeSlash ? "\\/" : "/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Without a precision, to_chars writes the shortest text that reads back as the same double. It
// may pick exponent form, such as "1e+30", and adds no terminator, so the length comes from r.ptr.
std::string shortestDouble(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A strict JSON reader over bytes with a nesting cap.
class Reader {
public:
  explicit Reader(std::string_view t) : s(t) {}

  // One value with optional white space around it must use up the whole text; "1 2" parses the 1
  // and then fails the end check.
  std::optional<JSONValue> document() {
    skip();
    auto v = value(0);
    if (!v) return std::nullopt;
    skip();
    if (p != s.size()) return std::nullopt;
    return v;
  }

private:
  std::string_view s;
  size_t p = 0;

  void skip() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  }
  // Moves `p` only on a match, so value() can try one literal after another from the same place.
  bool lit(std::string_view w) {
    if (s.substr(p, w.size()) != w) return false;
    p += w.size();
    return true;
  }

  // Expects `p` on the first character of a value, with white space already skipped, and leaves it
  // just past the value. The depth test comes before any recursion and so bounds the stack.
  std::optional<JSONValue> value(int depth) {
    if (depth > kMaxJsonDepth || p >= s.size()) return std::nullopt;
    char c = s[p];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto str = string();
      if (!str) return std::nullopt;
      return JSONValue::string(std::move(*str));
    }
    // What follows a literal is not looked at here: in "truex" the "x" is left over and the caller
    // rejects it.
    if (lit("true")) return JSONValue::boolean(true);
    if (lit("false")) return JSONValue::boolean(false);
    if (lit("null")) return JSONValue::null();
    return number();
  }

  std::optional<JSONValue> object(int depth) {
    ++p;
    JSONValue::Object o;
    skip();
    if (p < s.size() && s[p] == '}') {
      ++p;
      return JSONValue::object(std::move(o));
    }
    for (;;) {
      skip();
      // A quote is required on each pass, so a trailing comma as in {"a":1,} fails here.
      if (p >= s.size() || s[p] != '"') return std::nullopt;
      auto key = string();
      if (!key) return std::nullopt;
      skip();
      if (p >= s.size() || s[p] != ':') return std::nullopt;
      ++p;
      skip();
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      // With duplicate names the last one wins. Names are matched by bytes, so composed and
      // decomposed spellings of one name stay separate members.
      o.insert_or_assign(std::move(*key), std::move(*v));
      skip();
      if (p >= s.size()) return std::nullopt;
      if (s[p] == '}') {
        ++p;
        return JSONValue::object(std::move(o));
      }
      if (s[p] != ',') return std::nullopt;
      ++p;
    }
  }

  std::optional<JSONValue> array(int depth) {
    ++p;
    JSONValue::Array a;
    skip();
    if (p < s.size() && s[p] == ']') {
      ++p;
      return JSONValue::array(std::move(a));
    }
    for (;;) {
      skip();
      // After a comma a "]" reaches number() and fails there, which rules out [1,].
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      a.push_back(std::move(*v));
      skip();
      if (p >= s.size()) return std::nullopt;
      if (s[p] == ']') {
        ++p;
        return JSONValue::array(std::move(a));
      }
      if (s[p] != ',') return std::nullopt;
      ++p;
    }
  }

  std::optional<uint32_t> hex4() {
    // Cannot wrap around, because `p` does not go past s.size().
    if (s.size() - p < 4) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[p++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  // Starts with `p` on the opening quote and ends just past the closing one. Returns the text with
  // its escapes resolved; object() uses it for names and value() for strings.
  std::optional<std::string> string() {
    ++p;
    std::string out;
    for (;;) {
      if (p >= s.size()) return std::nullopt;
      auto c = static_cast<unsigned char>(s[p]);
      if (c == '"') {
        ++p;
        return out;
      }
      // A raw control character, line feeds included, is invalid inside a JSON string and has to
      // come as an escape.
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        // Copy one well-formed UTF-8 character.
        auto cps = unicode::decode(s.substr(p, c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4));
        // Decoding marks malformed bytes with U+FFFD, so that result is accepted only when the
        // input really holds the three bytes of U+FFFD.
        if (cps.size() != 1 || (cps[0] == 0xFFFD && s.substr(p, 3) != "\xEF\xBF\xBD")) return std::nullopt;
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        out.append(s.substr(p, n));
        p += n;
        continue;
      }
      ++p;
      if (p >= s.size()) return std::nullopt;
      char e = s[p++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::nullopt;
          char32_t cp = *hi;
          if (*hi >= 0xDC00 && *hi <= 0xDFFF) return std::nullopt;
          if (*hi >= 0xD800 && *hi <= 0xDBFF) {
            if (!lit("\\u")) return std::nullopt;
            auto lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((*hi - 0xD800) << 10) + (*lo - 0xDC00);
          }
          unicode::append(out, cp);
          break;
        }
        default: return std::nullopt;
      }
    }
  }

  std::optional<JSONValue> number() {
    size_t start = p;
    if (p < s.size() && s[p] == '-') ++p;
    if (p >= s.size() || !isDigit(s[p])) return std::nullopt;
    // A leading zero stands alone: for "012" the number ends after "0" and the caller rejects the
    // "1" that follows.
    if (s[p] == '0') ++p;
    else while (p < s.size() && isDigit(s[p])) ++p;
    bool integral = true;
    if (p < s.size() && s[p] == '.') {
      integral = false;
      ++p;
      if (p >= s.size() || !isDigit(s[p])) return std::nullopt;
      while (p < s.size() && isDigit(s[p])) ++p;
    }
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
      // A fraction or exponent rules out the integer kinds even for a whole value: "1.0" becomes a
      // decimal and so does not equal the integer 1.
      integral = false;
      ++p;
      if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
      if (p >= s.size() || !isDigit(s[p])) return std::nullopt;
      while (p < s.size() && isDigit(s[p])) ++p;
    }
    return numberFromText(s.substr(start, p - start), integral);
  }

public:
  // Tries the narrowest kind first: 9223372036854775807 is an integer, 9223372036854775808 an
  // unsigned integer and 18446744073709551616 a decimal. `t` must not be empty, since its front is
  // read.
  static std::optional<JSONValue> numberFromText(std::string_view t, bool integral) {
    if (integral) {
      int64_t iv = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), iv);
      // Both tests are needed: `ec` reports overflow, and `ptr` shows that all of the text was
      // used.
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return JSONValue::integer(iv);
      if (t.front() != '-') {
        uint64_t uv = 0;
        auto r2 = std::from_chars(t.data(), t.data() + t.size(), uv);
        if (r2.ec == std::errc() && r2.ptr == t.data() + t.size()) return JSONValue::unsignedInteger(uv);
      }
    }
    auto d = JSONDecimal::fromText(t);
    if (!d) return std::nullopt;
    return JSONValue::decimal(std::move(*d));
  }
};

}  // namespace

// Collects the digits without the point, tracks the power of ten beside them, then normalises.
// "1.250" goes from digits "1250" and exponent -3 to "125" and -2.
std::optional<JSONDecimal> JSONDecimal::fromText(std::string_view t) {
  JSONDecimal d;
  size_t p = 0;
  if (p < t.size() && t[p] == '-') {
    d.negative = true;
    ++p;
  }
  std::string digits;
  long exponent = 0;
  bool any = false;
  while (p < t.size() && isDigit(t[p])) digits.push_back(t[p++]), any = true;
  if (p < t.size() && t[p] == '.') {
    ++p;
    while (p < t.size() && isDigit(t[p])) digits.push_back(t[p++]), --exponent, any = true;
  }
  if (!any) return std::nullopt;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    bool neg = false;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) neg = t[p++] == '-';
    if (p >= t.size() || !isDigit(t[p])) return std::nullopt;
    long e = 0;
    while (p < t.size() && isDigit(t[p])) {
      // Growth stops once `e` has reached 1000000, so a long exponent cannot overflow. The
      // remaining digits are still consumed, or the end check below would fail.
      if (e < 1000000) e = e * 10 + (t[p] - '0');
      ++p;
    }
    exponent += neg ? -e : e;
  }
  if (p != t.size()) return std::nullopt;
  size_t lead = digits.find_first_not_of('0');
  // Returning a fresh value drops the sign and the exponent, so "-0.0" and "0e999" both equal
  // plain zero.
  if (lead == std::string::npos) return JSONDecimal{};  // zero, whatever its sign
  digits.erase(0, lead);
  if (digits.size() > kMaxDecimalDigits) {
    // Round half up to the largest precision kept.
    bool up = digits[kMaxDecimalDigits] >= '5';
    // Each digit cut off raises the exponent by one: 40 digits become 38 with the exponent 2
    // higher.
    exponent += static_cast<long>(digits.size() - kMaxDecimalDigits);
    digits.resize(kMaxDecimalDigits);
    if (up) {
      // Carries through trailing nines. If all 38 are nines, they turn to zeros, a 1 goes in
      // front, one zero is dropped and the exponent rises by one, which keeps the length at 38.
      int k = static_cast<int>(digits.size()) - 1;
      while (k >= 0 && digits[static_cast<size_t>(k)] == '9') digits[static_cast<size_t>(k--)] = '0';
      if (k < 0) {
        digits.insert(digits.begin(), '1');
        digits.pop_back();
        ++exponent;
      } else {
        ++digits[static_cast<size_t>(k)];
      }
    }
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back(), ++exponent;
  // Checked after the zeros are stripped, so the outcome depends on the value and not on its
  // spelling: "10e127" fails like "1e128", while "0.1e128" passes like "1e127".
  if (exponent > kMaxDecimalExponent || exponent < kMinDecimalExponent) return std::nullopt;
  d.digits = std::move(digits);
  d.exponent = static_cast<int>(exponent);
  return d;
}

std::string JSONDecimal::text() const {
  if (digits.empty()) return "0";
  std::string out = negative ? "-" : "";
  if (exponent >= 0) {
    out += digits;
    out.append(static_cast<size_t>(exponent), '0');
  } else {
    // The number of digits before the point. "15" with exponent -1 gives 1, so "1.5"; "1" with
    // exponent -3 gives -2, so two zeros go between "0." and the digit.
    long pos = static_cast<long>(digits.size()) + exponent;
    if (pos > 0) {
      out += digits.substr(0, static_cast<size_t>(pos));
      out += '.';
      out += digits.substr(static_cast<size_t>(pos));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-pos), '0');
      out += digits;
    }
  }
  return out;
}

// Copies of the value share this tree through the pointer, which is sound because it is const.
// Setting the kind and the pointer together lets the writers dereference objectValue() unchecked
// once they have seen the kind.
JSONValue JSONValue::object(Object o) {
  JSONValue v;
  v.k = Kind::object;
  v.obj = std::make_shared<const Object>(std::move(o));
  return v;
}
JSONValue JSONValue::array(Array a) {
  JSONValue v;
  v.k = Kind::array;
  v.arr = std::make_shared<const Array>(std::move(a));
  return v;
}
JSONValue JSONValue::string(std::string s) {
  JSONValue v;
  v.k = Kind::string;
  v.str = std::move(s);
  return v;
}
JSONValue JSONValue::integer(int64_t x) {
  JSONValue v;
  v.k = Kind::integer;
  v.i = x;
  return v;
}
JSONValue JSONValue::unsignedInteger(uint64_t x) {
  JSONValue v;
  v.k = Kind::unsignedInteger;
  v.u = x;
  return v;
}
JSONValue JSONValue::decimal(JSONDecimal x) {
  JSONValue v;
  v.k = Kind::decimal;
  v.dec = std::move(x);
  return v;
}
JSONValue JSONValue::number(double x) {
  JSONValue v;
  v.k = Kind::number;
  v.d = x;
  return v;
}
JSONValue JSONValue::boolean(bool x) {
  JSONValue v;
  v.k = Kind::boolean;
  v.b = x;
  return v;
}

std::optional<JSONValue> JSONValue::parse(std::string_view text) { return Reader(text).document(); }

namespace {
// An object's members keyed by the composed form of their names, in that order.
std::vector<std::pair<std::string, const JSONValue*>> composedMembers(const JSONValue::Object& o) {
  // The pointers lead into `o`, so the result must not outlive it.
  std::vector<std::pair<std::string, const JSONValue*>> out;
  out.reserve(o.size());
  for (const auto& [key, value] : o) out.emplace_back(unicode::composed(key), &value);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}
}  // namespace

bool JSONValue::operator==(const JSONValue& o) const {
  if (k != o.k) return false;
  switch (k) {
    case Kind::object: {
      // Names compare up to canonical equivalence, like every text.
      if (obj->size() != o.obj->size()) return false;
      // Sorting again is needed because composing can change the order: "e" plus a combining acute
      // sorts before "f" by bytes, but the composed letter sorts after it.
      auto a = composedMembers(*obj), b = composedMembers(*o.obj);
      for (size_t i = 0; i < a.size(); ++i)
        if (a[i].first != b[i].first || !(*a[i].second == *b[i].second)) return false;
      return true;
    }
    case Kind::array: return *arr == *o.arr;
    // Equal bytes settle the common case without composing either string.
    case Kind::string: return str == o.str || unicode::composed(str) == unicode::composed(o.str);
    case Kind::integer: return i == o.i;
    case Kind::unsignedInteger: return u == o.u;
    case Kind::decimal: return dec == o.dec;
    // Follows double comparison: NaN does not equal itself, and 0.0 equals -0.0.
    case Kind::number: return d == o.d;
    case Kind::boolean: return b == o.b;
    case Kind::null: return true;
  }
  return false;
}

namespace {

// `sortedKeys` affects only how "/" is written, since the map iterates in key order either way. On
// a throw, `out` is left partly written; the public callers pass a local string that is then
// discarded.
void encodeInto(const JSONValue& v, std::string& out, bool sortedKeys, int depth) {
  if (depth > kMaxJsonDepth) throw ToolCallParserError::malformed();
  switch (v.kind()) {
    case JSONValue::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, val] : *v.objectValue()) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, key, !sortedKeys);
        out.push_back(':');
        encodeInto(val, out, sortedKeys, depth + 1);
      }
      out.push_back('}');
      break;
    }
    case JSONValue::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& val : *v.arrayValue()) {
        if (!first) out.push_back(',');
        first = false;
        encodeInto(val, out, sortedKeys, depth + 1);
      }
      out.push_back(']');
      break;
    }
    case JSONValue::Kind::string: appendJsonString(out, v.stringValue(), !sortedKeys); break;
    case JSONValue::Kind::integer: out += std::to_string(v.integerValue()); break;
    case JSONValue::Kind::unsignedInteger: out += std::to_string(v.unsignedValue()); break;
    case JSONValue::Kind::decimal: out += v.decimalValue().text(); break;
    case JSONValue::Kind::number:
      // to_chars would write "inf" or "nan", which are not JSON.
      if (!std::isfinite(v.numberValue())) throw ToolCallParserError::malformed();
      out += shortestDouble(v.numberValue());
      break;
    case JSONValue::Kind::boolean: out += v.boolValue() ? "true" : "false"; break;
    case JSONValue::Kind::null: out += "null"; break;
  }
}

tokenizers::Value sendable(const JSONValue& v, int depth) {
  if (depth > kMaxJsonDepth) throw ToolCallParserError::malformed();
  switch (v.kind()) {
    case JSONValue::Kind::string: return tokenizers::Value(v.stringValue());
    case JSONValue::Kind::integer: return tokenizers::Value(static_cast<long long>(v.integerValue()));
    case JSONValue::Kind::unsignedInteger:
      // The template value takes a signed integer, so anything above INT64_MAX would change its
      // value in the cast.
      if (v.unsignedValue() > static_cast<uint64_t>(INT64_MAX)) throw ToolCallParserError::malformed();
      return tokenizers::Value(static_cast<long long>(v.unsignedValue()));
    case JSONValue::Kind::decimal: {
      // Only a decimal that a double holds exactly crosses over.
      std::string text = v.decimalValue().text();
      char* end = nullptr;
      double x = std::strtod(text.c_str(), &end);
      if (end != text.c_str() + text.size() || !std::isfinite(x)) throw ToolCallParserError::malformed();
      // The test is a round trip through the shortest text: 0.1 comes back as "0.1" and passes,
      // while a decimal with 20 significant digits that the shortest form cuts down does not
      // compare equal.
      auto back = JSONDecimal::fromText(shortestDouble(x));
      if (!back || !(*back == v.decimalValue())) throw ToolCallParserError::malformed();
      return tokenizers::Value(x);
    }
    case JSONValue::Kind::number: return tokenizers::Value(v.numberValue());
    case JSONValue::Kind::boolean: return tokenizers::Value(v.boolValue());
    case JSONValue::Kind::null: return tokenizers::Value(nullptr);
    case JSONValue::Kind::array: {
      tokenizers::Value::Array a;
      a.reserve(v.arrayValue()->size());
      for (const auto& e : *v.arrayValue()) a.push_back(sendable(e, depth + 1));
      return tokenizers::Value(std::move(a));
    }
    case JSONValue::Kind::object: {
      tokenizers::Value::Object o;
      for (const auto& [key, e] : *v.objectValue()) o.emplace_back(key, sendable(e, depth + 1));
      return tokenizers::Value(std::move(o));
    }
  }
  throw ToolCallParserError::malformed();
}

void gemmaValueInto(const JSONValue& v, std::string& out, int depth);

// Writes the members without braces, so that it serves both the top-level argument body and nested
// objects. {"b":1,"a":"x"} gives a:"x",b:1.
void gemmaBodyInto(const JSONValue& v, std::string& out, int depth) {
  const auto* o = v.objectValue();
  if (!o) throw ToolCallParserError::malformed();
  bool first = true;
  for (const auto& [key, val] : *o) {  // std::map: ascending code-point order
    // Keys are written without quotes or escapes, so one holding ":" or "," would be read back as
    // syntax.
    if (!GemmaToolCallParser::isRepresentableObjectKey(key)) throw ToolCallParserError::malformed();
    if (!first) out.push_back(',');
    first = false;
    out += key;
    out.push_back(':');
    gemmaValueInto(val, out, depth + 1);
  }
}

void gemmaValueInto(const JSONValue& v, std::string& out, int depth) {
  if (depth > kMaxJsonDepth) throw ToolCallParserError::malformed();
  switch (v.kind()) {
    case JSONValue::Kind::object:
      out.push_back('{');
      gemmaBodyInto(v, out, depth);
      out.push_back('}');
      break;
    case JSONValue::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *v.arrayValue()) {
        if (!first) out.push_back(',');
        first = false;
        gemmaValueInto(e, out, depth + 1);
      }
      out.push_back(']');
      break;
    }
    case JSONValue::Kind::string: appendJsonString(out, v.stringValue(), false); break;
    // Only numbers, booleans and null get here, so they look the same as in JSON, and a non-finite
    // number throws as it does there.
    default: encodeInto(v, out, true, depth); break;
  }
}

}  // namespace

std::string JSONValue::encoded(bool sortedKeys) const {
  std::string out;
  encodeInto(*this, out, sortedKeys, 0);
  return out;
}

tokenizers::Value JSONValue::jinjaSendableValue() const { return sendable(*this, 0); }

// An empty object gives an empty string; any other kind than object throws.
std::string JSONValue::gemmaToolArgumentBody() const {
  std::string out;
  gemmaBodyInto(*this, out, 0);
  return out;
}

std::string JSONValue::gemmaToolValue() const {
  std::string out;
  gemmaValueInto(*this, out, 0);
  return out;
}

}  // namespace skerrow

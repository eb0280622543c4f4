#include "PellucorCommon/Tool/DynamicValue.h"

#include <cstdint>
#include <string>

namespace pellucor {

namespace {
bool withinNesting(std::string_view text) {
  int depth = 0;
  bool inString = false, escape = false;
  for (char c : text) {
    if (inString) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maximumJSONNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool isJSONWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Braces and brackets in prose ("{a, b}", "[the report]") are common and cannot be JSON: the
// first token inside an object is a key or its end, inside an array a value or its end. Such
// text is refused here without running the full parser, which builds an error report each time.
bool plainlyNotJSON(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isJSONWhitespace(text[i])) ++i;
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return false;
  char open = text[i++];
  while (i < text.size() && isJSONWhitespace(text[i])) ++i;
  if (i == text.size()) return true;
  char c = text[i];
  if (open == '{') return c != '"' && c != '}';
  return !(c == ']' || c == '"' || c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
           c == 'f' || c == 'n');
}

// The JSON that model output usually holds (ASCII texts with the short escapes, integers of up to
// 18 digits, literals, objects and arrays) read straight into a value, as the full parser would
// read it: positive integers unsigned, negative ones signed, a repeated key keeping its last
// value. Anything else (fractions and exponents, longer integers, "\u" escapes, bytes outside
// ASCII, a byte order mark, errors) is left to the full parser, which then decides alone.
class CommonJSONReader {
public:
  enum class Verdict { read, notJSON, undecided };
  explicit CommonJSONReader(std::string_view text) : t_(text) {}

  Verdict read(DynamicValue& out) {
    skipBlanks();
    if (p_ == t_.size()) return Verdict::undecided;
    // No JSON text begins with another ASCII byte.
    auto first = static_cast<unsigned char>(t_[p_]);
    if (first < 0x80 && std::string_view("{[\"-0123456789tfn").find(static_cast<char>(first)) == std::string_view::npos)
      return Verdict::notJSON;
    if (!value(out)) return Verdict::undecided;
    skipBlanks();
    return p_ == t_.size() ? Verdict::read : Verdict::undecided;
  }

private:
  void skipBlanks() {
    while (p_ < t_.size() && isJSONWhitespace(t_[p_])) ++p_;
  }
  bool take(char c) {
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool value(DynamicValue& out) {
    if (p_ >= t_.size()) return false;
    switch (t_[p_]) {
    case '{': return object(out);
    case '[': return array(out);
    case '"': {
      std::string s;
      if (!string(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't': return literal("true", out, DynamicValue(true));
    case 'f': return literal("false", out, DynamicValue(false));
    case 'n': return literal("null", out, DynamicValue(nullptr));
    default: return number(out);
    }
  }
  bool literal(std::string_view word, DynamicValue& out, DynamicValue v) {
    if (t_.compare(p_, word.size(), word) != 0) return false;
    p_ += word.size();
    out = std::move(v);
    return true;
  }
  bool number(DynamicValue& out) {
    bool negative = take('-');
    size_t start = p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    size_t digits = p_ - start;
    if (digits == 0 || digits > 18 || (digits > 1 && t_[start] == '0')) return false;
    if (p_ < t_.size() && (t_[p_] == '.' || t_[p_] == 'e' || t_[p_] == 'E')) return false;
    uint64_t v = 0;
    for (size_t i = start; i < p_; ++i) v = v * 10 + static_cast<uint64_t>(t_[i] - '0');
    if (negative) out = -static_cast<int64_t>(v);
    else out = v;
    return true;
  }
  bool string(std::string& s) {
    ++p_; // the opening quote
    size_t run = p_;
    while (p_ < t_.size()) {
      auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        s.append(t_.substr(run, p_ - run));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      s.append(t_.substr(run, p_ - run));
      if (p_ + 1 >= t_.size()) return false;
      char e = t_[p_ + 1];
      switch (e) {
      case '"': case '\\': case '/': s.push_back(e); break;
      case 'b': s.push_back('\b'); break;
      case 'f': s.push_back('\f'); break;
      case 'n': s.push_back('\n'); break;
      case 'r': s.push_back('\r'); break;
      case 't': s.push_back('\t'); break;
      default: return false;
      }
      p_ += 2;
      run = p_;
    }
    return false;
  }
  bool object(DynamicValue& out) {
    ++p_;
    out = DynamicValue::object();
    skipBlanks();
    if (take('}')) return true;
    while (true) {
      if (p_ >= t_.size() || t_[p_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skipBlanks();
      if (!take(':')) return false;
      skipBlanks();
      DynamicValue v;
      if (!value(v)) return false;
      out[key] = std::move(v);
      skipBlanks();
      if (take('}')) return true;
      if (!take(',')) return false;
      skipBlanks();
    }
  }
  bool array(DynamicValue& out) {
    ++p_;
    out = DynamicValue::array();
    skipBlanks();
    if (take(']')) return true;
    while (true) {
      DynamicValue v;
      if (!value(v)) return false;
      out.push_back(std::move(v));
      skipBlanks();
      if (take(']')) return true;
      if (!take(',')) return false;
      skipBlanks();
    }
  }

  std::string_view t_;
  size_t p_ = 0;
};
} // namespace

std::optional<DynamicValue> readJSONValue(std::string_view text) {
  if (plainlyNotJSON(text) || !withinNesting(text)) return std::nullopt;
  // No JSON text holds a raw NUL byte (it is neither white space nor allowed inside a string),
  // and the full parser below would take one for the end of its input and read no further.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  {
    DynamicValue common;
    switch (CommonJSONReader(text).read(common)) {
    case CommonJSONReader::Verdict::read: return common;
    case CommonJSONReader::Verdict::notJSON: return std::nullopt;
    case CommonJSONReader::Verdict::undecided: break;
    }
  }
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<DynamicValue> readJSONDocument(std::string_view text) {
  auto value = readJSONValue(text);
  if (!value || !(value->is_object() || value->is_array())) return std::nullopt;
  return value;
}

std::optional<DynamicValue> readJSONObject(std::string_view text) {
  auto value = readJSONValue(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::string writeJSON(const DynamicValue& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace pellucor

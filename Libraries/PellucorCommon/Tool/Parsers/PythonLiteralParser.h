#pragma once
// Reads one Python literal (strings, numbers, constants, lists, tuples, dicts) as a dynamic value.
#include "PellucorCommon/Tool/DynamicValue.h"

#include <optional>
#include <string>
#include <string_view>

namespace pellucor {

class PythonLiteralParser {
public:
  static constexpr int maximumDepth = 32;
  /// The value of the whole text (or a bare tuple), or none.
  static std::optional<DynamicValue> parse(std::string_view text);

private:
  explicit PythonLiteralParser(std::string_view t) : text_(t) {}
  std::optional<DynamicValue> parseValue();
  bool isAtString() const;
  std::optional<std::string> parseString();
  bool parseStringLiteral(std::string& out);
  std::optional<DynamicValue> parseArray();
  std::optional<DynamicValue> parseObject();
  std::optional<DynamicValue> parseAtom();
  bool parseHexValue(int digits, char32_t& out);
  bool parseUTF16Escape(char32_t& out);
  void skipWhitespace();
  bool atEnd() const { return cursor_ >= text_.size(); }
  /// The current character when it is a lone ASCII byte, else 0.
  char current() const;
  char peek(size_t characters) const;
  void advance();
  bool consume(char c);

  std::string_view text_;
  size_t cursor_ = 0;
  int depth_ = 0;
};

} // namespace pellucor

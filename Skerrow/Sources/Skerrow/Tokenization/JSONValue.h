#pragma once
// The engine's own JSON value: tool-call arguments and tool definitions.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers { class Value; }

namespace skerrow {

/// A base-10 number of up to 38 significant digits: (-1)^negative × digits × 10^exponent, with
/// the exponent from -128 to 127. Kept normalised (no leading or trailing zeros in `digits`;
/// zero has empty digits and exponent 0), so equal numbers have equal fields.
struct JSONDecimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;

  /// Reads a number in JSON's grammar (exponents allowed); none when it does not fit.
  static std::optional<JSONDecimal> fromText(std::string_view text);
  /// Positional notation, no exponent, no trailing fractional zeros ("1.5", "-0.001", "1200").
  std::string text() const;
  bool operator==(const JSONDecimal&) const = default;
};

/// An immutable JSON tree. Objects keep no key order of their own (they iterate in ascending
/// byte order, which is code-point order). Equality is structural and never crosses cases.
class JSONValue {
public:
  enum class Kind { object, array, string, integer, unsignedInteger, decimal, number, boolean, null };
  using Object = std::map<std::string, JSONValue>;
  using Array = std::vector<JSONValue>;

  JSONValue() = default;  ///< null
  static JSONValue null() { return {}; }
  static JSONValue object(Object o);
  static JSONValue array(Array a);
  static JSONValue string(std::string s);
  static JSONValue integer(int64_t v);
  static JSONValue unsignedInteger(uint64_t v);
  static JSONValue decimal(JSONDecimal d);
  static JSONValue number(double d);
  static JSONValue boolean(bool b);

  /// Parses JSON text (a bare scalar allowed; nesting capped). None when it is not valid JSON.
  /// Numbers become `integer`, else `unsignedInteger`, else `decimal`; never `number`.
  static std::optional<JSONValue> parse(std::string_view text);

  Kind kind() const { return k; }
  const Object* objectValue() const { return k == Kind::object ? obj.get() : nullptr; }
  const Array* arrayValue() const { return k == Kind::array ? arr.get() : nullptr; }
  const std::string& stringValue() const { return str; }
  int64_t integerValue() const { return i; }
  uint64_t unsignedValue() const { return u; }
  const JSONDecimal& decimalValue() const { return dec; }
  double numberValue() const { return d; }
  bool boolValue() const { return b; }

  /// Compact JSON text. With `sortedKeys`, "/" is written unescaped; without, as "\/".
  /// Throws ToolCallParserError::malformed for a non-finite `number`.
  std::string encoded(bool sortedKeys) const;
  /// The value as a template value for chat templates. Throws ToolCallParserError::malformed
  /// for an unsigned integer past the signed range or a decimal a double cannot hold exactly.
  tokenizers::Value jinjaSendableValue() const;
  /// The inside of a Gemma tool-call argument object, without braces. Throws malformed unless
  /// this is an object whose keys are all bare keys and whose numbers are finite.
  std::string gemmaToolArgumentBody() const;
  /// One value in Gemma's tool-value syntax.
  std::string gemmaToolValue() const;

  bool operator==(const JSONValue& other) const;

private:
  Kind k = Kind::null;
  std::shared_ptr<const Object> obj;
  std::shared_ptr<const Array> arr;
  std::string str;
  int64_t i = 0;
  uint64_t u = 0;
  JSONDecimal dec;
  double d = 0;
  bool b = false;
};

/// One tool call read from model output.
struct ParsedToolCall {
  std::string id;
  std::string name;
  JSONValue arguments;       ///< always an object from the engine's parsers
  std::string argumentsJSON; ///< `arguments.encoded(true)`
  bool operator==(const ParsedToolCall&) const = default;
};

}  // namespace skerrow

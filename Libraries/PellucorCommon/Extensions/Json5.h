#pragma once
// A lenient JSON reader for configuration files written by hand or by tools that use JSON5:
// comments, trailing commas, unquoted keys, single-quoted strings, hexadecimal numbers,
// Infinity and NaN, leading or trailing decimal points and explicit plus signs. Plain JSON reads
// exactly as with nlohmann::json::parse. The result is an nlohmann::json value.
//
// Input comes from outside: nesting depth is bounded and errors name the line and column.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace pellucor {

/// A syntax error in lenient JSON input. what() names the line and column.
class Json5Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// A decoder that accepts JSON5 input (see above). Each call of `json5()` returns a fresh one.
class Json5Decoder {
public:
  /// Deepest nesting of arrays and objects accepted.
  int maxDepth = 512;
  /// Parses `text`; throws Json5Error on a syntax error.
  nlohmann::json parse(std::string_view text) const;
  /// Reads and parses the file at `path`; throws Json5Error, or std::runtime_error when the file
  /// cannot be read.
  nlohmann::json parseFile(const std::string& path) const;
};

/// A new decoder with default settings that accepts JSON5 input.
Json5Decoder json5();

} // namespace pellucor

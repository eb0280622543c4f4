#pragma once
// Byte-level state machine that tells whether a growing text can still become JSON.
#include <cstdint>
#include <string_view>
#include <vector>

namespace pellucor {

class JSONPrefixScanner {
public:
  enum class Status { complete, incomplete, invalid, tooDeep };
  struct Result {
    Status status;
    size_t consumed = 0;
    bool operator==(const Result&) const = default;
  };
  static constexpr size_t maximumDepth = 256;

  /// Scans `text` from the bytes already accepted; pass the same text grown at its end.
  Result scan(std::string_view text);
  size_t consumed() const { return consumed_; }

private:
  enum class Expectation : uint8_t { value, arrayValueOrEnd, keyOrEnd, key, colon, arraySeparator, objectSeparator, end };
  enum class Token : uint8_t { none, string, escape, unicode, literal, number };
  enum class NumberState : uint8_t { sign, zero, integer, point, fraction, exponent, exponentSign, exponentDigits };

  void closeContainer();
  void finishValue();
  static bool nextNumberState(NumberState s, uint8_t byte, NumberState& out);

  Expectation expectation_ = Expectation::value;
  std::vector<Expectation> parents_;
  Token token_ = Token::none;
  bool keyString_ = false;
  uint8_t unicodeDue_ = 0;
  const char* literalDue_ = nullptr;
  NumberState number_ = NumberState::sign;
  size_t consumed_ = 0;
};

} // namespace pellucor

/*
 * Checks a growing text byte by byte and says whether it is a finished JSON value, could still
 * become one, or cannot. Two layers of state survive between calls: the token being read, and what
 * the grammar expects once no token is open. A stack holds one entry per open container, and
 * consumed_ marks where the next scan resumes, so earlier bytes are never read again. The caller
 * must therefore pass the same text with bytes added only at its end.
 */
#include "PellucorCommon/Tool/Parsers/JSONPrefixScanner.h"

namespace pellucor {

// A false result leaves out untouched and means only that the byte does not continue the number;
// scan decides whether the number had ended or is malformed. After a leading zero only a point or
// an exponent may follow, so 01 is not one number.
bool JSONPrefixScanner::nextNumberState(NumberState s, uint8_t b, NumberState& out) {
  bool digit = b >= '0' && b <= '9';
  bool exp = b == 'e' || b == 'E';
  switch (s) {
  case NumberState::sign:
    if (b == '0') { out = NumberState::zero; return true; }
    if (digit) { out = NumberState::integer; return true; }
    return false;
  case NumberState::zero:
    if (b == '.') { out = NumberState::point; return true; }
    if (exp) { out = NumberState::exponent; return true; }
    return false;
  case NumberState::integer:
    if (digit) { out = NumberState::integer; return true; }
    if (b == '.') { out = NumberState::point; return true; }
    if (exp) { out = NumberState::exponent; return true; }
    return false;
  case NumberState::point:
    if (digit) { out = NumberState::fraction; return true; }
    return false;
  case NumberState::fraction:
    if (digit) { out = NumberState::fraction; return true; }
    if (exp) { out = NumberState::exponent; return true; }
    return false;
  case NumberState::exponent:
    if (digit) { out = NumberState::exponentDigits; return true; }
    if (b == '+' || b == '-') { out = NumberState::exponentSign; return true; }
    return false;
  case NumberState::exponentSign:
  case NumberState::exponentDigits:
    if (digit) { out = NumberState::exponentDigits; return true; }
    return false;
  }
  return false;
}

// Each stack entry is what its container expects after a value. In "[{}" the closing brace pops
// the object's entry, and the array's separator state below it takes over.
void JSONPrefixScanner::closeContainer() {
  parents_.pop_back();
  expectation_ = parents_.empty() ? Expectation::end : parents_.back();
}

// Unlike closeContainer this pops nothing, because the container around the value is still open.
void JSONPrefixScanner::finishValue() { expectation_ = parents_.empty() ? Expectation::end : parents_.back(); }

// A refusal leaves consumed_ at the offending byte, so scanning the same text again gives the same
// answer.
JSONPrefixScanner::Result JSONPrefixScanner::scan(std::string_view text) {
  // The first letter is missing because openValue has already taken it. The arrays are static
  // since literalDue_ points into them between calls.
  static constexpr char trueDue[] = "rue", falseDue[] = "alse", nullDue[] = "ull";
  size_t i = consumed_;
  while (i < text.size()) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    switch (token_) {
    case Token::string:
      if (b == '"') {
        token_ = Token::none;
        // Keys and values share the string states; keyString_ alone decides whether a colon must
        // follow.
        if (keyString_) expectation_ = Expectation::colon;
        else finishValue();
      } else if (b == '\\') {
        token_ = Token::escape;
      } else if (b < 0x20) {
        return {Status::invalid};
      }
      break;
    case Token::escape:
      if (b == '"' || b == '\\' || b == '/' || b == 'b' || b == 'f' || b == 'n' || b == 'r' || b == 't') {
        token_ = Token::string;
      } else if (b == 'u') {
        token_ = Token::unicode;
        unicodeDue_ = 4;
      } else {
        return {Status::invalid};
      }
      break;
    case Token::unicode: {
      bool hex = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
      if (!hex) return {Status::invalid};
      if (--unicodeDue_ == 0) token_ = Token::string;
      break;
    }
    case Token::literal:
      if (b != static_cast<uint8_t>(*literalDue_)) return {Status::invalid};
      ++literalDue_;
      // The terminating zero of the tail marks the end of the literal.
      if (*literalDue_ == 0) {
        token_ = Token::none;
        finishValue();
      }
      break;
    case Token::number: {
      NumberState next;
      if (nextNumberState(number_, b, next)) {
        number_ = next;
        break;
      }
      // Only these four states make a whole number, so "-", "1." and "1e" followed by a foreign
      // byte are invalid.
      if (number_ == NumberState::zero || number_ == NumberState::integer || number_ == NumberState::fraction ||
          number_ == NumberState::exponentDigits) {
        token_ = Token::none;
        finishValue();
        // The byte belongs to what surrounds the number: in "[1," the comma ends the 1 and is then
        // read as the array separator.
        continue; // the same byte again, not counted
      }
      return {Status::invalid};
    }
    case Token::none: {
      // Reached when a top-level number has just been ended by this byte, or when scan is called
      // again after completion. The byte is not counted.
      if (expectation_ == Expectation::end) return {Status::complete, consumed_};
      if (b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20) break;
      // Status::incomplete means success here: the value has been opened and scanning goes on.
      auto openValue = [&]() -> Status {
        if (b == '"') { token_ = Token::string; keyString_ = false; }
        else if (b == '-') { token_ = Token::number; number_ = NumberState::sign; }
        else if (b == '0') { token_ = Token::number; number_ = NumberState::zero; }
        else if (b >= '1' && b <= '9') { token_ = Token::number; number_ = NumberState::integer; }
        else if (b == 't') { token_ = Token::literal; literalDue_ = trueDue; }
        else if (b == 'f') { token_ = Token::literal; literalDue_ = falseDue; }
        else if (b == 'n') { token_ = Token::literal; literalDue_ = nullDue; }
        else if (b == '[' || b == '{') {
          if (parents_.size() >= maximumDepth) return Status::tooDeep;
          // The entry stored is for after the first element, while expectation_ is set to the
          // state that also allows an empty container.
          parents_.push_back(b == '[' ? Expectation::arraySeparator : Expectation::objectSeparator);
          expectation_ = b == '[' ? Expectation::arrayValueOrEnd : Expectation::keyOrEnd;
        } else return Status::invalid;
        return Status::incomplete;
      };
      switch (expectation_) {
      case Expectation::value: {
        auto s = openValue();
        if (s != Status::incomplete) return {s};
        break;
      }
      // The closing bracket is accepted here but not in the value state that follows a comma, so
      // [] passes and [1,] fails. keyOrEnd and key differ in the same way for objects.
      case Expectation::arrayValueOrEnd:
        if (b == ']') closeContainer();
        else {
          auto s = openValue();
          if (s != Status::incomplete) return {s};
        }
        break;
      case Expectation::keyOrEnd:
        if (b == '"') { token_ = Token::string; keyString_ = true; }
        else if (b == '}') closeContainer();
        else return {Status::invalid};
        break;
      case Expectation::key:
        if (b == '"') { token_ = Token::string; keyString_ = true; }
        else return {Status::invalid};
        break;
      case Expectation::colon:
        if (b == ':') expectation_ = Expectation::value;
        else return {Status::invalid};
        break;
      case Expectation::arraySeparator:
        if (b == ',') expectation_ = Expectation::value;
        else if (b == ']') closeContainer();
        else return {Status::invalid};
        break;
      case Expectation::objectSeparator:
        if (b == ',') expectation_ = Expectation::key;
        else if (b == '}') closeContainer();
        else return {Status::invalid};
        break;
      case Expectation::end: break;
      }
      break;
    }
    }
    ++i;
    consumed_ = i;
    // Completion is reported on the closing byte itself, so "{} x" gives complete with 2 consumed.
    // A top-level number cannot end this way: "12" stays incomplete until another byte arrives.
    if (expectation_ == Expectation::end && token_ == Token::none) return {Status::complete, consumed_};
  }
  // The result's own consumed stays 0 here; the consumed() accessor gives the progress.
  return {Status::incomplete};
}

} // namespace pellucor

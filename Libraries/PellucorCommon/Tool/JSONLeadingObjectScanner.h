#pragma once
// Finds the balanced JSON object at the start of a text without a JSON reader.
#include <optional>
#include <string_view>

namespace pellucor {

struct JSONLeadingObjectScanner {
  enum class PrefixState { needsMore, plausible, notObject };
  struct Split {
    std::string_view object;
    std::string_view trailing;
  };

  char startCharacter = '{';

  /// The leading object (leading white space skipped) and everything after it.
  std::optional<Split> splitLeadingObject(std::string_view text) const;
  /// Whether the text can still be the beginning of an object.
  PrefixState evaluatePrefix(std::string_view text) const;
  /// The same, for the text from byte offset `from`.
  PrefixState evaluatePrefix(std::string_view text, size_t from) const;
};

} // namespace pellucor

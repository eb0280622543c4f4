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

  /// Where an unfinished scan of a growing text stopped, so that the next scan of the same text
  /// with more appended goes on from there instead of from the start.
  struct Progress {
    size_t start = 0;  // the opening character; meaningful when `started`
    size_t resume = 0; // the last character scanned, which appended text may still extend
    int depth = 0;
    bool inString = false, escape = false, started = false;
  };

  char startCharacter = '{';

  /// The leading object (leading white space skipped) and everything after it.
  std::optional<Split> splitLeadingObject(std::string_view text) const;
  /// The same for a text that only grows between calls; a fresh Progress starts a new text.
  std::optional<Split> splitLeadingObject(std::string_view text, Progress& progress) const;
  /// Whether the text can still be the beginning of an object.
  PrefixState evaluatePrefix(std::string_view text) const;
  /// The same, for the text from byte offset `from`.
  PrefixState evaluatePrefix(std::string_view text, size_t from) const;
};

} // namespace pellucor

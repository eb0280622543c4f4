#pragma once
#include <string>
#include <vector>

namespace skerrow {

/// Releases streamed text once it can no longer begin a stop string; at a stop string,
/// releases exactly the text before it. Lengths are counted in characters (extended grapheme
/// clusters) and characters compare by canonical equivalence, so a stop string written composed
/// is found in decomposed text and never inside a letter carrying a combining mark.
class StreamingStopMatcher {
public:
  explicit StreamingStopMatcher(std::vector<std::string> stops = {});
  /// The text that may be shown now (possibly empty).
  std::string push(const std::string& text);
  /// The held-back text at the end of generation.
  std::string finish();
  bool isStopped() const { return stopped; }

  /// A text's characters: where each begins and ends (bytes) and its composed form.
  struct Character {
    size_t begin, end;
    std::string key;
  };
  static std::vector<Character> characters(const std::string& text);

private:
  std::vector<std::vector<Character>> stops;
  std::string pending;
  bool stopped = false;
};

}  // namespace skerrow

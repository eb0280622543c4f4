#pragma once
#include <string>
#include <vector>

namespace skerrow {

/// Releases streamed text once it can no longer begin a stop string; at a stop string,
/// releases exactly the text before it. Works on whole UTF-8 characters.
class StreamingStopMatcher {
public:
  explicit StreamingStopMatcher(std::vector<std::string> stops = {});
  /// The text that may be shown now (possibly empty).
  std::string push(const std::string& text);
  /// The held-back text at the end of generation.
  std::string finish();
  bool isStopped() const { return stopped; }

private:
  size_t longestPossibleSuffix(const std::string& text) const;
  std::vector<std::string> stops;
  std::string pending;
  bool stopped = false;
};

}  // namespace skerrow

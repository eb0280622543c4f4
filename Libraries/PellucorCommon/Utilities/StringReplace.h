#pragma once

// Replacing every occurrence of a substring, as the weight-name and prompt rewrites of the model
// zoos do.

#include <string>
#include <string_view>

namespace pellucor {

/// Replaces every occurrence of `from` in `text` by `to`, left to right, without rescanning the
/// replacements. An empty `from` leaves the text alone.
inline void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

/// `text` with every occurrence of `from` replaced by `to` (see replaceAll).
inline std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
  replaceAll(text, from, to);
  return text;
}

} // namespace pellucor

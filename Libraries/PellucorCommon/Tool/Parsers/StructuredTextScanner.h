#pragma once
// Walks bracketed argument text character by character, skipping quoted runs and spans fenced
// by an escape marker, and answers where groups end and where top-level separators stand.
// Results are byte offsets into the scanned view.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor {

class StructuredTextScanner {
public:
  StructuredTextScanner(std::string quotes, std::optional<std::string> escapeMarker = std::nullopt)
      : quotes_(std::move(quotes)), escapeMarker_(std::move(escapeMarker)) {
    if (escapeMarker_ && escapeMarker_->empty()) escapeMarker_.reset();
  }

  /// The offset of the bracket that closes the group opened at `open`, or none.
  std::optional<size_t> endOfGroup(std::string_view text, size_t open) const;
  /// The offset of the first `character` outside every group, or none.
  std::optional<size_t> firstTopLevelIndex(char character, std::string_view text) const;
  /// The pieces between top-level separators; a blank last piece is dropped.
  std::vector<std::string_view> splitTopLevel(std::string_view text, char separator) const;

  static bool isOpening(char c) { return c == '(' || c == '[' || c == '{'; }
  static bool isClosing(char c) { return c == ')' || c == ']' || c == '}'; }
  static char partner(char open) { return open == '(' ? ')' : open == '[' ? ']' : '}'; }

private:
  /// Calls `visit(offset, character, depth)` for every visited character; `character` is 0 for
  /// characters that are not a lone ASCII byte. Returning false stops the walk.
  template <typename Visitor> void walk(std::string_view text, Visitor&& visit) const;

  std::string quotes_;
  std::optional<std::string> escapeMarker_;
};

} // namespace pellucor

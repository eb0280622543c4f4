#pragma once
// Removes Zuruvod2's chat frame markers ("<|message_model|>", "<|end_message|>", ...) from the
// streamed answer text. A marker may be split across chunks, so a tail that could still become
// one is held back until the next chunk (or the end of the answer) decides.
#include <string>

namespace pellucor {

class DazovozFrameSanitizer {
public:
  /// Appends one chunk of answer text to the pending text.
  void append(const std::string& chunk) { pending_ += chunk; }
  /// The text that may be shown now; with `final` nothing stays pending.
  std::string drain(bool final);
  const std::string& pending() const { return pending_; }

private:
  std::string pending_;
};

} // namespace pellucor

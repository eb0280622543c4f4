/*
 * Strips a fixed set of chat markers from text that arrives in pieces: drain() moves what is
 * settled from the pending text to its result and keeps a tail that the next chunk may still turn
 * into a marker.
 */
#include "PellucorZuruvod2/DazovozFrameSanitizer.h"

#include <array>
#include <string_view>

namespace pellucor {

namespace {

constexpr std::array<std::string_view, 10> markers{
    "<|message_model|>", "<|message_user|>", "<|message_system|>", "<|message_tool|>",
    "<|content_text|>",  "<|content_thinking|>", "<|content_image|>", "<|content_xml|>",
    "<|end_message|>",   "<|content_model_end_sampling|>"};

} // namespace

std::string DazovozFrameSanitizer::drain(bool final) {
  std::string out;
  while (!pending_.empty()) {
    const size_t start = pending_.find("<|");
    if (start == std::string::npos) {
      if (final || pending_.back() != '<') {
        out += pending_;
        pending_.clear();
      } else {
        // A last "<" may be the first half of "<|", so "x <" yields "x " and keeps "<".
        out.append(pending_, 0, pending_.size() - 1);
        pending_.erase(0, pending_.size() - 1);
      }
      break;
    }
    if (start > 0) {
      out.append(pending_, 0, start);
      pending_.erase(0, start);
    }
    bool removed = false;
    for (auto marker : markers) {
      if (std::string_view(pending_).substr(0, marker.size()) == marker) {
        pending_.erase(0, marker.size());
        removed = true;
        break;
      }
    }
    if (removed) continue;
    if (!final) {
      bool prefix = false;
      // With "<|end_mes" pending the loop stops and waits; once "sage|>" is appended, the next
      // drain removes the whole marker.
      for (auto marker : markers) prefix = prefix || (pending_.size() < marker.size() && marker.substr(0, pending_.size()) == pending_);
      if (prefix) break;
    }
    // No marker can start here, so these two characters are plain text. Dropping them from the
    // pending text makes the loop advance.
    out += "<|";
    pending_.erase(0, 2);
  }
  return out;
}

} // namespace pellucor

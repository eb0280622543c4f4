#pragma once
// Streaming detokenizer: token ids to text without ever emitting a broken character.
#include "Skerrow/Tokenization/ChatDialect.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tokenizers { class Tokenizer; }

namespace skerrow {

/// A run of Gemma byte-fallback tokens, checked for well-formed UTF-8 one byte at a time.
struct ByteFallbackRun {
  std::vector<uint8_t> bytes;
  bool poisoned = false;
  int pendingContinuations = 0;
  uint8_t nextLow = 0x80, nextHigh = 0xBF;

  /// Adds a byte; returns replacement characters once the run breaks, else empty text.
  std::string push(uint8_t byte);
  /// The run's text, then resets it. An unfinished character gives nothing with
  /// `dropIncomplete`, else one U+FFFD per byte of the run.
  std::string commit(bool dropIncomplete);

private:
  bool accept(uint8_t byte);
};

/// Bytes waiting to form complete UTF-8 characters.
struct PartialByteBuffer {
  std::vector<uint8_t> bytes;

  /// Adds the bytes of a byte-level piece; returns the text that became complete.
  std::string pushByteLevelToken(std::string_view piece);
  /// Removes and returns the complete characters at the front; malformed bytes are dropped,
  /// an unfinished character at the end stays.
  std::string drainCompleteUTF8();
};

/// GPT-2's byte-level alphabet.
namespace ByteLevelBPE {
/// The bytes a byte-level piece stands for; none when a character is outside the alphabet.
std::optional<std::vector<uint8_t>> rawBytes(std::string_view piece);
}

/// Gemma's piece encoding: U+2581 for spaces and "<0xHH>" byte tokens.
namespace GemmaDecoding {
bool isByteFallback(std::string_view piece);
std::optional<uint8_t> byteValue(std::string_view piece);
std::string fragment(std::string_view piece);
}

/// Hands out the increments of a text given in full each time.
struct SkEmitCursor {
  std::string emitted;
  std::string commit(const std::string& full);
  static std::string holdingTrailingReplacements(std::string text);
};

/// One decoding pass. Special ids are hidden when asked; barrier ids flush held-back bytes.
struct SkDetokenizer {
  std::shared_ptr<const tokenizers::Tokenizer> tokenizer;
  bool skipSpecialTokens = true;
  ChatDialect dialect = ChatDialect::gemma;
  std::unordered_set<int32_t> specialTokenIDs;
  std::unordered_set<int32_t> barrierTokenIDs;
  ByteFallbackRun run;
  PartialByteBuffer partial;

  /// The text that becomes final with this token (often empty).
  std::string push(int32_t id);
  /// End of stream: the committed run, then the complete characters; the rest is dropped.
  std::string finish();
};

}  // namespace skerrow

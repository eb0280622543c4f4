/*
 * Turns token ids into text piece by piece, holding back bytes until they form whole UTF-8
 * characters. SkDetokenizer::push sends Gemma byte tokens to `run` and other text through
 * `partial`; it commits `run` before adding later text, which keeps the output in token order. The
 * two buffers treat bad input differently: `run` shows U+FFFD, while `partial` drops the bytes.
 * finish() must come last to release what is still held. SkEmitCursor works on whole texts instead
 * and returns what changed since the last commit.
 */
#include "Skerrow/Tokenization/SkDetokenizer.h"

#include "Skerrow/Tokenization/UnicodeText.h"
#include "Tokenizers/Tokenizer.h"

#include <algorithm>
#include <array>

namespace skerrow {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string replacements(size_t n) {
  std::string s;
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) s += kReplacement;
  return s;
}

// Length of the character a lead byte starts, 0 for a byte that cannot lead.
int leadLength(uint8_t b) {
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 would pass U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether the first `n` bytes of a character led by s[0] are well formed so far (all of it
// when `n` is the lead's length).
bool isValidUTF8Prefix(const uint8_t* s, int n) {
  // Only the second byte has a narrower range for some leads: it shuts out overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4).
  uint8_t lo = 0x80, hi = 0xBF;
  switch (s[0]) {
    case 0xE0: lo = 0xA0; break;
    case 0xED: hi = 0x9F; break;
    case 0xF0: lo = 0x90; break;
    case 0xF4: hi = 0x8F; break;
    default: break;
  }
  if (n > 1 && (s[1] < lo || s[1] > hi)) return false;
  for (int k = 2; k < n; ++k)
    if (s[k] < 0x80 || s[k] > 0xBF) return false;
  return n <= leadLength(s[0]);
}

// Inverse of the byte-level BPE alphabet, indexed by code point, with -1 for characters outside
// it. The 188 printable bytes stand for themselves and the other 68 take code points from 0x100
// on, hence 0x100 + 68 = 0x144 entries. Space, byte 32, sits at 0x120.
const std::array<int16_t, 0x144>& unicodeToByte() {
  static const std::array<int16_t, 0x144> table = [] {
    std::array<int16_t, 0x144> t{};
    t.fill(-1);
    bool direct[256] = {};
    for (int b = 33; b <= 126; ++b) direct[b] = true;
    for (int b = 161; b <= 172; ++b) direct[b] = true;
    for (int b = 174; b <= 255; ++b) direct[b] = true;
    int next = 0x100;
    for (int b = 0; b < 256; ++b) {
      if (direct[b]) t[static_cast<size_t>(b)] = static_cast<int16_t>(b);
      else t[static_cast<size_t>(next++)] = static_cast<int16_t>(b);
    }
    return t;
  }();
  return table;
}

}  // namespace

// Returns nothing while the bytes are well formed; their text comes from commit(). The first bad
// byte turns the whole run into one U+FFFD per byte, so E2 96 41 gives three, and each later byte
// gives one at once until commit() resets the run.
std::string ByteFallbackRun::push(uint8_t byte) {
  if (poisoned) return std::string(kReplacement);
  bytes.push_back(byte);
  if (accept(byte)) return {};
  poisoned = true;
  std::string out = replacements(bytes.size());
  bytes.clear();
  return out;
}

bool ByteFallbackRun::accept(uint8_t b) {
  if (pendingContinuations > 0) {
    if (b < nextLow || b > nextHigh) return false;
    --pendingContinuations;
    // The narrowed range holds for the second byte only, so it is widened again after one
    // continuation.
    nextLow = 0x80;
    nextHigh = 0xBF;
    return true;
  }
  if (b < 0x80) return true;
  if (b <= 0xC1 || b >= 0xF5) return false;
  if (b <= 0xDF) pendingContinuations = 1;
  else if (b <= 0xEF) pendingContinuations = 2;
  else pendingContinuations = 3;
  if (b == 0xE0) nextLow = 0xA0;
  else if (b == 0xED) nextHigh = 0x9F;
  else if (b == 0xF0) nextLow = 0x90;
  else if (b == 0xF4) nextHigh = 0x8F;
  return true;
}

// Ends the run and resets it for the next one. A poisoned run adds nothing, as push() has already
// returned its replacements. With an unfinished character, the whole run is dropped or replaced,
// including complete characters before it.
std::string ByteFallbackRun::commit(bool dropIncomplete) {
  std::string out;
  if (!poisoned && !bytes.empty()) {
    // The accepted bytes are well formed; the run is complete unless a character is unfinished.
    if (pendingContinuations == 0) out.assign(bytes.begin(), bytes.end());
    else if (!dropIncomplete) out = replacements(bytes.size());
  }
  bytes.clear();
  poisoned = false;
  pendingContinuations = 0;
  nextLow = 0x80;
  nextHigh = 0xBF;
  return out;
}

std::string PartialByteBuffer::pushByteLevelToken(std::string_view piece) {
  auto raw = ByteLevelBPE::rawBytes(piece);
  // A piece with a character outside the alphabet is taken as plain text, by its own UTF-8 bytes.
  if (raw) bytes.insert(bytes.end(), raw->begin(), raw->end());
  else bytes.insert(bytes.end(), piece.begin(), piece.end());
  if (bytes.empty()) return {};
  return drainCompleteUTF8();
}

std::string PartialByteBuffer::drainCompleteUTF8() {
  std::string out;
  if (bytes.empty()) return out;
  size_t i = 0, n = bytes.size();
  while (i < n) {
    int len = leadLength(bytes[i]);
    if (len == 0) {  // a byte that cannot start a character is dropped
      ++i;
      continue;
    }
    // An unfinished character waits for its last bytes, unless what has come already cannot
    // continue it: then the lead byte starts nothing and the bytes after it are text of their own.
    const int have = static_cast<int>(std::min(n - i, static_cast<size_t>(len)));
    if (have < len && isValidUTF8Prefix(&bytes[i], have)) break;
    if (have == len && isValidUTF8Prefix(&bytes[i], len)) {
      out.append(reinterpret_cast<const char*>(&bytes[i]), static_cast<size_t>(len));
      i += static_cast<size_t>(len);
    } else {
      ++i;  // drop the lead byte alone and resume
    }
  }
  // What stays is at most three bytes, the start of one unfinished character.
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(i));
  return out;
}

std::optional<std::vector<uint8_t>> ByteLevelBPE::rawBytes(std::string_view piece) {
  const auto& table = unicodeToByte();
  std::vector<uint8_t> out;
  for (char32_t c : unicode::decode(piece)) {
    // One unmapped character rejects the whole piece; U+00AD is such a case, as byte 173 is not
    // among the direct ones.
    if (c >= table.size() || table[c] < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(table[c]));
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool GemmaDecoding::isByteFallback(std::string_view p) {
  return p.size() == 6 && p.substr(0, 3) == "<0x" && p[5] == '>' && hexValue(p[3]) >= 0 && hexValue(p[4]) >= 0;
}

std::optional<uint8_t> GemmaDecoding::byteValue(std::string_view p) {
  if (!isByteFallback(p)) return std::nullopt;
  // "<0x0A>" gives 0 * 16 + 10 = 10.
  return static_cast<uint8_t>(hexValue(p[3]) * 16 + hexValue(p[4]));
}

std::string GemmaDecoding::fragment(std::string_view piece) {
  static constexpr std::string_view lowerBlock = "\xE2\x96\x81";
  std::string out;
  out.reserve(piece.size());
  size_t i = 0;
  while (i < piece.size()) {
    if (piece.substr(i, 3) == lowerBlock) {
      out.push_back(' ');
      i += 3;
    } else {
      out.push_back(piece[i++]);
    }
  }
  return out;
}

std::string SkEmitCursor::commit(const std::string& full) {
  // The common prefix in whole characters, each compared up to canonical equivalence.
  const std::vector<size_t> a = unicode::characterStarts(full), b = unicode::characterStarts(emitted);
  size_t common = 0;
  while (common + 1 < a.size() && common + 1 < b.size() &&
         unicode::composed(std::string_view(full).substr(a[common], a[common + 1] - a[common])) ==
             unicode::composed(std::string_view(emitted).substr(b[common], b[common + 1] - b[common])))
    ++common;
  // After "abc", a full text of "abd!" returns "d!": output restarts at the first character that
  // differs, so it can replace text returned earlier.
  std::string out = full.substr(a[common]);
  emitted = full;
  return out;
}

std::string SkEmitCursor::holdingTrailingReplacements(std::string text) {
  while (text.size() >= 3 && std::string_view(text).substr(text.size() - 3) == kReplacement) text.resize(text.size() - 3);
  return text;
}

std::string SkDetokenizer::push(int32_t id) {
  if (!tokenizer) return {};
  auto piece = tokenizer->convertIdToToken(id);
  if (!piece) return {};
  if (skipSpecialTokens && specialTokenIDs.count(id)) {
    // An ordinary skipped special token leaves both buffers alone, so a character may continue
    // across it. A barrier token ends the text there: complete characters are returned and
    // unfinished ones dropped.
    if (!barrierTokenIDs.count(id)) return {};
    std::string out = run.commit(true);
    out += partial.drainCompleteUTF8();
    partial.bytes.clear();
    return out;
  }
  if (dialect != ChatDialect::gemma) {
    std::string out = run.commit(false);
    out += partial.pushByteLevelToken(*piece);
    return out;
  }
  if (auto b = GemmaDecoding::byteValue(*piece)) return run.push(*b);
  // A text token ends the byte run, so an unfinished character in it becomes U+FFFD here instead
  // of being dropped as in finish().
  std::string out = run.commit(false);
  std::string text = GemmaDecoding::fragment(*piece);
  if (!text.empty()) {
    partial.bytes.insert(partial.bytes.end(), text.begin(), text.end());
    out += partial.drainCompleteUTF8();
  }
  return out;
}

// Leaves both buffers empty, so a following push() starts afresh.
std::string SkDetokenizer::finish() {
  std::string out = run.commit(true);
  out += partial.drainCompleteUTF8();
  partial.bytes.clear();
  return out;
}

}  // namespace skerrow

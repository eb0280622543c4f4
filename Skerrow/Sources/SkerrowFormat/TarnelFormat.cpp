/*
 * Holds the format's basic tools: checked arithmetic, UTF-8 and composition helpers, path
 * validation and hex digests. Names go through two separate routes: the validators accept or
 * reject a path as spelled, while appleFilesystemKey folds case and composition into a key under
 * which equivalent spellings compare equal. Arithmetic and validation failures are thrown as
 * TarnelFormatError with the caller's field name, whereas the text helpers fall back to a simpler
 * result.
 */
#include "SkerrowFormat/TarnelFormat.h"

#include <utf8proc.h>

#include <cstdlib>
#include <vector>

namespace skerrow {

const std::set<std::string>& TarnelFormatV1::knownFlags() {
  static const std::set<std::string> flags{"streamingPresent", "turboQuantKV", "aneSharedExpert"};
  return flags;
}

TarnelFormatError::TarnelFormatError(Kind k, std::string f, std::string r)
    : kind_(k), field_(std::move(f)), reason_(std::move(r)) {
  // The message is built once here; reason_ takes part only for the invalid kind.
  switch (kind_) {
    case Kind::invalid: text_ = field_ + ": " + reason_; break;
    case Kind::overflow: text_ = field_ + ": arithmetic overflow"; break;
    case Kind::truncated: text_ = field_ + ": truncated"; break;
  }
}

// The field is used just for the error, so it should name the value being computed.
uint64_t tarnelCheckedAdd(uint64_t a, uint64_t b, const std::string& field) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw TarnelFormatError::overflow(field);
  return r;
}

uint64_t tarnelCheckedMultiply(uint64_t a, uint64_t b, const std::string& field) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw TarnelFormatError::overflow(field);
  return r;
}

bool tarnelIsValidUTF8(const std::string& text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // utf8proc_iterate returns a negative code for a malformed sequence. Empty text is valid, and
    // so is a zero byte, which reads as code point 0.
    if (n <= 0 || cp < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Composes text canonically: "e" followed by U+0301 becomes the single U+00E9. Text that is empty,
// holds a zero byte, is malformed or cannot be mapped comes back unchanged, so a caller cannot
// tell failure from text already composed.
std::string tarnelNFC(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos || !tarnelIsValidUTF8(text)) return text;
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0 || out == nullptr) return text;
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // utf8proc_map allocates its result with malloc, so it is copied and then released with free.
  std::free(out);
  return result;
}

namespace {

// Letters that have case: upper, lower and title case letters, and the few others that map.
bool isCased(utf8proc_int32_t cp) {
  // The mapping tests catch characters outside the letter categories, such as the Roman numeral
  // U+2160, which is a number but has the lower case U+2170.
  const auto category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT ||
         utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
}

// Characters that a case context looks through: marks, format characters, modifiers and the
// apostrophes, full stops and colons that may stand inside a word.
bool isCaseIgnorable(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  switch (cp) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F: case 0x05F4: case 0x2018:
    case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      return false;
  }
}

} // namespace

std::string TarnelPathValidator::appleFilesystemKey(const std::string& text) {
  std::string nfc = tarnelNFC(text);
  // Malformed text gets ASCII lowering only. The decoding loop below relies on this exit, as it
  // does not test n for an error.
  if (!tarnelIsValidUTF8(nfc)) return tarnelLowerASCII(nfc);
  // The whole text is decoded first because the sigma rule looks both back and ahead.
  std::vector<utf8proc_int32_t> cps;
  cps.reserve(nfc.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(nfc.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(nfc.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    p += n;
    left -= n;
    cps.push_back(cp);
  }
  std::string lowered;
  lowered.reserve(nfc.size());
  auto append = [&](utf8proc_int32_t cp) {
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(cp, buf);
    lowered.append(reinterpret_cast<char*>(buf), static_cast<size_t>(w));
  };
  // A capital sigma that ends a word (a cased letter before it, none after it, looking through
  // case-ignorable characters) becomes the final form, as the full case mapping has it.
  auto endsWord = [&](size_t i) {
    // In "ΟΔΟΣ" the sigma follows a cased letter and ends the text, so it becomes "ς". A lone "Σ"
    // has nothing before it and becomes the ordinary "σ".
    size_t before = i;
    while (before > 0 && isCaseIgnorable(cps[before - 1])) --before;
    if (before == 0 || !isCased(cps[before - 1])) return false;
    size_t after = i + 1;
    while (after < cps.size() && isCaseIgnorable(cps[after])) ++after;
    return after == cps.size() || !isCased(cps[after]);
  };
  for (size_t i = 0; i < cps.size(); ++i) {
    const utf8proc_int32_t cp = cps[i];
    // Gives "i" plus a combining dot, three bytes for the original two, so the result can outgrow
    // the reserved size.
    if (cp == 0x0130) {  // the one unconditional full mapping that differs from the simple one
      append(0x0069);
      append(0x0307);
    } else if (cp == 0x03A3 && endsWord(i)) {
      append(0x03C2);
    } else {
      append(utf8proc_tolower(cp));
    }
  }
  // Lowering can create pairs that compose: "J" with U+030C has no single form, but "j" with
  // U+030C becomes U+01F0. Without this second pass the two spellings of that letter would get
  // different keys.
  return tarnelNFC(lowered);
}

// "a//b" gives "a", "" and "b", and "a/" gives "a" and "". Keeping the empty pieces lets the
// validator reject doubled and trailing slashes.
static std::vector<std::string> splitKeepingEmpty(const std::string& path) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      pieces.push_back(path.substr(start));
      break;
    }
    pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return pieces;
}

void TarnelPathValidator::validateRelativePath(const std::string& path, const std::string& field) {
  // The empty test must stand first, as the next one reads the first character. A zero byte is
  // refused because C file calls would end the path there.
  if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos)
    throw TarnelFormatError::invalid(field, "unsafe relative path");
  auto pieces = splitKeepingEmpty(path);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& piece = pieces[i];
    // Only whole pieces count: "a/../b" is rejected, while "a..b" is an ordinary name.
    if (piece.empty() || piece == "." || piece == "..")
      throw TarnelFormatError::invalid(field, "non-canonical path");
    if (i) joined += '/';
    joined += piece;
  }
  if (joined != path) throw TarnelFormatError::invalid(field, "non-normalized path");
}

void TarnelPathValidator::validateBasename(const std::string& name, const std::string& field) {
  // This refuses empty, "." and ".." names; "a/b" passes it and is stopped by the slash test.
  validateRelativePath(name, field);
  if (name.find('/') != std::string::npos) throw TarnelFormatError::invalid(field, "expected basename");
}

// Writes two lower-case digits per byte, high half first, so 0x3F becomes "3f".
std::string tarnelHex(const uint8_t* bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string out(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

bool tarnelIsHexDigest(const std::string& text) {
  // 64 digits stand for 32 bytes, the length of a SHA-256 digest. Both letter cases are accepted,
  // so compare such digests without regard to case.
  if (text.size() != 64) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::string tarnelLowerASCII(std::string text) {
  // Changes only the bytes A to Z, whatever the locale. Bytes of multi-byte UTF-8 characters lie
  // outside that range and stay intact.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace skerrow

/*
 * Reads text as bytes, scalars and grapheme clusters, using utf8proc for what lies beyond ASCII.
 * decode underlies the scalar and cluster walks, and since it reports at least one byte, loops
 * that add its length move forward even over broken input. Cluster stepping builds on it, and
 * counting and white-space skipping build on that. No function keeps state between calls. The
 * trimming functions return views into the caller's text, which must outlive them.
 */
#include "PellucorCommon/Tool/Text.h"

#include <utf8proc.h>

#include <cstdlib>

namespace pellucor::text {

// At the end of the view it still reports length 1, so callers test the position before they
// decode.
char32_t decode(std::string_view s, size_t pos, size_t& length) {
  if (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) {
    length = 1;
    return static_cast<char32_t>(s[pos]);
  }
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  // A failure consumes one byte, so reading resumes right after it: the bytes E2 28 give U+FFFD
  // and then "(".
  if (n <= 0) {
    length = 1;
    return 0xFFFD;
  }
  length = static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

void appendUTF8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  // A value past U+10FFFF encodes to zero bytes, and nothing is appended.
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool isWhitespace(char32_t c) {
  switch (c) {
  case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
  case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    return true;
  default:
    // The range ends before U+200B, the zero-width space, which is not white space.
    return c >= 0x2000 && c <= 0x200A;
  }
}

bool isBlank(char32_t c) {
  switch (c) {
  case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029:
    return false;
  default:
    return isWhitespace(c);
  }
}

bool isLetter(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower: "A" (0x41) becomes 0x61, while "[" (0x5B)
  // becomes 0x7B, just past "z".
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Relies on utf8proc numbering its categories in sequence, the letters first and the marks
  // directly after them.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_ME;
}

bool isNumber(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO;
}

size_t nextCharacterOfAny(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  size_t len = 0;
  char32_t first = decode(s, pos, len);
  size_t end = pos + len;
  // ASCII fast path: CR LF is one cluster; otherwise an ASCII character followed by ASCII ends.
  if (first < 0x80 && (end >= s.size() || static_cast<unsigned char>(s[end]) < 0x80)) {
    if (first == '\r' && end < s.size() && s[end] == '\n') return end + 1;
    return end;
  }
  // The state must carry over from pair to pair: in a run of flag emoji, two neighbouring scalars
  // alone do not tell where one flag ends.
  utf8proc_int32_t state = 0;
  char32_t prev = first;
  while (end < s.size()) {
    size_t l2 = 0;
    char32_t next = decode(s, end, l2);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(next), &state))
      break;
    prev = next;
    end += l2;
  }
  return end;
}

size_t previousCharacter(std::string_view s, size_t end) {
  if (end == 0) return 0;
  // An ASCII character ends a cluster of its own (CR LF is one cluster).
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
    if (s[end - 1] == '\n' && end >= 2 && s[end - 2] == '\r') return end - 2;
    return end - 1;
  }
  // Walk forward from a safe point: the start of the line or a bounded distance back.
  size_t start = end > 64 ? end - 64 : 0;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t pos = start, last = start;
  while (pos < end) {
    last = pos;
    // The view is cut at end so that later text cannot extend the last cluster; when the walk
    // arrives there, last holds that cluster's start.
    pos = nextCharacter(s.substr(0, end), pos);
  }
  return last;
}

size_t characterCount(std::string_view s) {
  size_t n = 0;
  for (size_t p = 0; p < s.size(); p = nextCharacter(s, p)) ++n;
  return n;
}

// An "e" followed by U+0301 counts as two here but as one in characterCount.
size_t scalarCount(std::string_view s) {
  size_t n = 0;
  for (size_t p = 0; p < s.size();) {
    size_t l = 0;
    decode(s, p, l);
    p += l;
    ++n;
  }
  return n;
}

namespace {
// White space among the ASCII characters: tab, line feed, vertical tab, form feed, carriage
// return and space.
inline bool isASCIIWhitespace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
} // namespace

size_t skipWhitespace(std::string_view s, size_t p) {
  while (p < s.size()) {
    // A character is white space when each of its scalars is: "\r\n" is one, a space that
    // carries a combining mark is not.
    const size_t next = nextCharacter(s, p);
    size_t q = p;
    while (q < next) {
      auto b = static_cast<unsigned char>(s[q]);
      size_t l = 1;
      if (b < 0x80 ? !isASCIIWhitespace(b) : !isWhitespace(decode(s, q, l))) break;
      q += l;
    }
    // Stopping short of the cluster's end means that it holds something besides white space, so p
    // stays at its start and the cluster is kept whole.
    if (q != next) break;
    p = next;
  }
  return p;
}

// Looks at single scalars, unlike skipWhitespace: a space that carries a combining mark counts
// here.
bool containsWhitespace(std::string_view s) {
  for (size_t p = 0; p < s.size();) {
    auto b = static_cast<unsigned char>(s[p]);
    if (b < 0x80) {
      if (isASCIIWhitespace(b)) return true;
      ++p;
      continue;
    }
    size_t l = 0;
    if (isWhitespace(decode(s, p, l))) return true;
    p += l;
  }
  return false;
}

std::string_view trimStart(std::string_view s) { return s.substr(skipWhitespace(s, 0)); }

namespace {
// `s` without its trailing scalars for which `space` holds.
template <typename Space> std::string_view trimEnd(std::string_view s, Space space) {
  size_t end = s.size();
  while (end > 0) {
    // Goes back over at most three continuation bytes to find the lead byte; for U+3000, stored as
    // E3 80 80, it goes back two.
    size_t b = end - 1;
    while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t l = 0;
    char32_t c = decode(s, b, l);
    // The scalar has to end exactly at end. A stray continuation byte after a space fails this
    // test, so both stay.
    if (b + l != end || !space(c)) break;
    end = b;
  }
  return s.substr(0, end);
}
} // namespace

std::string_view trim(std::string_view s) { return trimEnd(trimStart(s), isWhitespace); }

// Line breaks stop the trimming at either end: a line feed, a space, "x", a space and a tab lose
// only the last two.
std::string_view trimSpaceSeparators(std::string_view s) {
  size_t start = 0;
  for (size_t l = 0; start < s.size() && isBlank(decode(s, start, l)); start += l) {
  }
  return trimEnd(s.substr(start), isBlank);
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string nfc(std::string_view s) {
  if (isASCII(s)) return std::string(s);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // On failure utf8proc leaves no buffer behind, so there is nothing to free.
  if (n < 0) return std::string(s);
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isASCII(a) && isASCII(b)) return false;
  // A precomposed "é" and an "e" with U+0301 both compose to U+00E9 and match. Texts that nfc
  // cannot read come back as they were and compare by bytes.
  return nfc(a) == nfc(b);
}

bool containsCanonically(const std::set<std::string>& names, std::string_view name) {
  if (names.count(std::string(name))) return true;
  // Two different ASCII texts are never equivalent; a name with other characters may be
  // equivalent to any text (the Kelvin sign to "K").
  bool asciiName = isASCII(name);
  for (const auto& n : names)
    if ((!asciiName || !isASCII(n)) && canonicallyEqual(n, name)) return true;
  return false;
}

// Works on bytes; those of multi-byte characters lie outside "A" to "Z" whether char is signed or
// not, so UTF-8 sequences stay intact.
std::string lowercasedASCII(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

// Maps one scalar to one scalar, but the byte length can change: the Kelvin sign takes three bytes
// and becomes a one-byte "k". Broken bytes come out as U+FFFD.
std::string lowercased(std::string_view s) {
  if (isASCII(s)) return lowercasedASCII(s);
  std::string r;
  r.reserve(s.size());
  for (size_t p = 0; p < s.size();) {
    size_t l = 0;
    char32_t c = decode(s, p, l);
    appendUTF8(r, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    p += l;
  }
  return r;
}

std::string removingAll(std::string_view s, std::string_view what) {
  // An empty pattern would match at p again and again without moving it, and the loop would not
  // end.
  if (what.empty()) return std::string(s);
  std::string r;
  size_t p = 0;
  while (true) {
    size_t f = s.find(what, p);
    if (f == std::string_view::npos) break;
    r.append(s.substr(p, f - p));
    // The search goes on in the source, not in the result, so removing "ab" from "aabb" leaves
    // "ab".
    p = f + what.size();
  }
  r.append(s.substr(p));
  return r;
}

std::string validUTF8(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t p = 0; p < s.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + p),
                              static_cast<utf8proc_ssize_t>(s.size() - p), &cp);
    if (n <= 0) {
      // One failing byte becomes the three bytes of U+FFFD, so "a" followed by FF grows from two
      // bytes to four.
      r.append("\xEF\xBF\xBD");
      ++p;
    } else {
      r.append(s.substr(p, static_cast<size_t>(n)));
      p += static_cast<size_t>(n);
    }
  }
  return r;
}

} // namespace pellucor::text

#include <charconv>
#include <cmath>

namespace pellucor::text {

std::optional<double> finiteDouble(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is taken off above because from_chars accepts no plus. It would accept a minus, so
  // without this test "+-1" would pass as a number.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  auto format = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // from_chars expects hexadecimal digits without the "0x" prefix.
    s.remove_prefix(2);
    format = std::chars_format::hex;
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  }
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, format);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is not finite.
    bool tiny = false;
    for (char c : s)
      if (c == '-') tiny = true;
    if (!tiny) return std::nullopt;
    d = 0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    // Leftover text refuses the whole input, as in "1.5x".
    return std::nullopt;
  }
  // from_chars also reads "inf" and "nan", which are turned away here.
  if (!std::isfinite(d)) return std::nullopt;
  // Negating at the end keeps the sign of zero: "-0" gives negative zero.
  return negative ? -d : d;
}

} // namespace pellucor::text

/*
 * Converts between UTF-8 and scalars, classifies characters, finds grapheme boundaries and
 * normalizes, with utf8proc doing the decoding and table lookups. No function keeps state between
 * calls. Malformed input is not reported as an error: it is replaced, isolated or passed through,
 * depending on the function.
 */
#include "Skerrow/Tokenization/UnicodeText.h"

#include <utf8proc.h>

#include <cstdlib>

namespace skerrow::unicode {

std::u32string decode(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound on the scalars, so the string does not grow again.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    if (n <= 0) {
      out.push_back(0xFFFD);
      // Moving on by a single byte lets decoding pick up at the next valid sequence: 'a', 0xFF,
      // 'b' gives 'a', U+FFFD, 'b'.
      ++i;
    } else {
      out.push_back(static_cast<char32_t>(c));
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

void append(std::string& out, char32_t c) {
  // Replacing these first keeps the branches below within what UTF-8 can encode in four bytes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append(out, c);
  return out;
}

bool isWhiteSpace(char32_t c) {
  // The White_Space property of the Unicode character database.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c > 0x10FFFF) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // The range test relies on utf8proc numbering the letter categories Lu, Ll, Lt, Lm and Lo in a
  // row. Combining marks fall outside it.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

bool isNumber(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  if (c > 0x10FFFF) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

std::string trimmed(std::string_view text) {
  auto s = decode(text);
  size_t a = 0, b = s.size();
  while (a < b && isWhiteSpace(s[a])) ++a;
  while (b > a && isWhiteSpace(s[b - 1])) --b;
  // Untrimmed text returns with its own bytes, malformed ones included. Once something is trimmed,
  // the text goes through encode() and malformed bytes come out as U+FFFD.
  if (a == 0 && b == s.size()) return std::string(text);
  return encode(std::u32string_view(s).substr(a, b - a));
}

std::vector<size_t> characterStarts(std::string_view text) {
  std::vector<size_t> starts;
  // A negative previous means there is no usable left neighbour, which also makes the first
  // character a start.
  utf8proc_int32_t state = 0, previous = -1;
  for (size_t i = 0; i < text.size();) {
    utf8proc_int32_t c = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    const size_t width = n > 0 ? static_cast<size_t>(n) : 1;
    if (n <= 0) c = -1;
    // Around a malformed byte every byte stands alone.
    if (previous < 0 || c < 0) {
      starts.push_back(i);
      // The break state describes a run of valid scalars, so it must not carry over a malformed
      // byte.
      state = 0;
    } else if (utf8proc_grapheme_break_stateful(previous, c, &state)) {
      starts.push_back(i);
    }
    previous = c;
    i += width;
  }
  // The closing offset lets character i be read as starts[i] up to starts[i + 1]. Empty text gives
  // just {0}.
  starts.push_back(text.size());
  return starts;
}

std::string composed(std::string_view text) {
  bool ascii = true;
  for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  // ASCII is already in Form C, so the allocation in utf8proc is skipped.
  if (ascii) return std::string(text);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(text);
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  // utf8proc_map allocates its result with malloc, and the caller has to free it.
  std::free(out);
  return result;
}

}  // namespace skerrow::unicode

#pragma once
// Text helpers shared by the tool-call code: UTF-8 decoding, Unicode white space, grapheme
// clusters and canonical equivalence. Every function is total over arbitrary bytes: invalid
// UTF-8 is read one byte at a time as U+FFFD and never read past the end of the view.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pellucor::text {

/// Decodes the scalar at `pos`; returns it and sets `length` to the bytes used (at least 1).
char32_t decode(std::string_view s, size_t pos, size_t& length);
/// Appends the UTF-8 form of a scalar.
void appendUTF8(std::string& out, char32_t scalar);

/// The Unicode White_Space property (line breaks included).
bool isWhitespace(char32_t c);
/// White space without the line breaks: the tab and the space separators (category Zs).
bool isBlank(char32_t c);
/// Unicode letters and marks (categories L and M).
bool isLetter(char32_t c);
/// Unicode numbers (category N).
bool isNumber(char32_t c);

/// The same as nextCharacter for any text (the general case).
size_t nextCharacterOfAny(std::string_view s, size_t pos);
/// Byte offset where the extended grapheme cluster that starts at `pos` ends.
inline size_t nextCharacter(std::string_view s, size_t pos) {
  // An ASCII character other than CR followed by another ASCII byte is a cluster of its own.
  if (pos + 1 < s.size()) {
    auto a = static_cast<unsigned char>(s[pos]), b = static_cast<unsigned char>(s[pos + 1]);
    if ((a | b) < 0x80 && a != '\r') return pos + 1;
  }
  return nextCharacterOfAny(s, pos);
}
/// Byte offset where the cluster that ends at `end` starts.
size_t previousCharacter(std::string_view s, size_t end);
/// Number of extended grapheme clusters.
size_t characterCount(std::string_view s);
/// Number of Unicode scalars.
size_t scalarCount(std::string_view s);
/// True when the cluster at `pos` is exactly the one ASCII character `c`.
inline bool characterIs(std::string_view s, size_t pos, char c) {
  return pos < s.size() && s[pos] == c && nextCharacter(s, pos) == pos + 1;
}

/// Offset of the first character at or after `pos` that is not white space (the end when there is
/// none): a character is white space when each of its scalars is ("\r\n" is, a space carrying a
/// combining mark is not).
size_t skipWhitespace(std::string_view s, size_t pos);
/// True when any scalar is white space.
bool containsWhitespace(std::string_view s);

/// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);
std::string_view trimStart(std::string_view s);
/// Trims Unicode white space other than line breaks (isBlank) at both ends.
std::string_view trimSpaceSeparators(std::string_view s);

bool isASCII(std::string_view s);
/// Canonical composition (NFC); invalid UTF-8 is returned unchanged.
std::string nfc(std::string_view s);
/// Canonical equivalence.
bool canonicallyEqual(std::string_view a, std::string_view b);
/// Whether `names` holds a text canonically equivalent to `name` (the exact text is looked up
/// first; only a miss compares the names that are not plain ASCII).
bool containsCanonically(const std::set<std::string>& names, std::string_view name);

std::string lowercasedASCII(std::string_view s);
/// Lower-cases every scalar (simple case mapping).
std::string lowercased(std::string_view s);

inline bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
inline bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
/// Whether the last character is a line feed (a CR LF pair is one character, and not a line feed).
inline bool endsWithLineFeed(std::string_view s) {
  return !s.empty() && s.back() == '\n' && (s.size() < 2 || s[s.size() - 2] != '\r');
}
/// Removes every occurrence of `what`.
std::string removingAll(std::string_view s, std::string_view what);
/// Text with invalid UTF-8 replaced, safe to hand to a JSON writer.
std::string validUTF8(std::string_view s);

} // namespace pellucor::text

namespace pellucor::text {
/// Reads the whole text as a C-locale floating-point literal (decimal or hexadecimal with "0x",
/// optional sign and exponent); infinities, NaN and overflow give none.
std::optional<double> finiteDouble(std::string_view s);
} // namespace pellucor::text

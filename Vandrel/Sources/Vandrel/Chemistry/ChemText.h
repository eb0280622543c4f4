#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::chemtext {

/// One scalar of a UTF-8 text; a malformed byte reads as U+FFFD of length 1.
struct Scalar {
    char32_t cp = 0;
    uint32_t len = 1;
};

Scalar decodeAt(std::string_view s, size_t i);

inline bool isAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool isLower(char32_t c) { return c >= 'a' && c <= 'z'; }

/// U+0009..U+000D, space, U+0085 and the space, line and paragraph separators.
bool isSpace(char32_t c);
/// LF, VT, FF, CR, NEL, LS, PS.
bool isLineTerminator(char32_t c);
/// A decimal digit of any script (general category Nd).
bool isDecimalDigit(char32_t c);

/// The text split into user-perceived characters (extended grapheme clusters).
std::vector<std::string_view> graphemes(std::string_view s);

/// The text without white space (as `isSpace`) at either end.
std::string_view trimSpace(std::string_view s);
/// The text without white space at its end.
std::string_view trimSpaceEnd(std::string_view s);

} // namespace vandrel::chemtext

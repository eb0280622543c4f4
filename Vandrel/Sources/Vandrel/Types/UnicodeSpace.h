#pragma once

// White space of outside text as Unicode defines it, read straight from UTF-8 bytes.

#include <cstddef>
#include <string_view>

namespace vandrel {

/// Byte length of the white-space character (the Unicode White_Space property) that starts at
/// `p`, or 0. With `horizontalOnly`, only spaces and the tab count (the Zs characters and U+0009:
/// no line or paragraph breaks).
inline size_t unicodeSpaceAt(std::string_view s, size_t p, bool horizontalOnly = false) {
    auto at = [&](size_t k) { return p + k < s.size() ? static_cast<unsigned char>(s[p + k]) : 0u; };
    const unsigned b = at(0);
    if (b == ' ' || b == '\t') return 1;
    if (b >= 0x0A && b <= 0x0D) return horizontalOnly ? 0 : 1;
    if (b == 0xC2 && at(1) == 0xA0) return 2;                                           // U+00A0
    if (b == 0xC2 && at(1) == 0x85) return horizontalOnly ? 0 : 2;                      // U+0085
    if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;                          // U+1680
    if (b == 0xE2 && at(1) == 0x80) {
        const unsigned c = at(2);
        if ((c >= 0x80 && c <= 0x8A) || c == 0xAF) return 3;                            // U+2000-200A, 202F
        if (c == 0xA8 || c == 0xA9) return horizontalOnly ? 0 : 3;                      // U+2028, 2029
    }
    if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;                          // U+205F
    if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;                          // U+3000
    return 0;
}

/// Byte length of the white-space character that ends just before `end`, or 0.
inline size_t unicodeSpaceEndingAt(std::string_view s, size_t end, bool horizontalOnly = false) {
    for (size_t n = 1; n <= 3 && n <= end; ++n)
        if (unicodeSpaceAt(s, end - n, horizontalOnly) == n) return n;
    return 0;
}

/// The text without Unicode white space at either end.
inline std::string_view trimUnicodeSpace(std::string_view v, bool horizontalOnly = false) {
    size_t a = 0, b = v.size();
    while (a < b) {
        const size_t n = unicodeSpaceAt(v, a, horizontalOnly);
        if (n == 0 || a + n > b) break;
        a += n;
    }
    while (b > a) {
        const size_t n = unicodeSpaceEndingAt(v, b, horizontalOnly);
        if (n == 0 || b - n < a) break;
        b -= n;
    }
    return v.substr(a, b - a);
}

} // namespace vandrel

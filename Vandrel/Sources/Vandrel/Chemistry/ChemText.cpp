/*
 * Decodes UTF-8 one scalar at a time and builds character tests, trimming and splitting into
 * graphemes on that. A malformed byte still counts as one step, so the loops always move forward.
 * The returned views point into the caller's text and must not outlive it.
 */
#include "Vandrel/Chemistry/ChemText.h"

#include <utf8proc.h>

namespace vandrel::chemtext {

// i must lie before the end of s, because the first byte is read without a check. The bytes E2 82
// AC give 0x2000 + 0x80 + 0x2C = U+20AC with length 3.
Scalar decodeAt(std::string_view s, size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const size_t left = s.size() - i;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {b0, 1};
    auto cont = [&](size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
    // C0 and C1 are excluded because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
        const char32_t c = char32_t((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
        // Overlong forms and surrogates fall through to the U+FFFD result.
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        const char32_t c = char32_t((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F));
        if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4};
    }
    return {0xFFFD, 1};
}

bool isSpace(char32_t c) {
    if (c <= 0x7F) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isLineTerminator(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isDecimalDigit(char32_t c) {
    if (c <= 0x7F) return isDigit(c);
    return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

std::vector<std::string_view> graphemes(std::string_view s) {
    std::vector<std::string_view> out;
    size_t begin = 0;
    size_t i = 0;
    utf8proc_int32_t state = 0;
    char32_t prev = 0;
    bool havePrev = false;
    while (i < s.size()) {
        const Scalar sc = decodeAt(s, i);
        if (havePrev) {
            // Some rules look back further than two scalars, as with flag pairs, so one state has
            // to run through the whole text in order.
            const bool brk = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                              static_cast<utf8proc_int32_t>(sc.cp), &state);
            if (brk) {
                out.push_back(s.substr(begin, i - begin));
                begin = i;
            }
        }
        prev = sc.cp;
        havePrev = true;
        i += sc.len;
    }
    // No break is reported after the last cluster, so it is added here; an empty text gives an
    // empty list.
    if (i > begin) out.push_back(s.substr(begin, i - begin));
    return out;
}

std::string_view trimSpaceEnd(std::string_view s) {
    // Walk forward, remembering where the last non-space scalar ends.
    size_t keep = 0;
    for (size_t i = 0; i < s.size();) {
        const Scalar sc = decodeAt(s, i);
        i += sc.len;
        if (!isSpace(sc.cp)) keep = i;
    }
    // For a text of nothing but white space keep is still 0 and the result is empty.
    return s.substr(0, keep);
}

std::string_view trimSpace(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const Scalar sc = decodeAt(s, i);
        if (!isSpace(sc.cp)) break;
        i += sc.len;
    }
    return trimSpaceEnd(s.substr(i));
}

} // namespace vandrel::chemtext

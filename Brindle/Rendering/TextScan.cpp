/*
 * Decodes UTF-8 text scalar by scalar and builds classification, character counting, lower-casing
 * and line splitting on top. The walks over whole texts share decodeAt: they start at 0, add the
 * length it reports and stop at the end of the text. Functions that return views point into the
 * caller's text, which must stay alive as long as they are used.
 */
#include "Rendering/TextScan.h"

#include "PellucorCommon/Tool/Text.h"

#include <utf8proc.h>

namespace brindle::textscan {

char32_t decodeAt(std::string_view text, std::size_t pos, std::size_t& length) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                    static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    // A length of 1 on failure keeps callers moving: the bad byte becomes U+FFFD and decoding
    // resumes at the next one. Callers must keep pos below the size, since the length is 1 at the
    // end of the text as well.
    if (n <= 0) {
        length = 1;
        return 0xFFFD;
    }
    length = static_cast<std::size_t>(n);
    return static_cast<char32_t>(cp);
}

void appendScalar(std::string& out, char32_t c) {
    utf8proc_uint8_t buf[4];
    // Four bytes are enough for any scalar. For a value above U+10FFFF utf8proc reports 0 bytes,
    // and nothing is appended.
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool isSpaceOrTab(char32_t c) { return pellucor::text::isBlank(c); }

bool isWhiteSpace(char32_t c) { return pellucor::text::isWhitespace(c); }

bool isLetterOrNumber(char32_t c) {
    // Setting bit 0x20 folds "A" (0x41) to "a" (0x61), so one range covers both cases. The
    // neighbours stay out: "@" becomes 0x60 and "[" becomes 0x7B.
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    // Relies on utf8proc numbering its letter categories (LU to LO) and number categories (ND to
    // NO) consecutively.
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO ? true
         : (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

bool isMathScalar(char32_t c) {
    // ASCII is ruled out first, so "+", "<" and "=" give false although their category is Sm.
    if (c < 0x80) return false;
    if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_SM) return true;
    // Other_Math: the math operator, arrow and letter blocks, and the Greek symbol variants.
    return (c >= 0x2190 && c <= 0x21FF) || (c >= 0x2200 && c <= 0x22FF) || (c >= 0x2308 && c <= 0x230B) ||
           (c >= 0x27C0 && c <= 0x27FF) || (c >= 0x2900 && c <= 0x2AFF) || (c >= 0x1D400 && c <= 0x1D7FF) ||
           (c >= 0x1EE00 && c <= 0x1EEFF) || c == 0x3D0 || c == 0x3D1 || c == 0x3D2 || c == 0x3D5 ||
           c == 0x3F0 || c == 0x3F1 || c == 0x3F4 || c == 0x3F5 || c == 0x2032 || c == 0x2033 || c == 0x2034 ||
           c == 0x2102 || c == 0x2107 || (c >= 0x210A && c <= 0x2113) || c == 0x2115 || (c >= 0x2119 && c <= 0x211D) ||
           c == 0x2124 || c == 0x2128 || c == 0x212C || c == 0x212D || (c >= 0x212F && c <= 0x2131) ||
           (c >= 0x2133 && c <= 0x2138);
}

std::string_view trimSpacesAndTabs(std::string_view text) { return pellucor::text::trimSpaceSeparators(text); }
std::string_view trimWhiteSpace(std::string_view text) { return pellucor::text::trim(text); }

std::string_view prefixCharacters(std::string_view text, std::size_t count) {
    std::size_t pos = 0, chars = 0;
    utf8proc_int32_t state = 0;
    char32_t prev = 0;
    bool first = true;
    while (pos < text.size()) {
        std::size_t len = 0;
        const char32_t c = decodeAt(text, pos, len);
        const bool boundary = first || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                                        static_cast<utf8proc_int32_t>(c), &state);
        if (boundary) {
            // The limit is checked when the next character starts, not when the last one is
            // counted, so trailing marks are kept. For "e", U+0301, "x" and a count of 1, the mark
            // at byte 1 is no boundary and the "x" at byte 3 ends the prefix: 3 bytes. A count of
            // 0 returns an empty view at once, and a shorter text comes back whole.
            if (chars == count) return text.substr(0, pos);
            ++chars;
        }
        first = false;
        prev = c;
        pos += len;
    }
    return text;
}

std::size_t characterCount(std::string_view text) {
    std::size_t pos = 0, chars = 0;
    // Carries context between the break tests, which emoji sequences and flag pairs need. It has
    // to start at 0 and see each pair of neighbours in order.
    utf8proc_int32_t state = 0;
    char32_t prev = 0;
    bool first = true;
    while (pos < text.size()) {
        std::size_t len = 0;
        const char32_t c = decodeAt(text, pos, len);
        if (first || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                      static_cast<utf8proc_int32_t>(c), &state))
            ++chars;
        first = false;
        prev = c;
        pos += len;
    }
    return chars;
}

std::string lowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = 0;
        const char32_t c = decodeAt(text, pos, len);
        // Maps one scalar to one scalar, but the byte length can change: the Kelvin sign (3 bytes)
        // becomes "k" (1 byte). Offsets into the result therefore do not fit the input.
        appendScalar(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        pos += len;
    }
    return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            // The rest is added even when empty, so there is at least one piece: "" gives one and
            // "a\n" gives "a" and "". A "\r" before the newline stays in its piece.
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

} // namespace brindle::textscan

/*
 * Walks UTF-8 text one code point at a time through a shared decoder, which cutting into
 * graphemes, trimming and lower-casing use alike. A byte that does not decode is carried through
 * as a one-byte unit, so damaged text still comes out. Folding hands the whole text to utf8proc
 * instead and falls back to lower-casing when that fails.
 */
#include "Data/TextRules.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

namespace brindle::text {

namespace {

// Decodes one code point at `i`; invalid bytes come back as themselves (one byte).
utf8proc_int32_t decode(std::string_view s, std::size_t i, std::size_t& length) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i), &cp);
    if (n <= 0) {
        // The length of 1 keeps every caller's loop moving forward past a bad byte, and -1 can't
        // be mistaken for a code point.
        length = 1;
        return -1;
    }
    length = std::size_t(n);
    return cp;
}

bool isSpace(utf8proc_int32_t cp, bool lineBreaks) {
    // Line breaks are settled first, so with `lineBreaks` false they count as text and stop a
    // trim. Tab is named below because its Unicode category is not the space separator one.
    if (cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x85 || cp == 0x2028 || cp == 0x2029)
        return lineBreaks;
    if (cp == '\t' || cp == ' ') return true;
    return utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

void append(std::string& out, utf8proc_int32_t cp) {
    // Four bytes are the longest UTF-8 form of a code point.
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), std::size_t(n));
}

} // namespace

// The pieces are views into `s`, so its text must outlive them.
std::vector<std::string_view> graphemes(std::string_view s, std::size_t limit) {
    std::vector<std::string_view> out;
    if (limit == 0) return out;
    std::size_t start = 0, i = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (i < s.size()) {
        std::size_t len;
        auto cp = decode(s, i, len);
        // A cluster ends before `cp` when either neighbour is an invalid byte or the Unicode rules
        // allow a break. For "e", U+0301, "x" the only break found is before "x", giving a
        // three-byte cluster and then "x".
        if (i > start && (cp < 0 || previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state))) {
            out.push_back(s.substr(start, i - start));
            if (out.size() == limit) return out;
            start = i;
        }
        previous = cp;
        i += len;
    }
    if (i > start) out.push_back(s.substr(start, i - start));
    return out;
}

std::string trim(std::string_view s, bool lineBreaks) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        std::size_t len;
        auto cp = decode(s, begin, len);
        if (cp < 0 || !isSpace(cp, lineBreaks)) break;
        begin += len;
    }
    // Walk forward to find the last non-space code point.
    std::size_t lastEnd = begin;
    // For "  a b " `begin` is 2 and `lastEnd` moves to 3, then 5, giving "a b"; text of spaces
    // only leaves both equal and gives an empty string.
    for (std::size_t i = begin; i < end;) {
        std::size_t len;
        auto cp = decode(s, i, len);
        i += len;
        if (cp < 0 || !isSpace(cp, lineBreaks)) lastEnd = i;
    }
    return std::string(s.substr(begin, lastEnd - begin));
}

std::string joinLines(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\n') c = ' ';
    return out;
}

std::string groupedDigits(unsigned long long n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: 1234567 gets one with six
        // left and one with three left, "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string lowercased(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len;
        auto cp = decode(s, i, len);
        if (cp < 0) out.append(s.substr(i, len));
        else append(out, utf8proc_tolower(cp));
        i += len;
    }
    return out;
}

std::string folded(std::string_view s) {
    // Plain ASCII folds to its lower case (decomposition and marks leave it as it is), which the
    // search of a long history does for every message at each key.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return out;
    }
    utf8proc_uint8_t* result = nullptr;
    // Decomposing splits an accented letter into its base and its mark, so that the mark can be
    // dropped: "É" becomes "e".
    auto options = utf8proc_option_t(UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK | UTF8PROC_COMPAT);
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), utf8proc_ssize_t(s.size()), &result,
                          options);
    if (n < 0) return lowercased(s); // invalid UTF-8: plain lower-casing is the best we can do
    std::string out(reinterpret_cast<const char*>(result), std::size_t(n));
    // utf8proc allocates the result with malloc, so it must be released with `free`.
    std::free(result);
    return out;
}

} // namespace brindle::text

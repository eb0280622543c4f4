/*
 * Splits UTF-8 text into user-perceived characters (grapheme clusters) and builds trimming,
 * counting and suffix checks on those boundaries. Nearly everything rests on characterBoundaries,
 * which decodes scalar by scalar and tolerates invalid bytes. Functions that return a string_view
 * point into the caller's text, which must outlive the result.
 */
#include "PellucorCommon/Utilities/UnicodeText.h"

#include "PellucorCommon/Tool/Text.h"

#include <utf8proc.h>

#include <algorithm>

namespace pellucor::unicode {

namespace {

// Decodes the scalar at text[pos]; returns its byte length (1 for an invalid byte, with scalar -1).
std::size_t decodeAt(std::string_view text, std::size_t pos, utf8proc_int32_t& scalar) {
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &scalar);
    if (n <= 0) {
        scalar = -1;
        return 1;
    }
    return static_cast<std::size_t>(n);
}

} // namespace

std::vector<std::size_t> characterBoundaries(std::string_view text) {
    std::vector<std::size_t> out;
    out.reserve(text.size() + 1);
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    std::size_t pos = 0;
    while (pos < text.size()) {
        utf8proc_int32_t scalar;
        std::size_t len = decodeAt(text, pos, scalar);
        // The first scalar and both sides of an invalid byte always start a character, and the
        // break state restarts there. For "e" followed by U+0301 (three bytes) the result is 0 and
        // 3: one character.
        if (previous < 0 || scalar < 0) {
            out.push_back(pos);
            state = 0;
        } else if (utf8proc_grapheme_break_stateful(previous, scalar, &state)) {
            out.push_back(pos);
        }
        previous = scalar;
        pos += len;
    }
    // The end is always a boundary, so empty text yields {0} and a count of 0.
    out.push_back(text.size());
    return out;
}

std::size_t characterCount(std::string_view text) {
    return characterBoundaries(text).size() - 1;
}

bool startsWithWhitespace(std::string_view text) {
    if (text.empty()) return false;
    utf8proc_int32_t scalar;
    decodeAt(text, 0, scalar);
    return scalar >= 0 && text::isWhitespace(static_cast<char32_t>(scalar));
}

std::string_view lastCharacter(std::string_view text) {
    if (text.empty()) return {};
    auto b = characterBoundaries(text);
    // Non-empty text has at least two boundaries, so this index is valid.
    return text.substr(b[b.size() - 2]);
}

bool endsInVisibleCharacter(std::string_view text) {
    auto last = lastCharacter(text);
    return !last.empty() && !startsWithWhitespace(last);
}

bool endsWithReplacementCharacter(std::string_view text) {
    return lastCharacter(text) == "\xEF\xBF\xBD";
}

std::string_view trimLeadingWhitespace(std::string_view text) {
    auto b = characterBoundaries(text);
    // Stops at the end boundary at the latest, so all-whitespace text gives an empty view.
    std::size_t i = 0;
    while (i + 1 < b.size() && startsWithWhitespace(text.substr(b[i], b[i + 1] - b[i]))) ++i;
    return text.substr(b[i]);
}

std::string_view trimTrailingWhitespace(std::string_view text) {
    auto b = characterBoundaries(text);
    std::size_t i = b.size() - 1; // index of the end boundary
    while (i > 0 && startsWithWhitespace(text.substr(b[i - 1], b[i] - b[i - 1]))) --i;
    return text.substr(0, b[i]);
}

std::string_view trimWhitespace(std::string_view text) {
    return trimTrailingWhitespace(trimLeadingWhitespace(text));
}

std::size_t commonScalarPrefixBytes(std::string_view a, std::string_view b) {
    std::size_t pos = 0;
    while (pos < a.size() && pos < b.size()) {
        utf8proc_int32_t sa, sb;
        std::size_t la = decodeAt(a, pos, sa);
        std::size_t lb = decodeAt(b, pos, sb);
        // The bytes are compared too, because different invalid bytes both decode to -1 with
        // length 1.
        if (la != lb || sa != sb || a.substr(pos, la) != b.substr(pos, lb)) break;
        pos += la;
    }
    return pos;
}

std::size_t characterStartAtOrBefore(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return text.size();
    auto b = characterBoundaries(text);
    // Finds the first boundary past the offset. The one before it exists, since the list starts at
    // 0.
    auto it = std::upper_bound(b.begin(), b.end(), offset);
    return *(it - 1);
}

// Tells how many trailing bytes could be the start of a pattern. With "hi <to" and the pattern
// "<tool>", lengths 5 and 4 fail, 3 matches "<to", and 3 is returned.
std::size_t heldBackSuffixBytes(std::string_view text, const std::vector<std::string>& patterns) {
    std::size_t best = 0;
    for (const auto& p : patterns) {
        if (p.size() < 2) continue;
        // Capped one byte short of the pattern, so a complete match at the end is not counted as
        // such.
        std::size_t maxK = std::min(p.size() - 1, text.size());
        for (std::size_t k = maxK; k > best; --k) {
            if (text.compare(text.size() - k, k, p.data(), k) == 0) {
                best = k;
                break;
            }
        }
    }
    if (best == 0) return 0;
    // The cut moves back to a character start, so the result can exceed the matched length but
    // never splits a character.
    return text.size() - characterStartAtOrBefore(text, text.size() - best);
}

// Accepts letters, numbers and underscores: "a_1" passes, "a-b" does not. Combining marks and
// invalid bytes fail, while empty text passes.
bool isLabelWord(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        utf8proc_int32_t scalar;
        pos += decodeAt(text, pos, scalar);
        if (scalar < 0) return false;
        if (scalar == '_') continue;
        switch (utf8proc_category(scalar)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            break;
        default:
            return false;
        }
    }
    return true;
}

} // namespace pellucor::unicode

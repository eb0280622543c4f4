/*
 * Converts UTF-8 text between cases and tests its case, using full mappings in which one character
 * may become several. Each public function decodes the text to code points, finds each one in the
 * sorted caseEntries table through entry, and appends either the mapped text or the character
 * itself. The functions that lowercase inside a word decode the entire text first, because the
 * form of a capital sigma depends on the characters on both sides of it. No state is kept between
 * calls.
 */
#include "Tokenizers/Jinja/Casing.h"

#include "Tokenizers/Unicode.h"

#include <algorithm>
#include <cstdint>

namespace tokenizers::jinja::casing {

namespace {

// A null mapping means the character maps to itself in that direction. An entry may have a mapping
// and no flags; such a character does not count as cased.
struct CaseEntry {
    uint32_t cp;
    uint8_t flags; // 1 uppercase, 2 lowercase, 4 titlecase
    const char* upper;
    const char* lower;
    const char* title;
    const char* fold;
};

#include "Casing.inc"

const CaseEntry* entry(char32_t c) {
    auto end = caseEntries + sizeof caseEntries / sizeof caseEntries[0];
    // The binary search needs caseEntries sorted by ascending cp.
    auto it = std::lower_bound(caseEntries, end, c, [](const CaseEntry& e, char32_t v) { return e.cp < v; });
    return it != end && it->cp == c ? it : nullptr;
}

enum Which { toUpper, toLower, toTitle, toFold };

void map(std::string& out, char32_t c, Which w) {
    const CaseEntry* e = entry(c);
    const char* m = !e ? nullptr : w == toUpper ? e->upper : w == toLower ? e->lower : w == toTitle ? e->title : e->fold;
    if (m) out += m;
    else unicode::append(out, c);
}

bool cased(char32_t c) {
    const CaseEntry* e = entry(c);
    return e && e->flags;
}

// Characters a word may contain without ending it, for the final-sigma rule.
bool caseIgnorable(char32_t c) {
    if (c == '\'' || c == '.' || c == ':' || c == '^' || c == '`' || c == 0xB7 || c == 0x2019) return true;
    return (unicode::category(c) & (unicode::Mn | unicode::Me | unicode::Cf | unicode::Lm | unicode::Sk)) != 0;
}

std::u32string scalars(std::string_view s) {
    std::u32string u;
    size_t p = 0;
    while (p < s.size()) u.push_back(unicode::decodeOne(s, p));
    return u;
}

// Capital sigma lowercases to the final form after a cased letter and before none.
bool finalSigma(const std::u32string& u, size_t i) {
    // The nearest character before the sigma that is not ignorable decides: a sigma at the start
    // of the text, or after a space, is never final.
    size_t j = i;
    bool before = false;
    while (j > 0) {
        char32_t c = u[--j];
        if (caseIgnorable(c)) continue;
        before = cased(c);
        break;
    }
    if (!before) return false;
    // Looking forward, the end of the text counts as the end of the word, so the last sigma of an
    // all-capital word becomes U+03C2 and an inner one U+03C3.
    for (size_t k = i + 1; k < u.size(); ++k) {
        if (caseIgnorable(u[k])) continue;
        return !cased(u[k]);
    }
    return true;
}

void lowerAt(std::string& out, const std::u32string& u, size_t i) {
    if (u[i] == 0x3A3) unicode::append(out, finalSigma(u, i) ? 0x3C2 : 0x3C3);
    else map(out, u[i], toLower);
}

} // namespace

std::string upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t p = 0;
    while (p < s.size()) map(out, unicode::decodeOne(s, p), toUpper);
    return out;
}

std::string upperChar(char32_t c) {
    std::string out;
    map(out, c, toUpper);
    return out;
}

std::string lower(std::string_view s) {
    std::u32string u = scalars(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < u.size(); ++i) lowerAt(out, u, i);
    return out;
}

std::string casefold(std::string_view s) {
    std::string out;
    size_t p = 0;
    while (p < s.size()) map(out, unicode::decodeOne(s, p), toFold);
    return out;
}

std::string title(std::string_view s) {
    std::u32string u = scalars(s);
    std::string out;
    bool previousCased = false;
    for (size_t i = 0; i < u.size(); ++i) {
        if (previousCased) lowerAt(out, u, i);
        else map(out, u[i], toTitle);
        // The source character counts, not its mapping. An apostrophe is uncased, so "it's"
        // becomes "It'S".
        previousCased = cased(u[i]);
    }
    return out;
}

std::string capitalize(std::string_view s) {
    std::u32string u = scalars(s);
    std::string out;
    for (size_t i = 0; i < u.size(); ++i) {
        if (i == 0) map(out, u[i], toTitle);
        else lowerAt(out, u, i);
    }
    return out;
}

std::string swapcase(std::string_view s) {
    std::u32string u = scalars(s);
    std::string out;
    for (size_t i = 0; i < u.size(); ++i) {
        const CaseEntry* e = entry(u[i]);
        if (e && (e->flags & 1)) lowerAt(out, u, i);
        else if (e && (e->flags & 2)) map(out, u[i], toUpper);
        else unicode::append(out, u[i]);
    }
    return out;
}

namespace {
// Uncased characters are skipped, so "A1" passes as uppercase, while "1" and the empty text fail
// for want of a cased character.
bool only(std::string_view s, uint8_t refused) {
    bool any = false;
    size_t p = 0;
    while (p < s.size()) {
        const CaseEntry* e = entry(unicode::decodeOne(s, p));
        if (!e || !e->flags) continue;
        if (e->flags & refused) return false;
        any = true;
    }
    return any;
}
} // namespace

bool isUpper(std::string_view s) { return only(s, 2 | 4); }
bool isLower(std::string_view s) { return only(s, 1 | 4); }

} // namespace tokenizers::jinja::casing

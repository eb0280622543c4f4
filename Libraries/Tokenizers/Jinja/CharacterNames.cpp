/*
 * Finds the code point that a Unicode character name stands for, ignoring ASCII case. Hangul
 * syllables are computed from their letter names, names ending in a hexadecimal code are checked
 * against nameRanges, and the rest are split into words whose indices are compared with the
 * generated nameEntries table. The word list is built once, on the first name that gets that far,
 * and kept.
 */
#include "Tokenizers/Jinja/Parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tokenizers::jinja {

namespace {

#include "CharacterNames.inc"

struct Words {
    std::vector<std::string_view> list; // sorted, as generated
    Words() {
        list.reserve(nameWordCount);
        const char* p = nameWords;
        for (unsigned k = 0; k < nameWordCount; ++k) {
            size_t n = std::strlen(p);
            list.emplace_back(p, n);
            p += n + 1;
        }
    }
    int find(std::string_view w) const {
        auto it = std::lower_bound(list.begin(), list.end(), w);
        return it != list.end() && *it == w ? int(it - list.begin()) : -1;
    }
};

const char* const hangulL[] = {"G", "GG", "N", "D", "DD", "R", "M", "B", "BB", "S", "SS", "", "J", "JJ", "C", "K", "T", "P", "H"};
const char* const hangulV[] = {"A", "AE", "YA", "YAE", "EO", "E", "YEO", "YE", "O", "WA", "WAE", "OE", "YO", "U", "WEO", "WE", "WI", "YU", "EU", "YI", "I"};
const char* const hangulT[] = {"", "G", "GG", "GS", "N", "NJ", "NH", "D", "L", "LG", "LM", "LB", "LS", "LT", "LP", "LH", "M", "B", "BS", "S", "SS", "NG", "J", "C", "K", "T", "P", "H"};

// The longest entry of `table` that `s` starts with, consumed; -1 when none matches.
template <size_t N>
int longestPrefix(std::string_view& s, const char* const (&table)[N]) {
    // An empty table entry matches any text with length 0, so a syllable without a first or last
    // consonant still gets an index. A longer match wins: "GG" is preferred to "G".
    int best = -1;
    size_t bestLen = 0;
    for (size_t k = 0; k < N; ++k) {
        size_t n = std::strlen(table[k]);
        if (s.substr(0, n) == table[k] && (best < 0 || n > bestLen)) {
            best = int(k);
            bestLen = n;
        }
    }
    if (best >= 0) s.remove_prefix(bestLen);
    return best;
}

bool hangulSyllable(std::string_view s, char32_t& cp) {
    // The three declarators run left to right, each consuming its part of s, so their order
    // matters. "GAG" gives l=0, v=0, t=1 and thus 0xAC00 + 1 = U+AC01.
    int l = longestPrefix(s, hangulL), v = longestPrefix(s, hangulV), t = longestPrefix(s, hangulT);
    if (l < 0 || v < 0 || t < 0 || !s.empty()) return false;
    cp = char32_t(0xAC00 + (l * 21 + v) * 28 + t);
    return true;
}

} // namespace

bool lookupCharacterName(std::string_view name, char32_t& cp) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string_view n = upper;
    if (n.substr(0, 16) == "HANGUL SYLLABLE ") return hangulSyllable(n.substr(16), cp);
    size_t dash = n.rfind('-');
    // Four to six digits also keep std::stoul within range. A suffix that fits no range falls
    // through to the word search, since ordinary names may contain hyphens too.
    if (dash != std::string_view::npos && n.size() - dash - 1 >= 4 && n.size() - dash - 1 <= 6) {
        std::string_view hex = n.substr(dash + 1);
        if (std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
            uint32_t v = uint32_t(std::stoul(std::string(hex), nullptr, 16));
            for (auto& r : nameRanges)
                if (n.substr(0, dash) == r.prefix && v >= r.first && v <= r.last) {
                    cp = v;
                    return true;
                }
        }
    }
    static const Words words;
    std::vector<uint16_t> wanted;
    size_t start = 0;
    while (start <= n.size()) {
        size_t sp = n.find(' ', start);
        std::string_view w = n.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
        int k = words.find(w);
        if (k < 0) return false;
        wanted.push_back(uint16_t(k));
        if (sp == std::string_view::npos) break;
        start = sp + 1;
    }
    const size_t total = sizeof nameEntries / sizeof nameEntries[0];
    // Each record is the high 16 bits of the code point, the low 16 bits, a word count and then
    // that many word indices, so the next record starts 3 + count further on.
    for (size_t at = 0; at + 3 <= total;) {
        size_t count = nameEntries[at + 2];
        if (count == wanted.size() && std::equal(wanted.begin(), wanted.end(), nameEntries + at + 3)) {
            cp = (char32_t(nameEntries[at]) << 16) | nameEntries[at + 1];
            return true;
        }
        at += 3 + count;
    }
    return false;
}

} // namespace tokenizers::jinja

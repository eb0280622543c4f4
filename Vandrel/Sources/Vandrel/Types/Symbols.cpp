/*
 * Answers symbol queries by name or by code point from a constant row table, separately for each
 * mode. The first query builds hash maps and an ASCII table that hold row indices into `kRows`,
 * and later queries only read them. A lookup turns its key into a row index, with -1 for no match,
 * and then either copies the row into a `SymbolInfo` or reads just its group. Row order matters,
 * because the first of several rows with the same key wins.
 */
#include "Vandrel/Types/Symbols.h"

#include <array>
#include <string>
#include <unordered_map>

namespace vandrel {

namespace {

const SymbolRow kRows[] = {
#include "Vandrel/Types/SymbolRows.inc"
};

struct Maps {
    // The keys are views of the names in `kRows`, so the maps hold no text of their own.
    std::unordered_map<std::string_view, int> byName[2];
    std::unordered_map<char32_t, int> byCodepoint[2];
    std::array<int, 128> ascii[2];

    Maps() {
        const int n = static_cast<int>(std::size(kRows));
        for (int m = 0; m < 2; ++m) {
            byName[m].reserve(n);
            byCodepoint[m].reserve(n);
        }
        for (int i = 0; i < n; ++i) {
            const auto m = static_cast<int>(kRows[i].mode);
            // `try_emplace` leaves an existing entry alone, so a later row with the same name or
            // code point in this mode stays reachable by index only.
            byName[m].try_emplace(kRows[i].name, i);
            if (kRows[i].codepoint != kNoCodepoint) byCodepoint[m].try_emplace(kRows[i].codepoint, i);
        }
        for (int m = 0; m < 2; ++m) {
            for (int c = 0; c < 128; ++c) {
                char s[2] = {static_cast<char>(c), 0};
                // The explicit length 1 makes character 0 a one-byte key instead of an empty one.
                // A row named by the character wins over a row that merely draws it.
                auto it = byName[m].find(std::string_view(s, 1));
                if (it != byName[m].end()) {
                    ascii[m][c] = it->second;
                    continue;
                }
                auto jt = byCodepoint[m].find(static_cast<char32_t>(c));
                ascii[m][c] = jt != byCodepoint[m].end() ? jt->second : -1;
            }
        }
    }
};

const Maps& maps() {
    // Built once, on first use; C++ guards this initialisation, and the maps are constant
    // afterwards, so concurrent lookups need no lock.
    static const Maps m;
    return m;
}

std::optional<char32_t> singleScalar(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(s[0]);
    size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The length implied by the lead byte must cover the whole string, so "ab" or a control
    // sequence gives nothing.
    if (len != s.size()) return std::nullopt;
    if (len == 1) return lead;
    // The mask keeps the payload bits of the lead byte. For C3 A9, `len` is 2 and the mask 0x1F:
    // 0xC3 gives 3, then (3 << 6) | 0x29 is U+00E9.
    char32_t v = lead & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return v;
}

SymbolInfo fromRow(int r, Mode mode) {
    const auto& row = kRows[r];
    SymbolInfo info{row.name, mode, row.font, row.group, std::nullopt};
    if (row.codepoint != kNoCodepoint) info.codepoint = row.codepoint;
    return info;
}

} // namespace

std::string_view rawValue(Group g) {
    // Indexed by the enumerator's value, so the order must follow `Group`, and a new group also
    // needs the 11 here and in `groupFromRaw` raised.
    static constexpr std::array<std::string_view, 11> raw{"bin",      "close",    "inner",   "open",
                                                          "punct",    "rel",      "accent-token", "mathord",
                                                          "op-token", "spacing",  "textord"};
    return raw[static_cast<size_t>(g)];
}

std::optional<Group> groupFromRaw(std::string_view r) {
    for (int i = 0; i < 11; ++i)
        if (rawValue(static_cast<Group>(i)) == r) return static_cast<Group>(i);
    return std::nullopt;
}

namespace SymbolMaps {

const std::vector<SymbolRow>& rows() {
    static const std::vector<SymbolRow> r(std::begin(kRows), std::end(kRows));
    return r;
}

int indexByName(std::string_view name, Mode mode) {
    const auto& m = maps();
    const auto mi = static_cast<int>(mode);
    // This answer is final even when it is -1, since the ASCII table already combines the name and
    // code point searches.
    if (name.size() == 1 && static_cast<unsigned char>(name[0]) < 0x80)
        return m.ascii[mi][static_cast<unsigned char>(name[0])];
    auto it = m.byName[mi].find(name);
    if (it != m.byName[mi].end()) return it->second;
    if (auto cp = singleScalar(name)) return indexByCodepoint(*cp, mode);
    return -1;
}

int indexByCodepoint(char32_t cp, Mode mode) {
    const auto& m = maps();
    const auto mi = static_cast<int>(mode);
    auto it = m.byCodepoint[mi].find(cp);
    return it != m.byCodepoint[mi].end() ? it->second : -1;
}

} // namespace SymbolMaps

std::optional<SymbolInfo> SymbolInfo::lookup(std::string_view name, Mode mode) {
    const int r = SymbolMaps::indexByName(name, mode);
    if (r < 0) return std::nullopt;
    return fromRow(r, mode);
}

std::optional<SymbolInfo> SymbolInfo::lookup(char32_t cp, Mode mode) {
    const int r = SymbolMaps::indexByCodepoint(cp, mode);
    if (r < 0) return std::nullopt;
    return fromRow(r, mode);
}

std::optional<Group> SymbolInfo::groupOf(std::string_view name, Mode mode) {
    const int r = SymbolMaps::indexByName(name, mode);
    if (r < 0) return std::nullopt;
    return kRows[r].group;
}

} // namespace vandrel

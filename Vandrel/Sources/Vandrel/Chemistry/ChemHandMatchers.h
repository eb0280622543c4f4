#pragma once

#include "Vandrel/Chemistry/ChemRegex.h"

#include <string_view>
#include <unordered_map>

namespace vandrel {

/// The cursor the matchers scan with: a text, where the search began, its end and the position.
struct ChemCursor {
    std::string_view sc;
    size_t start = 0;
    size_t end = 0;
    size_t i = 0;

    ChemCursor(std::string_view text, size_t from) : sc(text), start(from), end(text.size()), i(from) {}

    bool atEnd() const { return i >= end; }
    /// The scalar at the cursor; the cursor must not be at the end.
    char32_t cur() const;
    /// The scalar `n` places on, or none.
    std::optional<char32_t> peek(size_t n) const;
    /// Moves one scalar on (not past the end).
    void advance();
    /// All-or-nothing literal match at the cursor.
    bool consume(std::string_view literal);
    /// "$": the end of the text, or just before one final line terminator.
    bool atDollar() const;
    /// Moves over all white space; the number of scalars passed.
    size_t skipSpaces();
};

namespace ChemHandMatchers {

/// Expression text -> matcher, for the expressions of the pattern table and the fixed ones.
const std::unordered_map<std::string_view, ChemHandMatcher>& table();
/// Matchers for the expressions that would otherwise need a backtracking engine.
const std::unordered_map<std::string_view, ChemHandMatcher>& extra();
/// The matcher of an expression text from either table, or none.
ChemHandMatcher lookup(std::string_view expression);

bool isSpace(char32_t c);

/// A Greek command name after a backslash, with its trailing white space or "{}".
bool greekTail(ChemCursor& c);

// Registration of the compound matchers (defined beside them).
void addCompound(std::unordered_map<std::string_view, ChemHandMatcher>& map);
void addExtra(std::unordered_map<std::string_view, ChemHandMatcher>& map);

} // namespace ChemHandMatchers

} // namespace vandrel

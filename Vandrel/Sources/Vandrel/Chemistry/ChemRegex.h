#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

/// A byte range [begin, end) of a text, on scalar boundaries.
struct ChemRange {
    size_t begin = 0;
    size_t end = 0;
    bool operator==(const ChemRange&) const = default;
};

/// The result of an anchored search: the whole match and one entry per capture group.
struct ChemMatch {
    ChemRange range;
    std::vector<std::optional<ChemRange>> groups;
};

/// A matcher written against the text: (text, from) -> the match starting at `from`, or none.
using ChemHandMatcher = std::optional<ChemMatch> (*)(std::string_view text, size_t from);

/// One named expression of the notation with the matcher that implements it. Every expression
/// the notation uses has a matcher that returns what an anchored search with the expression
/// returns, so no general regular-expression engine runs on untrusted text.
struct ChemRegex {
    std::string pattern;
    ChemHandMatcher hand = nullptr;

    /// Anchored search in `text` from `from` (not after the text's end).
    std::optional<ChemMatch> match(std::string_view text, size_t from) const;

    /// The expression for a text known to have a matcher; a missing one stops the program.
    static ChemRegex fixed(std::string_view pattern);
};

} // namespace vandrel

#pragma once

#include "Vandrel/Chemistry/ChemRegex.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

/// The matched text handed to the actions: one text, or a list of texts.
struct ChemMatchToken {
    bool isList = false;
    std::string s;
    std::vector<std::string> a;

    static ChemMatchToken text(std::string t) { return {false, std::move(t), {}}; }
    static ChemMatchToken list(std::vector<std::string> l) { return {true, {}, std::move(l)}; }
};

/// A successful match: the token and where the remaining input now starts.
struct ChemPatternHit {
    ChemMatchToken token;
    size_t remainder = 0;
};

/// The remaining input: a text and the position it starts at (it always runs to the text's end).
struct ChemInput {
    std::string_view text;
    size_t pos = 0;
    bool empty() const { return pos >= text.size(); }
};

namespace ChemPatterns {

/// A delimiter of a delimited group: literal text or an expression.
struct Side {
    bool isRegex = false;
    std::string_view str;
    const ChemRegex* re = nullptr;
};

struct GroupDelims {
    std::string_view begExcl;
    Side begIncl;
    std::string_view endIncl;
    Side endExcl;
};

/// How one pattern name is matched.
struct Kind {
    enum class Tag : uint8_t { fog, regex, unknown, negPow, sci, stateOfAgg, amount, formula };
    Tag tag = Tag::unknown;
    GroupDelims first;
    std::optional<GroupDelims> part2;
    bool combine = false;
    const ChemRegex* regex = nullptr;
    std::string name;  // for unknown
};

using RegexMap = std::map<std::string, ChemRegex, std::less<>>;

/// The pattern table: name -> expression text, in table order.
struct PatternEntry {
    std::string_view name;
    std::string_view expression;
};
const std::vector<PatternEntry>& patternTable();

Kind resolveKind(std::string_view name, const RegexMap& regexes);

/// Matches at the start of the remaining input; throws ChemError (unknown pattern, extra close).
std::optional<ChemPatternHit> match(const Kind& kind, ChemInput input);

std::optional<ChemPatternHit> findObserveGroups(ChemInput input, const GroupDelims& first,
                                                const std::optional<GroupDelims>& part2, bool combine);

/// The fixed expressions of the pattern layer.
const ChemRegex& reCmdBrace();
const ChemRegex& reBeforeBrace();
const ChemRegex& reAggOpen();
const ChemRegex& reSoaRemainder();
const ChemRegex& reSoaAlt();
const ChemRegex& reNegPow();
const ChemRegex& reSci();
const ChemRegex& reAmountMain();
const ChemRegex& reAmountDollar();
const ChemRegex& reFormulaParenOnly();
const ChemRegex& reFormulaMain();

} // namespace ChemPatterns

} // namespace vandrel

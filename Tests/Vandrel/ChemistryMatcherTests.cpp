// Pattern layer of the chemistry notation: the hand-written matchers, delimited groups and the
// special matchers, each checked against what the notation's expressions accept.
#include "Vandrel/Chemistry/ChemData.h"
#include "Vandrel/Chemistry/ChemError.h"
#include "Vandrel/Chemistry/ChemHandMatchers.h"
#include "Vandrel/Chemistry/ChemPatterns.h"

#include <gtest/gtest.h>

using namespace vandrel;

namespace {

/// "none", or the matched prefix, then " -> " and the token (a list as [x|y]).
std::string hit(std::string_view pattern, std::string_view input) {
    const auto& data = ChemData::shared();
    // The name is resolved to a kind first, and the match then starts at position 0. Exceptions
    // are not caught here, so a misspelt pattern name in a table raises an error instead of
    // passing as "none".
    auto kind = ChemPatterns::resolveKind(pattern, data.regexes);
    auto h = ChemPatterns::match(kind, ChemInput{input, 0});
    if (!h) return "none";
    std::string token;
    if (h->token.isList) {
        token = "[";
        // Empty elements are kept, so a group that took no part still shows by its place:
        // "[|10|-3]" is a list of three whose first element is empty.
        for (size_t i = 0; i < h->token.a.size(); ++i) token += (i ? "|" : "") + h->token.a[i];
        token += "]";
    } else {
        token = h->token.s;
    }
    // remainder is the offset at which the unread input begins. The consumed text and the token
    // are printed separately because they can differ: "{a{b}c}d" consumes "{a{b}c}" but yields
    // "a{b}c", without the outer braces.
    return std::string(input.substr(0, h->remainder)) + " -> " + token;
}

} // namespace

TEST(ChemMatchers, EveryExpressionHasAMatcher) {
    // The table of hand-written matchers holds two entries more than there are expressions, so the
    // sizes alone do not show that each expression is covered; the loop below checks that one by
    // one. Both counts must be updated when a matcher or an expression is added.
    EXPECT_EQ(ChemHandMatchers::table().size(), 64u);
    const auto& data = ChemData::shared();
    EXPECT_EQ(data.regexes.size(), 62u);
    // The name is streamed so that a failure says which expression has no matcher.
    for (const auto& [name, re] : data.regexes) EXPECT_NE(re.hand, nullptr) << name;
    // Every pattern name of every machine resolves to a matcher.
    for (const auto& [machine, def] : data.machines)
        for (const auto& list : def.stateTable)
            for (const auto& t : list)
                EXPECT_NE(t.kind.tag, ChemPatterns::Kind::Tag::unknown) << machine << ": " << t.pattern;
}

// Each row gives a pattern, an input and the text hit() returns for it. Many rows sit in pairs on
// either side of a limit. For patterns ending in "$", one final line end is allowed but not
// consumed: "x$" on "x\r\n" gives "x -> x", while "empty" rejects two newlines. Others fix what
// goes into the token: "1st-level escape" consumes the spaces after "\hline" but leaves them out
// of the token, while "\ca" keeps them.
TEST(ChemMatchers, SingleExpressions) {
    struct Case {
        const char* pattern;
        std::string input;
        const char* expected;
    } cases[] = {
        {"empty", "", " -> "},
        {"empty", "\n", " -> "},
        {"empty", "\r\n", " -> "},
        {"empty", "\n\n", "none"},
        {"x$", "x\r\n", "x -> x"},
        {"x$", "x\n\r", "none"},
        {"else", "\r", "none"},
        {"else", "\xC2\x85", "none"},
        {"else", "\xE2\x80\xA8", "none"},
        {"else", "e\xCC\x81", "e -> e"},
        {"space", "\xC2\xA0", "\xC2\xA0 -> \xC2\xA0"},
        {"space", "\xE3\x80\x80", "\xE3\x80\x80 -> \xE3\x80\x80"},
        {"space", "\xE2\x80\x8B", "none"},
        {"space A", " ", "none"},
        {"space A", " $", "  ->  "},
        {", ", ",   x", ",    -> ,   "},
        {"...", "....", "none"},
        {"...", "...\n", "... -> ..."},
        {"->", "<-->", "<--> -> <-->"},
        {"->", "<=>>", "<=>> -> <=>>"},
        {"->", "<=>x", "<=> -> <=>"},
        {"->", "\xE2\x9F\xB6", "\xE2\x9F\xB6 -> \xE2\x9F\xB6"},
        {"1st-level escape", "\\hline  ", "\\hline   -> \\hline"},
        {"uprightEntities", "pOH-", "pOH -> pOH"},
        {"uprightEntities", "pHx", "none"},
        {"letters", "NaCl", "NaCl -> NaCl"},
        {"letters", "H\\alpha x", "H\\alpha x -> H\\alpha x"},
        {"letters", "a\\beta{}c", "a\\beta{}c -> a\\beta{}c"},
        {"letters", "a\\betac", "a -> a"},
        {"letters", "a\\", "a -> a"},
        {"letters", "\xCE\xB1\xCE\xB2", "\xCE\xB1\xCE\xB2 -> \xCE\xB1\xCE\xB2"},
        {"letters", "a1", "a -> a"},
        {"\\greek", "\\alpha{x}", "\\alpha -> \\alpha"},
        {"\\greek", "\\alpha{}", "\\alpha{} -> \\alpha{}"},
        {"\\greek", "\\alphabet", "none"},
        {"\\greek", "\\Alpha", "none"},
        {"\\greek", "\\omicron", "\\omicron -> \\omicron"},
        {"-9.,9", "1.", "1 -> 1"},
        {"-9.,9", ".5", ".5 -> .5"},
        {"-9.,9", "+.5", "+.5 -> +.5"},
        {"-9.,9", "-", "none"},
        {"-9.,9", "+.", "none"},
        {"-9.,9", "1,5", "1,5 -> 1,5"},
        {"^a", "^\n", "^\n -> \n"},
        {"^a", "^_", "none"},
        {"^a", "^\\", "none"},
        {"_9", "_+", "_+ -> +"},
        {"_9", "_-5", "_-5 -> -5"},
        {"^(-1)", "^-a", "none"},
        {"^(-1)", "^\xD9\xA3", "^\xD9\xA3 -> \xD9\xA3"},
        {"-$", "-", "- -> -"},
        {"-$", "-(aq)", "- -> -"},
        {"-$", "-()", "none"},
        {"-$", "-)", "none"},
        {"- orbital overlap", "-s", "- -> -"},
        {"- orbital overlap", "-sp,", "- -> -"},
        {"- orbital overlap", "-spd", "none"},
        {"- orbital overlap", "-f", "none"},
        {"operator", "+a", "+ -> +"},
        {"operator", "=-1", "= -> ="},
        {"operator", "-a", "none"},
        {"operator", "\\approx ", "\\approx -> \\approx"},
        {"operator", "<<1", "<< -> <<"},
        {"operator", "<1", "< -> <"},
        {"arrowUpDown", "(v) ", "(v) -> (v)"},
        {"arrowUpDown", "va", "none"},
        {"\\ca", "\\ca1", "\\ca -> \\ca"},
        {"\\ca", "\\cat", "none"},
        {"\\ca", "\\ca  ", "\\ca   -> \\ca  "},
        {"orbital", "2p3", "2p -> 2p"},
        {"orbital", "2px", "none"},
        {"orbital", "10sp", "10sp -> 10sp"},
        {"orbital", "123s", "none"},
        {"orbital", "sp3", "sp -> sp"},
        {"oxidation$", "+II", "+II -> +II"},
        {"oxidation$", "+II ", "none"},
        {"oxidation$", "-IV\n", "-IV -> -IV"},
        {"oxidation$", "\\pm  ", "none"},
        {"oxidation$", "\\pm 0", "\\pm 0 -> \\pm 0"},
        {"d-oxidation$", "+ II", "+ II -> + II"},
        {"d-oxidation$", " II", " II ->  II"},
        {"d-oxidation$", "+  II", "none"},
        {"1/2$", "-1/2", "-1/2 -> -1/2"},
        {"1/2$", "$n$/2", "$n$/2 -> $n$/2"},
        {"1/2$", "1/2n", "1/2n -> 1/2n"},
        {"1/2$", "1/2$n$", "1/2$n$ -> 1/2$n$"},
        {"1/2$", "1/n", "none"},
        {"1/2$", "1/2x3", "none"},
        {"1/2$", "1/2 ", "none"},
        {"(KV letters),", "Na,", "Na -> Na"},
        {"(KV letters),", "Abcd,", "none"},
        {"(KV letters),", "a,", "none"},
        {"(KV letters),", "i,", "i -> i"},
        {"_{(state of aggregation)}$", "_{(aq)}", "_{(aq)} -> (aq)"},
        {"_{(state of aggregation)}$", "_{(aqua)}", "none"},
        {"one lowercase latin letter $", "x", "x -> x"},
        {"one lowercase latin letter $", "x-", "x- -> x"},
        {"one lowercase latin letter $", "xy", "none"},
        {"$one lowercase latin letter$ $", "$x$", "none"},
        {"$one lowercase latin letter$ $", "$x $", "$x $ -> x"},
        {"one lowercase greek letter $", "\xCE\xB1", "\xCE\xB1 -> \xCE\xB1"},
        {"one lowercase greek letter $", "$\\beta$", "$\\beta$ -> $\\beta$"},
        {"one lowercase greek letter $", "\\beta  ", "\\beta   -> \\beta  "},
        {"one lowercase greek letter $", "\\Beta", "none"},
        {"one lowercase greek letter $", "\\betax", "none"},
        {"digits", "123a", "123 -> 123"},
    };
    // Both the pattern and the input are printed, since many rows share a pattern. EXPECT keeps
    // going, so one run reports all the rows that fail.
    for (const auto& c : cases) EXPECT_EQ(hit(c.pattern, c.input), c.expected) << c.pattern << " on '" << c.input << "'";
}

// Calls match with a start other than 0, which hit() never does. Ranges count from the start of
// the whole input, not from the start position, and their end is exclusive.
TEST(ChemMatchers, MatchersStartAtTheirPositionAndLookNoFurtherBack) {
    // A LF at `from` after a CR before it is a lone final terminator for "$".
    const auto& empty = ChemData::shared().regexes.at("empty");
    // Position 2 is the newline itself. The match is empty and stays at 2, because the line end is
    // accepted but not consumed.
    auto m = empty.match("a\r\n", 2);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->range, (ChemRange{2, 2}));
    const auto& digits = ChemData::shared().regexes.at("digits");
    m = digits.match("ab12c", 2);
    ASSERT_TRUE(m);
    // The digits are at positions 2 and 3, so the range ends at 4.
    EXPECT_EQ(m->range, (ChemRange{2, 4}));
    // Position 1 holds "b". The matcher must fail there and not search ahead to the digits that
    // begin one place later.
    EXPECT_FALSE(digits.match("ab12c", 1));
}

// Covers patterns that need more than a single expression: groups whose braces must balance,
// commands with two arguments, numbers split into parts, and amounts, formulas and states of
// aggregation.
TEST(ChemMatchers, DelimitedGroupsAndSpecialMatchers) {
    struct Case {
        const char* pattern;
        const char* input;
        const char* expected;
    } cases[] = {
        {"{(...)}", "{a{b}c}d", "{a{b}c} -> a{b}c"},
        {"{(...)}", "{a{b}c", "none"},
        {"{(...)}", "{a}}", "{a} -> a"},
        {"\\color(...){(...)}2", "\\color\\red{x}", "\\color\\red{x} -> [\\red|x]"},
        {"\\frac{(...)}", "\\frac{1}{2}z", "\\frac{1}{2} -> [1|2]"},
        {"^\\x{}{}", "^\\mathrm{a}{b}", "^\\mathrm{a}{b} -> \\mathrm{a}{b}"},
        {"$...$", "$x$y", "$x$ -> $x$"},
        {"$(...)$", "$x$y", "$x$ -> x"},
        {"_{(...)}", "_{}", "_{} -> "},
        {"{...}", "{}", "{} -> {}"},
        {"$...$", "$", "none"},
        {"(-)(9.,9)(e)(99)", "abc", "none"},
        {"(-)(9.,9)(e)(99)", "1.5e-3 m", "1.5e-3 -> [|1.5||e||-3]"},
        {"(-)(9.,9)(e)(99)", "+-1.5(2) x 10^{3}", "+-1.5(2) x 10^{3} -> [+-|1.5|(2)| x 10^|x|{3}]"},
        {"(-)(9)^(-9)", "10^-3 m", "10^-3 -> [|10|-3]"},
        {"(-)(9)^(-9)", "^{2}", "^{2} -> [||{2}]"},
        {"amount", "$2n$ H", "$2n$ -> $2n$"},
        {"amount", "$x y$", "none"},
        {"amount", "2n H", "2n -> 2n"},
        {"amount", "(1/2)H", "(1/2) -> (1/2)"},
        {"formula$", "(aq)", "none"},
        {"formula$", "n-1", "n -> n"},
        {"formula$", "2-x", "2-x -> 2-x"},
        {"state of aggregation $", "(aq) + B", "(aq) -> (aq)"},
        {"state of aggregation $", "(aqua)", "none"},
        {"state of aggregation $", "(aq)x", "none"},
        {"state of aggregation $", "($c$)", "($c$) -> ($c$)"},
    };
    // For example, "1.5e-3 m" gives six parts, "[|1.5||e||-3]": the sign, the bracketed part after
    // the number and the fifth part are empty, but they keep their places. Code that reads the
    // list by index relies on that. An input with no number, such as "abc", gives "none" and not a
    // list of empty parts.
    for (const auto& c : cases) EXPECT_EQ(hit(c.pattern, c.input), c.expected) << c.pattern << " on '" << c.input << "'";

    // A close brace at depth 0 where the end delimiter does not match is an error.
    try {
        // The "}" after "a" is at depth 0, but "b" follows it where the end delimiter "}$" needs a
        // dollar sign. Compare "{a}}" above, where the first "}" is the end delimiter, so the
        // match ends there and the second brace is left unread. A group that is never closed, such
        // as "{a{b}c", is no error but gives "none".
        hit("${(...)}$", "${a}b}$");
        FAIL() << "expected extraClose";
    } catch (const ChemError& e) {
        // The kind is checked, not just the type, because ChemError is also what an unknown
        // pattern raises below.
        EXPECT_EQ(e.kind(), ChemError::Kind::extraClose);
    }
    try {
        hit("no such pattern", "x");
        FAIL() << "expected an unknown pattern";
    } catch (const ChemError& e) {
        // The message must contain the name that was asked for, so that a wrong entry in a state
        // table can be found from the error alone.
        EXPECT_STREQ(e.what(), "chem bug P: unknown pattern (no such pattern)");
    }
}

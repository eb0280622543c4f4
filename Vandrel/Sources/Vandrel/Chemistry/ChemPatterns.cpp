/*
 * Matches one named pattern at a position in the text and returns the token together with the
 * offset where the rest begins. A name first goes through resolveKind, which picks a matcher from
 * hand-coded cases, the delimiter rows of fogRows or the caller's map of compiled regexes. match
 * then runs the chosen Kind, either with a ChemRegex, with findObserveGroups and its one or two
 * calls of oneGroup, or with both. A mismatch is an empty result, while an unknown name or a stray
 * closing brace throws.
 */
#include "Vandrel/Chemistry/ChemPatterns.h"

#include "Vandrel/Chemistry/ChemBudget.h"
#include "Vandrel/Chemistry/ChemError.h"
#include "Vandrel/Chemistry/ChemHandMatchers.h"
#include "Vandrel/Chemistry/ChemText.h"

namespace vandrel::ChemPatterns {

namespace {

// Defines a function with a local static, so each regex is built on first use, once even with
// several threads, and lives to the end of the program. That is why rex can keep its address.
#define CHEM_FIXED(fn, text)                          \
    const ChemRegex& fn() {                           \
        static const ChemRegex r = ChemRegex::fixed(text); \
        return r;                                     \
    }

} // namespace

// Here ^ means the position given to match, not the start of the text, so these test one place and
// do not search. This match takes in the brace, so a scan that starts after it is already inside
// the group.
CHEM_FIXED(reCmdBrace, R"~(^\\[a-zA-Z]+\{)~")
CHEM_FIXED(reBeforeBrace, R"~(^(?=\{))~")
CHEM_FIXED(reAggOpen, R"~(^\([a-z]{1,3}(?=[\),]))~")
CHEM_FIXED(reSoaRemainder, R"~(^($|[\s,;\)\]\}]))~")
CHEM_FIXED(reSoaAlt, R"~(^(?:\((?:\\ca\s?)?\$[amothc]\$\)))~")
CHEM_FIXED(reNegPow, R"~(^(\+\-|\+\/\-|\+|\-|\\pm\s?)?([0-9]+(?:[,.][0-9]+)?|[0-9]*(?:\.[0-9]+)?)\^([+\-]?[0-9]+|\{[+\-]?[0-9]+\}))~")
CHEM_FIXED(reSci, "^(\\+\\-|\\+\\/\\-|\\+|\\-|\\\\pm\\s?)?([0-9]+(?:[,.][0-9]+)?|[0-9]*(?:\\.[0-9]+))?(\\((?:[0-9]+(?:[,.][0-9]+)?|[0-9]*(?:\\.[0-9]+))\\))?(?:([eE]|\\s*(\\*|x|\\\\times|\u00D7)\\s*10\\^)([+\\-]?[0-9]+|\\{[+\\-]?[0-9]+\\}))?")
CHEM_FIXED(reAmountMain, R"~(^(?:(?:(?:\([+\-]?[0-9]+\/[0-9]+\)|[+\-]?(?:[0-9]+|\$[a-z]\$|[a-z])\/[0-9]+|[+\-]?[0-9]+[.,][0-9]+|[+\-]?\.[0-9]+|[+\-]?[0-9]+)(?:[a-z](?=\s*[A-Z]))?)|[+\-]?[a-z](?=\s*[A-Z])|\+(?!\s)))~")
CHEM_FIXED(reAmountDollar, R"~(^\$(?:\(?[+\-]?(?:[0-9]*[a-z]?[+\-])?[0-9]*[a-z](?:[+\-][0-9]*[a-z]?)?\)?|\+|-)\$$)~")
CHEM_FIXED(reFormulaParenOnly, R"~(^\([a-z]+\)$)~")
CHEM_FIXED(reFormulaMain, R"~(^(?:[a-z]|(?:[0-9\ \+\-\,\.\(\)]+[a-z])+[0-9\ \+\-\,\.\(\)]*|(?:[a-z][0-9\ \+\-\,\.\(\)]+)+[a-z]?))~")

#undef CHEM_FIXED

const std::vector<PatternEntry>& patternTable() {
    // Patterns that need nothing but a regex. A capture becomes the token while the whole match is
    // consumed: "_9" on _23 gives 23, and ". " also swallows the blanks after the dot.
    // Alternatives that share a start have the longer one first, such as <-> before <- and <=>>
    // before <=>. else and else2 have the same regex.
    static const std::vector<PatternEntry> t = {
        {"empty", R"~(^$)~"},
        {"else", R"~(^.)~"},
        {"else2", R"~(^.)~"},
        {"space", R"~(^\s)~"},
        {"space A", R"~(^\s(?=[A-Z\\$]))~"},
        {"space$", R"~(^\s$)~"},
        {"a-z", R"~(^[a-z])~"},
        {"x", R"~(^x)~"},
        {"x$", R"~(^x$)~"},
        {"i$", R"~(^i$)~"},
        {"letters", R"~(^(?:[a-zA-Z\u03B1-\u03C9\u0391-\u03A9?@]|(?:\\(?:alpha|beta|gamma|delta|epsilon|zeta|eta|theta|iota|kappa|lambda|mu|nu|xi|omicron|pi|rho|sigma|tau|upsilon|phi|chi|psi|omega|Gamma|Delta|Theta|Lambda|Xi|Pi|Sigma|Upsilon|Phi|Psi|Omega)(?:\s+|\{\}|(?![a-zA-Z]))))+)~"},
        {"\\greek", R"~(^\\(?:alpha|beta|gamma|delta|epsilon|zeta|eta|theta|iota|kappa|lambda|mu|nu|xi|omicron|pi|rho|sigma|tau|upsilon|phi|chi|psi|omega|Gamma|Delta|Theta|Lambda|Xi|Pi|Sigma|Upsilon|Phi|Psi|Omega)(?:\s+|\{\}|(?![a-zA-Z])))~"},
        {"one lowercase latin letter $", R"~(^(?:([a-z])(?:$|[^a-zA-Z]))$)~"},
        {"$one lowercase latin letter$ $", R"~(^\$(?:([a-z])(?:$|[^a-zA-Z]))\$$)~"},
        {"one lowercase greek letter $", R"~(^(?:\$?[\u03B1-\u03C9]\$?|\$?\\(?:alpha|beta|gamma|delta|epsilon|zeta|eta|theta|iota|kappa|lambda|mu|nu|xi|omicron|pi|rho|sigma|tau|upsilon|phi|chi|psi|omega)\s*\$?)(?:\s+|\{\}|(?![a-zA-Z]))$)~"},
        {"digits", R"~(^[0-9]+)~"},
        {"-9.,9", R"~(^[+\-]?(?:[0-9]+(?:[,.][0-9]+)?|[0-9]*(?:\.[0-9]+)))~"},
        {"-9.,9 no missing 0", R"~(^[+\-]?[0-9]+(?:[.,][0-9]+)?)~"},
        {"_{(state of aggregation)}$", R"~(^_\{(\([a-z]{1,3}\))\})~"},
        {"{[(", R"~(^(?:\\\{|\[|\())~"},
        {")]}", R"~(^(?:\)|\]|\\\}))~"},
        {", ", R"~(^[,;]\s*)~"},
        {",", R"~(^[,;])~"},
        {".", R"~(^[.])~"},
        {". ", R"~(^([.\u22C5\u00B7\u2022])\s*)~"},
        {"...", R"~(^\.\.\.(?=$|[^.]))~"},
        {"* ", R"~(^([*])\s*)~"},
        {"^a", R"~(^\^([0-9]+|[^\\_]))~"},
        {"^\\x", R"~(^\^(\\[a-zA-Z]+)\s*)~"},
        {"^(-1)", R"~(^\^(-?\d+))~"},
        {"'", R"~(^')~"},
        {"_9", R"~(^_([+\-]?[0-9]+|[^\\]))~"},
        {"_\\x", R"~(^_(\\[a-zA-Z]+)\s*)~"},
        {"^_", R"~(^(?:\^(?=_)|\_(?=\^)|[\^_]$))~"},
        {"{}", R"~(^\{\})~"},
        {"=<>", R"~(^[=<>])~"},
        {"#", R"~(^[#\u2261])~"},
        {"+", R"~(^\+)~"},
        {"-$", R"~(^-(?=[\s_},;\]/]|$|\([a-z]+\)))~"},
        {"-9", R"~(^-(?=[0-9]))~"},
        {"- orbital overlap", R"~(^-(?=(?:[spd]|sp)(?:$|[\s,;\)\]\}])))~"},
        {"-", R"~(^-)~"},
        {"pm-operator", R"~(^(?:\\pm|\$\\pm\$|\+-|\+\/-))~"},
        {"operator", R"~(^(?:\+|(?:[\-=<>]|<<|>>|\\approx|\$\\approx\$)(?=\s|$|-?[0-9])))~"},
        {"arrowUpDown", R"~(^(?:v|\(v\)|\^|\(\^\))(?=$|[\s,;\)\]\}]))~"},
        {"->", R"~(^(?:<->|<-->|->|<-|<=>>|<<=>|<=>|[\u2192\u27F6\u21CC]))~"},
        {"CMT", R"~(^[CMT](?=\[))~"},
        {"1st-level escape", R"~(^(&|\\\\|\\hline)\s*)~"},
        {"\\,", R"~(^(?:\\[,\ ;:]))~"},
        {"\\ca", R"~(^\\ca(?:\s+|(?![a-zA-Z])))~"},
        {"\\x", R"~(^(?:\\[a-zA-Z]+\s*|\\[_&{}%]))~"},
        {"orbital", R"~(^(?:[0-9]{1,2}[spdfgh]|[0-9]{0,2}sp)(?=$|[^a-zA-Z]))~"},
        {"others", R"~(^[\/~|])~"},
        {"oxidation$", R"~(^(?:[+-][IVX]+|\\pm\s*0|\$\\pm\$\s*0)$)~"},
        {"d-oxidation$", R"~(^(?:[+-]?\s?[IVX]+|\\pm\s*0|\$\\pm\$\s*0)$)~"},
        {"roman numeral", R"~(^[IVX]+)~"},
        {"1/2$", R"~(^[+\-]?(?:[0-9]+|\$[a-z]\$|[a-z])\/[0-9]+(?:\$[a-z]\$|[a-z])?$)~"},
        {"(KV letters),", R"~(^(?:[A-Z][a-z]{0,2}|i)(?=,))~"},
        {"uprightEntities", R"~(^(?:pH|pOH|pC|pK|iPr|iBu)(?=$|[^a-zA-Z]))~"},
        {"/", R"~(^\s*(\/)\s*)~"},
        {"//", R"~(^\s*(\/\/)\s*)~"},
        {"*", R"~(^\s*[*.]\s*)~"},
    };
    return t;
}

namespace {

// Holds a view and not a copy, so the text must outlive the Side. An empty text means that there
// is no delimiter on that side.
Side lit(std::string_view s) { return Side{false, s, nullptr}; }
Side rex(const ChemRegex& r) { return Side{true, {}, &r}; }

struct FogRow {
    std::string_view name;
    GroupDelims first;
    std::optional<GroupDelims> part2;
    bool combine;
};

const std::vector<FogRow>& fogRows() {
    static const std::vector<FogRow> rows = [] {
        // Two forms of a second group: braced keeps its braces in the text, arg drops them. With
        // combine set, \a{b}{c} gives the single text \a{b}{c}; without it, \frac{1}{2} gives a
        // list of 1 and 2.
        const GroupDelims braced{"", lit("{"), "}", lit("")};
        const GroupDelims arg{"{", lit(""), "", lit("}")};
        std::vector<FogRow> r = {
            {"^{(...)}", {"^{", lit(""), "", lit("}")}, std::nullopt, false},
            {"^($...$)", {"^", lit("$"), "$", lit("")}, std::nullopt, false},
            {"^\\x{}{}", {"^", rex(reCmdBrace()), "}", lit("")}, braced, true},
            {"^\\x{}", {"^", rex(reCmdBrace()), "}", lit("")}, std::nullopt, false},
            {"_{(...)}", {"_{", lit(""), "", lit("}")}, std::nullopt, false},
            {"_($...$)", {"_", lit("$"), "$", lit("")}, std::nullopt, false},
            {"_\\x{}{}", {"_", rex(reCmdBrace()), "}", lit("")}, braced, true},
            {"_\\x{}", {"_", rex(reCmdBrace()), "}", lit("")}, std::nullopt, false},
            {"{...}", {"", lit("{"), "}", lit("")}, std::nullopt, false},
            {"{(...)}", {"{", lit(""), "", lit("}")}, std::nullopt, false},
            {"$...$", {"", lit("$"), "$", lit("")}, std::nullopt, false},
            {"${(...)}$", {"${", lit(""), "", lit("}$")}, std::nullopt, false},
            {"$(...)$", {"$", lit(""), "", lit("$")}, std::nullopt, false},
            {"\\bond{(...)}", {"\\bond{", lit(""), "", lit("}")}, std::nullopt, false},
            {"[(...)]", {"[", lit(""), "", lit("]")}, std::nullopt, false},
            {"\\x{}{}", {"", rex(reCmdBrace()), "}", lit("")}, braced, true},
            {"\\x{}", {"", rex(reCmdBrace()), "}", lit("")}, std::nullopt, false},
            {"\\frac{(...)}", {"\\frac{", lit(""), "", lit("}")}, arg, false},
            {"\\overset{(...)}", {"\\overset{", lit(""), "", lit("}")}, arg, false},
            {"\\underset{(...)}", {"\\underset{", lit(""), "", lit("}")}, arg, false},
            {"\\underbrace{(...)}", {"\\underbrace{", lit(""), "", lit("}_")}, arg, false},
            {"\\color{(...)}0", {"\\color{", lit(""), "", lit("}")}, std::nullopt, false},
            {"\\color{(...)}{(...)}1", {"\\color{", lit(""), "", lit("}")}, arg, false},
            {"\\color(...){(...)}2", {"\\color", lit("\\"), "", rex(reBeforeBrace())}, arg, false},
            {"\\ce{(...)}", {"\\ce{", lit(""), "", lit("}")}, std::nullopt, false},
        };
        return r;
    }();
    return rows;
}

// The offset must not exceed text.size(), because the subtraction is unsigned and would wrap.
bool startsWith(std::string_view text, size_t at, std::string_view lit) {
    return text.size() - at >= lit.size() && text.substr(at, lit.size()) == lit;
}

struct Group {
    std::string text;
    size_t after = 0;
};

/// One delimited group: steps 1 to 5 of the scan.
std::optional<Group> oneGroup(std::string_view text, size_t pos, const GroupDelims& d) {
    if (!d.begExcl.empty()) {
        if (!startsWith(text, pos, d.begExcl)) return std::nullopt;
        pos += d.begExcl.size();
    }
    // Start of the returned text: after begExcl, which is dropped, and before begIncl, which is
    // kept. The scan for the end begins later, at from.
    const size_t rest = pos;
    size_t from = rest;
    if (d.begIncl.isRegex) {
        auto m = d.begIncl.re->match(text, rest);
        if (!m) return std::nullopt;
        from = m->range.end;
    } else if (!d.begIncl.str.empty()) {
        if (!startsWith(text, rest, d.begIncl.str)) return std::nullopt;
        from = rest + d.begIncl.str.size();
    }
    // endIncl wins when it is set, and is kept in the text. With endExcl the text stops before the
    // delimiter, yet the returned offset lies past it. For \color\red{x} the endExcl is a
    // lookahead of zero width, so the text is \red and the offset stays on the brace that the
    // second group needs.
    const Side endDelim = d.endIncl.empty() ? d.endExcl : lit(d.endIncl);
    int64_t depth = 0;
    const size_t scanStart = from;
    for (size_t i = from;;) {
        if (i >= text.size()) {
            // Each way out of the scan charges the bytes covered, so failed scans count against
            // the budget too. An opener without an end is a mismatch and does not throw.
            ChemBudget::charge(static_cast<int64_t>(i - scanStart));
            return std::nullopt;
        }
        std::optional<size_t> delimEnd;
        if (endDelim.isRegex) {
            if (auto m = endDelim.re->match(text, i)) delimEnd = m->range.end;
        } else if (!endDelim.str.empty() && startsWith(text, i, endDelim.str)) {
            delimEnd = i + endDelim.str.size();
        }
        // The delimiter is tested before braces are counted; otherwise a closing } at depth 0
        // would throw instead of ending the group. In {a{b}c} the } at offset 4 is passed over at
        // depth 1 and the one at 6 ends the group: {...} gives all seven characters, {(...)} gives
        // a{b}c, and both continue at 7.
        if (delimEnd && depth == 0) {
            ChemBudget::charge(static_cast<int64_t>(i - scanStart));
            const size_t groupEnd = d.endIncl.empty() ? i : *delimEnd;
            return Group{std::string(text.substr(rest, groupEnd - rest)), *delimEnd};
        }
        const char c = text[i];
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            // Reached at depth 0 only when this brace is not the closing delimiter, as in [a},
            // where it closes nothing that was opened inside the group.
            if (depth == 0) {
                ChemBudget::charge(static_cast<int64_t>(i - scanStart));
                throw ChemError::extraClose();
            }
            --depth;
        }
        // Steps by whole characters, so no delimiter test begins in the middle of a multi-byte
        // one.
        i += chemtext::decodeAt(text, i).len;
    }
}

std::string groupText(std::string_view text, const std::optional<ChemRange>& r) {
    return r ? std::string(text.substr(r->begin, r->end - r->begin)) : std::string();
}

} // namespace

std::optional<ChemPatternHit> findObserveGroups(ChemInput input, const GroupDelims& first,
                                                const std::optional<GroupDelims>& part2, bool combine) {
    auto g1 = oneGroup(input.text, input.pos, first);
    if (!g1) return std::nullopt;
    if (!part2) return ChemPatternHit{ChemMatchToken::text(std::move(g1->text)), g1->after};
    // The second group must start right where the first ended. A blank between them makes the
    // whole pattern fail, even though the first part matched.
    auto g2 = oneGroup(input.text, g1->after, *part2);
    if (!g2) return std::nullopt;
    if (combine) return ChemPatternHit{ChemMatchToken::text(g1->text + g2->text), g2->after};
    return ChemPatternHit{ChemMatchToken::list({std::move(g1->text), std::move(g2->text)}), g2->after};
}

// Hand-coded names are compared first, then fogRows, then the map, so an earlier source hides a
// later one. The result may point into regexes, so that map must outlive the Kind. An unknown name
// is no error yet; it is stored for the message that match throws.
Kind resolveKind(std::string_view name, const RegexMap& regexes) {
    Kind k;
    if (name == "(-)(9)^(-9)") k.tag = Kind::Tag::negPow;
    else if (name == "(-)(9.,9)(e)(99)") k.tag = Kind::Tag::sci;
    else if (name == "state of aggregation $") k.tag = Kind::Tag::stateOfAgg;
    else if (name == "amount" || name == "amount2") k.tag = Kind::Tag::amount;
    else if (name == "formula$") k.tag = Kind::Tag::formula;
    else {
        for (const auto& row : fogRows()) {
            if (row.name != name) continue;
            k.tag = Kind::Tag::fog;
            k.first = row.first;
            k.part2 = row.part2;
            k.combine = row.combine;
            return k;
        }
        if (auto it = regexes.find(name); it != regexes.end()) {
            k.tag = Kind::Tag::regex;
            k.regex = &it->second;
        } else {
            k.tag = Kind::Tag::unknown;
            k.name = std::string(name);
        }
    }
    return k;
}

std::optional<ChemPatternHit> match(const Kind& kind, ChemInput input) {
    const std::string_view text = input.text;
    switch (kind.tag) {
    case Kind::Tag::fog:
        return findObserveGroups(input, kind.first, kind.part2, kind.combine);
    case Kind::Tag::regex: {
        auto m = kind.regex->match(text, input.pos);
        if (!m) return std::nullopt;
        const auto& g = m->groups;
        ChemMatchToken token;
        // A second capture counts only if it is not empty, and then both form a list. Otherwise
        // the token is the first capture, or the whole match if there is none, as for digits.
        // Index 0 is the first capture, not the whole match.
        if (g.size() >= 2 && g[1] && g[1]->end > g[1]->begin)
            token = ChemMatchToken::list({groupText(text, g[0]), groupText(text, g[1])});
        else if (!g.empty() && g[0])
            token = ChemMatchToken::text(groupText(text, g[0]));
        else
            token = ChemMatchToken::text(std::string(text.substr(m->range.begin, m->range.end - m->range.begin)));
        return ChemPatternHit{std::move(token), m->range.end};
    }
    case Kind::Tag::unknown:
        throw ChemError::msg("chem bug P: unknown pattern (" + kind.name + ")");
    case Kind::Tag::negPow:
    case Kind::Tag::sci: {
        const ChemRegex& re = kind.tag == Kind::Tag::negPow ? reNegPow() : reSci();
        auto m = re.match(text, input.pos);
        // Every part of reSci is optional, so it can match zero characters, and such a hit would
        // consume nothing. reNegPow needs its ^ and cannot be empty.
        if (!m || (kind.tag == Kind::Tag::sci && m->range.end == m->range.begin)) return std::nullopt;
        std::vector<std::string> parts;
        // Captures that took no part become empty strings, so each part keeps its position: 10^-3
        // gives "", 10, -3, and 1.5e3 gives "", 1.5, "", e, "", 3.
        for (const auto& g : m->groups) parts.push_back(groupText(text, g));
        return ChemPatternHit{ChemMatchToken::list(std::move(parts)), m->range.end};
    }
    case Kind::Tag::stateOfAgg: {
        const GroupDelims d{"", rex(reAggOpen()), ")", lit("")};
        // The group counts only if the end, whitespace, a comma, a semicolon or a closing bracket
        // follows, so (aq)H is refused here. The second form, such as ($a$), is tried after that
        // and has no such condition.
        if (auto hit = findObserveGroups(input, d, std::nullopt, false))
            if (reSoaRemainder().match(text, hit->remainder)) return hit;
        auto m = reSoaAlt().match(text, input.pos);
        if (!m) return std::nullopt;
        return ChemPatternHit{ChemMatchToken::text(std::string(text.substr(m->range.begin, m->range.end - m->range.begin))),
                              m->range.end};
    }
    case Kind::Tag::amount: {
        // The plain form goes first because it also covers a leading $n$, as in $n$/2. From 2nH it
        // takes 2n, since a capital follows the n; from 2n alone it takes 2.
        if (auto m = reAmountMain().match(text, input.pos))
            return ChemPatternHit{
                ChemMatchToken::text(std::string(text.substr(m->range.begin, m->range.end - m->range.begin))),
                m->range.end};
        const GroupDelims d{"", lit("$"), "$", lit("")};
        auto hit = findObserveGroups(input, d, std::nullopt, false);
        if (!hit) return std::nullopt;
        // Checked against the extracted token and not the input, because this regex must end at
        // the closing dollar sign. $2n+1$ passes, $\alpha$ does not.
        if (!reAmountDollar().match(hit->token.s, 0)) return std::nullopt;
        return hit;
    }
    case Kind::Tag::formula: {
        // Turns down a lone word in parentheses that runs to the end of the text; (a) would
        // otherwise match the main regex. 2n+1 passes this test and then matches in full.
        if (reFormulaParenOnly().match(text, input.pos)) return std::nullopt;
        auto m = reFormulaMain().match(text, input.pos);
        if (!m) return std::nullopt;
        return ChemPatternHit{ChemMatchToken::text(std::string(text.substr(m->range.begin, m->range.end - m->range.begin))),
                              m->range.end};
    }
    }
    return std::nullopt;
}

} // namespace vandrel::ChemPatterns

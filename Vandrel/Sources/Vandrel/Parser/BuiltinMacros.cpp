/*
 * Supplies the built-in macros, both the table rows with fixed bodies and those that need code. A
 * function macro pulls its arguments from the expander and returns its replacement as a TokenList
 * in stack order, where the last element is read first. Arguments from readArg() have that same
 * order, so they can be returned as they are, while lists built in reading order must pass through
 * reversed(). buildTable() joins both kinds into one map, which is created on first use and then
 * shared.
 */
#include "Vandrel/Parser/Chem/Chem.h"
#include "Vandrel/Parser/MacroExpander.h"
#include "Vandrel/Parser/Parser.h"
#include "Vandrel/Types/ParseError.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

namespace vandrel {

namespace {

struct Row {
    const char* name;
    const char* body;
};

const Row kRows[] = {
#include "Vandrel/Parser/BuiltinMacroRows.inc"
};

TokenList readArg(MacroExpander& e) { return e.consumeArg(nullptr).tokens; }

/// Tokens in reading order turned into stack order.
TokenList reversed(TokenList list) {
    std::reverse(list.begin(), list.end());
    return list;
}

TokenList expandafter(MacroExpander& e) {
    // The first token is held back while the one behind it is expanded once, then returned so that
    // it is read first again. With \expandafter\a\b, \b is expanded before \a is seen.
    Token t = e.popToken();
    e.expandOnce(true);
    return {t};
}

TokenList noexpand(MacroExpander& e) {
    Token t = e.popToken();
    // Only an expandable token is flagged; others pass through unchanged.
    if (e.isExpandable(t.text)) {
        t.noexpand = true;
        t.treatAsRelax = true;
    }
    return {t};
}

TokenList firstOfTwo(MacroExpander& e) {
    auto a = readArg(e);
    // The second argument is read and thrown away, as otherwise it would stay in the input.
    readArg(e);
    return a;
}

TokenList secondOfTwo(MacroExpander& e) {
    readArg(e);
    return readArg(e);
}

TokenList ifNextChar(MacroExpander& e) {
    auto test = readArg(e);
    auto yes = readArg(e);
    auto no = readArg(e);
    // Spaces are skipped only after all three arguments are taken. The token compared is just
    // peeked at and stays in the input; a test argument that is empty or longer than one token
    // selects "no".
    e.consumeSpaces();
    const Token& next = e.future();
    if (test.size() == 1 && test[0].text == next.text) return yes;
    return no;
}

TokenList ifStar(MacroExpander& e) {
    auto a = readArg(e);
    auto b = readArg(e);
    if (e.future().text == "*") {
        // Unlike \@ifnextchar, a matching star is consumed, so the chosen branch does not see it.
        e.popToken();
        return a;
    }
    return b;
}

TokenList textOrMath(MacroExpander& e) {
    auto a = readArg(e);
    auto b = readArg(e);
    return e.mode == Mode::text ? a : b;
}

bool dotscSpaceAfterImpl(std::string_view t) {
    static constexpr std::array<std::string_view, 18> set{
        ")",       "]",       "\\rbrack", "\\}",    "\\rbrace", "\\rangle", "\\rceil", "\\rfloor", "\\rgroup",
        "\\rmoustache", "\\right", "\\bigr", "\\biggr", "\\Bigr", "\\Biggr", "$", ";", "."};
    return std::find(set.begin(), set.end(), t) != set.end();
}

TokenList dotsc(MacroExpander& e) {
    // Both replacements are lexed once, on the first call, and copied on later ones.
    static const TokenList withSpace = MacroExpander::lexStringToStackTokens("\\ldots\\,");
    static const TokenList plain = MacroExpander::lexStringToStackTokens("\\ldots");
    return dotscSpaceAfterImpl(e.future().text) ? withSpace : plain;
}

TokenList handleNewcommand(MacroExpander& e, bool existsOK, bool nonexistsOK) {
    auto nameArg = readArg(e);
    // back() is the first token in reading order, so {\foo} and \foo give the same name.
    const std::string name = nameArg.empty() ? std::string() : nameArg.back().text;
    const bool exists = e.isDefined(name);
    if (exists && !existsOK)
        throw ParseError("\\newcommand{" + name + "} attempting to redefine " + name + "; use \\renewcommand");
    if (!exists && !nonexistsOK)
        throw ParseError("\\renewcommand{" + name + "} when command " + name +
                         " does not yet exist; use \\newcommand");
    int numArgs = 0;
    e.consumeSpaces();
    if (e.future().text == "[") {
        e.popToken();
        Token count = e.popToken();
        std::string_view t = count.text;
        size_t i = 0;
        bool neg = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
        bool ok = i < t.size();
        long v = 0;
        for (; ok && i < t.size(); ++i) {
            // The limit is checked before multiplying, so v stays at or below 10000009 and fits an
            // int. Text that is not a number gives 0 arguments instead of an error.
            if (t[i] < '0' || t[i] > '9' || v > 1000000) ok = false;
            else v = v * 10 + (t[i] - '0');
        }
        numArgs = ok ? static_cast<int>(neg ? -v : v) : 0;
        if (e.popToken().text != "]") throw ParseError("Expected ] in \\newcommand");
    }
    auto body = readArg(e);
    // Defined with set(), so the macro belongs to the current group; \DeclareMathOperator uses
    // setGlobal() instead.
    e.macros().set(name, MacroDefinition::makeTokens(std::move(body), numArgs));
    return {};
}

TokenList newcommand(MacroExpander& e) { return handleNewcommand(e, false, true); }
TokenList renewcommand(MacroExpander& e) { return handleNewcommand(e, true, false); }
TokenList providecommand(MacroExpander& e) { return handleNewcommand(e, true, true); }

/// Reads a digit text in a base: optional sign, digits below the base.
std::optional<int64_t> readInBase(std::string_view t, int base) {
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i >= t.size()) return std::nullopt;
    // Unsigned arithmetic lets a very long digit string wrap around instead of overflowing a
    // signed integer, which would be undefined.
    uint64_t v = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return static_cast<int64_t>(neg ? (0 - v) : v);
}

// Rewrites the forms of \char to \@char{decimal}. \char'101 and \char"41 both give 65, and
// \char`\% gives 37.
TokenList charMacro(MacroExpander& e) {
    // The end of the input (or of the argument \char stands in) is no digit and no character:
    // it stays in place and the code is 0 (taken, \char` would give the "E" of its text).
    int base = 10;
    Token first = e.future();
    int64_t value = 0;
    bool done = false;
    std::optional<Token> t = e.popTokenBeforeEnd();
    if (!t) {
        done = true;
    } else if (t->text == "'" || t->text == "\"") {
        base = t->text == "'" ? 8 : 16;
        first = e.future();
        if (auto d = e.popTokenBeforeEnd()) first = std::move(*d);
        else done = true;
    } else if (t->text == "`") {
        first = e.future();
        if (auto u = e.popTokenBeforeEnd()) {
            std::string_view s = u->text;
            // Dropping the backslash lets a character be written as a command: \% counts as %, and
            // of a longer name only the first scalar is used.
            if (!s.empty() && s[0] == '\\') s.remove_prefix(1);
            value = s.empty() ? 0 : static_cast<int64_t>(firstScalar(s));
            first = std::move(*u);
        }
        done = true;
    } else {
        first = std::move(*t);
    }
    if (!done) {
        value = readInBase(first.text, base).value_or(0);
        for (;;) {
            // Peek first, pop after: the token that ends the number stays in the input. For "7F in
            // base 16, value goes from 7 to 7 * 16 + 15 = 127.
            auto d = readInBase(e.future().text, base);
            if (!d) break;
            e.popToken();
            value = static_cast<int64_t>(static_cast<uint64_t>(value) * static_cast<uint64_t>(base) +
                                         static_cast<uint64_t>(*d));
        }
    }
    TokenList out;
    out.emplace_back("\\@char", first.loc);
    out.emplace_back("{", first.loc);
    for (char c : std::to_string(value)) out.emplace_back(std::string(1, c), first.loc);
    out.emplace_back("}", first.loc);
    return reversed(std::move(out));
}

TokenList declareMathOperator(MacroExpander& e) {
    bool star = false;
    if (e.future().text == "*") {
        e.popToken();
        star = true;
    }
    auto nameArg = e.consumeArg(nullptr);
    const std::string name = nameArg.tokens.empty() ? std::string() : nameArg.tokens.back().text;
    if (name.empty() || name[0] != '\\' || name.size() < 2)
        throw ParseError("\\DeclareMathOperator: expected a control sequence, got '" + name + "'", &nameArg.start);
    auto body = readArg(e);
    // def is assembled in reading order, hence the backward walk over the stack-ordered body and
    // the final reversed(). The starred form with body "lim" becomes \operatorname*{lim}.
    TokenList def;
    def.emplace_back("\\operatorname", 0, 0);
    if (star) def.emplace_back("*", 0, 0);
    def.emplace_back("{", 0, 0);
    for (auto it = body.rbegin(); it != body.rend(); ++it) def.push_back(*it);
    def.emplace_back("}", 0, 0);
    e.macros().setGlobal(name, MacroDefinition::makeTokens(reversed(std::move(def)), 0));
    return {};
}

TokenList message(MacroExpander& e) {
    readArg(e);
    return {};
}

// Puts content between left and right, replacing the bars at brace depth 0 by middle, or a pair of
// them by middleDouble if that is not empty. With onlyFirst, "x|y|z" has its first bar replaced
// and keeps the second. The five arguments must be read in this order, since each read advances
// the input.
TokenList braKetImpl(MacroExpander& e, bool onlyFirst) {
    auto left = readArg(e);
    auto middle = readArg(e);
    auto middleDouble = readArg(e);
    auto right = readArg(e);
    auto content = readArg(e);
    // Work in reading order.
    std::reverse(content.begin(), content.end());
    TokenList out;  // reading order
    auto appendStack = [&out](const TokenList& stackOrder) {
        for (auto it = stackOrder.rbegin(); it != stackOrder.rend(); ++it) out.push_back(*it);
    };
    appendStack(left);
    int depth = 0;
    bool replaced = false;
    for (size_t i = 0; i < content.size(); ++i) {
        const Token& tok = content[i];
        // Bars inside braces belong to an inner group and are copied unchanged.
        if (tok.text == "{") ++depth;
        else if (tok.text == "}") --depth;
        if (tok.text == "|" && depth == 0 && !(onlyFirst && replaced)) {
            if (!middleDouble.empty() && i + 1 < content.size() && content[i + 1].text == "|") {
                appendStack(middleDouble);
                ++i;
            } else {
                appendStack(middle);
            }
            replaced = true;
            continue;
        }
        out.push_back(tok);
    }
    appendStack(right);
    // Expansion runs in its own group so that definitions made in the content end with it. The
    // catch block closes the group before rethrowing, so an error leaves the nesting balanced.
    e.beginGroup();
    TokenList expanded;
    try {
        expanded = e.expandTokens(reversed(std::move(out)));
    } catch (...) {
        e.endGroup();
        throw;
    }
    e.endGroup();
    return expanded;
}

TokenList braKet(MacroExpander& e) { return braKetImpl(e, false); }
TokenList braSet(MacroExpander& e) { return braKetImpl(e, true); }

TokenList chemImpl(MacroExpander& e, const char* machine) {
    // The argument is turned back into source text, translated by the state machine named in
    // machine, and the resulting TeX is lexed again as the replacement.
    auto arg = readArg(e);
    const std::string source = Chem::argTokensToString(arg);
    return MacroExpander::lexStringToStackTokens(Chem::parse(source, machine));
}

TokenList ce(MacroExpander& e) { return chemImpl(e, "ce"); }
TokenList pu(MacroExpander& e) { return chemImpl(e, "pu"); }

MacroMap buildTable() {
    MacroMap map;
    map.reserve(512);
    for (const auto& row : kRows) {
        map[row.name] = MacroDefinition::makeTokens(MacroExpander::lexStringToStackTokens(row.body),
                                                    countMacroBodyArgs(row.body));
    }
    // Runs after the rows, so on a shared name the entry set here replaces the one from kRows.
    addFunctionMacros(map);
    return map;
}

} // namespace

bool dotscSpaceAfter(std::string_view text) { return dotscSpaceAfterImpl(text); }

void addFunctionMacros(MacroMap& map) {
    auto fn = [&map](const char* name, MacroCallback cb) { map[name] = MacroDefinition::makeFunction(cb); };
    fn("\\expandafter", expandafter);
    fn("\\noexpand", noexpand);
    fn("\\@firstoftwo", firstOfTwo);
    fn("\\@secondoftwo", secondOfTwo);
    fn("\\@ifnextchar", ifNextChar);
    fn("\\@ifstar", ifStar);
    fn("\\TextOrMath", textOrMath);
    fn("\\dotsc", dotsc);
    fn("\\newcommand", newcommand);
    fn("\\renewcommand", renewcommand);
    fn("\\providecommand", providecommand);
    fn("\\char", charMacro);
    // A text macro among the functions: \@ifstar picks the variant, so the star is gone by the
    // time either one runs.
    map["\\operatorname"] = MacroDefinition::makeText("\\@ifstar\\operatornamewithlimits\\operatorname@");
    fn("\\DeclareMathOperator", declareMathOperator);
    fn("\\message", message);
    fn("\\errmessage", message);
    // The first argument, the HTML attribute, is dropped and only the content is kept.
    fn("\\htmlClass", secondOfTwo);
    fn("\\htmlData", secondOfTwo);
    fn("\\htmlId", secondOfTwo);
    fn("\\bra@ket", braKet);
    fn("\\bra@set", braSet);
    fn("\\ce", ce);
    fn("\\pu", pu);
}

const MacroMap& MacroExpander::builtinMacroTable() {
    // Built on the first call. Nothing reached from buildTable() may call this function, because
    // re-entering the initialisation of a local static is undefined.
    static const MacroMap table = buildTable();
    return table;
}

const FirstByteSet& MacroExpander::builtinMacroFirstBytes() {
    static const FirstByteSet set = [] {
        FirstByteSet s;
        for (const auto& [name, def] : builtinMacroTable()) s.insert(name);
        return s;
    }();
    return set;
}

} // namespace vandrel

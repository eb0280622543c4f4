/*
 * Feeds short TeX inputs to the macro expander and checks the results at two levels. Some tests
 * build a MacroExpander themselves, pull tokens until EOF and compare the token texts, or write to
 * its macro table and read the entries back. Others go through the whole parser, where parseDump
 * gives a printed tree and parseError gives the message, empty when the input parses. Table-driven
 * tests stream the input into the assertion, so a failing row names itself. Each MacroExpander is
 * a local object built for one input, and it is used up as tokens are pulled from it.
 */
#include "TreeDump.h"
#include "Vandrel/Parser/MacroExpander.h"
#include "Vandrel/Types/ParseError.h"

#include <gtest/gtest.h>

#include <map>

using namespace vandrel;
using vandrel::testing::parseDump;
using vandrel::testing::parseError;

namespace {

/// Fully expands the input and joins the token texts with single spaces.
std::string expandAll(std::string_view input, Mode mode = Mode::math) {
    MacroExpander e(input, mode);
    std::string out;
    for (;;) {
        Token t = e.expandNextToken();
        // The end token has a text of its own, "EOF", so it must be tested before anything is
        // appended.
        if (t.isEOF()) break;
        if (!out.empty()) out += ' ';
        // A space token adds its own blank between two separators. That is why the tokens b, space
        // and * come out as "b   *" with three blanks.
        out += t.text;
    }
    return out;
}

} // namespace

// Expected strings show one token per item: a control sequence stays whole, while the characters
// of a braced argument are separate, so 65 reads "6 5". Hexadecimal 41, octal 101, decimal 65 and
// the backquoted A all name code 65, and the backquoted \% gives 37.
TEST(VandrelMacroExpander, BuiltinExpansions) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"\\red{x}", "\\textcolor { # d f 0 0 3 0 } { x }"},
        {"\\gray{x}", "\\textcolor { g r a y } { x }"},
        {"\\char\"41", "\\@char { 6 5 }"},
        {"\\char'101", "\\@char { 6 5 }"},
        {"\\char65", "\\@char { 6 5 }"},
        {"\\char`A", "\\@char { 6 5 }"},
        {"\\char`\\%", "\\@char { 3 7 }"},
        {"\\char x1", "\\@char { 1 }"},
        {"\\char xy", "\\@char { 0 } y"},
        // The end of the input is no character code: \char before it gives 0 and leaves it.
        {"\\char`", "\\@char { 0 }"},
        {"\\char\"", "\\@char { 0 }"},
        {"\\char", "\\@char { 0 }"},
        {"\\dotsc)", "\\ldots \\mskip { 3 m u } )"},
        {"\\dotsc,", "\\ldots ,"},
        {"\\@ifstar{a}{b}*", "a"},
        {"\\@ifstar{a}{b} *", "b   *"},
        {"\\@firstoftwo{a}{b}", "a"},
        {"\\htmlClass{c}{x}\\htmlId{c}{y}\\htmlData{c}{z}", "x y z"},
        {"\\message{hi}x", "x"},
        {"\\@ifnextchar x{yes}{no}x", "y e s x"},
        {"\\newcommand{\\x}[2]{#2#1}\\x ab", "b a"},
        {"\\operatorname*{lim}", "\\operatornamewithlimits { l i m }"},
        {"\\operatorname{sin}", "\\operatorname@ { s i n }"},
        {"\\noexpand\\frac", "\\relax"},
        {"\\expandafter\\a\\red{x}", "\\a \\textcolor { # d f 0 0 3 0 } { x }"},
    };
    for (const auto& c : cases) EXPECT_EQ(expandAll(c.input), c.expected) << c.input;
    // The same input is run twice, so only the mode passed to the constructor can select the
    // branch: the second argument in math, the first in text.
    EXPECT_EQ(expandAll("\\TextOrMath{a}{b}", Mode::math), "b");
    EXPECT_EQ(expandAll("\\TextOrMath{a}{b}", Mode::text), "a");
    // \@ifnextchar skips spaces before the token it tests, in text as in math.
    EXPECT_EQ(expandAll("\\@ifnextchar x{yes}{no} x", Mode::text), "y e s x");
}

TEST(VandrelMacroExpander, CommandsLeaveTheEndOfTheirArgument) {
    // \char and \let at the end of an argument must not take the argument's end marker, or the
    // argument would run on into the rest of the formula.
    const char* pairs[][2] = {
        {"\\mathrm{\\let\\a} y", "\\mathrm{} y"},
        {"\\mathrm{\\let\\a=} y", "\\mathrm{} y"},
        {"\\mathrm{\\let\\a= } y", "\\mathrm{} y"},
        {"\\mathrm{\\char} y", "\\mathrm{\\char0} y"},
        {"\\text{\\char`} y", "\\text{\\char0} y"},
        {"\\text{\\char\"} y", "\\text{\\char0} y"},
        {"\\text{\\char'}y", "\\text{\\char0}y"},
        {"\\frac{\\char}{1}", "\\frac{\\char0}{1}"},
    };
    // Each input is compared with a form that has the same meaning but no command at the end of
    // the argument. If the end marker were swallowed, the y or the second argument would land in
    // the wrong place and the dumps would differ.
    for (const auto& p : pairs) EXPECT_EQ(parseDump(p[0]), parseDump(p[1])) << p[0];
}

TEST(VandrelMacroExpander, Errors) {
    struct Case {
        const char* input;
        // The complete message, compared for equality, so any change of wording in the parser has
        // to be repeated here.
        const char* message;
    } cases[] = {
        {"\\def\\a{\\a}\\a", "Too many expansions: infinite loop or need to increase maxExpand setting"},
        {"\\expandafter x\\undefinedthing", "Undefined control sequence: \\undefinedthing"},
        {"\\def\\a#1{}\\a}", "Extra }"},
        {"\\def\\a#1{}\\a", "Unexpected end of input in a macro argument"},
        {"\\def\\a.#1{}\\a x", "Use of the macro doesn't match its definition"},
        {"\\newcommand{\\foo}{a}\\newcommand{\\foo}{b}",
         "\\newcommand{\\foo} attempting to redefine \\foo; use \\renewcommand"},
        {"\\newcommand{\\frac}{x}", "\\newcommand{\\frac} attempting to redefine \\frac; use \\renewcommand"},
        {"\\renewcommand{\\nothing}{x}",
         "\\renewcommand{\\nothing} when command \\nothing does not yet exist; use \\newcommand"},
        {"\\newcommand{\\x}[10]{x}", "Expected ] in \\newcommand"},
        {"\\DeclareMathOperator{tr}{tr}", "\\DeclareMathOperator: expected a control sequence, got 't'"},
        {"\\ce{A\\bond{4}B}", "\\ce: chem: Unknown bond (4)"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.input), c.message) << c.input;
}

TEST(VandrelMacroExpander, ExpansionLimitCountsExactly) {
    // 1000 expansions in all still parse; the 1001st fails.
    std::string ok = "\\def\\a{x}";
    // Each \a is replaced by x in one expansion, so this adds exactly 1000. The \def in front must
    // not count towards the limit, or the next check would fail.
    for (int i = 0; i < 1000; ++i) ok += "\\a";
    EXPECT_EQ(parseError(ok), "");
    // The concatenation makes a new string with 1001 uses and leaves ok as it was.
    EXPECT_EQ(parseError(ok + "\\a"), "Too many expansions: infinite loop or need to increase maxExpand setting");
}

TEST(VandrelMacroExpander, DelimitedArgumentsAndPlaceholders) {
    struct Case {
        const char* body;
        // Set independently of the body, so a row can hold a placeholder beyond the count: "#2"
        // with one argument stays as the two tokens # and 2.
        int numArgs;
        bool delimitedByDot;
        const char* input;
        const char* expected;
    } cases[] = {
        {"[#1]", 1, true, "\\a{a}{b}.", "[ a } { b ]"},
        {"[#1]", 1, true, "\\a{a}.", "[ a ]"},
        {"#1##", 1, false, "\\a x", "x #"},
        {"##", 0, false, "\\a", "# #"},
        {"#2", 1, false, "\\a x", "# 2"},
        {"#0#", 1, false, "\\a x", "# 0 #"},
    };
    for (const auto& c : cases) {
        MacroExpander e(c.input, Mode::math);
        std::optional<std::vector<std::vector<std::string>>> delims;
        // One list per gap around the arguments: the first is what must follow the macro name,
        // here nothing, and the second ends argument 1. For \a{a}{b}. the argument is everything
        // up to the dot, and its first and last braces are dropped although they do not belong
        // together, which leaves a } { b.
        if (c.delimitedByDot) delims = std::vector<std::vector<std::string>>{{}, {"."}};
        e.macros().set("\\a", MacroDefinition::makeTokens(MacroExpander::lexStringToStackTokens(c.body), c.numArgs,
                                                          delims));
        std::string out;
        for (Token t = e.expandNextToken(); !t.isEOF(); t = e.expandNextToken()) out += (out.empty() ? "" : " ") + t.text;
        EXPECT_EQ(out, c.expected) << c.body << " " << c.input;
    }
    // A text body counts its arguments after "##" is removed.
    MacroExpander e("\\a", Mode::math);
    // The body mentions #2 but never #1, and the expected count is 0 rather than 2.
    e.macros().set("\\a", MacroDefinition::makeText("#2"));
    EXPECT_EQ(e.getExpansion(e.getMacro("\\a"), "\\a")->numArgs, 0);
}

TEST(VandrelMacroExpander, ArgumentsAndScan) {
    MacroExpander e("  x", Mode::math);
    // A null delimiter list asks for an ordinary argument: leading spaces are skipped and a single
    // token is taken.
    auto a = e.consumeArg(nullptr);
    ASSERT_EQ(a.tokens.size(), 1u);
    EXPECT_EQ(a.tokens[0].text, "x");

    MacroExpander b("{}", Mode::math);
    EXPECT_TRUE(b.consumeArg(nullptr).tokens.empty());

    MacroExpander d(" a.", Mode::math);
    const std::vector<std::string> dot{"."};
    auto delimited = d.consumeArg(&dot);
    ASSERT_EQ(delimited.tokens.size(), 2u);  // a leading space is kept
    // The tokens come back in reverse order, so back() is the first one read, the space before a.
    EXPECT_EQ(delimited.tokens.back().text, " ");

    MacroExpander s("  x", Mode::math);
    // Without an opening bracket the optional argument is absent and the result is empty, but the
    // spaces before x have still been consumed.
    EXPECT_FALSE(s.scanArgument(true));
    EXPECT_EQ(s.future().text, "x");

    MacroExpander t("[ab]", Mode::math);
    auto tok = t.scanArgument(true);
    ASSERT_TRUE(tok);
    // The returned token only marks the extent of the argument, offsets 0 to 4 with both brackets
    // included. The contents are put back on the expander to be popped next, followed by an end
    // marker.
    EXPECT_EQ(tok->text, "");
    EXPECT_EQ(tok->loc, SourceLocation(0, 4));
    EXPECT_EQ(t.popToken().text, "a");
    EXPECT_EQ(t.popToken().text, "b");
    EXPECT_EQ(t.popToken().text, "EOF");
}

TEST(VandrelMacroExpander, NamespaceGroups) {
    MacroExpander e("", Mode::math);
    // A reference to the expander's own table, so definitions made through m are what e looks up
    // below.
    auto& m = e.macros();
    auto def = [](const char* body) { return MacroDefinition::makeText(body); };
    m.beginGroup();
    m.set("\\a", def("1"));
    m.endGroup();
    EXPECT_EQ(e.getMacro("\\a"), nullptr);

    m.beginGroup();
    m.set("\\alpha", def("x"));  // hides a symbol
    m.set("\\ne", def("y"));     // hides a built-in
    EXPECT_EQ(e.getMacro("\\ne")->text, "y");
    m.endGroup();
    // The replacement was a text definition and the built-in is a token definition, so the kind
    // shows that the built-in is back.
    EXPECT_EQ(e.getMacro("\\ne")->kind, MacroDefinition::Kind::tokens);

    m.beginGroup();
    m.set("\\b", def("outer"));
    m.beginGroup();
    // A global definition must replace the value of the enclosing group as well. Otherwise closing
    // the groups would bring back the undefined state from before "outer" was set.
    m.setGlobal("\\b", def("global"));
    m.endGroup();
    m.endGroup();
    ASSERT_NE(e.getMacro("\\b"), nullptr);
    EXPECT_EQ(e.getMacro("\\b")->text, "global");

    m.endGroup();  // nothing open: no effect
    e.beginGroup();
    e.beginGroup();
    e.beginGroup();
    e.endGroups();
    EXPECT_EQ(m.openGroups(), 0u);

    EXPECT_EQ(e.getMacro(""), nullptr);
    EXPECT_TRUE(e.isDefined("^"));
    EXPECT_FALSE(e.isExpandable("\\left"));
    EXPECT_TRUE(e.isExpandable("\\frac"));
    EXPECT_TRUE(e.isExpandable("\\ne"));
}

TEST(VandrelMacroExpander, DefinitionsThroughTheParser) {
    struct Case {
        const char* input;
        // Either a tree dump or "error: " followed by the message. A group that holds nothing but
        // a definition still leaves an empty ordgroup[] in the tree, which is how the rows show
        // that the group was closed before \a was used.
        const char* expected;
    } cases[] = {
        {"\\def\\a#1#2{#2#1} \\a xy", "[mathord(y) mathord(x)]"},
        {"{\\def\\a{1}}\\a", "error: Undefined control sequence: \\a"},
        {"{\\gdef\\a{1}}\\a", "[ordgroup[] textord(1)]"},
        {"{\\global\\def\\a{1}}\\a", "[ordgroup[] textord(1)]"},
        {"\\long\\def\\a{1}\\a", "[textord(1)]"},
        {"{\\long\\def\\a{1}}\\a", "error: Undefined control sequence: \\a"},
        {"\\def\\a{1}\\edef\\b{\\a}\\def\\a{2}\\b", "[textord(1)]"},
        {"\\let\\a=\\frac\\def\\frac{x}\\a12", "[genfrac{ordgroup[textord(1)] / ordgroup[textord(2)]}]"},
        {"\\let\\a= \\frac\\a12", "[genfrac{ordgroup[textord(1)] / ordgroup[textord(2)]}]"},
        {"\\def\\b{q}\\let\\a\\b\\def\\b{r}\\a\\b", "[mathord(q) mathord(r)]"},
        {"\\futurelet\\a\\b\\c", "error: Undefined control sequence: \\b"},
        {"\\def\\a#1#{[#1]}\\a x{y}", "[atom:open([) mathord(x) atom:close(]) ordgroup[mathord(y)]]"},
        {"\\providecommand{\\alpha}{x}\\alpha", "[mathord(x)]"},
        {"{\\DeclareMathOperator{\\tr}{tr}}\\tr", "[ordgroup[] operatorname{[mathord(t) mathord(r)] always0 lim0}]"},
        {"\\DeclareMathOperator*{\\am}{arg\\,max}\\am",
         "[operatorname{[mathord(a) mathord(r) mathord(g) kern(3mu) mathord(m) mathord(a) mathord(x)] always1 lim0}]"},
        {"\\Braket{a|{b|c}}",
         "[leftright{\\langle [mathord(a) kern(3mu) middle(\\vert) kern(3mu) ordgroup[mathord(b) "
         "textord(|) mathord(c)]] \\rangle}]"},
        {"\\set{x|y|z}", "[atom:open(\\{) kern(3mu) mathord(x) atom:rel(\\mid) mathord(y) textord(|) mathord(z) "
                         "kern(3mu) atom:close(\\})]"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDump(c.input), c.expected) << c.input;

    struct ErrCase {
        const char* input;
        const char* message;
    } errors[] = {
        {"\\def\\a#2{}", "Argument number \"2\" out of order"},
        {"\\def\\a#0{}", "Invalid argument number \"0\""},
        {"\\def\\a#x{}", "Invalid argument number \"x\""},
        {"\\def{}{}", "Expected a control sequence"},
        {"\\def\\a x", "Expected a macro definition"},
        {"\\global x", "Invalid token after macro prefix"},
    };
    for (const auto& c : errors) EXPECT_EQ(parseError(c.input), c.message) << c.input;
}

TEST(VandrelMacroExpander, FutureletKeepsTokens) {
    // \a is bound to the token after y, which is \c, and both y and \c are then read as usual. The
    // output is therefore y, z from \c, and z again from \a.
    EXPECT_EQ(parseDump("\\def\\c{z}\\futurelet\\a y\\c\\a"), "[mathord(y) mathord(z) mathord(z)]");
}

TEST(VandrelMacroExpander, EveryBuiltinRowParses) {
    // Rows that cannot be tried with the generic {x} arguments: \tmspace needs a sign and two
    // sizes, for example, and \bgroup needs its closing \egroup.
    const std::map<std::string, std::string> arguments{
        {"\\set", "{x}"},      {"\\Set", "{x}"},         {"\\Braket", "{x}"},     {"\\tmspace", "{+}{1mu}{1em}"},
        {"\\@hspace", "{1em}"}, {"\\@hspacer", "{1em}"}, {"\\bgroup", " x\\egroup"}, {"\\egroup", ""},
    };
    for (const auto& [name, def] : MacroExpander::builtinMacroTable()) {
        // \egroup is left out because on its own it would close a group that was never opened; the
        // \bgroup row exercises it.
        if (def.kind != MacroDefinition::Kind::tokens || name == "\\egroup") continue;
        std::string input = name;
        // An entry in the map replaces the generated arguments entirely; any other macro gets one
        // {x} for each argument it declares.
        if (auto it = arguments.find(name); it != arguments.end()) input += it->second;
        else
            for (int i = 0; i < def.numArgs; ++i) input += "{x}";
        EXPECT_EQ(parseError(input), "") << input;
    }
}

/*
 * Checks the parser from input string to tree by comparing a textual dump of the nodes with an
 * expected string, and failures by their exact message. Most tests are tables in which a row is
 * one input and one result, run through a shared loop or a local one. The rest look at what a dump
 * does not show: source offsets, the parser's state after a failed parse, and whether a list of
 * realistic formulas is accepted. Any change to the dump format therefore touches nearly all the
 * tables here.
 */
#include "TreeDump.h"

#include <gtest/gtest.h>

using namespace vandrel;
using vandrel::testing::parseDump;
using vandrel::testing::parseError;

namespace {

// In the expected dumps `-` marks an absent part, as in `supsub{base ^sup _-}`, and `~` after a
// node name appears on nodes built in text mode, so `textord~(a)` and `textord(a)` are different
// results.
struct Case {
    const char* input;
    const char* expected;
};

// A failed parse comes back as a string starting with `error: `, so a row can expect a failure as
// well as a tree. EXPECT_EQ does not stop the loop, and the streamed input tells which row broke.
void runTable(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(parseDump(c.input), c.expected) << c.input;
}

} // namespace

// A prime and a following `^` share one superscript: `x'^2` gives a group holding `\prime` and 2.
// Unicode superscripts are gathered the same way, while a superscript next to a subscript
// character fills both slots. `\limits` changes the operator node before it, and an unstarred
// `\operatorname` keeps both flags at 0 even when `\limits` follows.
TEST(VandrelParser, ExpressionsAtomsAndScripts) {
    // An infix such as `\over` splits the whole enclosing group, so whatever came before it,
    // including a `\color` switch, ends up in the numerator. Outer dollar signs are stripped
    // before parsing: `$$$` loses its outer pair, and the one left over is then rejected as a
    // function. Braces leave an ordgroup node in the tree, whereas `\relax` leaves nothing, even
    // between `^` and its argument.
    runTable({
        {"", "[]"},
        {"   ", "[]"},
        {"$x$", "[mathord(x)]"},
        {"  $$x$$ ", "[mathord(x)]"},
        {"$$$", "error: Can't use function '$' in math mode"},
        {"x^2+y_1", "[supsub{mathord(x) ^textord(2) _-} atom:bin(+) supsub{mathord(y) ^- _textord(1)}]"},
        {"x^ 2", "[supsub{mathord(x) ^textord(2) _-}]"},
        {"^2", "[supsub{- ^textord(2) _-}]"},
        {"x'^2", "[supsub{mathord(x) ^ordgroup[textord(\\prime) textord(2)] _-}]"},
        {"x''", "[supsub{mathord(x) ^ordgroup[textord(\\prime) textord(\\prime)] _-}]"},
        {"x^\\relax y", "[supsub{mathord(x) ^mathord(y) _-}]"},
        {"\\sum\\limits_0^1", "[supsub{op{\\sum lim1 sym1 always1} ^textord(1) _textord(0)}]"},
        {"\\operatorname*{f}\\nolimits", "[operatorname{[mathord(f)] always1 lim0}]"},
        {"\\operatorname*{f}\\limits", "[operatorname{[mathord(f)] always1 lim1}]"},
        {"\\operatorname{f}\\limits", "[operatorname{[mathord(f)] always0 lim0}]"},
        {"{\\color{red} a \\over b}", "[ordgroup[genfrac{ordgroup[color{red [mathord(a)]}] / ordgroup[mathord(b)]}]]"},
        {"a \\over b", "[genfrac{ordgroup[mathord(a)] / ordgroup[mathord(b)]}]"},
        {"{a} \\over {b}", "[genfrac{ordgroup[mathord(a)] / ordgroup[mathord(b)]}]"},
        {"\\begingroup x\\endgroup", "[ordgroup![mathord(x)]]"},
        {"{x}", "[ordgroup[mathord(x)]]"},
        {"a\\relax b", "[mathord(a) mathord(b)]"},
        {"x\xC2\xB2\xC2\xB3", "[supsub{mathord(x) ^ordgroup[textord(2) textord(3)] _-}]"},
        {"x\xC2\xB2\xE2\x82\x83", "[supsub{mathord(x) ^ordgroup[textord(2)] _ordgroup[textord(3)]}]"},
        {"x\xE2\x82\x81\xE2\x82\x82", "[supsub{mathord(x) ^- _ordgroup[textord(1) textord(2)]}]"},
        {"x\xE2\x81\xBB\xC2\xB9", "[supsub{mathord(x) ^ordgroup[atom:bin(\xE2\x88\x92) textord(1)] _-}]"},
        {"\\[x\\]", "error: Undefined control sequence: \\["},
    });
}

// `x'^2'` fails although `x'^2` parses: the first prime absorbs the `^2`, and the second prime
// would start another superscript. `\kern{1xy}` has a number and so is blamed on the unit, while
// `\kern{em}` has none and is blamed on the size. An empty optional size, as in `\rule[]`, is an
// error, unlike the empty braces of `\kern{}`, which mean 0pt.
TEST(VandrelParser, Errors) {
    struct ErrCase {
        const char* input;
        const char* message;
    } cases[] = {
        {"x^2^3", "Double superscript"},
        {"x_2_3", "Double subscript"},
        {"x'^2'", "Double superscript"},
        {"x\xC2\xB2^3", "Double superscript"},
        {"x\\limits", "Limit controls must follow a math operator"},
        {"a \\over b \\over c", "only one infix operator per group"},
        {"x^", "Expected group after '^'"},
        {"\\foo", "Undefined control sequence: \\foo"},
        {"}", "Expected 'EOF', got '}'"},
        {"\\text{a^b}", "Expected 'EOF', got '^'"},
        {"\\sqrt\\sum x", "Got function '\\sum' with no arguments as argument to '\\sqrt'"},
        {"\\text{\\frac12}", "Can't use function '\\frac' in text mode"},
        {"\\verb", "\\verb ended by end of line instead of matching delimiter"},
        {"\\kern{1xy}", "Invalid unit: 'xy'"},
        {"\\kern{em}", "Invalid size: 'em'"},
        {"\\rule[]{1em}{1em}", "Invalid size: ''"},
        {"\\kern x", "Invalid size: 'x'"},
        {"\\color{12,ab}x", "Invalid color: '12,ab'"},
        {"\\color{red\xE2\x80\xA8}x", "Invalid color: 'red\xE2\x80\xA8'"},  // a line break is not trimmed
        {"\\frac", "Unexpected end of input in a macro argument"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.input), c.message) << c.input;
    // Written out by hand because the position in the exception is wanted too, not just its
    // message. If nothing is thrown, FAIL ends the test there.
    try {
        parseLaTeX("ab}");
        FAIL();
    } catch (const ParseError& e) {
        // The location is optional, so it has to be asserted before it is dereferenced; an EXPECT
        // would carry on into the access below.
        ASSERT_TRUE(e.loc());
        // The offset is that of the stray brace: a is at 0, b at 1, `}` at 2.
        EXPECT_EQ(e.loc()->start, 2);
    }
}

// A precomposed letter and the same letter with a combining mark must give the same accent node,
// as both spellings of é do. The accent command depends on the mode: `\acute` in math, `\'` in
// text. Accented i and j sit on the dotless forms U+0131 and U+0237.
TEST(VandrelParser, SymbolsAndUnicode) {
    // With two marks on one letter, the last becomes the accent and the other stays in the base,
    // so U+1E69 is `\dot` over an s that still carries its dot below. A Cyrillic letter with a
    // decomposition stays whole. Text-mode dashes are joined greedily from the left: four of them
    // become `---` and then `-`. `\verbatim` must not be taken for `\verb` with the delimiter a.
    runTable({
        {"\\verb|a b|", "[verb(a b)]"},
        {"\\verb*|a b|", "[verb*(a b)]"},
        {"\\verbatim", "error: Undefined control sequence: \\verbatim"},
        {"\xC3\xA9", "[accent{\\acute s01 mathord(e)}]"},
        {"e\xCC\x81", "[accent{\\acute s01 mathord(e)}]"},
        {"\\text{\xC3\xA9}", "[text{\\text [accent{\\' s01 textord~(e)}]}]"},
        {"\xC3\xAD", "[accent{\\acute s01 textord(\xC4\xB1)}]"},
        {"\xC7\xB0", "[accent{\\check s01 textord(\xC8\xB7)}]"},
        {"\xC5\x99", "[accent{\\check s01 mathord(r)}]"},
        {"\\text{\xC5\x99}", "[text{\\text [accent{\\v s01 textord~(r)}]}]"},
        {"\xC3\xA7", "[accent{\\c s01 mathord(c)}]"},
        {"\xE1\xB9\xA9", "[accent{\\dot s01 textord~(s\xCC\xA3)}]"},
        {"\xD0\xB9", "[textord~(\xD0\xB9)]"},
        {"\xE2\x89\xA1", "[atom:rel(\xE2\x89\xA1)]"},
        {"\\text{a--b---c----d}", "[text{\\text [textord~(a) textord~(--) textord~(b) textord~(---) textord~(c) "
                                  "textord~(---) textord~(-) textord~(d)]}]"},
        {"\\text{''`'}", "[text{\\text [textord~('') textord~(`) textord~(')]}]"},
    });
}

// A size is searched for, not matched from the first character. In `1.5.5em` the number 1.5 is
// followed by a dot, and so is .5 one place on, but 5.5 is followed by em, which gives 5.5em. Text
// after the unit is ignored, so `3pts` is 3pt. Six bare hex digits gain a `#`, and a blank colour
// model counts as no model.
TEST(VandrelParser, ArgumentsAndSpecialGroups) {
    runTable({
        {"\\sqrt x", "[sqrt{mathord(x)}]"},
        {"\\sqrt[3]{x}", "[sqrt{ordgroup[mathord(x)] idx=ordgroup[textord(3)]}]"},
        {"\\kern1.5em", "[kern(1.5em)]"},
        {"\\kern 2 em x", "[kern(2em) mathord(x)]"},
        {"\\kern{}", "[kern(0pt)]"},
        {"\\kern{3pts}", "[kern(3pt)]"},
        {"\\kern{3 pt}", "[kern(3pt)]"},
        {"\\kern{-.5em}", "[kern(-0.5em)]"},
        // The size is the first number followed by a unit, wherever it starts.
        {"\\kern{1.5.5em}", "[kern(5.5em)]"},
        {"\\kern{.5.5em}", "[kern(5.5em)]"},
        {"\\kern{1.5.5.5em}", "[kern(5.5em)]"},
        {"\\kern{1..5em}", "[kern(0.5em)]"},
        {"\\kern{1.5 .5em}", "[kern(0.5em)]"},
        {"\\kern{x-2em}", "[kern(-2em)]"},
        {"\\textcolor{ 123abc }{x}", "[color{#123abc [mathord(x)]}]"},
        {"\\textcolor{red}{x}", "[color{red [mathord(x)]}]"},
        {"\\textcolor{0.2,0.4,0.6}{x}", "[color{0.2,0.4,0.6 [mathord(x)]}]"},
        {"\\textcolor[rgb]{1,0,0}{x}", "[color{[rgb]1,0,0 [mathord(x)]}]"},
        {"\\textcolor[ ]{red}{x}", "[color{red [mathord(x)]}]"},
        // Unicode white space (no-break, ideographic) around a colour or its model is trimmed.
        {"\\textcolor{red\xC2\xA0}{x}", "[color{red [mathord(x)]}]"},
        {"\\textcolor[\xE3\x80\x80rgb\xC2\xA0]{1,0,0}{x}", "[color{[rgb]1,0,0 [mathord(x)]}]"},
        {"\\textcolor[\xC2\xA0]{red}{x}", "[color{red [mathord(x)]}]"},
        // A size written without braces ends at the token after it, which starts the next argument.
        {"\\raisebox 2pt {A}B", "[raisebox{2pt styling{text [ordgroup[textord~(A)]]}} mathord(B)]"},
        {"\\rule 1em{2pt}", "[rule{- 1em 2pt}]"},
        {"\\href{a%b~c}{x}", "[href{a%b~c [mathord(x)]}]"},
        {"\\url{a~b}", "[href{a~b [text{\\texttt [textord~(a) textord~(~) textord~(b)]}]}]"},
        {"\\url{a}%c\n~", "[href{a [text{\\texttt [textord~(a)]}]} spacing(\\nobreakspace)]"},
        {"\\text{a}b", "[text{\\text [textord~(a)]} mathord(b)]"},
    });
}

// Declarations differ in how they meet an infix. `{\bf a \over b}` and `{\scriptstyle a \over b}`
// keep the switch inside the numerator, while `{\large a \over b}` wraps the whole fraction in the
// sizing node. For `\genfrac`, style 2 gives script, `12` gives the same text style as `1`, and an
// empty style adds no wrapper. A bar of 0pt or -1pt is reported as `nobar`, while an empty one
// keeps the default bar.
TEST(VandrelParser, CommandsByTheme) {
    // Some dumps do not follow the argument order: `\fcolorbox{red}{blue}` prints blue first, and
    // `\xrightarrow[g]{f}` prints f first. `\overset` takes its class from the base, mrel for `=`
    // and mbin for `+`, while `\stackrel` gives mrel even around x. In `\smash[tq]` the unknown
    // letter cancels the valid one, leaving neither h nor d. `\tag{1}` adds parentheses and
    // `\tag*` does not. `\sqrt\int` is accepted although `\sqrt\sum` is an error.
    runTable({
        // Fractions.
        {"\\dfrac{1}{2}", "[styling{display [genfrac{ordgroup[textord(1)] / ordgroup[textord(2)]}]}]"},
        {"\\cfrac{1}{2}", "[styling{display [genfrac{ordgroup[textord(1)] / ordgroup[textord(2)] cont}]}]"},
        {"\\binom{n}{k}", "[genfrac{ordgroup[mathord(n)] / ordgroup[mathord(k)] nobar ()}]"},
        {"\\tbinom{n}{k}", "[styling{text [genfrac{ordgroup[mathord(n)] / ordgroup[mathord(k)] nobar ()}]}]"},
        {"\\genfrac(]{0pt}{2}{a}{b}",
         "[styling{script [genfrac{ordgroup[mathord(a)] / ordgroup[mathord(b)] nobar (] bar=0pt}]}]"},
        {"\\genfrac{}{}{}{}{a}{b}", "[genfrac{ordgroup[mathord(a)] / ordgroup[mathord(b)]}]"},
        {"\\genfrac..{-1pt}{1}{a}{b}",
         "[styling{text [genfrac{ordgroup[mathord(a)] / ordgroup[mathord(b)] nobar bar=-1pt}]}]"},
        {"\\genfrac..{}{12}{a}{b}", "[styling{text [genfrac{ordgroup[mathord(a)] / ordgroup[mathord(b)]}]}]"},
        {"a \\above 2pt b", "[genfrac{ordgroup[mathord(a)] / ordgroup[mathord(b)] bar=2pt}]"},
        {"a \\above 0pt b", "[genfrac{ordgroup[mathord(a)] / ordgroup[mathord(b)] nobar bar=0pt}]"},
        {"a\\choose b", "[genfrac{ordgroup[mathord(a)] / ordgroup[mathord(b)] nobar ()}]"},
        {"a\\brace b", "[genfrac{ordgroup[mathord(a)] / ordgroup[mathord(b)] nobar \\{\\}}]"},
        // Accents and arrows.
        {"\\hat x", "[accent{\\hat s01 mathord(x)}]"},
        {"\\hat{x}", "[accent{\\hat s01 mathord(x)}]"},
        {"\\hat{xy}", "[accent{\\hat s01 ordgroup[mathord(x) mathord(y)]}]"},
        {"\\widehat{AB}", "[accent{\\widehat s11 ordgroup[mathord(A) mathord(B)]}]"},
        {"\\overrightarrow{AB}", "[accent{\\overrightarrow s10 ordgroup[mathord(A) mathord(B)]}]"},
        {"\\'{e}", "[accent{\\' s01 ordgroup[mathord(e)]}]"},
        {"\\utilde{x}", "[accentUnder{\\utilde s10 ordgroup[mathord(x)]}]"},
        {"\\xrightarrow[g]{f}", "[xArrow{\\xrightarrow ordgroup[mathord(f)] ordgroup[mathord(g)]}]"},
        {"\\xrightarrow{f}", "[xArrow{\\xrightarrow ordgroup[mathord(f)] -}]"},
        // Fonts and colours.
        {"\\Bbb{R}", "[font{mathbb mathord(R)}]"},
        {"\\mathbf{xy}", "[font{mathbf ordgroup[mathord(x) mathord(y)]}]"},
        {"\\bm{x}", "[mclass{mord [font{boldsymbol ordgroup[mathord(x)]}]}]"},
        {"{\\bf a b}", "[ordgroup[font{mathbf ordgroup[mathord(a) mathord(b)]}]]"},
        {"{\\bf a \\over b}", "[ordgroup[genfrac{ordgroup[font{mathbf ordgroup[mathord(a)]}] / ordgroup[mathord(b)]}]]"},
        {"\\color{red} x y", "[color{red [mathord(x) mathord(y)]}]"},
        {"{\\color{red} a} b", "[ordgroup[color{red [mathord(a)]}] mathord(b)]"},
        {"\\fcolorbox{red}{blue}{x}", "[enclose{\\fcolorbox blue red ordgroup[textord~(x)]}]"},
        {"\\emph{ab}", "[text{\\emph [textord~(a) textord~(b)]}]"},
        // Delimiters and boxes.
        {"\\big(", "[delimsizing{1 mord (}]"},
        {"\\Biggr\\rangle", "[delimsizing{4 mclose \\rangle}]"},
        {"\\bigm|", "[delimsizing{1 mrel |}]"},
        {"\\big.", "[delimsizing{1 mord .}]"},
        {"\\sout{x}", "[enclose{\\sout - - ordgroup[mathord(x)]}]"},
        {"\\@char{65}", "[textord(A)]"},
        {"\\@char{+65}", "[textord(A)]"},
        // Left and right.
        {"\\left( x \\right)", "[leftright{( [mathord(x)] )}]"},
        {"\\left. x \\right|", "[leftright{. [mathord(x)] |}]"},
        {"\\left( a \\middle| b \\right)", "[leftright{( [mathord(a) middle(|) mathord(b)] )}]"},
        {"\\left( {a \\middle| b} \\right)", "[leftright{( [ordgroup[mathord(a) middle(|) mathord(b)]] )}]"},
        {"\\left(\\left[x\\right]\\right)", "[leftright{( [leftright{[ [mathord(x)] ]}] )}]"},
        // Operators.
        {"\\sum", "[op{\\sum lim1 sym1}]"},
        {"\xE2\x88\x91", "[op{\\sum lim1 sym1}]"},
        {"\xE2\x88\xAF", "[op{\\oiint lim0 sym1}]"},
        {"\\intop", "[op{\\intop lim1 sym1}]"},
        {"\\sin", "[op{\\sin lim0 sym0}]"},
        {"\\max", "[op{\\max lim1 sym0}]"},
        {"\\mathop{xy}", "[op{- lim0 sym0 [mathord(x) mathord(y)]}]"},
        {"\\frac\\int x", "[genfrac{ordgroup[op{\\int lim0 sym1}] / ordgroup[mathord(x)]}]"},
        {"\\sqrt\\int", "[sqrt{op{\\int lim0 sym1}}]"},
        // Classes, stacking, choice.
        {"\\mathbin{x}", "[mclass{mbin box [mathord(x)]}]"},
        {"\\mathrel x", "[mclass{mrel box [mathord(x)]}]"},
        {"\\mathbin{{x}}", "[mclass{mbin [ordgroup[mathord(x)]]}]"},
        {"\\overset{!}{=}",
         "[mclass{mrel [supsub{op{- lim1 sym0 always1 suppress1 [atom:rel(=)]} ^ordgroup[atom:close(!)] _-}]}]"},
        {"\\underset{a}{+}",
         "[mclass{mbin [supsub{op{- lim1 sym0 always1 suppress1 [atom:bin(+)]} ^- _ordgroup[mathord(a)]}]}]"},
        {"\\stackrel{a}{x}",
         "[mclass{mrel [supsub{op{- lim1 sym0 always1 suppress0 [mathord(x)]} ^ordgroup[mathord(a)] _-}]}]"},
        {"\\@binrel{}{x}", "[mclass{mord [mathord(x)]}]"},
        {"\\pmb{+}", "[pmb{mbin [atom:bin(+)]}]"},
        {"\\mathchoice{}{b}{c}{d}", "[mathchoice{[][mathord(b)][mathord(c)][mathord(d)]}]"},
        // Spacing and boxes.
        {"\\quad\\hfill\\nobreakspace", "[kern(1em) spacing(\\hfill) spacing(\\nobreakspace)]"},
        {"\\hspace*{3pt}", "[kern(3pt)]"},
        {"\\rule[-1pt]{1em}{2pt}", "[rule{-1pt 1em 2pt}]"},
        {"\\rule{1em}{2pt}", "[rule{- 1em 2pt}]"},
        {"\\smash[t]{x}", "[smash{h ordgroup[mathord(x)]}]"},
        {"\\smash[tq]{x}", "[smash{ ordgroup[mathord(x)]}]"},
        {"\\smash{x}", "[smash{hd ordgroup[mathord(x)]}]"},
        {"\\mathclap{x}", "[lap{clap ordgroup[mathord(x)]}]"},
        {"\\phantom{xy}", "[phantom[mathord(x) mathord(y)]]"},
        {"\\vphantom{xy}", "[vphantom{ordgroup[mathord(x) mathord(y)]}]"},
        {"\\raisebox{0.5em}{A}", "[raisebox{0.5em styling{text [ordgroup[textord~(A)]]}}]"},
        // Styles, sizes, text, roots.
        {"{\\displaystyle a b}", "[ordgroup[styling{display [mathord(a) mathord(b)]}]]"},
        {"{\\scriptstyle a \\over b}",
         "[ordgroup[genfrac{ordgroup[styling{script [mathord(a)]}] / ordgroup[mathord(b)]}]]"},
        {"{\\large a \\over b}", "[ordgroup[sizing{7 [genfrac{ordgroup[mathord(a)] / ordgroup[mathord(b)]}]}]]"},
        {"\\Huge x", "[sizing{11 [mathord(x)]}]"},
        {"\\textbf{ab}", "[text{\\textbf [textord~(a) textord~(b)]}]"},
        {"\\text{}", "[text{\\text []}]"},
        {"\\overbracket{x}", "[horizBrace{\\overbracket over ordgroup[mathord(x)]}]"},
        {"\\underbrace{x}", "[horizBrace{\\underbrace under ordgroup[mathord(x)]}]"},
        // Links and tags.
        {"\\htmlStyle{color: red}{x}", "[html{style=color: red [mathord(x)]}]"},
        {"\\tag{1}", "[tag[mathord(() textord(1) mathord())]]"},
        {"\\tag*{A}", "[tag[mathord(A)]]"},
        {"\\tag* {A}", "[tag[mathord(A)]]"},
        {"\\tag {1}", "[tag[mathord(() textord(1) mathord())]]"},
        {"\\tag 1", "[tag[mathord(() textord(1) mathord())]]"},
        {"\\tag{}", "[tag[mathord(() mathord())]]"},
        {"\\nonumber\\notag", "[nonumber nonumber]"},
        // Row breaks and inline math.
        {"a\\\\b", "[mathord(a) cr(-) mathord(b)]"},
        {"a\\\\[2pt]b", "[mathord(a) cr(2pt) mathord(b)]"},
        {"\\fCenter", "[atom:rel(\\Rightarrow)]"},
        {"\\text{if $x$ then}", "[text{\\text [textord~(i) textord~(f) spacing~( ) styling{text [mathord(x)]} "
                                "spacing~( ) textord~(t) textord~(h) textord~(e) textord~(n)]}]"},
    });
}

// The code points sit on the edges of the valid range: 1114112 is 0x110000, one past the last, and
// 55296 is 0xD800, the first surrogate. A leading minus makes the argument non-numeric, although a
// plus is accepted. Braces around a delimiter are not unwrapped, so `\left{(}` fails on the group
// type.
TEST(VandrelParser, HandlerErrors) {
    struct ErrCase {
        const char* input;
        // The wording depends on how a command reads its arguments: `\textcolor{red}` runs out of
        // input while collecting a macro argument, whereas `\sqrt` reports the group it expected.
        const char* message;
    } cases[] = {
        {"\\big x", "Invalid delimiter 'x' after '\\big'"},
        {"\\big{ab}", "Invalid delimiter type 'ordgroup' after '\\big'"},
        {"\\@char{1114112}", "\\@char with invalid code point 1114112"},
        {"\\@char{55296}", "\\@char with invalid code point 55296"},
        {"\\@char{x}", "\\@char has non-numeric argument x"},
        {"\\@char{-1}", "\\@char has non-numeric argument -1"},
        {"\\left( x", "Expected '\\right', got 'EOF'"},
        {"\\left{(} x \\right)", "Invalid delimiter type 'ordgroup'"},
        {"a \\middle| b", "\\middle must be within \\left and \\right"},
        {"\\text{\\left(x\\right)}", "Can't use function '\\left' in text mode"},
        {"\\text{\\)}", "Mismatched \\)"},
        {"\\text{$x}", "Expected '$', got 'EOF'"},
        {"\\(x\\)", "Can't use function '\\(' in math mode"},
        {"\\rule{x}{1pt}", "Invalid size: 'x'"},
        {"\\hline", "\\hline valid only within array environment"},
        {"\\text{\\sum}", "Can't use function '\\sum' in text mode"},
        {"\\text{\\vcenter{x}}", "Can't use function '\\vcenter' in text mode"},
        {"\\tag", "\\tag requires an argument"},
        {"\\text{\\tag{1}}", "Can't use function '\\tag' in text mode"},
        {"\\textcolor{red}", "Unexpected end of input in a macro argument"},
        {"\\sqrt", "Expected group as argument to '\\sqrt'"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.input), c.message) << c.input;
}

// The address is never closed, so parsing fails while `%` and `~` still have their temporary
// codes. Restoring them must therefore happen on the exception path as well as on normal return.
TEST(VandrelParser, UrlCatcodesAreRestoredAfterAFailure) {
    // The parser is kept in a variable, not run through the helpers, so that its state can still
    // be inspected after the throw.
    Parser parser("\\url{a%b");
    EXPECT_THROW(parser.parse(), ParseError);
    EXPECT_EQ(parser.gullet.lexer().catcode(U'%'), 14);
    EXPECT_EQ(parser.gullet.lexer().catcode(U'~'), 13);
    // Macro groups opened during the parse must be closed by the failure too; a leftover group
    // would show up as a count above zero.
    EXPECT_EQ(parser.gullet.macros().openGroups(), 0u);
}

// Locations are half-open byte ranges, and the one of a group includes its braces: `{ab}` starts
// at 2 and ends at 6.
TEST(VandrelParser, SourceLocations) {
    auto nodes = parseLaTeX("x+{ab}");
    // Fatal on purpose, since the indexing below would run past the end of a shorter list.
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].loc, SourceLocation(0, 1));
    EXPECT_EQ(nodes[1].loc, SourceLocation(1, 2));
    EXPECT_EQ(nodes[2].loc, SourceLocation(2, 6));
    // Blanks are trimmed both outside and inside the delimiters.
    EXPECT_EQ(stripOuterMathDelimiters(" $$ x $$ "), "x");
    // One dollar sign is taken from each end, leaving the middle one.
    EXPECT_EQ(stripOuterMathDelimiters("$$$"), "$");
    // Without a closing partner the opening sign stays.
    EXPECT_EQ(stripOuterMathDelimiters("$x"), "$x");
}

// An acceptance list: a formula passes as soon as it parses, whatever tree it gives. One entry,
// the equation with `\label`, is meant to fail. Its text appears in the array, in the comparison
// inside the loop and in the final message check, so the three copies must be edited together.
TEST(VandrelParser, FormulasModelsWrite) {
    // Each must parse; the shapes of the constructs are checked in the tables above.
    const char* formulas[] = {
        "x = \\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}",
        "\\int_0^\\infty e^{-x^2}\\,dx = \\frac{\\sqrt{\\pi}}{2}",
        "\\lim_{x \\to 0} \\frac{\\sin x}{x} = 1",
        "\\hat{\\theta} = \\arg\\max_\\theta L(\\theta)",
        "a \\equiv b \\pmod{n}",
        "a \\bmod b",
        "\\mathbb{E}[X] = \\sum_x x\\,P(X = x)",
        "\\left\\{ x \\in \\mathbb{Z} \\;\\middle|\\; x^2 < 10 \\right\\}",
        "f(x) = \\begin{cases} x^2 & \\text{if } x \\ge 0 \\\\ -x & \\text{otherwise} \\end{cases}",
        "\\begin{aligned} (a+b)^2 &= a^2 + 2ab + b^2 \\\\ &\\ne a^2 + b^2 \\end{aligned}",
        "\\underbrace{1 + \\cdots + 1}_{n} = n",
        "\\overbrace{a+b}^{\\text{sum}}",
        "\\sum_{\\substack{0 \\le i \\le m \\\\ 0 < j < n}} P(i, j)",
        "\\boxed{E = mc^2}",
        "x \\not= y, \\quad a \\neq b, \\quad p \\notin S",
        "1, 2, \\dots, n \\quad \\ldots \\quad \\cdots \\quad \\vdots \\quad \\ddots",
        "f \\colon A \\to B",
        "\\TeX \\text{ and } \\LaTeX",
        "\\mathrm{d}x \\, \\mathrm{d}y",
        "\\hbox{a b}",
        "\\frac{\\partial^2 u}{\\partial t^2} = c^2 \\nabla^2 u",
        "\\oint_{\\partial \\Omega} \\omega = \\int_\\Omega d\\omega",
        "\\xrightarrow[\\text{below}]{\\text{above}}",
        "\\operatorname{Var}(X) = \\mathbb{E}[X^2] - (\\mathbb{E}[X])^2",
        "\\det \\begin{vmatrix} a & b \\\\ c & d \\end{vmatrix} = ad - bc",
        "\\begin{array}{|c|c|} \\hline a & b \\\\ \\hline \\end{array}",
        "\\begin{gather*} a = b \\\\ c = d \\end{gather*}",
        "\\begin{equation} E = mc^2 \\label \\end{equation}",
        "\\{ 1, 2, 3 \\}",
        "\\langle u, v \\rangle = \\|u\\| \\|v\\| \\cos\\theta",
        "n! \\sim \\sqrt{2\\pi n}\\left(\\frac{n}{e}\\right)^n",
        "\\textbf{v} \\cdot \\textit{w}",
        "\\color{blue} x + \\textcolor{red}{y}",
        "\\mathcal{L}\\{f\\}(s) = \\int_0^\\infty f(t) e^{-st}\\, dt",
        "\\phantom{x}\\vphantom{y}\\smash{z}",
        "\\implies \\iff \\impliedby",
        "\\ce{H2O}",
    };
    // Counts successes separately from the reported failures, so that the expected failure is
    // noticed if it ever starts to parse.
    int parsed = 0;
    for (const char* f : formulas) {
        // An empty string means that the formula parsed.
        const std::string error = parseError(f);
        // ADD_FAILURE records the problem and lets the loop go on, so a single run lists all the
        // formulas that broke, with their messages.
        if (error.empty()) ++parsed;
        else if (std::string_view(f) != "\\begin{equation} E = mc^2 \\label \\end{equation}")
            ADD_FAILURE() << f << ": " << error;
    }
    // \label is not a command of the engine.
    EXPECT_EQ(parseError("\\begin{equation} E = mc^2 \\label \\end{equation}"), "Undefined control sequence: \\label");
    // The one subtracted is the `\label` entry. A new formula that should parse needs no change
    // here, because the total comes from the array size, but a second expected failure would need
    // both this number and the exception in the loop adjusted.
    EXPECT_EQ(parsed, static_cast<int>(std::size(formulas)) - 1);
}

// Layout dimensions, display-list conversion and the value types of the math layout.
#include "Vandrel/Font/FontId.h"
#include "Vandrel/FormulaCache.h"
#include "Vandrel/Layout/Layout.h"
#include "Vandrel/Layout/SvgPathParser.h"
#include "Vandrel/Parser/Parser.h"
#include "Vandrel/SVG/SVGRenderer.h"
#include "Vandrel/Types/Color.h"
#include "Vandrel/Types/DisplayList.h"
#include "Vandrel/Types/MathStyle.h"
#include "Vandrel/VandrelFacade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <clocale>
#include <filesystem>
#include <thread>

using namespace vandrel;

namespace {

LayoutBox layOut(const std::string& tex, MathStyle style = MathStyle::display) {
    LayoutOptions o;
    o.style = style;
    return layout(parseLaTeX(tex), o);
}

// A formula's box as TeX sets it: \wd, \ht and \dp in display style at 10 pt, from LaTeX's log (NAN:
// not compared).
struct TeXBox { const char* tex; double widthPt, heightPt, depthPt; };

void expectTeXBox(const TeXBox& c) {
    LayoutBox box = layOut(c.tex);
    if (!std::isnan(c.widthPt)) EXPECT_NEAR(box.width * 10, c.widthPt, 0.05) << c.tex;
    if (!std::isnan(c.heightPt)) EXPECT_NEAR(box.height * 10, c.heightPt, 0.05) << c.tex;
    if (!std::isnan(c.depthPt)) EXPECT_NEAR(box.depth * 10, c.depthPt, 0.05) << c.tex;
}

} // namespace

// Expected values worked out by hand from the glyph metrics (cmr10/cmmi10/cmsy10/cmex10) and the
// font constants; the comments show the arithmetic.
TEST(LayoutDimensions, FormulasMatchHandComputedMetrics) {
    struct Case { const char* tex; MathStyle style; double width, height, depth; };
    const Case cases[] = {
        // x: 0.57153 wide, 0.43056 high. "2" in script size (0.7): 0.5 wide, 0.64444 high.
        // Superscript shift = sup1 = 0.413 (display, character base); height = 0.413 + 0.7 * 0.64444;
        // width = 0.57153 + 0.7 * 0.5 + script space 0.05.
        {"x^2", MathStyle::display, 0.57153 + 0.35 + 0.05, 0.413 + 0.7 * 0.64444, 0},
        // In text style the shift is sup2 = 0.363.
        {"x^2", MathStyle::text, 0.57153 + 0.35 + 0.05, 0.363 + 0.7 * 0.64444, 0},
        // Numerator a (0.52859 x 0.43056) and denominator b (0.42917 x 0.69444) in text style;
        // shifts num1 = 0.677 and denom1 = 0.686 clear the 3t gap; null-delimiter kerns 0.12 each side.
        {"\\frac{a}{b}", MathStyle::display, 0.12 + 0.52859 + 0.12, 0.677 + 0.43056, 0.686},
        // Radicand x; t = 0.04, phi = x-height 0.431, clearance k = t + phi/4 = 0.14775; required
        // 0.61831 -> the 1.0 em surd of Main-Regular (advance 0.83334); k spreads to
        // (0.14775 + 0.96 - 0.43056) / 2 = 0.338595.
        {"\\sqrt{x}", MathStyle::display, 0.57153 + 0.83334, 0.43056 + 0.338595 + 0.08, 1.0 - 0.43056 - 0.338595 - 0.04},
        // Display sum from Size2 (1.44445 wide, 1.05001 high, 0.55001 deep, centred on the axis);
        // upper n (script, 0.7): kern max(0.111, 0.2 - 0) + 0.08 = 0.28, height 1.05001 + 0.28 +
        // 0.7 * 0.43056 + 0.1; lower "i=0" (0.7): kern max(0.166 + 0.08, 0.6 - 0.7 * 0.65952 + 0.08),
        // depth 0.55001 + kern + 0.7 * 0.65952 + 0.1.
        {"\\sum_{i=0}^n", MathStyle::display, 1.44445, 1.05001 + 0.28 + 0.7 * 0.43056 + 0.1,
         0.55001 + std::max(0.246, 0.6 - 0.7 * 0.65952 + 0.08) + 0.7 * 0.65952 + 0.1},
        // An empty \left(\right): required height max(0.25 * 901 / 500, ...) = 0.4505, so the
        // Main-Regular parentheses (0.38889 wide, 0.75 high, 0.25 deep) suffice.
        {"\\left(\\right)", MathStyle::display, 2 * 0.38889, 0.75, 0.25},
        // a+b in text style: medium spaces (4 mu = 4/18 em) around the plus (0.77778 wide).
        {"a+b", MathStyle::text, 0.52859 + 0.42917 + 0.77778 + 8.0 / 18, 0.69444, 0.08333},
        // Script style: no spaces, everything in script units.
        {"a+b", MathStyle::script, 0.52859 + 0.42917 + 0.77778, 0.69444, 0.08333},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tex);
        LayoutBox box = layOut(c.tex, c.style);
        EXPECT_NEAR(box.width, c.width, 1e-4);
        EXPECT_NEAR(box.height, c.height, 1e-4);
        EXPECT_NEAR(box.depth, c.depth, 1e-4);
    }
}

// A letter typed as a Unicode mathematical letter (𝑥, 𝐴, 𝒙) is drawn as the letter of its font,
// and a shifty accent over it and a subscript after it sit as over and after that letter.
TEST(LayoutDimensions, UnicodeMathLettersTakeTheirLettersSkewAndItalicCorrection) {
    auto first = [](const LayoutBox& box) -> const LayoutBox& {
        const LayoutBox* b = &box;
        while (b->kind == BoxKind::hbox && !b->as<content::HBox>().children.empty()) b = &b->as<content::HBox>().children[0];
        return *b;
    };
    const std::pair<const char*, const char*> sameLetter[] = {
        {"\\hat{x}", "\\hat{\U0001D465}"},                  // 𝑥
        {"\\tilde{A}", "\\tilde{\U0001D434}"},              // 𝐴
        {"\\vec{x}", "\\vec{\U0001D465}"},
        {"\\hat{\\boldsymbol{x}}", "\\hat{\U0001D499}"},   // 𝒙
        {"f_1", "\U0001D453_1"},                              // 𝑓
    };
    for (const auto& [ascii, unicode] : sameLetter) {
        const LayoutBox a = layOut(ascii, MathStyle::text), u = layOut(unicode, MathStyle::text);
        const LayoutBox &x = first(a), &y = first(u);
        ASSERT_EQ(x.kind, y.kind) << unicode;
        if (x.kind == BoxKind::accent) {
            EXPECT_GT(x.as<content::Accent>().skew, 0) << ascii;
            EXPECT_NEAR(y.as<content::Accent>().skew, x.as<content::Accent>().skew, 1e-9) << unicode;
        } else {
            ASSERT_EQ(x.kind, BoxKind::supSub) << ascii;
            EXPECT_LT(x.as<content::SupSub>().subHKern, 0) << ascii;
            EXPECT_NEAR(y.as<content::SupSub>().subHKern, x.as<content::SupSub>().subHKern, 1e-9) << unicode;
        }
    }
}

TEST(LayoutDimensions, BinaryOperatorsLoseTheirSpacesWhereTheyCannotBeBinary) {
    // "+a" and "a+=b": the plus is ordinary, so no medium space appears.
    EXPECT_NEAR(layOut("+a", MathStyle::text).width, 0.77778 + 0.52859, 1e-4);
    // a = b: thick spaces (5 mu) around the relation.
    EXPECT_NEAR(layOut("a=b", MathStyle::text).width, 0.52859 + 0.77778 + 0.42917 + 10.0 / 18, 1e-4);
}

TEST(LayoutDimensions, LargeDelimitersGrowFromFontsToStacks) {
    // A tall body needs more than the Size4 parenthesis (3.0 em): the delimiter becomes one filled
    // outline of exactly the required height, centred on the axis.
    LayoutBox tall = layOut("\\left(\\rule{1em}{6em}\\right)").as<content::HBox>().children.at(0);
    const auto& lr = tall.as<content::LeftRight>();
    ASSERT_EQ(lr.left.kind, BoxKind::raiseBox);
    EXPECT_EQ(lr.left.as<content::RaiseBox>().body.kind, BoxKind::svgPath);
    EXPECT_NEAR(lr.left.totalHeight(), leftRightDelimTotalHeight(lr.inner, LayoutOptions{}), 1e-9);
    // \Big( uses the Size2 glyph.
    LayoutBox big = layOut("\\Big(");
    ASSERT_EQ(big.kind, BoxKind::hbox);
    const auto& glyph = big.as<content::HBox>().children.at(0);
    ASSERT_EQ(glyph.kind, BoxKind::glyph);
    EXPECT_EQ(glyph.as<content::Glyph>().fontId, FontId::size2Regular);
    // Bars taller than 1 em are paths: 0.333 wide for one bar, 0.556 for two.
    LayoutBox bars = layOut("\\left|\\rule{1em}{3em}\\right\\|").as<content::HBox>().children.at(0);
    const auto& b = bars.as<content::LeftRight>();
    EXPECT_EQ(b.left.kind, BoxKind::svgPath);
    EXPECT_NEAR(b.left.width, 0.333, 1e-9);
    EXPECT_NEAR(b.right.width, 0.556, 1e-9);
}

// A \middle belongs to its \left ... \right wherever it sits inside the body, under any wrapper
// but a nested \left ... \right; there it is built at the delimiters' height.
TEST(LayoutDimensions, MiddleIsFoundUnderEveryWrapper) {
    struct Case { const char* inner; bool found; };
    const Case cases[] = {
        {"a \\middle| b", true},
        {"\\overline{a \\middle| b}", true},
        {"\\underline{a \\middle| b}", true},
        {"\\hat{a \\middle| b}", true},
        {"\\boxed{a \\middle| b}", true},
        {"\\smash{a \\middle| b}", true},
        {"\\vphantom{a \\middle| b}", true},
        {"\\displaystyle a \\middle| b", true},
        {"\\xrightarrow{a \\middle| b}", true},
        {"\\overbrace{a \\middle| b}", true},
        {"\\mathop{a \\middle| b}", true},
        {"\\begin{matrix} a \\middle| b \\end{matrix}", true},
        {"\\left[ a \\middle| b \\right]", false},
        {"a | b", false},
    };
    for (const Case& c : cases) {
        NodeList nodes = parseLaTeX(std::string("\\left( ") + c.inner + " \\right)");
        ASSERT_EQ(nodes.size(), 1u) << c.inner;
        ASSERT_EQ(nodes[0].kind(), ParseNode::Kind::leftRight) << c.inner;
        EXPECT_EQ(bodyContainsMiddle(nodes[0].as<nodes::LeftRight>().body, MathStyle::display), c.found) << c.inner;
    }
    // Under \overline the bar is drawn at the parentheses' height (a path 0.333 em wide) instead of
    // leaving an empty placeholder of the small glyph's width.
    LayoutBox tall = layOut("\\left( \\overline{\\rule{1em}{3em} \\middle| b} \\right)");
    LayoutBox plain = layOut("\\left( \\overline{\\rule{1em}{3em} b} \\right)");
    EXPECT_NEAR(tall.width - plain.width, 0.333, 1e-9);
}

// Symbols TeX composes from pieces and delimiters it grows from extension pieces, against TeX's own
// boxes (\\wd, \\ht and \\dp of each formula in display style at 10 pt, from LaTeX's log); every
// glyph drawn comes from the math fonts, none from a system font.
TEST(LayoutDimensions, ComposedSymbolsAndGrowingDelimitersMatchTeX) {
    const TeXBox cases[] = {
        {"x\\mapsto y", 26.532, 4.306, 1.944},
        {"\\ddots", 11.667, 15.056, 0.000},
        {"\\angle\\measuredangle\\sphericalangle", 21.667, 6.922, 0.352},
        {"a\\vdash b\\models c", 40.016, 7.5, 2.5},
        {"\\longleftarrow\\longrightarrow", 32.222, 3.669, 0},
        {"\\Longleftarrow\\Longrightarrow\\Longleftrightarrow", 50.556, 3.669, 0},
        {"\\hookleftarrow\\hookrightarrow", 22.222, 4.637, 0},
        {"\\longmapsto", 16.111, 3.669, 0},
        {"\\hslash\\hbar", 10.806, 6.889, 0},
        {"\\big\\uparrow\\Big\\uparrow\\bigg\\uparrow\\Bigg\\uparrow x \\Bigg\\downarrow\\bigg\\downarrow\\Big\\downarrow\\big\\downarrow",
         59.049, 17.5, 12.5},
        {"\\big\\Uparrow\\Big\\Uparrow\\bigg\\Uparrow\\Bigg\\Uparrow x \\Bigg\\Downarrow\\bigg\\Downarrow\\Big\\Downarrow\\big\\Downarrow",
         67.938, 17.5, 12.5},
        {"\\big\\lgroup\\Big\\lgroup\\bigg\\lgroup\\Bigg\\lgroup x \\Bigg\\rgroup\\bigg\\rgroup\\Big\\rgroup\\big\\rgroup", 76.826,
         17.5, 12.5},
        {"\\big\\lmoustache\\Big\\lmoustache\\bigg\\lmoustache\\Bigg\\lmoustache x \\Bigg\\rmoustache\\bigg\\rmoustache\\Big\\rmoustache"
         "\\big\\rmoustache",
         76.826, 17.5, 12.5},
        {"\\left\\uparrow\\begin{matrix}1\\\\2\\\\3\\\\4\\end{matrix}\\right\\downarrow", 18.333, 26.5, 21.5},
    };
    for (const auto& c : cases) {
        expectTeXBox(c);
        for (const auto& item : VandrelEngine::displayList(c.tex).items) {
            if (auto g = std::get_if<GlyphItem>(&item)) {
                EXPECT_TRUE(metrics(*fontIdFrom(g->font), g->charCode)) << c.tex << ": " << g->font << " " << g->charCode;
            }
        }
    }
}

// Rows of aligned environments and symbols that TeX moves onto the axis, against TeX's boxes (display
// style, 10 pt). Aligned rows are 12 pt struts apart plus a 3 pt jot, which follows every row, the
// last one included (TeX's own box ends at the last strut: 3 pt less in total, 1.5 pt at each end).
TEST(LayoutDimensions, AlignedRowsAndAxisCentredSymbolsMatchTeX) {
    const TeXBox cases[] = {
        {"\\surd", 8.333, 7.5, 2.5},
        {"\\prime\\backslash\\surd\\top\\bot", 31.639, 7.5, 2.5},
        {"\\begin{gathered}a=b\\\\c=d+e\\end{gathered}", 39.744, 16 + 1.5, 11 + 1.5},
        {"\\begin{gathered}a\\\\b\\\\c\\end{gathered}", 5.286, 23.5 + 1.5, 18.5 + 1.5},
        {"\\left\\{\\begin{aligned}x&=1\\\\y&=2\\end{aligned}\\right.", NAN, 17.5, 12.5},
    };
    for (const auto& c : cases) expectTeXBox(c);
}

// Formulas against TeX's boxes, one group of rows per rule that once set them apart.
// A subscript is pulled in by the italic correction of a glyph base only: on an accented letter
// (an accent box) it starts at the box's right edge, one italic correction further right than on
// the bare letter.
TEST(LayoutDimensions, SubscriptKernComesFromAGlyphBaseOnly) {
    for (const char* letter : {"X", "V"}) {
        const double italic = metrics(FontId::mathItalic, uint32_t(letter[0]))->italic;
        ASSERT_GT(italic, 0) << letter;
        const std::string bare = std::string(letter) + "_n";
        for (const char* accent : {"\\bar", "\\vec"}) {
            const std::string accented = std::string(accent) + "{" + letter + "}_n";
            EXPECT_NEAR(layOut(accented).width - layOut(bare).width, italic, 1e-9) << accented;
        }
    }
}

// The letters of an operator name are upright glyphs side by side, one per character: no
// ligature joins them and no kern comes between them.
TEST(LayoutDimensions, OperatorNamesSetOneGlyphPerLetter) {
    for (const char* tex : {"\\operatorname{office}", "\\operatorname{Var}", "\\mathop{\\operatorname{Vaffle}}"}) {
        DisplayList list = VandrelEngine::displayList(tex, MathStyle::display);
        std::string letters;
        double advance = 0;
        for (const auto& item : list.items) {
            const auto& g = std::get<GlyphItem>(item);
            EXPECT_EQ(g.font, "Main-Regular") << tex;
            EXPECT_NEAR(g.x, advance, 1e-9) << tex << " " << char(g.charCode);
            letters += char(g.charCode);
            advance += metrics(FontId::mainRegular, g.charCode)->width;
        }
        std::string name(tex);
        name = name.substr(name.rfind('{') + 1);
        name = name.substr(0, name.find('}'));
        EXPECT_EQ(letters, name) << tex;
        EXPECT_NEAR(list.width, advance, 1e-9) << tex;
    }
}

TEST(LayoutDimensions, FormulasMatchTeXsBoxes) {
    const TeXBox cases[] = {
        // Tall bars grow in steps of the extension font's 0.6 em bar piece.
        {"\\left|\\frac{a}{b}\\right|", 14.353, 11.5, 6.86},
        {"\\begin{vmatrix}a&b\\\\c&d\\end{vmatrix}", 27.157, 14.5, 9.5},
        {"\\begin{Vmatrix}a&b\\\\c&d\\end{Vmatrix}", 31.602, 14.5, 9.5},
        // Limits keep the letters of an operator name upright (the limit's own depth is not
        // compared here).
        {"\\limsup_{n}", 30.611, 6.944, NAN},
        // Multiple integrals: integrals with their italic corrections, joined as TeX joins them.
        {"\\iint_D f\\,dA", 40.723, 13.611, 9.111},
        {"\\iiint_V \\rho\\,dV", 46.792, 13.611, 9.111},
        {"{\\cdots}", 11.667, 4.444, 0},
        // AMS symbols at the positions amssymb gives them (the fonts' glyph names mislead).
        {"\\subsetneq", 7.778, 6.36, 1.36},
        {"\\nsubseteq", 7.778, 7.938, 3.027},
        {"\\varsubsetneqq", 7.778, 7.573, 2.514},
        {"\\succsim", 7.778, 7.296, 2.296},
        {"\\precapprox", 7.778, 7.573, 2.617},
        {"\\lneq", 7.778, 6.36, 1.36},
        {"\\ncong", 7.778, 7.938, 3.027},
    };
    for (const auto& c : cases) expectTeXBox(c);
}

// \cdots is the centred ellipsis and nothing more: no thin space follows it before a cell's end,
// punctuation or a closing delimiter (amsmath adds one there; these rows are TeX's boxes less it).
TEST(LayoutDimensions, CdotsAddsNoSpaceAfterItself) {
    const TeXBox cases[] = {
        {"\\begin{matrix}\\cdots&a\\end{matrix}", 28.619 - 10.0 / 6, 8.5, 3.5},
        {"x\\cdots)", 24.604 - 10.0 / 6, 7.5, 2.5},
    };
    for (const auto& c : cases) expectTeXBox(c);
}

namespace {

struct Bounds { double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9; };
Bounds boundsOf(const PathCommands& p) {
    Bounds b;
    for (const auto& c : p) {
        if (c.type == PathCommand::Type::close) continue;
        b.x0 = std::min(b.x0, c.x), b.x1 = std::max(b.x1, c.x), b.y0 = std::min(b.y0, c.y), b.y1 = std::max(b.y1, c.y);
    }
    return b;
}

} // namespace

// Arrows, harpoons, braces and diagram arrows stretched to a width: filled pieces clipped to it.
TEST(StretchyShapes, PiecesAreAssembledAndClippedToTheWidth) {
    auto row = vandrelImageData("xrightarrow");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->paths, std::vector<std::string>{"rightarrow"});
    EXPECT_EQ(row->align, "xMaxYMin");
    EXPECT_NEAR(row->minWidth, 1.469, 1e-12);
    EXPECT_NEAR(vandrelImageData("\\\\overbrace")->minWidth, 0.888, 1e-12);
    EXPECT_NEAR(vandrelImageData("underbracket")->minWidth, 1.6, 1e-12);
    EXPECT_FALSE(vandrelImageData("xfoo"));
    EXPECT_FALSE(pathForName("nosuchpiece"));
    for (const char* piece :
         {"rightarrow", "leftarrow", "doubleleftarrow", "doublerightarrow", "leftharpoon", "leftharpoonplus",
          "leftharpoondown", "leftharpoondownplus", "rightharpoon", "rightharpoonplus", "rightharpoondown",
          "rightharpoondownplus", "baraboveshortleftharpoon", "rightharpoonaboveshortbar", "shortbaraboveleftharpoon",
          "shortrightharpoonabovebar", "lefthook", "righthook", "leftbrace", "midbrace", "rightbrace", "leftbraceunder",
          "midbraceunder", "rightbraceunder", "leftToFrom", "rightToFrom", "baraboveleftarrow", "rightarrowabovebar",
          "longequal", "leftlinesegment", "rightlinesegment", "leftmapsto", "twoheadleftarrow", "twoheadrightarrow",
          "leftgroup", "leftgroupunder", "rightgroup", "rightgroupunder", "leftbracketover", "rightbracketover",
          "leftbracketunder", "rightbracketunder"})
        EXPECT_TRUE(pathForName(piece)) << piece;

    // A right-anchored arrow 1 em wide keeps the head of its 400-em piece and cuts the shaft at 0.
    auto arrow = vandrelStretchyPath("xrightarrow", 1.0), same = vandrelStretchyPath("\\\\xrightarrow", 1.0);
    ASSERT_TRUE(arrow && same);
    EXPECT_EQ(arrow->commands.size(), same->commands.size());
    EXPECT_NEAR(arrow->heightEm, 0.522, 1e-12);
    Bounds b = boundsOf(arrow->commands);
    EXPECT_NEAR(b.x0, 0, 1e-9);
    EXPECT_NEAR(b.x1, 0.943, 0.002);
    EXPECT_NEAR(b.y0, -0.261, 0.002);
    EXPECT_NEAR(b.y1, 0.261, 0.002);
    for (const auto& c : arrow->commands) EXPECT_NE(c.type, PathCommand::Type::cubicTo);  // clipped shapes are polylines

    // Two pieces meet in the middle; maps-to keeps its bar and joins it to the arrow at any width.
    Bounds both = boundsOf(vandrelStretchyPath("\\\\xleftrightarrow", 5.0)->commands);
    EXPECT_NEAR(both.x0, 0.056, 0.002);
    EXPECT_NEAR(both.x1, 5 - 0.057, 0.002);
    auto mapsto = vandrelStretchyPath("xmapsto", 500.0);
    ASSERT_TRUE(mapsto);
    bool joined = false;
    for (const auto& c : mapsto->commands) joined |= c.type == PathCommand::Type::lineTo && std::abs(c.x - 100) < 1e-9;
    EXPECT_TRUE(joined);
    // Groups: the 80-row bar on top (over) or at the bottom (under), the caps bending away from it.
    struct GroupCase { const char* label; double barTop, barBottom, capEnd; };
    for (const GroupCase g : {GroupCase{"overgroup", -0.171, -0.091, 0.089}, GroupCase{"undergroup", 0.091, 0.171, -0.089}}) {
        auto shape = vandrelStretchyPath(g.label, 2.0);
        ASSERT_TRUE(shape) << g.label;
        EXPECT_NEAR(shape->heightEm, 0.342, 1e-12);
        Bounds gb = boundsOf(shape->commands);
        EXPECT_NEAR(gb.x0, 0, 1e-9) << g.label;
        EXPECT_NEAR(gb.x1, 2, 1e-9) << g.label;
        EXPECT_NEAR(std::min(gb.y0, -gb.y1), -0.171, 1e-3) << g.label;
        EXPECT_NEAR(g.barTop < 0 ? gb.y1 : gb.y0, g.capEnd, 2e-3) << g.label;
        bool bar = false;  // the straight bar crosses the middle of the width
        for (const auto& c : shape->commands)
            bar |= c.type == PathCommand::Type::lineTo && std::abs(c.x - 1) < 0.02 &&
                   (std::abs(c.y - g.barTop) < 1e-3 || std::abs(c.y - g.barBottom) < 1e-3);
        EXPECT_TRUE(bar) << g.label;
    }
    // Braces: three pieces whose clip ranges overlap by a thousandth of the width.
    Bounds brace = boundsOf(vandrelStretchyPath("overbrace", 3.0)->commands);
    EXPECT_NEAR(brace.y0, -0.274, 0.002);
    EXPECT_NEAR(brace.y1, 0.274, 0.002);
    EXPECT_LE(brace.x1, 3.0 + 1e-9);
    // Pairs of arrows: the right arrow above, the left one below, their shafts spanning the width.
    Bounds pair = boundsOf(vandrelStretchyPath("xrightleftarrows", 3.0)->commands);
    EXPECT_NEAR(pair.x0, 0, 1e-9);
    EXPECT_NEAR(pair.x1, 3, 1e-9);
    EXPECT_NEAR(pair.y0, -0.4505 + 0.019, 0.002);
    EXPECT_NEAR(pair.y1, 0.4505 - 0.020, 0.002);
    // To-from: both arrows, drawn smaller, inside the 0.528 em row; equilibria: the long harpoon spans
    // the width, the short one stops 0.25 em (plus the glyph's side bearing) before both ends.
    Bounds tofrom = boundsOf(vandrelStretchyPath("xtofrom", 3.0)->commands);
    EXPECT_NEAR(tofrom.x0, 0, 1e-9);
    EXPECT_NEAR(tofrom.x1, 3, 1e-9);
    EXPECT_GE(tofrom.y0, -0.264 - 1e-9);
    EXPECT_LE(tofrom.y1, 0.264 + 1e-9);
    EXPECT_LT(tofrom.y0, -0.25);
    EXPECT_GT(tofrom.y1, 0.25);
    for (const char* label : {"xrightequilibrium", "\\xleftequilibrium"}) {
        auto eq = vandrelStretchyPath(label, 3.0);
        ASSERT_TRUE(eq) << label;
        bool right = std::string_view(label) == "xrightequilibrium";
        Bounds upper{}, lower{};
        for (const auto& c : eq->commands) {
            if (c.type == PathCommand::Type::close) continue;
            Bounds& part = c.y < 0 ? upper : lower;  // the middle row runs between the two harpoons
            part.x0 = std::min(part.x0, c.x);
            part.x1 = std::max(part.x1, c.x);
        }
        const Bounds& longer = right ? upper : lower;
        const Bounds& shorter = right ? lower : upper;
        EXPECT_NEAR(longer.x0, right ? 0 : 0.055, 0.002) << label;
        EXPECT_NEAR(longer.x1, right ? 3 - 0.056 : 3, 0.002) << label;
        EXPECT_NEAR(shorter.x0, 0.305, 0.002) << label;
        EXPECT_NEAR(shorter.x1, 3 - 0.305, 0.002) << label;
    }

    // Group arcs: closed outlines as wide as the base and 0.342 em high; narrower than 0.87 em the
    // end caps shrink to half the width each. Other wide accents are glyphs.
    for (double width : {2.0, 0.5}) {
        auto group = vandrelAccentPath("\\undergroup", width, 3);
        ASSERT_TRUE(group);
        EXPECT_NEAR(group->width, width, 1e-12);
        EXPECT_NEAR(group->height, 0.342, 1e-12);
        Bounds gb = boundsOf(group->commands);
        EXPECT_NEAR(gb.x0, 0, 1e-9);
        EXPECT_NEAR(gb.x1, width, 1e-9);
        EXPECT_NEAR(gb.y1, 0.342, 1e-9);
    }
    // Wide accents: stretched to the base, their height picked by its character count; a check is a
    // hat upside down (its point at the bottom); the vector arrow keeps its own size.
    struct Wide { const char* label; double width; int groupLen; double height; };
    for (const Wide& a : {Wide{"\\widehat", 2.0, 3, 0.3}, Wide{"\\widecheck", 0.6, 1, 0.24},
                          Wide{"\\widetilde", 3.0, 6, 0.34}, Wide{"\\utilde", 1.0, 5, 0.3}, Wide{"\\widehat", 9.0, 40, 0.42},
                          Wide{"\\vec", 5.0, 1, 0.714}}) {
        auto path = vandrelAccentPath(a.label, a.width, a.groupLen);
        ASSERT_TRUE(path) << a.label;
        const bool vec = std::string_view(a.label) == "\\vec";
        EXPECT_NEAR(path->width, vec ? 0.471 : a.width, 1e-12) << a.label;
        EXPECT_NEAR(path->height, a.height, 1e-12) << a.label;
        EXPECT_TRUE(path->fill);
        Bounds wb = boundsOf(path->commands);
        EXPECT_GE(wb.x0, -1e-9);
        EXPECT_LE(wb.x1, path->width + 1e-9);
        EXPECT_GE(wb.y0, -1e-9);
        EXPECT_LE(wb.y1, path->height + 1e-9);
        if (!vec) EXPECT_NEAR(wb.x1 - wb.x0, a.width, 1e-9) << a.label;
        if (std::string_view(a.label) == "\\widecheck") {
            // The point of the check is its lowest point, in the middle.
            double lowest = -1, atX = 0;
            for (const auto& c : path->commands)
                if (c.type != PathCommand::Type::close && c.y > lowest) lowest = c.y, atX = c.x;
            EXPECT_NEAR(atX, a.width / 2, 1e-9);
        }
    }
    EXPECT_FALSE(vandrelAccentPath("\\hat", 2.0, 1));
    // Over letters they stand within half a point of TeX's boxes (height at 10 pt).
    for (auto [tex, heightPt] : {std::pair{"\\widehat{x}", 7.222}, {"\\widetilde{abc}", 10.139}, {"\\widehat{ABC}", 10.454},
                                 {"\\vec{v}", 7.144}, {"\\vec{F}", 9.672}}) {
        LayoutOptions o;
        o.style = MathStyle::display;
        EXPECT_NEAR(layout(parseLaTeX(tex), o).height * 10, heightPt, 0.5) << tex;
    }

    EXPECT_TRUE(clipPathToRect({}, 0, 1, 0, 1).empty());
    auto contours = flattenPathToContours({PathCommand::moveTo(0, 0), PathCommand::cubicTo(1, 0, 1, 1, 0, 1),
                                           PathCommand::close(), PathCommand::lineTo(2, 2)});
    ASSERT_EQ(contours.size(), 2u);
    EXPECT_EQ(contours[0].size(), 17u);
    EXPECT_EQ(contours[1].size(), 1u);

    // A downward diagram arrow 2 em long, centred on the axis, as wide as the arrow is high.
    auto down = vandrelCdVertArrowFromRightarrow(true, 2.0, 0.25);
    ASSERT_TRUE(down);
    Bounds v = boundsOf(down->commands);
    EXPECT_NEAR(down->heightEm, 0.522, 1e-12);
    EXPECT_GE(v.x0, -1e-9);
    EXPECT_LE(v.x1, 0.522 + 1e-9);
    EXPECT_NEAR(v.y0, -1.25, 1e-9);
    EXPECT_NEAR(v.y1, 0.75 - 0.057, 0.002);  // the head, at the bottom

    // In formulas: extensible arrows, diagram arrows and braces are filled; the brace's box is the
    // base's width and its shape's height (0.548) plus 0.1 above the base; an arrow is as high as
    // its shape and at least its minimum width.
    for (const char* tex : {"\\xrightarrow{f}", "\\begin{CD}A@>>>B\\\\@VVV\\end{CD}", "\\overbrace{x}"}) {
        DisplayList list = VandrelEngine::displayList(tex);
        size_t paths = 0;
        for (const auto& item : list.items) {
            if (auto p = std::get_if<PathItem>(&item)) {
                ++paths;
                EXPECT_TRUE(p->fill) << tex;
            }
        }
        EXPECT_GT(paths, 0u) << tex;
    }
    LayoutBox over = layOut("\\overbrace{x}");
    EXPECT_NEAR(over.width, 0.57153, 1e-6);
    EXPECT_NEAR(over.height, 0.43056 + 0.548 + 0.1, 1e-6);
    LayoutBox arrowBox = layOut("\\xrightarrow{}").as<content::HBox>().children.at(0);
    ASSERT_EQ(arrowBox.kind, BoxKind::opLimits);
    EXPECT_NEAR(arrowBox.width, 1.469, 1e-9);
    EXPECT_NEAR(arrowBox.as<content::OpLimits>().base.height, 0.261, 1e-9);
}

// Delimiters taller than every glyph: outlines for brackets, parentheses, floors and ceilings,
// Size4 pieces joined by bars for braces and groups; angle brackets and slashes never grow.
TEST(TallDelimiters, OutlinesAndStacksReachTheRequestedHeight) {
    EXPECT_FALSE(classifyStackable("\\langle"));
    EXPECT_FALSE(classifyStackable("|"));
    EXPECT_TRUE(isStackNeverDelim("<") && isStackNeverDelim("\\rangle") && isStackNeverDelim("/"));
    EXPECT_FALSE(isStackNeverDelim("("));
    auto brace = classifyStackable("{"), escaped = classifyStackable("\\{");
    ASSERT_TRUE(brace && escaped);
    EXPECT_EQ(brace->kind, StackDelimKind::brace);
    EXPECT_EQ(escaped->kind, brace->kind);
    EXPECT_EQ(escaped->left, brace->left);

    // The parenthesis outline grows its straight runs by m + 84 and m + 92, the floors end in feet
    // of 1715 (left) and 1799 (right) units.
    std::string lparen = tallDelimSvgPath("lparen", 1000);
    EXPECT_NE(lparen.find("l0,1084"), std::string::npos);
    EXPECT_NE(lparen.find("l0,-1092"), std::string::npos);
    EXPECT_NE(tallDelimSvgPath("rfloor", 0).find("v1799 H0"), std::string::npos);
    EXPECT_EQ(tallDelimSvgPath("lbrace", 0), "");

    struct Case { const char* name; MathStyle style; double total, width; bool outline; };
    const Case cases[] = {
        {"(", MathStyle::display, 5.0, 0.875, true},   {"]", MathStyle::display, 4.0, 0.667, true},
        {"\\lfloor", MathStyle::text, 3.5, 0.667, true}, {"\\rceil", MathStyle::script, 3.5, 0.667, true},
        {"\\{", MathStyle::display, 5.0, 0.8889, false}, {"\\rgroup", MathStyle::script, 4.0, 0.8889, false},
        // No taller than the pieces: they touch and never shrink.
        {"(", MathStyle::display, 1.0, 0.875, true},     {"\\lbrace", MathStyle::display, 1.0, 0.8889, false},
    };
    for (const auto& c : cases) {
        LayoutOptions o;
        o.style = c.style;
        auto kind = classifyStackable(c.name);
        ASSERT_TRUE(kind) << c.name;
        auto box = c.outline ? makeTallSvgDelim(*kind, c.total, o) : makeGlyphStackDelim(*kind, c.total, o);
        ASSERT_TRUE(box) << c.name;
        EXPECT_FALSE(c.outline ? makeGlyphStackDelim(*kind, c.total, o) : makeTallSvgDelim(*kind, c.total, o)) << c.name;
        double axis = 0.25 * sizeMultiplier(c.style);
        double pieces = 0;
        for (auto cp : c.outline ? std::vector<uint32_t>{} : std::vector<uint32_t>{0x23A7, 0x23A9})
            pieces += metrics(FontId::size4Regular, cp)->depth;
        if (kind->kind == StackDelimKind::brace) pieces += metrics(FontId::size4Regular, 0x23A8)->depth;
        double total = c.outline ? c.total : std::max(c.total, pieces);
        EXPECT_NEAR(box->totalHeight(), total, 1e-9) << c.name;
        EXPECT_NEAR(box->height - box->depth, 2 * axis, 1e-9) << c.name;
        EXPECT_NEAR(box->width, c.width, 1e-4) << c.name;
    }

    // Through \left and \right: the tall brace of nine rows is a stack, the tall angle bracket stays
    // the Size4 glyph.
    LayoutBox rows = layOut("\\left\\{\\begin{matrix}1\\\\2\\\\3\\\\4\\\\5\\\\6\\\\7\\\\8\\\\9\\end{matrix}\\right\\rangle")
                         .as<content::HBox>().children.at(0);
    const auto& lr = rows.as<content::LeftRight>();
    ASSERT_EQ(lr.left.kind, BoxKind::raiseBox);
    EXPECT_EQ(lr.left.as<content::RaiseBox>().body.kind, BoxKind::vbox);
    ASSERT_EQ(lr.right.kind, BoxKind::glyph);
    EXPECT_EQ(lr.right.as<content::Glyph>().fontId, FontId::size4Regular);
}

TEST(DisplayListConversion, PlacesItemsAndFitsInk) {
    DisplayList empty = VandrelEngine::displayList("$$  $$");
    EXPECT_TRUE(empty.items.empty());
    EXPECT_EQ(empty.width, 0);
    EXPECT_FALSE(empty.truncated);

    // Delimiters are stripped: all forms give the same list.
    std::string bare = encodeJson(VandrelEngine::displayList("x^2"));
    EXPECT_EQ(encodeJson(VandrelEngine::displayList("$x^2$")), bare);
    EXPECT_EQ(encodeJson(VandrelEngine::displayList(" \n$$x^2$$ ")), bare);

    // x^2: the base at the baseline (y = height), the superscript raised by sup1 at 0.7 scale.
    DisplayList list = VandrelEngine::displayList("x^2");
    ASSERT_EQ(list.items.size(), 2u);
    auto base = std::get<GlyphItem>(list.items[0]);
    auto sup = std::get<GlyphItem>(list.items[1]);
    EXPECT_EQ(base.font, "Math-Italic");
    EXPECT_EQ(base.charCode, uint32_t('x'));
    EXPECT_NEAR(base.y, list.height, 1e-9);
    EXPECT_EQ(sup.font, "Main-Regular");
    EXPECT_NEAR(sup.scale, 0.7, 1e-9);
    EXPECT_NEAR(sup.x, 0.57153, 1e-5);
    EXPECT_NEAR(list.height - sup.y, 0.413, 1e-9);

    // A fraction bar is centred on the axis, 0.25 em above the baseline.
    DisplayList frac = VandrelEngine::displayList("\\frac{a}{b}");
    bool sawBar = false;
    for (const auto& item : frac.items)
        if (auto l = std::get_if<LineItem>(&item)) {
            sawBar = true;
            EXPECT_NEAR(frac.height - l->y, 0.25, 1e-9);
            EXPECT_NEAR(l->thickness, 0.04, 1e-9);
        }
    EXPECT_TRUE(sawBar);

    // Ink left of the origin (a left overlap) moves every item right and widens the list.
    DisplayList lap = VandrelEngine::displayList("\\llap{ab}");
    ASSERT_FALSE(lap.items.empty());
    EXPECT_GE(std::get<GlyphItem>(lap.items[0]).x, -1e-9);
    EXPECT_GT(lap.width, 0.9);
}

// The radical sign reaches from the vinculum down to the foot of its radicand at every height:
// one glyph while a surd glyph is tall enough, the extension font's pieces beyond that.
TEST(DisplayListConversion, RadicalSignsCoverTallRadicands) {
    const struct { const char* tex; size_t maxSignItems; } cases[] = {
        {"\\sqrt{\\rule{1em}{2em}}", 1},
        {"\\sqrt{\\rule{1em}{4em}}", 8},
        {"\\sqrt{\\begin{pmatrix} a \\\\ b \\\\ c \\end{pmatrix}}", 8},
        {"\\sqrt{\\rule{1em}{12em}}", 30},
        {"\\sqrt{\\rule{1em}{100000em}}", 2000},  // absurd: bounded, not one item per 0.6 em
    };
    for (const auto& c : cases) {
        DisplayList list = VandrelEngine::displayList(c.tex);
        double signTop = 1e9, signBottom = -1e9, vinculumTop = 1e9;
        size_t signItems = 0;
        for (const auto& item : list.items) {
            if (auto g = std::get_if<GlyphItem>(&item); g && (g->charCode == 0x221A || g->charCode == 0x23B7 ||
                                                               g->charCode == 0xE000 || g->charCode == 0xE001)) {
                CharMetrics m = metrics(fontIdFrom(g->font).value(), g->charCode).value();
                signTop = std::min(signTop, g->y - m.height * g->scale);
                signBottom = std::max(signBottom, g->y + m.depth * g->scale);
                ++signItems;
            } else if (auto l = std::get_if<LineItem>(&item)) {
                vinculumTop = std::min(vinculumTop, l->y - l->thickness / 2);
            }
        }
        EXPECT_LE(signItems, c.maxSignItems) << c.tex;
        EXPECT_NEAR(signTop, vinculumTop, 1e-6) << c.tex;
        // The sign's foot is the formula's lowest ink (the ink of a tall parenthesis may hang a
        // little below its box).
        if (c.maxSignItems < 2000) EXPECT_NEAR(signBottom, list.height + list.depth, 0.03) << c.tex;
    }
}

TEST(DisplayListConversion, DegradedBoxesMarkTheListTruncated) {
    LayoutBox box = makeHBox({LayoutBox::glyph(FontId::mainRegular, 'A', 0.75, 0.68333, 0, Color::black()),
                              LayoutBox::degraded()});
    DisplayList list = toDisplayList(box);
    EXPECT_TRUE(list.truncated);
    EXPECT_EQ(list.items.size(), 1u);
}

TEST(DisplayListConversion, DeepNestingOnASmallStackIsTruncatedNotACrash) {
    // Nesting within the parser's limits, laid out on a thread with a small stack: the layout
    // guard drops the deepest parts and the list says so.
    std::string tex;
    for (int i = 0; i < 200; ++i) tex += "\\frac{1}{";
    tex += "x";
    for (int i = 0; i < 200; ++i) tex += "}";
    NodeList nodes = parseLaTeX(tex);
    DisplayList result;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    struct Job { NodeList* nodes; DisplayList* out; } job{&nodes, &result};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        *j->out = toDisplayList(layout(*j->nodes, LayoutOptions{}));
        return nullptr;
    }, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(result.truncated);
    EXPECT_FALSE(result.items.empty());
}

TEST(DisplayListConversion, BadInputGivesClearErrorsOrSafeOutput) {
    // Malformed TeX: the parser's error, with its message.
    try {
        VandrelEngine::displayList("\\frac{a}");
        FAIL() << "expected a parse error";
    } catch (const ParseError& e) {
        EXPECT_STREQ(e.what(), "Unexpected end of input in a macro argument");
    }
    // A character no font has: estimated metrics, still one glyph item (drawn by a fallback).
    DisplayList cjk = VandrelEngine::displayList("\\text{\xe6\xbc\xa2}");
    ASSERT_EQ(cjk.items.size(), 1u);
    EXPECT_EQ(std::get<GlyphItem>(cjk.items[0]).font, "CJK-Regular");
    EXPECT_NEAR(cjk.width, 1.0, 1e-9);
    // Huge sizes stay finite: a delimiter around a kilometre-high rule is capped.
    DisplayList huge = VandrelEngine::displayList("\\left(\\rule{1em}{100000em}\\right)");
    EXPECT_TRUE(std::isfinite(huge.height));
    EXPECT_LT(huge.items.size(), 5000u);
}

TEST(MathStyleTable, TransitionsAndSizes) {
    EXPECT_EQ(superscriptStyle(MathStyle::scriptScript), MathStyle::scriptScript);
    EXPECT_EQ(numeratorStyle(MathStyle::scriptScriptCramped), MathStyle::scriptScriptCramped);
    EXPECT_EQ(numeratorStyle(MathStyle::display), MathStyle::text);
    EXPECT_EQ(denominatorStyle(MathStyle::display), MathStyle::textCramped);
    EXPECT_EQ(superscriptStyle(MathStyle::displayCramped), MathStyle::scriptCramped);
    EXPECT_EQ(subscriptStyle(MathStyle::text), MathStyle::scriptCramped);
    EXPECT_EQ(textEquivalent(MathStyle::scriptScriptCramped), MathStyle::textCramped);
    EXPECT_DOUBLE_EQ(sizeMultiplier(MathStyle::scriptCramped), 0.7);
    EXPECT_EQ(sizeIndex(MathStyle::textCramped), 0);
    LayoutOptions o;
    o.style = MathStyle::scriptScript;
    EXPECT_DOUBLE_EQ(o.sizeMultiplier(), 0.5);
    EXPECT_DOUBLE_EQ(o.metrics().quad, 1.472);
    EXPECT_EQ(atomSpacingMu(MathClass::op, MathClass::op, false), 4);
    EXPECT_EQ(atomSpacingMu(MathClass::op, MathClass::op, true), 3);
    EXPECT_FALSE(mathClassFromRaw(8));
    EXPECT_FALSE(mathClassFromRaw(-1));
    for (int raw = 0; raw < 8; ++raw) EXPECT_EQ(kAllMathClasses[raw], mathClassFromRaw(raw)) << raw;
}

TEST(ColorParsing, Grammar) {
    auto eq = [](std::optional<Color> c, Color want) { return c && *c == want; };
    EXPECT_TRUE(eq(Color::parse("#F80"), Color{1, 136.0f / 255, 0, 1}));
    EXPECT_TRUE(eq(Color::parse("f80"), Color{1, 136.0f / 255, 0, 1}));
    EXPECT_TRUE(eq(Color::parse("[RGB]255,128,0"), Color{1, 128.0f / 255, 0, 1}));
    EXPECT_TRUE(eq(Color::parse("[rgb]1, 0.5 ,0"), Color{1, 0.5f, 0, 1}));
    // The numbers are trimmed of Unicode spaces (no-break, ideographic) as of blanks and tabs.
    EXPECT_TRUE(eq(Color::parse("[rgb]1,\xC2\xA0" "0.5\xE3\x80\x80,0"), Color{1, 0.5f, 0, 1}));
    EXPECT_TRUE(eq(Color::parse("[cmyk]0,1,1,0"), Color{1, 0, 0, 1}));
    EXPECT_TRUE(eq(Color::parse("BLUE"), Color{0, 0, 1, 1}));
    EXPECT_TRUE(eq(Color::parse("BLAC\u212A"), Color::black()));  // the Kelvin sign lower-cases to k
    for (const char* bad : {"##fff", "#ff00f", "", "#", "[rgb]1,,0", "[rgb]1,0", "[HSB]0,1,1", "[rgb", "dark blue"})
        EXPECT_FALSE(Color::parse(bad)) << bad;
    EXPECT_EQ((Color{1, 0.5f, 0, 1}).description(), "#ff7f00");
    EXPECT_EQ((Color{1, 0, 0, 0.5f}).description(), "rgba(255, 0, 0, 0.50)");
    EXPECT_EQ((Color{2, -1, 0, 1}).description(), "#ff0000");
}

TEST(FontMetrics, TableLookupsAndFallbacks) {
    auto a = metrics(FontId::mainRegular, 'A');
    ASSERT_TRUE(a);
    EXPECT_NEAR(a->height, 0.68333, 1e-5);
    EXPECT_NEAR(a->width, 0.75, 1e-5);
    // Cyrillic letters come from TeX's Cyrillic fonts in the upright, bold and italic text fonts;
    // a font without them falls back to the look-alike Latin letter.
    for (FontId font : {FontId::mainRegular, FontId::mainBold, FontId::mainItalic}) {
        for (uint32_t cp : {0x414u, 0x434u, 0x401u, 0x44Fu}) {
            ASSERT_TRUE(metrics(font, cp)) << rawValue(font) << " " << cp;
            auto src = glyphSource(font, cp);
            ASSERT_TRUE(src && src->fileStem);
            EXPECT_EQ(std::string_view(src->fileStem).substr(0, 4), "wncy");
        }
    }
    EXPECT_FALSE(metrics(FontId::mathItalic, 0x414));
    EXPECT_EQ(metricsWithFallback(FontId::mathItalic, 0x414), metrics(FontId::mathItalic, 'A'));
    EXPECT_FALSE(metrics(FontId::mainRegular, 0x4E2D, false));
    EXPECT_EQ(metrics(FontId::mainRegular, 0x4E2D, true), metrics(FontId::mainRegular, 'M'));
    EXPECT_FALSE(metrics(FontId::size1Regular, 0x4E2D, true));
    auto f = metrics(FontId::mathItalic, 'f');
    ASSERT_TRUE(f);
    EXPECT_NEAR(f->italic, 0.10764, 1e-5);
    EXPECT_NEAR(f->skew, 0.16667, 1e-5);
    auto paren = metrics(FontId::size4Regular, '(');
    ASSERT_TRUE(paren);
    EXPECT_NEAR(paren->height, 1.75, 1e-3);
    EXPECT_NEAR(paren->depth, 1.25, 1e-3);
    EXPECT_EQ(fontIdFrom("Main-Regular"), FontId::mainRegular);
    EXPECT_FALSE(fontIdFrom("main-regular"));
    auto bold = mathAlphanumeric(0x1D400);
    ASSERT_TRUE(bold);
    EXPECT_EQ(bold->font, FontId::mainBold);
    EXPECT_EQ(bold->metric, uint32_t('A'));
    EXPECT_FALSE(mathAlphanumeric(0x1D7D8));
    EXPECT_EQ(ttfGlyphScalar(FontId::mainBold, 0x1D400), uint32_t('A'));
    EXPECT_EQ(ttfGlyphScalar(FontId::mathItalic, 0x1D400), 0x1D400u);
    EXPECT_EQ(ttfGlyphScalar(FontId::mainRegular, 0xD800), 0xFFFDu);
    EXPECT_DOUBLE_EQ(MathConstants::forSize(7).quad, 1.472);
}

TEST(FontMetrics, TheTablesOwnRowsHoldTheirValuesExactly) {
    struct Row {
        FontId font;
        uint32_t codepoint;
        CharMetrics m;  // depth, height, italic, skew, width
    };
    const Row rows[] = {
        {FontId::mainRegular, 'A', {0, 0.68333, 0, 0, 0.75}},
        {FontId::mainRegular, 'x', {0, 0.43056, 0, 0, 0.52778}},
        {FontId::mainRegular, '(', {0.25, 0.75, 0, 0, 0.38889}},
        {FontId::mainRegular, 0x222B, {0.19444, 0.69444, 0.11111, 0, 0.41667}},
        {FontId::mathItalic, 'A', {0, 0.68333, 0, 0.13889, 0.75}},
        {FontId::mathItalic, 'f', {0.19444, 0.69444, 0.10764, 0.16667, 0.48959}},
        {FontId::size1Regular, '(', {0.35001, 0.85, 0, 0, 0.45834}},
        {FontId::size2Regular, 0x222B, {0.86225, 1.36, 0.44445, 0, 0.55556}},
        {FontId::size4Regular, '(', {1.25003, 1.75, 0, 0, 0.79167}},
        {FontId::typewriterRegular, 0x20, {0, 0, 0, 0, 0.525}},
        {FontId::typewriterRegular, 0xA0, {0, 0, 0, 0, 0.525}},
        {FontId::size3Regular, 0xA0, {0, 0, 0, 0, 0.25}},
    };
    for (const Row& r : rows) {
        auto m = metrics(r.font, r.codepoint);
        ASSERT_TRUE(m) << rawValue(r.font) << " " << r.codepoint;
        EXPECT_EQ(*m, r.m) << rawValue(r.font) << " " << r.codepoint << ": " << m->depth << " " << m->height;
    }
}

TEST(FontMetrics, ScriptClassesAndTheirNames) {
    struct Case { uint32_t cp; std::optional<UnicodeScriptClass> script; };
    const Case cases[] = {{0x41, std::nullopt},  {0xE9, std::nullopt},          {0x107, UnicodeScriptClass::latin},
                          {0x301, UnicodeScriptClass::latin}, {0x416, UnicodeScriptClass::cyrillic}, {0x3042, UnicodeScriptClass::cjk},
                          {0xFF01, UnicodeScriptClass::cjk}, {0xAC00, UnicodeScriptClass::hangul}, {0x600, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(unicodeScript(c.cp), c.script) << std::hex << c.cp;
    for (UnicodeScriptClass s : allUnicodeScriptClasses) EXPECT_EQ(unicodeScriptFrom(rawValue(s)), s) << rawValue(s);
    EXPECT_EQ(rawValue(UnicodeScriptClass::brahmic), "brahmic");
    EXPECT_FALSE(unicodeScriptFrom("CJK"));
}

// Font commands by name, with or without their backslash where the table has both; any other name
// leaves the body in its normal font (R in math mode: Math-Italic).
TEST(LayoutFonts, FontCommandNames) {
    struct Case { const char* name; FontId font; };
    const Case cases[] = {{"\\mathbb", FontId::amsRegular},     {"mathbb", FontId::amsRegular},
                          {"\\mathrm", FontId::mainRegular},    {"rm", FontId::mainRegular},
                          {"\\textit", FontId::mainItalic},     {"textit", FontId::mainItalic},
                          {"\\emph", FontId::mainItalic},       {"emph", FontId::mathItalic},
                          {"\\bm", FontId::mathBoldItalic},     {"\\mathtt", FontId::typewriterRegular},
                          {"\\mathscr", FontId::scriptRegular}, {"\\textsl", FontId::mathItalic}};
    const NodeList x = parseLaTeX("R");
    LayoutOptions o;
    o.style = MathStyle::text;
    for (const auto& c : cases) {
        LayoutBox box = layoutFont(c.name, x[0], o);
        ASSERT_EQ(box.kind, BoxKind::glyph) << c.name;
        EXPECT_EQ(box.as<content::Glyph>().fontId, c.font) << c.name;
    }
}

TEST(DisplayListJson, RoundTripAndErrors) {
    DisplayList list = VandrelEngine::displayList("\\sqrt{\\frac{a}{b}} + \\left|x\\right|");
    list.truncated = true;
    DisplayList back = decodeDisplayListJson(encodeJson(list));
    EXPECT_FALSE(back.truncated);
    ASSERT_EQ(back.items.size(), list.items.size());
    for (size_t i = 0; i < list.items.size(); ++i) EXPECT_EQ(back.items[i], list.items[i]);
    EXPECT_EQ(encodeJson(DisplayList{}), R"({"items":[],"width":0.0,"height":0.0,"depth":0.0})");
    DisplayList line = decodeDisplayListJson(
        R"({"items":[{"type":"Line","x":0,"y":1,"width":2,"thickness":0.1,"color":{"r":0,"g":0,"b":0,"a":1}}],"width":1,"height":1,"depth":0})");
    EXPECT_FALSE(std::get<LineItem>(line.items.at(0)).dashed);
    auto fails = [](const std::string& json, const std::string& text) {
        try {
            decodeDisplayListJson(json);
        } catch (const DisplayListDecodeError& e) {
            return std::string(e.what()).find(text) != std::string::npos;
        }
        return false;
    };
    const std::string c = R"("color":{"r":0,"g":0,"b":0,"a":1})";
    EXPECT_TRUE(fails(R"({"items":[{"type":"glyphPath","x":0,"y":0,)" + c + "}],\"width\":1,\"height\":1,\"depth\":0}",
                      "unknown display item glyphPath"));
    EXPECT_TRUE(fails(R"({"items":[{"type":"Path","x":0,"y":0,"commands":[],)" + c + "}],\"width\":1,\"height\":1,\"depth\":0}",
                      "fill"));
    EXPECT_TRUE(fails(R"({"items":[{"type":"nope","y":0,)" + c + "}],\"width\":1,\"height\":1,\"depth\":0}", "\"x\""));
    EXPECT_TRUE(fails("not json", "JSON"));
}

// Items and commands hash over their case and every payload field; 0 and -0 hash alike.
TEST(DisplayListJson, ItemsAndCommandsHashOverTheirPayloads) {
    using P = PathCommand;
    EXPECT_EQ(hashValue(P::moveTo(0, -0.0)), hashValue(P::moveTo(0, 0)));
    EXPECT_NE(hashValue(P::moveTo(1, 2)), hashValue(P::lineTo(1, 2)));
    EXPECT_NE(hashValue(P::cubicTo(1, 2, 3, 4, 5, 6)), hashValue(P::cubicTo(1, 2, 3, 9, 5, 6)));
    const DisplayItem path = PathItem{0, 0, {P::moveTo(0, 0), P::lineTo(1, 0.5)}, true, Color::black()};
    const DisplayItem otherPoint = PathItem{0, 0, {P::moveTo(0, 0), P::lineTo(1, 0.25)}, true, Color::black()};
    const DisplayItem negativeZero = PathItem{-0.0, 0, {P::moveTo(0, 0), P::lineTo(1, 0.5)}, true, Color::black()};
    EXPECT_NE(hashValue(path), hashValue(otherPoint));
    EXPECT_EQ(hashValue(path), hashValue(negativeZero));
    const DisplayItem glyph = GlyphItem{0, 0, 1, "Main-Regular", 'a', Color::black()};
    EXPECT_NE(hashValue(glyph), hashValue(DisplayItem(GlyphItem{0, 0, 1, "Main-Regular", 'a', Color{1, 0, 0, 1}})));
    EXPECT_NE(hashValue(glyph), hashValue(DisplayItem(GlyphItem{0, 0, 1, "Main-Italic", 'a', Color::black()})));
}

TEST(SvgPathData, ParsesTheOutlineSubset) {
    EXPECT_TRUE(parseSvgPath("").empty());
    auto bare = parseSvgPath("10 20 30 40");
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_EQ(bare[0], PathCommand::moveTo(10, 20));
    EXPECT_EQ(bare[1], PathCommand::lineTo(30, 40));
    auto exp = parseSvgPath("1e5");
    ASSERT_EQ(exp.size(), 1u);
    EXPECT_EQ(exp[0], PathCommand::moveTo(1, 0));
    auto smooth = parseSvgPathUncached("M0 0 C1 1 2 2 3 3 S5 5 6 6");
    ASSERT_EQ(smooth.size(), 3u);
    EXPECT_DOUBLE_EQ(smooth[2].x1, 4);  // mirror of (2, 2) about (3, 3)
    auto rel = parseSvgPathUncached("M1 1 h2 v3 z m1 1");
    ASSERT_EQ(rel.size(), 5u);
    EXPECT_EQ(rel[1], PathCommand::lineTo(3, 1));
    EXPECT_EQ(rel[2], PathCommand::lineTo(3, 4));
    EXPECT_EQ(rel[4], PathCommand::moveTo(2, 2));
    // Garbage never loops or throws.
    EXPECT_NO_THROW(parseSvgPathUncached("A A A a 1 t -.- . - Q"));
}

TEST(FormulaCacheBehaviour, SharesOneComputationAndEvictsAQuarter) {
    FormulaCache cache(8);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { cache.displayList("\\frac{1}{2}", MathStyle::display, Color::black()); });
    threads.clear();
    EXPECT_EQ(cache.computes(), 1u);
    EXPECT_EQ(cache.count(), 1u);
    // A parse error is cached and raised again.
    for (int i = 0; i < 2; ++i) EXPECT_THROW(cache.displayList("\\frac{", MathStyle::text, Color::black()), ParseError);
    EXPECT_EQ(cache.computes(), 2u);
    for (int i = 0; i < 10; ++i) cache.displayList("x_" + std::to_string(i), MathStyle::text, Color::black());
    EXPECT_LE(cache.count(), 8u);
    auto [hits, misses] = cache.statistics();
    EXPECT_GE(hits, 1u);
    EXPECT_GE(misses, 12u);
    auto results = VandrelEngine::displayLists({"a", "\\frac{", "b"}, MathStyle::text, Color::black(), &cache);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<DisplayList>(results[0]));
    EXPECT_TRUE(std::holds_alternative<ParseError>(results[1]));
    // A failure other than a parse error, on whichever worker meets it, reaches the caller once
    // every index has been worked on (it used to end the process from the worker thread).
    std::atomic<int> calls{0};
    EXPECT_THROW(VandrelEngine::forEachIndexInParallel(64,
                                                       [&](size_t i) {
                                                           ++calls;
                                                           if (i % 7 == 3) throw std::runtime_error("no memory");
                                                       }),
                 std::runtime_error);
    EXPECT_EQ(calls.load(), 64);
}

TEST(LinesAndStyles, UnderlinesLinksAndHtmlStyles) {
    // \overline adds 3t above, \underline 4.5t below (t = 0.04 in text style).
    LayoutBox x = layOut("x", MathStyle::text);
    EXPECT_NEAR(layOut("\\overline{x}", MathStyle::text).height - x.height, 0.12, 1e-9);
    EXPECT_NEAR(layOut("\\underline{x}", MathStyle::text).depth - x.depth, 0.18, 1e-9);

    // Typewriter link text leaves gaps under descenders: several underline pieces.
    DisplayList url = VandrelEngine::displayList("\\href{https://example.org}{\\texttt{typography}}", MathStyle::text);
    size_t pieces = 0;
    for (const auto& item : url.items)
        if (auto l = std::get_if<LineItem>(&item)) {
            ++pieces;
            EXPECT_EQ(l->color, (Color{0, 0, 1, 1}));
        }
    EXPECT_GE(pieces, 3u);
    DisplayList roman = VandrelEngine::displayList("\\href{https://example.org}{typography}", MathStyle::text);
    pieces = 0;
    for (const auto& item : roman.items) pieces += std::holds_alternative<LineItem>(item);
    EXPECT_EQ(pieces, 1u);

    HtmlStyle s = parseHtmlStyle("color: red; color: nonsense; font-size:150%; font-weight: BOLD; font-style: Oblique");
    EXPECT_FALSE(s.color);
    EXPECT_DOUBLE_EQ(*s.fontScale, 1.5);
    EXPECT_TRUE(s.bold);
    EXPECT_TRUE(s.italic);
    EXPECT_DOUBLE_EQ(*parseCssFontSize("24px"), 1.5);
    EXPECT_FALSE(parseCssFontSize("0px"));
    EXPECT_FALSE(parseCssFontSize("1.5rem"));
    EXPECT_TRUE(isCssBold("600"));
    EXPECT_FALSE(isCssBold("500"));
    EXPECT_FALSE(isCssBold("-700"));
    EXPECT_TRUE(parseHtmlStyle("text-decoration: red underline").underline);

    // White space is Unicode white space (no-break, ideographic and em spaces too), and a weight is
    // read as an unsigned 16-bit number ("+700", leading zeros).
    EXPECT_EQ(parseHtmlStyle("color:\u00A0red\u3000").color, Color::parse("red"));
    EXPECT_TRUE(parseHtmlStyle("\u2003font-weight\u2003: bold").bold);
    EXPECT_TRUE(parseHtmlStyle("text-decoration: overline\u3000underline").underline);
    EXPECT_TRUE(parseHtmlStyle("bac\u212Aground: red").backgroundColor); // the Kelvin sign lower-cases to k
    EXPECT_EQ(parseCssFontSize("\u00A024px\u00A0"), std::optional<double>(1.5));
    const std::pair<const char*, bool> weights[] = {{"+700", true}, {"000700", true}, {"700\u00A0", true},
                                                    {"65535", true}, {"65536", false}, {"+", false}, {"", false}};
    for (const auto& [weight, bold] : weights) EXPECT_EQ(isCssBold(weight), bold) << weight;
}

TEST(DiagramsAndProofs, RulesAndArrowsFollowTheirGeometry) {
    // One premise: the rule is never shorter than 1.12 em; two premises sit 2 em apart and their
    // rule spans both roots plus 0.65 em.
    auto ruleWidths = [](const std::string& tex) {
        std::vector<double> widths;
        for (const auto& item : VandrelEngine::displayList(tex).items)
            if (auto l = std::get_if<LineItem>(&item)) widths.push_back(l->width);
        return widths;
    };
    auto one = ruleWidths("\\begin{prooftree}\\AxiomC{A}\\UnaryInfC{B}\\end{prooftree}");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(one[0], 1.12, 1e-9);
    auto two = ruleWidths("\\begin{prooftree}\\AxiomC{A}\\AxiomC{B}\\BinaryInfC{C}\\end{prooftree}");
    ASSERT_EQ(two.size(), 1u);
    // Roots A (0.75) and B (0.70834) from Main-Regular, 2 em apart.
    EXPECT_NEAR(two[0], 0.75 + 2 + 0.70834 + 0.65, 1e-4);

    // A diagram row is at least 3 x-heights tall before the 0.3 em added below it.
    LayoutBox cd = layOut("\\begin{CD} A @>>> B \\end{CD}", MathStyle::text);
    EXPECT_GE(cd.totalHeight(), 3 * 0.431 + 0.3 - 1e-9);
    EXPECT_TRUE(layOut("\\begin{CD}\\end{CD}").width == 0);
}

TEST(StyleAndColourJson, EncodedForms) {
    for (MathStyle s : kAllMathStyles) EXPECT_EQ(decodeMathStyleJson(encodeJson(s)), s);
    EXPECT_EQ(encodeJson(MathStyle::scriptCramped), R"({"scriptCramped":{}})");
    EXPECT_EQ(decodeMathStyleJson(R"({"text":{},"other":1})"), MathStyle::text);
    EXPECT_THROW(decodeMathStyleJson(R"({"text":1})"), DisplayListDecodeError);
    // The count of case names is judged before any value's type.
    for (const char* bad : {R"({"display":{},"text":{}})", R"({"nope":{}})", R"({"display":1,"text":{}})",
                            R"({"display":{},"text":[]})"}) {
        try {
            decodeMathStyleJson(bad);
            ADD_FAILURE() << bad;
        } catch (const DisplayListDecodeError& e) {
            EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
        }
    }
    Color c{0.1f, 0.2f, 0.3f, 0.4f};
    EXPECT_EQ(decodeColorJson(encodeJson(c)), c);
    EXPECT_THROW(decodeColorJson(R"({"r":1,"g":1,"b":1})"), DisplayListDecodeError);
    // A source location: its two offsets as integers, "start" first.
    EXPECT_EQ(encodeJson(SourceLocation(3, 7)), R"({"start":3,"end":7})");
    EXPECT_EQ(decodeSourceLocationJson(R"({"end":9,"start":2})"), SourceLocation(2, 9));
    EXPECT_EQ(decodeSourceLocationJson(R"({"start":2.0,"end":9})"), SourceLocation(2, 9));  // an integral float
    for (const char* bad : {R"({"start":1})", R"({"start":1.5,"end":2})", R"({"start":1,"end":"2"})",
                            R"({"start":1,"end":9223372036854775808})"})
        EXPECT_THROW(decodeSourceLocationJson(bad), DisplayListDecodeError) << bad;
}

TEST(DisplayListConversion, FittingRulesForInkOutsideTheBox) {
    auto pathBox = [](double w, double x0, double x1) {
        PathCommands p{PathCommand::moveTo(x0, -0.1), PathCommand::lineTo(x1, -0.1), PathCommand::lineTo(x1, 0),
                       PathCommand::close()};
        return LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(p), true}, w, 0.5, 0, Color::black());
    };
    // 1 em wide, ink to 1.2 on the right only: width stays 1.
    EXPECT_NEAR(toDisplayList(pathBox(1, 0, 1.2)).width, 1, 1e-12);
    // Ink from -0.1 to 1.2: everything moves right by 0.1 and the width becomes 1.3.
    DisplayList moved = toDisplayList(pathBox(1, -0.1, 1.2));
    EXPECT_NEAR(moved.width, 1.3, 1e-12);
    EXPECT_NEAR(std::get<PathItem>(moved.items[0]).x, 0.1, 1e-12);
    // Within the 0.001 tolerance nothing moves.
    EXPECT_NEAR(std::get<PathItem>(toDisplayList(pathBox(1, -0.0005, 1)).items[0]).x, 0, 1e-12);
    // A zero-width box takes the ink's extent.
    EXPECT_NEAR(toDisplayList(pathBox(0, -0.4, 0.2)).width, 0.6, 1e-12);
    // Points more than 50 em from their item are ignored by the bounds.
    EXPECT_NEAR(toDisplayList(pathBox(1, -60, 1)).width, 1, 1e-12);

    PathCommands cmds{PathCommand::cubicTo(1, 2, 3, 4, 5, 6), PathCommand::close()};
    EXPECT_EQ(scaled(cmds, 2)[0], PathCommand::cubicTo(2, 4, 6, 8, 10, 12));
    EXPECT_EQ(shiftedY(cmds, 0.5)[0], PathCommand::cubicTo(1, 2.5, 3, 4.5, 5, 6.5));
    EXPECT_EQ(shiftedY(cmds, 0.5)[1], PathCommand::close());
}

// A desktop session may run under a locale whose decimal separator is a comma; colours, path data
// and CSS sizes are still read, and SVG numbers written, with a decimal point.
TEST(CLocaleNumbers, ReadUnderACommaLocale) {
    const auto dir = std::filesystem::temp_directory_path() / ("vandrel-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string target = (dir / "de_DE.UTF-8").string();
    std::vector<const char*> argv{"localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(), nullptr};
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) == 0)
        waitpid(pid, &status, 0);
    ASSERT_TRUE(std::filesystem::exists(target))
        << "this test builds a German locale with localedef (Debian's libc-bin and the locales data)";
    ::setenv("LOCPATH", dir.c_str(), 1);
    const bool german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    const std::string point = std::localeconv()->decimal_point;
    const auto rgb = Color::parse("[rgb]1,0.5,0");
    const auto gray = Color::parse("[gray]0.25");
    const auto path = parseSvgPathUncached("M0.5 1.25L2.75 3");
    const auto size = parseCssFontSize("1.5em");
    const std::string written = svgFormatNumber(0.5) + " " + svgFormatNumber(-2.25);
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(german);
    ASSERT_EQ(point, ",");
    ASSERT_TRUE(rgb && gray && size);
    EXPECT_EQ(*rgb, (Color{1, 0.5f, 0, 1}));
    EXPECT_EQ(*gray, (Color{0.25f, 0.25f, 0.25f, 1}));
    EXPECT_EQ(path, (PathCommands{PathCommand::moveTo(0.5, 1.25), PathCommand::lineTo(2.75, 3)}));
    EXPECT_DOUBLE_EQ(*size, 1.5);
    EXPECT_EQ(written, "0.5 -2.25");
}

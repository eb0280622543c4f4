/*
 * LaTeX environments are run through the parser and the outcome is checked in three ways. Whole
 * trees are compared as dumped text, single fields of the array node are read directly where the
 * dump doesn't show them, and malformed input is compared by its error message. The field checks
 * go through two small helpers that return references into a parsed list, so that list has to
 * outlive them. One helper leaves this to the caller and the other stores the list itself.
 */
#include "TreeDump.h"

#include <gtest/gtest.h>

#include <memory>

using namespace vandrel;
using vandrel::testing::parseDump;
using vandrel::testing::parseError;

namespace {

// Returns the array held by the first node, looking one level into a \left...\right pair so that
// fenced environments such as cases work too. The result points into the list, so it must not be
// called on a temporary. An empty list makes at() throw.
const nodes::ArrayInfo& arrayOf(const NodeList& list) {
    const ParseNode* n = &list.at(0);
    if (const auto* lr = n->getIf<nodes::LeftRight>()) n = &lr->body.at(0);
    return n->as<nodes::ArrayInfo>();
}

/// Keeps the parsed list alive for the rest of the test.
const nodes::ArrayInfo& arrayOfOwned(NodeList list) {
    // Each list gets its own heap allocation, so when the vector grows only the pointers move and
    // references handed out earlier stay valid. Nothing is removed before the program ends.
    static std::vector<std::unique_ptr<NodeList>> kept;
    kept.push_back(std::make_unique<NodeList>(std::move(list)));
    return arrayOf(*kept.back());
}

} // namespace

// Compares the complete dumped tree for each environment. In the dump "&" separates cells, a
// double backslash separates rows, and the fields after the last row appear only where the array
// sets them.
TEST(VandrelEnvironments, GridShapes) {
    // A row with \tag still uses up a number: the align example goes 1, x, 3, and the gather after
    // it continues with 4, so the counter runs through the whole formula. A row with \nonumber
    // uses none, so the row after it gets 1. A trailing row break is dropped in matrix but leaves
    // an empty row in smallmatrix.
    struct Case {
        const char* input;
        // Proof trees are dumped from the conclusion down to the premises. \dashedLine affects
        // only the next inference, while \alwaysDashedLine stays in force. A label waits for the
        // next inference even when an axiom stands in between. In CD, rows of vertical arrows have
        // empty cells between the arrows, so that they line up with the objects.
        const char* expected;
    } cases[] = {
        {"\\begin{pmatrix}a&b\\\\c&d\\end{pmatrix}",
         "[leftright{( [array{styling{text [ordgroup[mathord(a)]]} & styling{text [ordgroup[mathord(b)]]} \\\\ "
         "styling{text [ordgroup[mathord(c)]]} & styling{text [ordgroup[mathord(d)]]} cols=cc}] )}]"},
        // A last row that ends in an empty cell keeps its content.
        {"\\begin{matrix}a&b\\\\c&\\end{matrix}",
         "[array{styling{text [ordgroup[mathord(a)]]} & styling{text [ordgroup[mathord(b)]]} \\\\ "
         "styling{text [ordgroup[mathord(c)]]} & styling{text [ordgroup[]]} cols=cc}]"},
        // A trailing row break leaves no empty row.
        {"\\begin{matrix}a\\\\\\end{matrix}", "[array{styling{text [ordgroup[mathord(a)]]} cols=c}]"},
        {"\\begin{matrix}\\end{matrix}", "[array{ cols=}]"},
        {"\\begin{aligned}\\end{aligned}", "[array{styling{display [ordgroup[]]} cols=r}]"},
        {"\\begin{smallmatrix}a\\\\\\end{smallmatrix}",
         "[array{styling{script [ordgroup[mathord(a)]]} \\\\ styling{script [ordgroup[]]}}]"},
        {"\\begin{bmatrix*}[r]a\\end{bmatrix*}",
         "[leftright{[ [array{styling{text [ordgroup[mathord(a)]]} cols=r}] ]}]"},
        {"\\begin{array}{c|c}a&b&c\\end{array}",
         "[array{styling{text [ordgroup[mathord(a)]]} & styling{text [ordgroup[mathord(b)]]} & "
         "styling{text [ordgroup[mathord(c)]]} cols=c|c}]"},
        {"\\begin{darray}{c}x\\end{darray}", "[array{styling{display [ordgroup[mathord(x)]]} cols=c}]"},
        {"\\begin{rcases}a\\end{rcases}", "[leftright{. [array{styling{text [ordgroup[mathord(a)]]} cols=ll}] \\}}]"},
        {"\\begin{cases}a\\end{cases}", "[leftright{\\{ [array{styling{text [ordgroup[mathord(a)]]} cols=ll}] .}]"},
        {"\\begin{aligned}a&=b\\end{aligned}",
         "[array{styling{display [ordgroup[mathord(a)]]} & styling{display [ordgroup[ordgroup[] atom:rel(=) "
         "mathord(b)]]} cols=rl}]"},
        {"\\begin{align}a\\\\b\\tag{x}\\\\c\\end{align}\\begin{gather}d\\end{gather}",
         "[array{styling{display [ordgroup[mathord(a)]]} \\\\ styling{display [ordgroup[mathord(b)]]} \\\\ "
         "styling{display [ordgroup[mathord(c)]]} cols=r tags=[mathord(() mathord(1) mathord())][mathord(() "
         "mathord(x) mathord())][mathord(() mathord(3) mathord())]} array{styling{display [ordgroup[mathord(d)]]} "
         "cols=c tags=[mathord(() mathord(4) mathord())]}]"},
        {"\\begin{align*}a\\end{align*}", "[array{styling{display [ordgroup[mathord(a)]]} cols=r}]"},
        {"\\begin{aligned}a\\tag{1}\\end{aligned}",
         "[array{styling{display [ordgroup[mathord(a)]]} cols=r tags=[mathord(() textord(1) mathord())]}]"},
        {"\\begin{align}a\\nonumber\\\\b\\end{align}",
         "[array{styling{display [ordgroup[mathord(a)]]} \\\\ styling{display [ordgroup[mathord(b)]]} cols=r "
         "tags=none[mathord(() mathord(1) mathord())]}]"},
        {"\\begin{smallmatrix}a\\end{smallmatrix}", "[array{styling{script [ordgroup[mathord(a)]]}}]"},
        {"\\begin{equation}x\\end{equation}",
         "[array{styling{display [ordgroup[mathord(x)]]} tags=[mathord(() mathord(1) mathord())]}]"},
        {"\\begin{CD}A @>f>> B \\\\ @VgVV @. @AAhA \\\\ C @= D\\end{CD}",
         "[array{ordgroup[mathord(A)] & cdArrow{right ordgroup[mathord(f)] ordgroup[]} & ordgroup[mathord(B)] \\\\ "
         "cdArrow{down ordgroup[mathord(g)] ordgroup[]} & ordgroup[] & cdArrow{none - -} & ordgroup[] & "
         "cdArrow{up ordgroup[] ordgroup[mathord(h)]} \\\\ ordgroup[mathord(C)] & cdArrow{horiz_eq - -} & "
         "ordgroup[mathord(D)]}]"},
        {"\\begin{CD}\\end{CD}", "[array{}]"},
        {"\\begin{CD}A @> f\\end{CD}", "[array{ordgroup[mathord(A)] & cdArrow{right ordgroup[mathord(f)] ordgroup[]}}]"},
        {"\\begin{CD}A @>>> @>>> C\\end{CD}",
         "[array{ordgroup[mathord(A)] & cdArrow{right ordgroup[] ordgroup[]} & cdArrow{right ordgroup[] ordgroup[]} "
         "& ordgroup[mathord(C)]}]"},
        {"\\begin{prooftree}\\AxiomC{A}\\AxiomC{B}\\BinaryInfC{C}\\end{prooftree}",
         "[proofTree{[mathord(C)]solid<[mathord(A)]none;[mathord(B)]none;>}]"},
        {"\\begin{prooftree}\\AxiomC{A}\\dashedLine\\UnaryInfC{B}\\UnaryInfC{C}\\end{prooftree}",
         "[proofTree{[mathord(C)]solid<[mathord(B)]dashed<[mathord(A)]none;>;>}]"},
        {"\\begin{prooftree}\\AxiomC{A}\\alwaysDashedLine\\UnaryInfC{B}\\UnaryInfC{C}\\end{prooftree}",
         "[proofTree{[mathord(C)]dashed<[mathord(B)]dashed<[mathord(A)]none;>;>}]"},
        {"\\begin{prooftree}\\LeftLabel{x}\\AxiomC A\\UnaryInfC{B}\\end{prooftree}",
         "[proofTree{[mathord(B)]solid L[mathord(x)]<[mathord(A)]none;>}]"},
        {"\\end{matrix}", "error: Expected 'EOF', got '\\end'"},
    };
    // parseDump returns a failure as text starting with "error: ", which lets the stray \end sit
    // in the same table.
    for (const auto& c : cases) EXPECT_EQ(parseDump(c.input), c.expected) << c.input;
}

TEST(VandrelEnvironments, RowsGapsRulesAndStretch) {
    // The list is kept in a variable because the array reference taken from it points inside.
    auto gaps = parseLaTeX("\\begin{matrix}a\\\\[2pt]b\\\\ [3pt]c\\end{matrix}");
    const auto& info = arrayOf(gaps);
    // Stops the test when the count is wrong, since the next checks index into the vector.
    ASSERT_EQ(info.rowGaps.size(), 2u);
    EXPECT_EQ(info.rowGaps[0], (Measurement{2, "pt"}));
    // The space before [3pt] makes it ordinary content instead of a gap. The gap is therefore
    // empty, and the bracket turns up in the third row's cell, as checked below.
    EXPECT_FALSE(info.rowGaps[1]);
    EXPECT_EQ(info.body.size(), 3u);
    EXPECT_EQ(vandrel::testing::dump(info.body[2][0]),
              "styling{text [ordgroup[atom:open([) textord(3) mathord(p) mathord(t) atom:close(]) "
              "mathord(c)]]}");

    auto rules = parseLaTeX("\\begin{array}{c}\\hline a\\\\\\hdashline\\hline b\\\\\\hline\\end{array}");
    const auto& r = arrayOf(rules);
    ASSERT_EQ(r.body.size(), 2u);
    // There is one entry before each row and one after the last, so two rows give three entries.
    // Within an entry false is a solid rule and true a dashed one, in source order.
    ASSERT_EQ(r.hLinesBeforeRow.size(), 3u);
    EXPECT_EQ(r.hLinesBeforeRow[0], std::vector<bool>{false});
    EXPECT_EQ(r.hLinesBeforeRow[1], (std::vector<bool>{true, false}));
    EXPECT_EQ(r.hLinesBeforeRow[2], std::vector<bool>{false});

    // \cr ends a row just like a double backslash, and a rule after it belongs to the row that
    // follows.
    auto cr = parseLaTeX("\\begin{matrix}a\\cr\\hline b\\end{matrix}");
    EXPECT_EQ(arrayOf(cr).body.size(), 2u);
    EXPECT_EQ(arrayOf(cr).hLinesBeforeRow[1], std::vector<bool>{false});

    EXPECT_EQ(arrayOfOwned(parseLaTeX("\\def\\arraystretch{1.5}\\begin{matrix}a\\end{matrix}")).arraystretch, 1.5);
    // Text that is no decimal number leaves the stretch at 1 (nan and inf among them: a matrix
    // of height 0 or one too tall to draw otherwise).
    for (const char* text : {"x", "nan", "inf", "-inf", "infinity", "NAN"})
        EXPECT_EQ(arrayOfOwned(parseLaTeX(std::string("\\def\\arraystretch{") + text + "}\\begin{matrix}a\\end{matrix}"))
                      .arraystretch,
                  1.0)
            << text;
    // No \arraystretch is defined here: cases brings its own value of 1.2 instead of 1.
    EXPECT_EQ(arrayOfOwned(parseLaTeX("\\begin{cases}a\\end{cases}")).arraystretch, 1.2);

    const auto& align = arrayOfOwned(parseLaTeX("\\begin{align*}a&b&c&d\\end{align*}"));
    ASSERT_TRUE(align.cols);
    ASSERT_EQ(align.cols->size(), 4u);
    // Columns work in pairs of right and left. The third column starts a second pair and gets
    // space in front of it, while the second belongs to the first pair and must touch it.
    EXPECT_EQ((*align.cols)[2].pregap, 1.0);
    EXPECT_EQ((*align.cols)[1].pregap, 0.0);
    EXPECT_EQ(align.colSeparationType, "align");
    // The argument 2 allows two pairs. Five cells still count as two, so the row is accepted, and
    // the column list has four entries.
    const auto& alignat = arrayOfOwned(parseLaTeX("\\begin{alignat}{2}a&b&c&d&e\\end{alignat}"));
    EXPECT_EQ(alignat.colSeparationType, "alignat");
    EXPECT_EQ(alignat.cols->size(), 4u);
    // An argument that isn't a number is not rejected. The environment is then spaced like align
    // and has no limit on pairs.
    EXPECT_EQ(arrayOfOwned(parseLaTeX("\\begin{alignat}{x}a&b\\end{alignat}")).colSeparationType, "align");
    EXPECT_EQ(arrayOfOwned(parseLaTeX("\\begin{smallmatrix}a\\end{smallmatrix}")).colSeparationType, "small");
    EXPECT_EQ(arrayOfOwned(parseLaTeX("\\begin{smallmatrix}a\\end{smallmatrix}")).arraystretch, 0.5);
}

// The messages are compared in full, so a change of wording has to be made here as well.
TEST(VandrelEnvironments, Errors) {
    struct Case {
        // The limit on cells follows the column list, in which a bar is an entry too: {cc} rejects
        // a third cell, while {c|c} in the table of shapes accepts it. For alignat the cells are
        // counted in pairs, so four cells make 2 against the 1 allowed.
        const char* input;
        // An inference takes its premises from a stack of finished proofs and puts its conclusion
        // back, so a complete tree leaves exactly one item. Two axioms with no inference leave 2,
        // and \BinaryInfC after a single axiom finds 1 of the 2 it needs.
        const char* message;
    } cases[] = {
        {"\\begin{matrix}a\\end{pmatrix}", "Mismatch: \\begin{matrix} matched by \\end{pmatrix}"},
        {"\\begin{foo}", "No such environment: foo"},
        {"\\begin{}", "No such environment: "},
        {"\\begin{array}{cc}a&b&c\\end{array}", "Too many tab characters: &"},
        {"\\begin{array}{}a&b\\end{array}", "Too many tab characters: &"},
        {"\\begin{split}a&b&c\\end{split}", "Too many tab characters: &"},
        {"\\begin{equation}a&b\\end{equation}", "Too many tab characters: &"},
        {"\\begin{matrix}a", "Expected & or \\\\ or \\cr or \\end, got 'EOF'"},
        {"\\begin{matrix}a}", "Expected & or \\\\ or \\cr or \\end, got '}'"},
        {"\\begin{align}a\\tag{1}\\nonumber\\end{align}", "Cannot use both \\tag and \\nonumber in the same row"},
        {"\\begin{align}a\\nonumber\\nonumber\\end{align}", "Multiple \\nonumber in a row"},
        {"\\begin{align}a\\nonumber b\\end{align}", "\\nonumber must appear at the end of the row"},
        {"\\begin{align}a\\tag{1}\\tag{2}\\end{align}", "Multiple \\tag in a row"},
        {"\\begin{align}a\\tag{1}b\\end{align}", "\\tag must appear at the end of the row after the equation body"},
        {"\\begin{bmatrix*}[x]a\\end{bmatrix*}", "Expected l or c or r"},
        {"\\begin{bmatrix*}[r a\\end{bmatrix*}", "Expected ]"},
        {"\\begin{array}{x}a\\end{array}", "Unknown column alignment: x"},
        {"\\begin{array}{\\frac12}a\\end{array}", "Expected column alignment character"},
        {"\\begin{subarray}{r}a\\end{subarray}", "Unknown column alignment: r"},
        {"\\begin{subarray}{c}a&b\\end{subarray}", "{subarray} can contain only one column"},
        {"\\begin{subarray}{cc}a\\end{subarray}", "{subarray} can contain only one column"},
        {"\\begin{alignat}{1}a&b&c&d\\end{alignat}", "Too many math in a row: expected 1, but got 2"},
        {"\\begin{alignat}{300}a\\end{alignat}", "alignat column count too large: 300 (maximum 256)"},
        {"\\begin{CD}A @\\end{CD}", "Unexpected end of CD row after @"},
        {"\\begin{CD}A @x\\end{CD}", "Unknown CD directive: @x"},
        {"\\begin{prooftree}\\LeftLabel{x}\\AxiomC{A}\\end{prooftree}",
         "prooftree has a \\LeftLabel or \\RightLabel without a following inference command"},
        {"\\begin{prooftree}\\AxiomC{A}\\BinaryInfC{C}\\end{prooftree}",
         "\\BinaryInfC needs 2 premise(s), but only 1 available"},
        {"\\begin{prooftree}\\AxiomC{A}\\AxiomC{B}\\end{prooftree}",
         "prooftree ended with 2 proof stack item(s), expected 1"},
        {"\\begin{prooftree}x\\end{prooftree}", "x valid only as a supported bussproofs command within prooftree"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.input), c.message) << c.input;
}

TEST(VandrelEnvironments, TrailingRuleAndDiagramRuleEntries) {
    // The empty last row is dropped but the rule in front of it is kept. One row therefore has two
    // entries, and the second is the rule under the table.
    const auto& trailing = arrayOfOwned(parseLaTeX("\\begin{matrix}a\\\\\\hline\\end{matrix}"));
    ASSERT_EQ(trailing.body.size(), 1u);
    ASSERT_EQ(trailing.hLinesBeforeRow.size(), 2u);
    EXPECT_EQ(trailing.hLinesBeforeRow[1], std::vector<bool>{false});

    // A lone row break in CD leaves one row without cells, and the rule list still has one entry
    // more than there are rows. No gap is recorded, unlike in matrix, where a row break without a
    // size adds an empty one.
    const auto& cd = arrayOfOwned(parseLaTeX("\\begin{CD} \\\\ \\end{CD}"));
    EXPECT_EQ(cd.body.size(), 1u);
    EXPECT_TRUE(cd.body[0].empty());
    EXPECT_EQ(cd.hLinesBeforeRow.size(), 2u);
    EXPECT_TRUE(cd.rowGaps.empty());
    EXPECT_EQ(cd.isCD, true);
    EXPECT_EQ(cd.colSeparationType, "CD");
}

// \ce and \pu: notation in, TeX out; machine data, texify, driver and actions; the TeX
// produced parses, lays out and renders; malformed input gives a clear error.
#include "TreeDump.h"
#include "Vandrel/Chemistry/ChemActions.h"
#include "Vandrel/Chemistry/ChemData.h"
#include "Vandrel/Chemistry/ChemEngine.h"
#include "Vandrel/Chemistry/ChemError.h"
#include "Vandrel/Chemistry/ChemTexify.h"
#include "Vandrel/Parser/Chem/Chem.h"
#include "Vandrel/Parser/Parser.h"
#include "Vandrel/Types/ParseError.h"
#include "VandrelRender/ImageRenderer.h"

#include <gtest/gtest.h>

using namespace vandrel;
using vandrel::testing::parseError;

namespace {

// Both members are plain C strings, so the tables below can be constant and rows can be pasted
// together from adjacent literals.
struct Case {
    const char* input;
    const char* tex;
};

/// The notation's TeX, or "ERROR " and the parse error's message.
std::string convert(std::string_view input, std::string_view mode) {
    // Success and failure both come back as text, so one comparison covers either outcome. An
    // unexpected error shows up in the test log as its own message instead of ending the loop over
    // the table.
    try {
        return Chem::parse(input, mode);
    } catch (const ParseError& e) {
        // An error raised by the conversion itself must carry no source position. This is checked
        // here for every input that fails.
        EXPECT_FALSE(e.loc().has_value()) << input;
        return "ERROR " + e.message();
    }
}

// Gives the message of a ChemError thrown by f, or an empty string when nothing is thrown, so a
// call that should fail but doesn't shows up as a mismatch. Only ChemError is caught; another
// exception type goes on to the test framework and fails the test.
std::string chemMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (const ChemError& e) {
        return e.what();
    }
    return "";
}

// Builds a record of the given type and appends the extra fields in the order given, after
// anything ChemValue::record has put there. The fields are taken by value and moved out one by
// one.
ChemValue rec(std::string type, std::vector<ChemPair> more = {}) {
    ChemValue v = ChemValue::record(std::move(type));
    for (auto& p : more) v.fields.push_back(std::move(p));
    return v;
}
ChemValue s(std::string t) { return ChemValue::string(std::move(t)); }
ChemValue arr(std::vector<ChemValue> v) { return ChemValue::array(std::move(v)); }

// A macro rather than a constant, because only literals are joined at compile time. Keep the space
// before it in uses such as "{" H2, or the compiler reads H2 as a literal suffix.
#define H2 R"(\mathrm{H}{\vphantom{X}}_{\smash[t]{2}})"

// Each index hangs on its own \vphantom{X}: in SO4^2- the 4 is lowered on one and the 2- raised on
// the next. What a hyphen means depends on its surroundings: a charge at the end of C6H5-, a bond
// in C6H5-CHO, plain text in \alpha-Fe. The result is wrapped in braces except for blank input,
// which gives nothing, and for A & B, where braces would hide the tab from an enclosing array.
const Case kCe[] = {
    // Formulas with counts and charges.
    {"H2O", "{" H2 R"(\mathrm{O}})"},
    {"Hg^2+", R"({\mathrm{Hg}{\vphantom{X}}^{2+}})"},
    {"Hg^{2+}", R"({\mathrm{Hg}{\vphantom{X}}^{2+}})"},
    {"Y^99+", R"({\mathrm{Y}{\vphantom{X}}^{99+}})"},
    {"OH-", R"({\mathrm{OH}{\vphantom{X}}^{-}})"},
    {"SO4^2-", R"({\mathrm{SO}{\vphantom{X}}_{\smash[t]{4}}{\vphantom{X}}^{2-}})"},
    {"Fe(CN)6^3-", R"({\mathrm{Fe}(\mathrm{CN}){\vphantom{X}}_{\smash[t]{6}}{\vphantom{X}}^{3-}})"},
    {"[AgCl2]-", R"({[\mathrm{AgCl}{\vphantom{X}}_{\smash[t]{2}}]{\vphantom{X}}^{-}})"},
    {"C6H5-", R"({\mathrm{C}{\vphantom{X}}_{\smash[t]{6}}\mathrm{H}{\vphantom{X}}_{\smash[t]{5}}{\vphantom{X}}^{-}})"},
    {"Fe^{II}", R"({\mathrm{Fe}{\vphantom{X}}^{\mathrm{II}}})"},
    {"Fe^{+III}", R"({\mathrm{Fe}{\vphantom{X}}^{+\mathrm{III}}})"},
    {"NO_x", R"({\mathrm{NO}{\vphantom{X}}_{\smash[t]{x }}})"},
    {"KCr(SO4)2*12H2O",
     R"({\mathrm{KCr}(\mathrm{SO}{\vphantom{X}}_{\smash[t]{4}}){\vphantom{X}}_{\smash[t]{2}}\,{\cdot}\,12\,)" H2 R"(\mathrm{O}})"},
    // Amounts and fractions.
    {"2H2O", "{2\\," H2 R"(\mathrm{O}})"},
    {"1/2 H2O", R"({\mathchoice{\textstyle\frac{1}{2}}{\frac{1}{2}}{\frac{1}{2}}{\frac{1}{2}}\,)" H2 R"(\mathrm{O}})"},
    {"$x$ H2O", "{x \\," H2 R"(\mathrm{O}})"},
    {"\\frac{1}{2}H2O", R"({\frac{1}{2})" H2 R"(\mathrm{O}})"},
    // Isotopes: left indices.
    {"^{227}_{90}Th+", R"({{\vphantom{X}}^{\hphantom{227}}_{\hphantom{90}}{\vphantom{X}}^{\smash[t]{\vphantom{2}}\mathllap{227}}_{\vphantom{2}\mathllap{\smash[t]{90}}}\mathrm{Th}{\vphantom{X}}^{+}})"},
    {"^{14}C", R"({{\vphantom{X}}^{\hphantom{14}}_{\hphantom{}}{\vphantom{X}}^{\smash[t]{\vphantom{2}}\mathllap{14}}_{\vphantom{2}\mathllap{\smash[t]{}}}\mathrm{C}})"},
    // Reactions and arrows with labels.
    {"CO2 + C -> 2 CO", R"({\mathrm{CO}{\vphantom{X}}_{\smash[t]{2}} {}+{} \mathrm{C}\xrightarrow{}2\,\mathrm{CO}})"},
    {"A <=> B", R"({\mathrm{A}\xrightleftharpoons{}\mathrm{B}})"},
    {"A <--> B", R"({\mathrm{A}\xrightleftarrows{}\mathrm{B}})"},
    {"A <=>> B", R"({\mathrm{A}\xrightequilibrium{}\mathrm{B}})"},
    {"A <<=> B", R"({\mathrm{A}\xleftequilibrium{}\mathrm{B}})"},
    {"A ->[H2O] B", R"({\mathrm{A}\xrightarrow{)" H2 R"(\mathrm{O}}\mathrm{B}})"},
    {"A ->[{text above}][{text below}] B", R"({\mathrm{A}\xrightarrow[{{\text{text below}}}]{{\text{text above}}}\mathrm{B}})"},
    {"A ->[$\\Delta$][T] B", R"({\mathrm{A}\xrightarrow[{\mathrm{T}}]{\Delta }\mathrm{B}})"},
    {"H+ + OH- <=> H2O", R"({\mathrm{H}{\vphantom{X}}^{+} {}+{} \mathrm{OH}{\vphantom{X}}^{-}\xrightleftharpoons{})" H2 R"(\mathrm{O}})"},
    // Gas and precipitate, states of aggregation.
    {"CO2 ^", R"({\mathrm{CO}{\vphantom{X}}_{\smash[t]{2}} \uparrow{} })"},
    {"Cl- + Ag+ -> AgCl v", R"({\mathrm{Cl}{\vphantom{X}}^{-} {}+{} \mathrm{Ag}{\vphantom{X}}^{+}\xrightarrow{}\mathrm{AgCl} \downarrow{} })"},
    {"H2(aq)", "{" H2 R"(\mskip2mu (\mathrm{aq})})"},
    {"NaCl(s)", R"({\mathrm{NaCl}\mskip2mu (\mathrm{s})})"},
    {"Fe^{3+}_{(aq)}", R"({\mathrm{Fe}{\vphantom{X}}^{3+}{\vphantom{X}}_{\smash[t]{\mskip1mu (\mathrm{aq})}}})"},
    // Bonds.
    {"A-B=C#D", R"({\mathrm{A}{-}\mathrm{B}{=}\mathrm{C}{\equiv}\mathrm{D}})"},
    {"C6H5-CHO", R"({\mathrm{C}{\vphantom{X}}_{\smash[t]{6}}\mathrm{H}{\vphantom{X}}_{\smash[t]{5}}{-}\mathrm{CHO}})"},
    {"A\\bond{~-}B", R"({\mathrm{A}{\mathrlap{\raisebox{-.1em}{$-$}}\raisebox{.1em}{$\tripledash$}}\mathrm{B}})"},
    {"\\bond{~}", R"({{\tripledash}})"},
    {"H2O...", "{" H2 R"(\mathrm{O}{{\cdot}{\cdot}{\cdot}}})"},
    // Hyphens, lists, escapes and the rest.
    {"\\alpha-Fe", R"({\mathrm{\alpha}\text{-}\mathrm{Fe}})"},
    {"2p-orbital", R"({2\mathrm{p}\text{-}\mathrm{orbital}})"},
    {"NaOH, KOH", R"({\mathrm{NaOH}{,}\mkern6mu \mathrm{KOH}})"},
    {"(A, B)", R"({(\mathrm{A}{,}\mkern3mu \mathrm{B})})"},
    {"\\ca 5 mL", R"({{\sim}5\,\mathrm{mL}})"},
    {"\\color{red}{H2O}", "{{\\color{red}{" H2 R"(\mathrm{O}}}})"},
    // The colour switch, in a formula and in an index.
    {"\\color{red} H2O", "{\\color{red}" H2 R"(\mathrm{O}})"},
    {"H_{\\color{red}2}", R"({\mathrm{H}{\vphantom{X}}_{\smash[t]{\color{red}2}}})"},
    {"\\underbrace{H2O}_{water}", R"({\underbrace{)" H2 R"(\mathrm{O}}_{\mathrm{water}}})"},
    {"A & B", R"(\mathrm{A}& \mathrm{B})"},
    // Input normalisation: minus sign and ellipsis characters read as "-" and "...".
    {"A \xE2\x88\x92 B", R"({\mathrm{A} {}-{} \mathrm{B}})"},
    {"H2O\xE2\x80\xA6", "{" H2 R"(\mathrm{O}{{\cdot}{\cdot}{\cdot}}})"},
    {"", ""},
    {"   ", ""},
};

// A single slash stays on the line, while a double one builds a fraction for each of the four math
// styles. The mark before the exponent picks the product sign: 1.2e3 takes \cdot and 1.2x10^3
// takes \times. Four digits stay together, but 12345 is split into 12 and 345.
const Case kPu[] = {
    {"123 kJ/mol", R"({123~\mathrm{kJ}/\mathrm{mol}})"},
    {"123 kJ//mol", R"({123~\mathchoice{\textstyle\frac{\mathrm{kJ}}{\mathrm{mol}}}{\frac{\mathrm{kJ}}{\mathrm{mol}}}{\frac{\mathrm{kJ}}{\mathrm{mol}}}{\frac{\mathrm{kJ}}{\mathrm{mol}}}})"},
    {"kg*m/s^2", R"({\mathrm{kg}\mkern1mu{\cdot}\mkern1mu \mathrm{m}\,/\,\mathrm{s^{2}}})"},
    {"J K^-1 mol^-1", R"({\mathrm{J}\mkern3mu \mathrm{K^{-1}}\mkern3mu \mathrm{mol^{-1}}})"},
    {"kg m^2 s^{-2}", R"({\mathrm{kg}\mkern3mu \mathrm{m^{2}}\mkern3mu \mathrm{s^{-2}}})"},
    {"1.2e3 kg", R"({1.2\cdot 10^{3}~\mathrm{kg}})"},
    {"1.5e-3 m", R"({1.5\cdot 10^{-3}~\mathrm{m}})"},
    {"1.2x10^3 m", R"({1.2\times 10^{3}~\mathrm{m}})"},
    {"6.022*10^23 mol^-1", R"({6.022\cdot 10^{23}~\mathrm{mol^{-1}}})"},
    {"1e5", R"({1\cdot 10^{5}})"},
    {"10^{-3} m", R"({10^{{-3}}~\mathrm{m}})"},
    {"1,2 m", R"({1{,}2~\mathrm{m}})"},
    {"1234", "{1234}"},
    {"12345", R"({12\mkern2mu 345})"},
    {"12345.67891 m", R"({12\mkern2mu 345.678\mkern2mu 91~\mathrm{m}})"},
    {"-1.5(2) V", R"({-1.5(2)~\mathrm{V}})"},
    {"+-5 K", R"({\pm 5~\mathrm{K}})"},
    {"25 ^oC", R"({25~\mathrm{{}^{\circ}C}})"},
    {"25 \xC2\xB0" "C", R"({25~\mathrm{{}^{\circ}C}})"},
    {"25 \xC2\xB0" "F", R"({25~\mathrm{{}^{\circ}F}})"},
    {"7.5 \\mu g", R"({7.5~\mathrm{\mu g}})"},
    {"1 {m/s}", R"({1~\mathrm{m/s}})"},
};

} // namespace

TEST(ChemNotation, FormulasAndEquationsToTeX) {
    for (const auto& c : kCe) EXPECT_EQ(convert(c.input, "ce"), c.tex) << c.input;
}

TEST(ChemNotation, QuantitiesAndUnitsToTeX) {
    for (const auto& c : kPu) EXPECT_EQ(convert(c.input, "pu"), c.tex) << c.input;
}

// Feeds the expected strings of the tables to the parser, not fresh conversions. The two tests
// above tie those strings to the converter, so the three tests together show that real output is
// valid TeX.
TEST(ChemNotation, EveryOutputParsesAndRenders) {
    for (const auto& c : kCe) {
        // The comparison goes through string_view because == on two const char pointers would
        // compare addresses, not text.
        if (std::string_view(c.input) == "A & B") continue;  // an alignment tab outside an array
        EXPECT_EQ(parseError(c.tex), "") << c.input << " -> " << c.tex;
    }
    for (const auto& c : kPu) EXPECT_EQ(parseError(c.tex), "") << c.input << " -> " << c.tex;
    // Through the macros, to an image.
    for (const char* f : {"\\ce{H2O}", "\\pu{123 kJ/mol}",
                          "\\ce{^{227}_{90}Th+ <=>[\\Delta][T] SO4^2- + Hg^{2+}(aq)}",
                          "\\ce{A <=>> B <<=> C <--> D} \\ce{A\\bond{~=}B}"}) {
        // Declared outside the assertion so that the image assigned inside the macro is still
        // there for the checks that follow.
        std::optional<std::vector<uint8_t>> png;
        // The commas inside RenderOptions{...} don't split the macro's arguments only because they
        // also sit inside the parentheses of the png call. Braces alone would not protect them.
        ASSERT_NO_THROW(png = ImageRenderer::png(f, MathStyle::display, RenderOptions{20, 1, Color::white()})) << f;
        // Must stop the test here, since the next line dereferences the optional.
        ASSERT_TRUE(png) << f;
        // A loose lower bound that shows some image data was written. It says nothing about what
        // the picture looks like.
        EXPECT_GT(png->size(), 100u) << f;
    }
}

TEST(ChemNotation, MalformedInputGivesAClearError) {
    struct ErrCase {
        // A std::string and not a C string, since several rows are built at run time by repeating
        // a character thousands of times.
        std::string input;
        const char* mode;
        const char* message;
    } cases[] = {
        {"A\\bond{4}B", "ce", "ERROR \\ce: chem: Unknown bond (4)"},
        {"\\underbrace{H2O}{water}", "ce", "ERROR \\ce: extra close brace or missing open brace"},
        {"${a}b}$", "ce", "ERROR \\ce: extra close brace or missing open brace"},
        {std::string(20000, 'H'), "ce", "ERROR \\ce: chem: input too long"},
        // Unclosed groups would make every position scan to the end: the work is bounded.
        {std::string(8000, '{'), "ce", "ERROR \\ce: chem: input too complex"},
        {"1 m" + std::string(8000, ' ') + "x", "pu", "ERROR \\pu: chem: input too complex"},
        {"x", "xx", "ERROR \\xx: chem: unknown chem mode (expected ce|pu): xx"},
    };
    // Only the first 40 characters are printed on failure, so that the 20000-character row doesn't
    // flood the log. For shorter inputs substr returns the whole string.
    for (const auto& c : cases) EXPECT_EQ(convert(c.input, c.mode), c.message) << c.input.substr(0, 40);

    // Nested \ce is capped; nested superscripts that double the output hit the output cap.
    std::string nested;
    // Sixty openings are matched by sixty closing braces on the next line, so the input is
    // balanced and depth is the only thing left to reject.
    for (int i = 0; i < 60; ++i) nested += "\\ce{";
    nested += "H" + std::string(60, '}');
    EXPECT_EQ(convert(nested, "ce"), "ERROR \\ce: chem: nesting too deep");
    std::string doubling = "X";
    // Each pass adds nine characters, so the final input has only 181. A left index is written
    // twice in the output, once inside \hphantom and once inside \mathllap, as the ^{14}C row
    // shows. Twenty levels would therefore hold about 2^20 copies of the innermost X. Twenty is
    // also shallow enough not to trip the nesting limit first.
    for (int i = 0; i < 20; ++i) doubling = "^{\\ce{" + doubling + "}}X";
    EXPECT_EQ(convert(doubling, "ce"), "ERROR \\ce: chem: output too large");

    // Through the parser: the message reaches the formula's error.
    EXPECT_EQ(parseError("\\ce{A\\bond{4}B}"), "\\ce: chem: Unknown bond (4)");
    // The missing brace is noticed while the macro argument is being read, before any chemistry
    // conversion, so the message lacks the \ce prefix.
    EXPECT_EQ(parseError("\\ce{H2O"), "Unexpected end of input in a macro argument");
}

// Pins the size of each machine's expanded table. A transition is counted once for every state
// whose list holds it, so a row that applies to several states adds several to the total.
TEST(ChemMachines, TablesExpandToTheirStatesAndTransitions) {
    const auto& data = ChemData::shared();
    struct Count {
        const char* name;
        size_t states, transitions;
    } counts[] = {{"ce", 23, 1030}, {"a", 2, 10},        {"o", 2, 22},         {"text", 1, 10},    {"pq", 3, 57},
                  {"bd", 3, 58},    {"oxidation", 1, 5}, {"tex-math", 1, 8},   {"tex-math tight", 1, 10},
                  {"9,9", 1, 3},    {"pu", 6, 36},       {"pu-2", 3, 22},      {"pu-9,9", 3, 7}};
    // Catches a machine added without a row in the list above. The opposite case, a listed machine
    // that is gone, makes at() throw in the loop.
    EXPECT_EQ(data.machines.size(), 13u);
    for (const auto& c : counts) {
        const auto& m = data.machines.at(c.name);
        size_t n = 0;
        for (const auto& list : m.stateTable) n += list.size();
        EXPECT_EQ(m.stateTable.size(), c.states) << c.name;
        EXPECT_EQ(n, c.transitions) << c.name;
    }
    // Every action of every table is known to the machine that runs it.
    for (const auto& [name, m] : data.machines)
        for (const auto& list : m.stateTable)
            for (const auto& t : list)
                for (const auto& a : t.task.actions) EXPECT_NE(a.fn, nullptr) << name << ": " << a.type;
    // Indices follow the sorted names; "*" is found in advance; missing states stay unresolved.
    const auto& pu99 = data.machines.at("pu-9,9");
    // The order is by character code: "*" is 42, "0" is 48 and "o" is 111, which gives 0, 1 and 2.
    EXPECT_EQ(pu99.stateIndexByName.at("*"), 0u);
    EXPECT_EQ(pu99.stateIndexByName.at("0"), 1u);
    EXPECT_EQ(pu99.stateIndexByName.at("o"), 2u);
    // A machine need not have a state "0", so code that looks one up has to allow for its absence.
    EXPECT_EQ(data.machines.at("text").stateIndexByName.count("0"), 0u);
    const auto& a0 = data.machines.at("a").stateTable[data.machines.at("a").stateIndexByName.at("0")];
    std::vector<std::string> names;
    for (const auto& t : a0) names.push_back(t.pattern);
    // The patterns are listed in table order, not sorted, so this also pins which row comes before
    // which, such as "else" ahead of "$(...)$".
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "1/2$", "else", "$(...)$", ",", "else2"}));
    // The row names a next state "1" for which machine "a" has no index. The name is kept as text
    // and the index stays empty, which is not an error when the tables are built.
    EXPECT_EQ(a0[2].task.nextState, "1");
    EXPECT_FALSE(a0[2].nextStateIndex);
    // The one revisit-and-continue row of "ce".
    const auto& ce0 = data.machines.at("ce").stateTable[data.machines.at("ce").stateIndexByName.at("0")];
    EXPECT_EQ(ce0[1].pattern, "else");
    EXPECT_TRUE(ce0[1].task.revisit && ce0[1].task.toContinue);
}

// The second argument of go tells whether the caller supplies the outer braces: false wraps the
// result in them and true leaves them out. Most checks pass true so that the expected text shows
// just the piece under test.
TEST(ChemTexify, RecordsAndLists) {
    using ChemTexify::go;
    EXPECT_EQ(go({}, false), "");
    EXPECT_EQ(go({s("H"), s("2")}, false), "{H2}");
    EXPECT_EQ(go({s("H"), s("2")}, true), "H2");
    // An alignment tab must stay outside any group to reach the enclosing array, so its presence
    // suppresses the outer braces even though false is passed.
    EXPECT_EQ(go({s("a"), rec("1st-level escape", {{"p1", s("&")}})}, false), "a& ");
    EXPECT_EQ(go({rec("chemfive", {{"o", arr({s("H")})}})}, true), "H");
    EXPECT_EQ(go({rec("chemfive", {{"a", arr({s("2")})}, {"o", arr({s("H")})}})}, true), "2\\,H");
    // An amount that starts with a minus is put in braces, so TeX doesn't space the sign as an
    // operator. The plain 2 in the check before needs none.
    EXPECT_EQ(go({rec("chemfive", {{"a", arr({s("-1")})}, {"o", arr({s("H")})}})}, true), "{-1}\\,H");
    EXPECT_EQ(go({rec("chemfive", {{"o", arr({s("O")})}, {"d", arr({s("2+")})}, {"dType", s("kv")}})}, true),
              "O{\\vphantom{X}}^{2+}");
    // With dType "kv" the charge comes first and shares one phantom with the count, so the two are
    // stacked. Without it, as in the next check, each has its own phantom and they stand side by
    // side.
    EXPECT_EQ(go({rec("chemfive", {{"o", arr({s("O")})}, {"q", arr({s("2")})}, {"d", arr({s("-")})}, {"dType", s("kv")}})}, true),
              "O{\\vphantom{X}}^{-}_{\\smash[t]{2}}");
    EXPECT_EQ(go({rec("chemfive", {{"o", arr({s("O")})}, {"q", arr({s("2")})}, {"d", arr({s("-")})}})}, true),
              "O{\\vphantom{X}}_{\\smash[t]{2}}{\\vphantom{X}}^{-}");
    // A hyphen in the text switches the output to \mathrm, where spaces become ~ and the hyphen is
    // wrapped in \text so that it isn't set as a minus. Text with no such character, as in the
    // next check, goes into \text unchanged.
    EXPECT_EQ(go({rec("text", {{"p1", s("a b-c^2")}})}, true), "\\mathrm{a~b\\text{-}c^2}");
    EXPECT_EQ(go({rec("text", {{"p1", s("a b")}})}, true), "\\text{a b}");
    // The rq label goes into the optional bracket, which is set below the arrow. The mandatory
    // argument is still written, empty, when there is no upper label.
    EXPECT_EQ(go({rec("arrow", {{"r", s("<=>")}, {"rq", arr({s("T")})}})}, true), "\\xrightleftharpoons[{T}]{}");
    // Compares two results instead of fixing a string: the requirement is only that both spellings
    // draw the same bond.
    EXPECT_EQ(go({rec("bond", {{"kind_", s("~--")}})}, true), go({rec("bond", {{"kind_", s("~=")}})}, true));
    EXPECT_EQ(go({rec("operator", {{"kind_", s("(v)")}})}, true), " \\downarrow{} ");
    // Only a string is used as the content of an rm record. A list in its place gives an empty
    // group, not an error.
    EXPECT_EQ(go({rec("rm", {{"p1", arr({s("x")})}})}, true), "\\mathrm{}");
    // An extra field called type_ does not change how the record is handled; it is still set as
    // rm.
    EXPECT_EQ(go({rec("rm", {{"type_", s("hyphen")}, {"p1", s("x")}})}, true), "\\mathrm{x}");
    EXPECT_EQ(chemMessage([] { go({rec("arrow", {{"r", s("=>")}})}, true); }), "unknown arrow \"=>\"");
    EXPECT_EQ(chemMessage([] { go({rec("bond", {{"kind_", s("4")}})}, true); }), "Unknown bond (4)");
    EXPECT_EQ(chemMessage([] { go({rec("operator", {{"kind_", s("?")}})}, true); }), "Unknown operator (?)");
    // A list standing where a record is expected has no type to dispatch on and gets its own
    // message, distinct from that of an unknown type.
    EXPECT_EQ(chemMessage([] { go({arr({})}, true); }), "texify: missing type_");
    EXPECT_EQ(chemMessage([] { go({rec("nope")}, true); }), "texify: unknown type (nope)");
}

TEST(ChemDriver, ArgumentTextNormalisationAndRuns) {
    // The tokens are passed last one first and read back in reverse. Here each starts where its
    // neighbour ends, so no space is added.
    EXPECT_EQ(Chem::argTokensToString({Token("O", 2, 3), Token("2", 1, 2), Token("H", 0, 1)}), "H2O");
    // H ends at 1 and 2 starts at 3. Any such gap in the source comes back as a single space,
    // which matters because spaces change the meaning of the notation.
    EXPECT_EQ(Chem::argTokensToString({Token("O", 4, 5), Token("2", 3, 4), Token("H", 0, 1)}), "H 2O");
    EXPECT_EQ(Chem::argTokensToString({Token("x", 7, 8), Token("\\alpha", 0, 6)}), "\\alpha x");
    EXPECT_EQ(Chem::argTokensToString({}), "");

    // A lone line feed becomes a space, but a carriage return with its line feed is left as it is.
    EXPECT_EQ(ChemEngine::normalizeInput("a\nb\r\nc"), "a b\r\nc");
    // Four different three-byte characters each become one "-", and the fifth becomes three dots.
    EXPECT_EQ(ChemEngine::normalizeInput("\xE2\x88\x92\xE2\x80\x93\xE2\x80\x94\xE2\x80\x90\xE2\x80\xA6"), "----...");
    // A minus sign carrying a combining mark is another character and stays.
    EXPECT_EQ(ChemEngine::normalizeInput("\xE2\x88\x92\xCC\x81"), "\xE2\x88\x92\xCC\x81");

    const auto& data = ChemData::shared();
    // Empty input returns before the machine's name is looked up, so even an unknown name gives no
    // error. The next check shows that any text at all makes it one.
    EXPECT_TRUE(ChemEngine::goMachine(data, "", "no such machine").empty());
    EXPECT_EQ(chemMessage([&] { ChemEngine::goMachine(data, "x", "zz"); }), "unknown state machine zz");
    ChemBuffer b;
    // An action that the machine doesn't know is reported with both names, machine first and
    // action second.
    EXPECT_EQ(chemMessage([&] { ChemActions::apply(data, "a", b, ChemMatchToken::text("x"), {"output", {}}); }),
              "chem bug A: a / output");
}

TEST(ChemActions, SharedFormulaAndUnitActions) {
    const auto& data = ChemData::shared();
    using namespace ChemActions;
    ChemBuffer b;
    // "a=" appends, and a list token is joined first: "12" and then "3" give "123". "r=" below
    // replaces, so only the last value remains.
    apply(data, "ce", b, ChemMatchToken::list({"1", "2"}), {"a=", {}});
    apply(data, "ce", b, ChemMatchToken::text("3"), {"a=", {}});
    EXPECT_EQ(b.a, "123");
    apply(data, "ce", b, ChemMatchToken::text("x"), {"r=", {}});
    apply(data, "ce", b, ChemMatchToken::text("y"), {"r=", {}});
    EXPECT_EQ(b.r, "y");

    // These two fields must survive clearSoft, because they describe the text around an entity
    // rather than the entity itself. In (A, B) the comma is spaced by the parenthesis level after
    // A has already been output. The other fields set here belong to one entity and are reset.
    b.parenthesisLevel = 2;
    b.beginsWithBond = b.sb = true;
    b.o = b.text = "t";
    b.clearSoft();
    EXPECT_TRUE(b.parenthesisLevel == 2 && b.beginsWithBond && !b.sb && !b.o && !b.text);

    auto tex = [](const ChemValues& v) { return ChemTexify::go(v, true); };
    // The sign is taken out in front, so it appears once and not inside each of the four copies of
    // the fraction.
    EXPECT_EQ(tex(halfAction(ChemMatchToken::text("-3/4"))),
              "-\\mathchoice{\\textstyle\\frac{3}{4}}{\\frac{3}{4}}{\\frac{3}{4}}{\\frac{3}{4}}");
    // The dollar signs around the numerator are dropped, and the trailing $x$ is set as math after
    // the fraction.
    EXPECT_EQ(tex(halfAction(ChemMatchToken::text("$n$/2$x$"))),
              "\\mathchoice{\\textstyle\\frac{n}{2}}{\\frac{n}{2}}{\\frac{n}{2}}{\\frac{n}{2}}x ");
    // A letter as denominator is not recognised as an amount. The result is an empty list, not an
    // error.
    EXPECT_TRUE(halfAction(ChemMatchToken::text("3/x")).empty());
    EXPECT_EQ(tex(apply(data, "ce", b, ChemMatchToken::list({}), {"bond", {}})), "{-}");
    EXPECT_EQ(tex(apply(data, "ce", b, ChemMatchToken::text("x"), {"copy", {}})), "x");
    EXPECT_EQ(chemMessage([&] { apply(data, "ce", b, ChemMatchToken::text("x"), {"frac-output", {}}); }), "frac-output");
    EXPECT_EQ(chemMessage([&] { apply(data, "ce", b, ChemMatchToken::list({"x"}), {"overset-output", {}}); }),
              "two-arg len");

    // Entity output: a lone amount is the body; left indices become right ones.
    ChemBuffer e;
    e.a = "H";
    e.b = "+";
    // With no body set, the amount H is taken as the body and the left superscript becomes the
    // charge on the right.
    EXPECT_EQ(tex(ceOutput(data, e, std::nullopt)), "\\mathrm{H}{\\vphantom{X}}^{+}");
    e.a = "2";
    // The option 2 marks the entity as continuing, so the lone 2 stays an amount and is followed
    // by a thin space. The earlier + is absent because the previous output emptied the buffer.
    EXPECT_EQ(tex(ceOutput(data, e, ChemOption::ofInt(2))), "2\\,");
    // "- after o/d": orbitals and single lowercase letters take a hyphen, others a bond.
    e.o = "2p";
    EXPECT_EQ(tex(ceAfterOD(data, e, ChemMatchToken::text("-"), false)), "2\\mathrm{p}\\text{-}");
    e.o = "x";
    EXPECT_EQ(tex(ceAfterOD(data, e, ChemMatchToken::text("-"), false)), "x \\text{-}");
    // The body is set again before each call because writing out an entity clears it.
    e.o = "H";
    EXPECT_EQ(tex(ceAfterOD(data, e, ChemMatchToken::text("-"), false)), "\\mathrm{H}{-}");
    e.o = "H";
    e.d = "2";
    // With the last argument true, the hyphen joins the count already in d and "2" becomes the
    // charge 2-. With false it would be a bond or a hyphen.
    EXPECT_EQ(tex(ceAfterOD(data, e, ChemMatchToken::text("-"), true)), "\\mathrm{H}{\\vphantom{X}}^{2-}");
    e.parenthesisLevel = 1;
    // Inside parentheses the gap is narrow even when a space follows the comma. At level 0 the
    // space decides: 6mu with it and 3mu without.
    EXPECT_EQ(tex(ceComma(e, ChemMatchToken::text(", "))), "{,}\\mkern3mu ");
    e.parenthesisLevel = 0;
    EXPECT_EQ(tex(ceComma(e, ChemMatchToken::text(", "))), "{,}\\mkern6mu ");
    EXPECT_EQ(tex(ceComma(e, ChemMatchToken::text(","))), "{,}\\mkern3mu ");

    // Digit groups of integer and decimal parts.
    struct Group {
        const char* digits;
        // Integer parts are grouped from the right and decimal parts from the left. So 12345
        // splits into 12 and 345 as an integer, but into 123 and 45 as decimals. When the length
        // is a multiple of three, as in 123456, no empty group may appear in front.
        bool integer;
        const char* tex;
    } groups[] = {{"1234", true, "1234"},
                  {"12345", true, "12\\mkern2mu 345"},
                  {"1234567", true, "1\\mkern2mu 234\\mkern2mu 567"},
                  {"123456", true, "123\\mkern2mu 456"},
                  {"12345", false, "123\\mkern2mu 45"},
                  {"1234567", false, "123\\mkern2mu 456\\mkern2mu 7"}};
    for (const auto& g : groups) {
        ChemBuffer pb;
        pb.text = g.digits;
        EXPECT_EQ(tex(pu99Out(pb, g.integer)), g.tex) << g.digits;
        // The digits must be used up, or they would run into the next number.
        EXPECT_FALSE(pb.text);
    }
    EXPECT_EQ(replaceCelsius("^oC", 'C'), "{}^{\\circ}C");
    EXPECT_EQ(replaceCelsius("^{o}F", 'F'), "{}^{\\circ}F");
    EXPECT_EQ(replaceCelsius("\xC2\xB0" "F", 'F'), "{}^{\\circ}F");
    // The text is rewritten only when the degree mark is followed by the letter passed in;
    // otherwise it comes back unchanged.
    EXPECT_EQ(replaceCelsius("^oX", 'C'), "^oX");
    // The braces of the given exponent are kept inside those added for the power, hence the double
    // pair.
    EXPECT_EQ(tex(puNumberPow(data, ChemMatchToken::list({"", "10", "{-2}"}))), "10^{{-2}}");
    // The parts come in a fixed order and missing ones are empty strings: sign first, then
    // mantissa, bracketed uncertainty and exponent mark, with the exponent last. "+-" turns into
    // \pm. Lower-case e gives \cdot, while E in the next check gives \times.
    EXPECT_EQ(tex(puEnumber(data, ChemMatchToken::list({"+-", "1.5", "", "e", "", "3"}))), "\\pm 1.5\\cdot 10^{3}");
    EXPECT_EQ(tex(puEnumber(data, ChemMatchToken::list({"", "1.5", "", "E", "", "3"}))), "1.5\\times 10^{3}");
    // Without a mantissa there is nothing to multiply, so the product sign is left out. In the
    // last check the exponent is empty and the whole power of ten is dropped.
    EXPECT_EQ(tex(puEnumber(data, ChemMatchToken::list({"", "", "", "", "", "5"}))), "10^{5}");
    EXPECT_EQ(tex(puEnumber(data, ChemMatchToken::list({"", "1.5", "(0.2)", "", "", ""}))), "1.5(0.2)");
}

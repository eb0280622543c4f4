/*
 * Checks the small value types and static tables of the library directly, without parsing a
 * formula. Node helpers and measurements are built by hand, while symbols, functions, macros and
 * environments are read from their registries. The tests share no fixture, so they can run in any
 * order. Several expectations are exact table sizes, which have to change together with the
 * tables.
 */
#include "Vandrel/Parser/Environments.h"
#include "Vandrel/Parser/MacroExpander.h"
#include "Vandrel/Types/ParseError.h"
#include "Vandrel/Types/ParseNode.h"
#include "Vandrel/Types/Symbols.h"

#include <gtest/gtest.h>

using namespace vandrel;

TEST(VandrelParseNode, HelpersAndTypeNames) {
    auto x = ParseNode::make(nodes::MathOrd{"x"}, Mode::math);
    auto y = ParseNode::make(nodes::MathOrd{"y"}, Mode::math);
    auto two = ParseNode::make(nodes::OrdGroup{{x, y}, std::nullopt}, Mode::math);
    auto empty = ParseNode::make(nodes::OrdGroup{{}, std::nullopt}, Mode::math);
    auto one = ParseNode::make(nodes::OrdGroup{{x}, std::nullopt}, Mode::math);
    auto nested = ParseNode::make(nodes::OrdGroup{{two}, std::nullopt}, Mode::math);
    // An argument group is unwrapped when it holds exactly one child; groups of zero or two
    // children come back as they are. `nested` holds the single child `two`, so it yields `two`,
    // which is itself no longer unwrappable.
    EXPECT_EQ(ParseNode::normalizeArgument(two), two);
    EXPECT_EQ(ParseNode::normalizeArgument(empty), empty);
    EXPECT_EQ(ParseNode::normalizeArgument(one), x);
    EXPECT_EQ(ParseNode::normalizeArgument(nested), two);
    // A node that is not a group counts as a list of one, while an empty group gives an empty
    // list, not a list holding the group.
    EXPECT_EQ(ParseNode::ordArgument(x).size(), 1u);
    EXPECT_TRUE(ParseNode::ordArgument(empty).empty());
    auto atom = ParseNode::make(nodes::Atom{AtomFamily::rel, "="}, Mode::math);
    EXPECT_EQ(atom.symbolText(), "=");
    EXPECT_TRUE(atom.isSymbolNode());
    EXPECT_FALSE(two.isSymbolNode());
    // Type names are fixed strings and not derived from the C++ names: OpToken has a hyphen in
    // "op-token", but OrdGroup is plain "ordgroup".
    EXPECT_EQ(ParseNode::make(nodes::InternalNode{}, Mode::math).typeName(), "internal");
    EXPECT_EQ(ParseNode::make(nodes::NoNumber{}, Mode::math).typeName(), "nonumber");
    EXPECT_EQ(two.typeName(), "ordgroup");
    EXPECT_EQ(ParseNode::make(nodes::OpToken{"\\sum"}, Mode::math).typeName(), "op-token");

    EXPECT_EQ((Measurement{1, "em"}), (Measurement{1.0, "em"}));
    EXPECT_NE((Measurement{1, "em"}), (Measurement{1, "ex"}));
    // 0.0 and -0.0 compare equal although their bits differ, so their hashes must agree too; a
    // hash over the raw bits would break lookups in unordered containers.
    EXPECT_EQ((Measurement{0.0, "pt"}), (Measurement{-0.0, "pt"}));
    EXPECT_EQ(std::hash<Measurement>{}(Measurement{0.0, "pt"}), std::hash<Measurement>{}(Measurement{-0.0, "pt"}));
    EXPECT_EQ(std::hash<Measurement>{}(Measurement{1, "em"}), std::hash<Measurement>{}(Measurement{1.0, "em"}));
    // Names are matched with their case: "Display" gives no style.
    EXPECT_FALSE(styleStrFrom("Display"));
    EXPECT_EQ(styleStrFrom("script"), StyleStr::script);
    EXPECT_EQ(atomFamilyFrom("punct"), AtomFamily::punct);
}

TEST(VandrelParseError, Description) {
    // The position printed is the first number of the location, unshifted; without a location the
    // whole "at position" part drops out.
    EXPECT_EQ(ParseError("boom", SourceLocation(7, 9)).description(), "ParseError at position 7: boom");
    EXPECT_EQ(ParseError("boom").description(), "ParseError: boom");
    // what() carries the bare message, without the "ParseError" prefix that description() adds.
    EXPECT_STREQ(ParseError::recursionLimitExceeded().what(), "Recursion limit exceeded");
}

TEST(VandrelSymbols, TableAndLookups) {
    const auto& rows = SymbolMaps::rows();
    // Pins the row count, so a row lost or added by accident shows up here even if no lookup below
    // touches it.
    ASSERT_EQ(rows.size(), 1881u);
    size_t math = 0, ams = 0;
    for (const auto& r : rows) {
        // Each comparison adds 0 or 1, which makes these sums row counts.
        math += r.mode == Mode::math;
        ams += r.font == SymbolFont::ams;
    }
    EXPECT_EQ(math, 1155u);
    EXPECT_EQ(ams, 247u);

    // `name` is what is asked for and `tableName` the name of the row found; they differ when a
    // literal character resolves to a command's row.
    struct Case {
        const char* name;
        Mode mode;
        const char* tableName;
        Group group;
        char32_t cp;
    };
    // The mode takes part in the choice: "<" finds "\\lt" in math but "\\textless" in text. The
    // code point may also differ from the character asked for: "*" in math gives U+2217, and a
    // space in text gives U+00A0.
    const Case cases[] = {
        {"A", Mode::math, "A", Group::mathOrd, 0x41},
        {"A", Mode::text, "A", Group::textOrd, 0x41},
        {"\xE2\x89\xA1", Mode::math, "\\equiv", Group::rel, 0x2261},         // ≡ by code point
        {"\xE2\x80\xA1", Mode::math, "\\ddag", Group::textOrd, 0x2021},      // ‡
        {"<", Mode::math, "\\lt", Group::rel, 0x3C},
        {"<", Mode::text, "\\textless", Group::textOrd, 0x3C},
        {"(", Mode::math, "\\lparen", Group::open, 0x28},
        {"~", Mode::math, "\\tilde", Group::accentToken, 0x7E},
        {"*", Mode::math, "*", Group::bin, 0x2217},
        {" ", Mode::text, " ", Group::spacing, 0xA0},
        {"\xE2\x84\x8E", Mode::text, "\xE2\x84\x8E", Group::mathOrd, 0x68},  // ℎ
        {"\xF0\x9D\x90\xB1", Mode::math, "\xF0\x9D\x90\xB1", Group::mathOrd, 0x78},  // 𝐱
        {"\\alpha", Mode::math, "\\alpha", Group::mathOrd, 0x3B1},
    };
    for (const auto& c : cases) {
        auto info = SymbolInfo::lookup(c.name, c.mode);
        // Stops the test on a miss, since the lines below dereference the result.
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->name, c.tableName) << c.name;
        EXPECT_EQ(info->group, c.group) << c.name;
        EXPECT_EQ(info->codepoint, c.cp) << c.name;
    }
    // Lookup by code point is a different path from lookup by string: 0x41 gives the Greek row
    // here, while the string "A" above gives the row named "A".
    auto alpha = SymbolInfo::lookup(char32_t{0x41}, Mode::math);
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->name, "\xCE\x91");  // Greek capital Alpha comes first
    EXPECT_EQ(alpha->group, Group::textOrd);
    auto nobreak = SymbolInfo::lookup("\\nobreak", Mode::math);
    ASSERT_TRUE(nobreak);
    EXPECT_EQ(nobreak->group, Group::spacing);
    // A symbol may exist without a code point, so callers must check for one before using it.
    EXPECT_FALSE(nobreak->codepoint);
    EXPECT_FALSE(SymbolInfo::lookup("\\nobreak", Mode::text));
    // A space is a symbol in text mode, as the table above shows, but not in math.
    EXPECT_FALSE(SymbolInfo::lookup(" ", Mode::math));
    EXPECT_FALSE(SymbolInfo::lookup("'", Mode::math));
    EXPECT_FALSE(SymbolInfo::lookup("", Mode::math));
    EXPECT_FALSE(SymbolInfo::lookup("\\notasymbol", Mode::math));
    EXPECT_TRUE(isAtom(Group::rel));
    EXPECT_FALSE(isAtom(Group::accentToken));
    EXPECT_EQ(groupFromRaw("op-token"), Group::opToken);
}

TEST(VandrelRegistries, Sizes) {
    EXPECT_EQ(Functions::registry().size(), 318u);
    EXPECT_EQ(MacroExpander::builtinMacroTable().size(), 288u);
    EXPECT_EQ(Environments::registry().size(), 34u);
    const auto& fb = Functions::registryFirstBytes();
    // The first-byte filter can rule a name out but not confirm it: "\\x" passes because of its
    // backslash, yet find() returns null for it.
    EXPECT_FALSE(fb.mayContain("x"));
    EXPECT_FALSE(fb.mayContain(""));
    EXPECT_TRUE(fb.mayContain("\\x"));
    EXPECT_EQ(Functions::find("\\x"), nullptr);
    ASSERT_NE(Functions::find("\xE2\x88\xAB"), nullptr);  // ∫
    const auto* nonumber = Functions::find("\\nonumber");
    const auto* notag = Functions::find("\\notag");
    ASSERT_TRUE(nonumber && notag);
    EXPECT_EQ(nonumber->nodeType, "nonumber");
    EXPECT_FALSE(nonumber->allowedInText);
    EXPECT_TRUE(notag->allowedInMath);
    const auto& macros = MacroExpander::builtinMacroTable();
    // Covers the three macro kinds (function, tokens and text) and the argument counts stored with
    // the definitions.
    EXPECT_EQ(macros.at("\\dotsc").kind, MacroDefinition::Kind::function);
    EXPECT_EQ(macros.at("\\dots").kind, MacroDefinition::Kind::tokens);
    EXPECT_EQ(macros.at("\\tmspace").numArgs, 3);
    EXPECT_EQ(macros.at("\\red").numArgs, 1);
    EXPECT_EQ(macros.at("\\operatorname").kind, MacroDefinition::Kind::text);
}

/*
 * Pins the lexer's output as text, so that one string comparison covers token contents, offsets
 * and the end marker together. A table of inputs goes through a helper that lexes the whole input
 * at once. A second test drives lexers token by token, changes category codes and reads past the
 * end. Offsets count bytes, not characters, so a two-byte letter advances them by two.
 */
#include "Vandrel/Lexer/Lexer.h"

#include <gtest/gtest.h>

using namespace vandrel;

namespace {

std::string lexSummary(std::string_view input) {
    Lexer lexer(input);
    std::string out;
    for (const auto& t : lexer.lexAll()) {
        if (!out.empty()) out += ' ';
        out += "<" + t.text + ">" + std::to_string(t.loc.start) + "-" + std::to_string(t.loc.end);
    }
    return out;
}

struct LexCase {
    const char* input;
    const char* expected;
};

} // namespace

// Blanks after a command word vanish, so `\alpha  x` gives 0-6 and then 8-9, while the blank after
// `\\` stays a token. An unclosed `\verb|x` falls back to a bare `\verb` and ordinary tokens. The
// literal "\xFF" "b" is split because b is a hex digit and would extend the escape.
TEST(VandrelLexer, TokenStreams) {
    const LexCase cases[] = {
        {"", "<EOF>0-0"},
        {"a  \n\t b", "<a>0-1 < >1-6 <b>6-7 <EOF>7-7"},
        {"\\alpha  x", "<\\alpha>0-6 <x>8-9 <EOF>9-9"},
        {"\\ \\ x", "<\\ >0-2 <\\ >2-4 <x>4-5 <EOF>5-5"},
        {"\\\\ x", "<\\\\>0-2 < >2-3 <x>3-4 <EOF>4-4"},
        {"\\a@b1", "<\\a@b>0-4 <1>4-5 <EOF>5-5"},
        {"x%comment\n y", "<x>0-1 < >10-11 <y>11-12 <EOF>12-12"},
        {"x%", "<x>0-1 <EOF>2-2"},
        {"~", "<~>0-1 <EOF>1-1"},
        {"\\verb|x y|z", "<\\verb|x y|>0-10 <z>10-11 <EOF>11-11"},
        {"\\verb*|x|", "<\\verb*|x|>0-9 <EOF>9-9"},
        {"\\verb|x", "<\\verb>0-5 <|>5-6 <x>6-7 <EOF>7-7"},
        {"\\verb|x\ny|", "<\\verb>0-5 <|>5-6 <x>6-7 < >7-8 <y>8-9 <|>9-10 <EOF>10-10"},
        {"x\\", "<x>0-1 <\\>1-2 <EOF>2-2"},
        {"\xC3\xA9+x", "<\xC3\xA9>0-2 <+>2-3 <x>3-4 <EOF>4-4"},
        {"\xC3\xA9\\\xC3\xA9", "<\xC3\xA9>0-2 <\\\xC3\xA9>2-5 <EOF>5-5"},
        // Combining marks in U+0300..U+036F join the letter; U+20D7 does not.
        {"e\xCC\x81\xCC\x82", "<e\xCC\x81\xCC\x82>0-5 <EOF>5-5"},
        {"e\xE2\x83\x97", "<e>0-1 <\xE2\x83\x97>1-4 <EOF>4-4"},
        // Undecodable bytes end the stream.
        {"a\xFF" "b", "<a>0-1 <EOF>1-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(lexSummary(c.input), c.expected) << c.input;
}

TEST(VandrelLexer, CatcodesAndSequence) {
    Lexer lexer("~\xCC\x81");
    EXPECT_EQ(lexer.lex().text, "~");
    Lexer other("~\xCC\x81");
    // With its default code `~` stands alone; under code 12 it takes the combining mark after it.
    other.setCatcode(U'~', 12);
    EXPECT_EQ(other.catcode(U'~'), 12);
    EXPECT_EQ(other.lex().text, "~\xCC\x81");
    other.setCatcode(U'%', 13);
    EXPECT_EQ(other.catcode(U'%'), 13);
    EXPECT_EQ(other.catcode(U'x'), 0);

    Lexer seq("ab");
    std::vector<std::string> texts;
    while (auto t = seq.next()) texts.push_back(t->text);
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(seq.lex().isEOF());
    EXPECT_TRUE(seq.lex().isEOF());

    Token t("\\alpha", 0, 6);
    EXPECT_EQ(t.commandName(), "alpha");
    EXPECT_FALSE(Token("x", 0, 1).commandName());
    EXPECT_EQ(t.range(Token("y", 8, 9), "z").loc, SourceLocation(0, 9));
}

/*
 * Checks that source code is split into classified runs and that themes turn those runs into
 * colours. The tokenizer is tested first: its runs must cover the whole text in order, and chosen
 * words must carry the right class. The themed highlighter builds on it, turning a language name
 * and code into coloured text and keeping results in a cache that the tests inspect directly. When
 * the language is unknown or there is no tokenizer, plain text comes back and nothing is cached.
 */
#include "Rendering/CodeHighlighting.h"
#include "Rendering/SyntaxHighlighter.h"
#include "Rendering/ThemedCodeHighlighter.h"

#include <gtest/gtest.h>

#include <string>

using namespace brindle;

namespace {
// The class of the run that covers the first occurrence of `word`.
TokenClass classOf(const std::vector<StyledRun>& runs, const std::string& code, const std::string& word) {
    const auto pos = code.find(word);
    // ASSERT can't be used in a function that returns a value, so a missing word is recorded as a
    // failure and the function still has to return a class.
    EXPECT_NE(pos, std::string::npos) << word;
    for (const auto& r : runs)
        if (pos >= r.start && pos + word.size() <= r.start + r.length) return r.tokenClass;
    ADD_FAILURE() << "no single run covers " << word;
    return TokenClass::plain;
}
} // namespace

TEST(SyntaxHighlighter, TokenClassesOfCommonLanguages) {
    using T = TokenClass;
    struct Case {
        std::string language, code;
        // Words are looked up by first occurrence, so each must first appear in the token it is
        // meant to test: in the html row "a" is found at offset 11, just inside the tag, because
        // the comment before it has no "a".
        std::vector<std::pair<std::string, T>> expected;
    };
    const Case cases[] = {
        {"python", "def f(x):\n    # note\n    return \"hi\" + 42 if x else None\n@cache\n",
         {{"def", T::keyword}, {"# note", T::comment}, {"\"hi\"", T::string}, {"42", T::number},
          {"None", T::literal}, {"@cache", T::meta}}},
        {"python", "s = \"\"\"a\n\"b\"\n\"\"\"\n", {{"\"\"\"a\n\"b\"\n\"\"\"", T::string}}},
        {"javascript", "const x = `a\n${b}`; // c\n/* d */ let n = 0x1F;",
         {{"const", T::keyword}, {"`a\n${b}`", T::string}, {"// c", T::comment}, {"/* d */", T::comment},
          {"0x1F", T::number}}},
        {"typescript", "interface A { n: number }", {{"interface", T::keyword}, {"number", T::builtIn}}},
        {"swift", "let v: String = nil // x", {{"let", T::keyword}, {"String", T::builtIn}, {"nil", T::literal}}},
        {"rust", "fn main() { let s: &str = \"x\"; }", {{"fn", T::keyword}, {"str", T::builtIn}, {"\"x\"", T::string}}},
        {"go", "package main\nfunc f() error { return nil }", {{"package", T::keyword}, {"error", T::builtIn}, {"nil", T::literal}}},
        {"bash", "echo \"$HOME\" $1 ${X:-y} # done", {{"echo", T::builtIn}, {"$1", T::variable}, {"${X:-y}", T::variable}, {"# done", T::comment}}},
        {"c", "#include <stdio.h>\nint main(void) { return 0; }", {{"#include <stdio.h>", T::meta}, {"int", T::builtIn}, {"return", T::keyword}}},
        {"cpp", "std::vector<int> v; auto p = nullptr;", {{"auto", T::keyword}, {"nullptr", T::literal}}},
        {"java", "public class A { @Override void f() {} }", {{"public", T::keyword}, {"@Override", T::meta}, {"void", T::builtIn}}},
        {"sql", "SELECT name FROM users WHERE id = 1 -- q", {{"SELECT", T::keyword}, {"FROM", T::keyword}, {"1", T::number}, {"-- q", T::comment}}},
        {"json", "{\"key\": [true, null, 1.5e3, \"v\"]}", {{"\"key\"", T::attribute}, {"true", T::literal}, {"1.5e3", T::number}, {"\"v\"", T::string}}},
        {"yaml", "name: app # c\nlist:\n  - true\n", {{"name", T::attribute}, {"# c", T::comment}, {"true", T::literal}}},
        {"html", "<!-- c --><a href=\"x\">t</a>", {{"<!-- c -->", T::comment}, {"a", T::tag}, {"href", T::attribute}, {"\"x\"", T::string}}},
        {"css", "a { color: #fff; } /* c */", {{"color", T::attribute}, {"#fff", T::number}, {"/* c */", T::comment}}},
        {"ruby", "def f\n  puts 'x' unless nil\nend", {{"def", T::keyword}, {"'x'", T::string}, {"unless", T::keyword}}},
    };
    for (const auto& c : cases) {
        const auto runs = SyntaxHighlighter::tokenize(c.code, c.language);
        ASSERT_TRUE(runs) << c.language;
        // The runs must tile the text: each starts where the last one ended, and together they
        // reach its end. For "def f" a first run of 3 bytes forces the next to start at 3, so a
        // gap, an overlap or a dropped plain stretch fails.
        std::size_t covered = 0;
        for (const auto& r : *runs) {
            EXPECT_EQ(r.start, covered) << c.language;
            covered += r.length;
        }
        EXPECT_EQ(covered, c.code.size()) << c.language;
        for (const auto& [word, cls] : c.expected)
            EXPECT_EQ(classOf(*runs, c.code, word), cls) << c.language << ": " << word;
    }
    EXPECT_FALSE(SyntaxHighlighter::tokenize("x", "brainfudge"));
    EXPECT_EQ(SyntaxHighlighter::guessLanguage("def f(self):\n    return None\n"), "python");
    EXPECT_EQ(SyntaxHighlighter::guessLanguage("#include <stdio.h>\nint main() { printf(\"\"); }"), "c");
    EXPECT_EQ(SyntaxHighlighter::guessLanguage("hello there"), "plaintext");
}

TEST(ThemedCodeHighlighter, NormalisesLanguagesAndCachesPerWord) {
    EXPECT_EQ(ThemedCodeHighlighter::normalized("JS"), "javascript");
    EXPECT_EQ(ThemedCodeHighlighter::normalized("zsh"), "bash");
    EXPECT_EQ(ThemedCodeHighlighter::normalized("Shell"), "bash");
    EXPECT_EQ(ThemedCodeHighlighter::normalized("sh"), "bash");
    EXPECT_EQ(ThemedCodeHighlighter::normalized("yml"), "yaml");
    EXPECT_EQ(ThemedCodeHighlighter::normalized("Swift"), "swift");
    EXPECT_FALSE(ThemedCodeHighlighter::normalized(""));
    EXPECT_FALSE(ThemedCodeHighlighter::normalized(std::nullopt));

    ThemedCodeHighlighter h(SyntaxHighlighter::create(), "xcode");
    const std::string code = "const a = 1;";
    const StyledText upper = h.highlightCode(code, "JS");
    // The key is the language as the caller wrote it, then a NUL, then the code. "JS" and "js"
    // therefore take two entries, though they normalise to one language and give equal results.
    EXPECT_TRUE(h.cache.currentContains(std::string("JS") + '\0' + code));
    const StyledText lower = h.highlightCode(code, "js");
    EXPECT_EQ(h.cache.currentCount(), 2u);
    EXPECT_EQ(upper, lower);
    // Guards the subscript below, which is undefined on an empty list.
    ASSERT_FALSE(upper.runs.empty());
    EXPECT_EQ(upper.runs[0].color, (Rgb{0xAA, 0x0D, 0x91}));
    h.highlightCode(code, std::nullopt);
    // With no language, the key starts with the NUL itself. The count-and-character constructor is
    // needed, as a std::string made from the literal "\0" would stop before the NUL.
    EXPECT_TRUE(h.cache.currentContains(std::string(1, '\0') + code));
}

TEST(ThemedCodeHighlighter, FailuresGivePlainTextAndAreNotCached) {
    ThemedCodeHighlighter h(SyntaxHighlighter::create(), "atom-one-dark");
    const auto unknown = h.highlightCode("++[>]", "brainfudge");
    EXPECT_EQ(unknown, StyledText::plain("++[>]"));
    // An unknown language leaves no entry behind, so a later call tries again instead of finding a
    // stored failure.
    EXPECT_EQ(h.cache.currentCount(), 0u);
    ThemedCodeHighlighter none(nullptr, "xcode");
    EXPECT_EQ(none.highlightCode("let x = 1", "swift"), StyledText::plain("let x = 1"));
    EXPECT_EQ(none.cache.currentCount(), 0u);
    // the two themes colour the same code differently, each in its own cache
    const auto light = ThemedCodeHighlighter::light().highlightCode("let x = 1", "swift");
    const auto dark = ThemedCodeHighlighter::dark().highlightCode("let x = 1", "swift");
    EXPECT_NE(light.runs[0].color, dark.runs[0].color);
    PlainCodeSyntaxHighlighter plain;
    EXPECT_EQ(plain.highlightCode("  x \n", "swift").text, "  x \n");
}

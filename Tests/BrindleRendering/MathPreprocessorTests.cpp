#include "Rendering/MathPreprocessor.h"

#include <gtest/gtest.h>

#include <string>

using brindle::MathPreprocessor;

namespace {
std::string inl(const std::string& tex) { return MathPreprocessor::math(tex, false); }
std::string disp(const std::string& tex) { return MathPreprocessor::math(tex, true); }
} // namespace

TEST(MathPreprocessor, LinksCarryUrlSafeBase64ThatDecodesBack) {
    EXPECT_EQ(inl("a"), "![math](brindlemath://i/YQ)");
    EXPECT_EQ(disp("a"), "\n\n![math](brindlemath://d/YQ)\n\n");
    for (std::string tex : {"\\frac{a}{b}", "x^{2}_{i}", "√ ≤ ∞ é 你好", "?>>~", ""}) {
        const std::string payload = MathPreprocessor::base64URL(tex);
        EXPECT_EQ(payload.find_first_of("+/=$\\() "), std::string::npos) << payload;
        EXPECT_EQ(MathPreprocessor::decodeBase64URL(payload), tex);
    }
    EXPECT_FALSE(MathPreprocessor::decodeBase64URL("%%%"));
    EXPECT_FALSE(MathPreprocessor::decodeBase64URL("_w")); // 0xFF: not UTF-8
}

TEST(MathPreprocessor, RewritesTable) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        // money and prose stay text
        {"costs $5 and $10", "costs $5 and $10"},
        {"pay $a $b", "pay $a $b"},
        {"$x y$", "$x y$"},
        {"\\$5 and \\$6", "\\$5 and \\$6"},
        {"no math here at all", "no math here at all"},
        // single dollars: italic prose or links
        {"$x$", "\xF0\x9D\x91\xA5"},
        {"$f(x)$", "\xF0\x9D\x91\x93(\xF0\x9D\x91\xA5)"},
        {"$a + b$", "\xF0\x9D\x91\x8E + \xF0\x9D\x91\x8F"},
        {"$h'$", "\xE2\x84\x8E\xE2\x80\xB2"},
        {"$E = mc^2$", inl("E = mc^2")},
        {"$\\alpha$", inl("\\alpha")},
        {"$|x|$", inl("|x|")},
        {"$x\\$y^2$", inl("x\\$y^2")},
        {"$a\nb^2$", "$a\nb^2$"},
        {"$" + std::string(121, 'a') + "^$", "$" + std::string(121, 'a') + "^$"},
        {"$a^" + std::string(141, 'b') + "$", "$a^" + std::string(141, 'b') + "$"},
        // double dollars and brackets
        {"$$a^2$$", disp("a^2")},
        {"  $$a^2$$  \nnext", "  " + disp("a^2") + "  \nnext"},
        {"see $$a^2$$ here", "see " + inl("a^2") + " here"},
        {"\\[x^2\\]", disp("x^2")},
        {"so \\[x^2\\].", "so " + inl("x^2") + "."},
        {"\\(x^2\\)", inl("x^2")},
        // big operators and boxes
        {"∑_{i=1}^{n} i", inl("\\sum_{i=1}^{n}") + " i"},
        {"∫^{b}_{a} f", inl("\\int^{b}_{a}") + " f"},
        {"Σ alone", "Σ alone"},
        {"\\boxed{x^{2}} and \\boxed{y}", inl("\\boxed{x^{2}}") + " and " + inl("\\boxed{y}")},
        {"\\boxed{x", "\\boxed{x"},
        // math fences
        {"```latex\n$$E=mc^2$$\n```", disp("E=mc^2")},
        {"```\n$x^2$\n```", disp("x^2")},
        {"```math\n\\frac{a}{b}\n```\nafter", disp("\\frac{a}{b}") + "\nafter"},
        // malformed TeX stays as written
        {"$\\frac{a$", "$\\frac{a$"},
        {"$$\\frac{$$", "$$\\frac{$$"},
    };
    for (const auto& c : cases) EXPECT_EQ(MathPreprocessor::preprocess(c.input), c.expected) << c.input;
}

TEST(MathPreprocessor, CodeIsNeverTouched) {
    const std::string cases[] = {
        "```\n$x^2$ and $$y$$\n```\n",
        "~~~\n$E = mc^2$\n~~~",
        "```python\nprice = \"$a^2$\"\n",          // unclosed fence protects to the end
        "Para\n\n    $E = mc^2$; x = 1;\n",           // indented code
        "Use `$x^2$` here",
        "Use ``a ` $x^2$ `` here",
    };
    for (const auto& text : cases) EXPECT_EQ(MathPreprocessor::preprocess(text), text) << text;
    using R = MathPreprocessor::Range;
    EXPECT_EQ(MathPreprocessor::inlineCodeSpanRanges("` x `` y `` z"), (std::vector<R>{{4, 11}}));
    EXPECT_EQ(MathPreprocessor::inlineCodeSpanRanges("`a`\n`b`"), (std::vector<R>{{0, 3}, {4, 7}}));
    // a lone backtick protects nothing
    EXPECT_EQ(MathPreprocessor::preprocess("a ` $x^2$"), "a ` " + inl("x^2"));
    // math around a span is still found, each piece on its own
    EXPECT_EQ(MathPreprocessor::preprocess("`code` then $a^2$"), "`code` then " + inl("a^2"));
}

TEST(MathPreprocessor, RepairsAccidentallyIndentedFormulas) {
    EXPECT_EQ(MathPreprocessor::preprocess("Text\n    $$x^2$$\n"), "Text\n" + disp("x^2") + "\n");
    EXPECT_EQ(MathPreprocessor::repairAccidentalIndentedMath("Text\n    \\frac{a}{b} = c"), "Text\n$$\\frac{a}{b} = c$$");
    EXPECT_EQ(MathPreprocessor::preprocess("Text\n    let x = 1;\n"), "Text\n    let x = 1;\n");
    const std::string list = "1. item\n    $$x^2$$\n";
    EXPECT_EQ(MathPreprocessor::preprocess(list), list);
}

TEST(MathPreprocessor, CarriageReturnsBehaveLikeLineFeeds) {
    EXPECT_EQ(MathPreprocessor::preprocess("$$a^2$$\r\nnext"), disp("a^2") + "\r\nnext");
    EXPECT_EQ(MathPreprocessor::preprocess("```\r\n$x^2$\r\n```\r\n"), disp("x^2") + "\n");
    EXPECT_EQ(MathPreprocessor::preprocess("~~~\r\n$x^2$\r\n~~~\r\n"), "~~~\r\n$x^2$\r\n~~~\r\n");
    EXPECT_EQ(MathPreprocessor::preprocess("a\r\n    $$x^2$$\r\n"), "a\r\n" + disp("x^2") + "\r\n");
    EXPECT_EQ(MathPreprocessor::preprocess("$a\r\nb^2$"), "$a\r\nb^2$");
}

TEST(MathPreprocessor, HostileInputEndsQuickly) {
    // long runs of delimiters must not blow up: every scan is bounded
    std::string s;
    for (int i = 0; i < 20000; ++i) s += (i % 3 ? "$" : "\\[");
    s += std::string(5000, '`') + "∑_{" + std::string(100, 'x');
    for (int n = 1; n < 400; ++n) s += std::string(static_cast<std::size_t>(n), '`') + "$a^2";
    const std::string out = MathPreprocessor::preprocess(s);
    EXPECT_FALSE(out.empty());
}

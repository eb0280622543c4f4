/*
 * Checks how MessageSegmenter splits a chat reply into markdown runs and artifacts, and how
 * SegmentCache keeps the result per message. Each test passes a whole text to segment and compares
 * kinds, ids and contents of the blocks that come back. The segmenter gets the full text on each
 * call, so a streamed reply is played as calls with longer and longer prefixes. Block ids follow
 * the position in the list, which lets a block keep its identity while the text behind it grows.
 */
#include "Rendering/MessageSegmenter.h"
#include "Rendering/SegmentCache.h"

#include <gtest/gtest.h>

#include <string>

using namespace brindle;

namespace {
// Joins n numbered lines with no line break at the end, so lines(2) is "x = 0\nx = 1". Callers add
// the break before the closing fence themselves, which keeps the line count exact for the length
// limits.
std::string lines(int n, const std::string& prefix = "x = ") {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "\n" : "") + prefix + std::to_string(i);
    return s;
}
} // namespace

TEST(MessageSegmenter, BlankTextGivesNoBlocksAndPlainTextOneRun) {
    EXPECT_TRUE(MessageSegmenter::segment("").empty());
    EXPECT_TRUE(MessageSegmenter::segment("  \n\n \t\n").empty());
    const auto blocks = MessageSegmenter::segment("Hello\n\nworld\n");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].isMarkdown());
    EXPECT_EQ(blocks[0].id(), 0);
    // A run without fences comes back unchanged, blank line and final line break included.
    EXPECT_EQ(blocks[0].text, "Hello\n\nworld\n");
}

TEST(MessageSegmenter, HtmlFenceIsAnArtifactBetweenMarkdownRuns) {
    const auto blocks = MessageSegmenter::segment("Here:\n```html\n<p>a</p>\n<p>b</p>\n```\nDone.");
    ASSERT_EQ(blocks.size(), 3u);
    // The line break between the text and the fence belongs to neither block, so the run ends at
    // the colon.
    EXPECT_EQ(blocks[0].text, "Here:");
    const Artifact& a = blocks[1].artifact;
    EXPECT_EQ(blocks[1].kind, RenderBlock::Kind::artifact);
    // Artifacts and markdown runs share one numbering: run 0, artifact 1, run 2.
    EXPECT_EQ(a.id, 1);
    EXPECT_EQ(a.kind, Artifact::Kind::html);
    EXPECT_EQ(a.title, "HTML");
    EXPECT_EQ(a.content, "<p>a</p>\n<p>b</p>");
    EXPECT_TRUE(a.isComplete);
    EXPECT_EQ(a.suggestedFileExtension(), "html");
    EXPECT_EQ(blocks[2].id(), 2);
    EXPECT_EQ(blocks[2].text, "Done.");
}

// Code has two independent limits, and reaching either one makes an artifact: 16 lines, or 1200
// characters even on a single line. Both are tested from each side, 15 against 16 and 1199 against
// 1200.
TEST(MessageSegmenter, LongCodeBecomesAnArtifactShortCodeStaysMarkdown) {
    const auto fifteen = MessageSegmenter::segment("```python\n" + lines(15) + "\n```");
    ASSERT_EQ(fifteen.size(), 1u);
    EXPECT_TRUE(fifteen[0].isMarkdown());
    const auto sixteen = MessageSegmenter::segment("```python\n" + lines(16) + "\n```");
    ASSERT_EQ(sixteen.size(), 1u);
    EXPECT_EQ(sixteen[0].artifact.kind, Artifact::Kind::code);
    EXPECT_EQ(sixteen[0].artifact.title, "Python code");
    EXPECT_EQ(sixteen[0].artifact.suggestedFileExtension(), "py");
    const auto wide = MessageSegmenter::segment("```\n" + std::string(1200, 'a') + "\n```");
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_FALSE(wide[0].isMarkdown());
    // Without a language the title falls back to "Code" and the extension to txt.
    EXPECT_EQ(wide[0].artifact.title, "Code");
    EXPECT_EQ(wide[0].artifact.suggestedFileExtension(), "txt");
    EXPECT_TRUE(MessageSegmenter::segment("```\n" + std::string(1199, 'a') + "\n```")[0].isMarkdown());
}

TEST(MessageSegmenter, TitlesAndExtensions) {
    struct Case {
        std::string language, firstLines, title, extension;
    };
    // The title comes from a comment on the first non-blank line, with its markers stripped and
    // the rest cut to 40 characters. An empty comment such as "//" falls back to the language
    // name. Extensions are looked up separately, so "rs" gives rs although its title is just "Rs
    // code", and a language without a known extension gives txt.
    const Case cases[] = {
        {"Rust", "", "Rust code", "rs"},
        {"rs", "", "Rs code", "rs"},
        {"sql", "", "SQL code", "txt"},
        {"objective-c", "", "Objective-C code", "txt"},
        {"python", "\n  \n# main.py\n", "main.py", "py"},
        {"js", "//\n", "JavaScript code", "js"},
        {"c", "/* util.c */\n", "util.c", "c"},
        {"go", "// " + std::string(50, 'n') + "\n", std::string(40, 'n'), "go"},
        {"sh", "#!/bin/sh\n", "/bin/sh", "sh"},
    };
    for (const auto& c : cases) {
        // The 16 generated lines reach the line limit on their own, so each case is an artifact
        // whatever firstLines adds.
        const auto blocks = MessageSegmenter::segment("```" + c.language + "\n" + c.firstLines + lines(16) + "\n```");
        ASSERT_EQ(blocks.size(), 1u) << c.language;
        // The language keeps the spelling of the fence, "Rust" with its capital, though the
        // extension lookup ignores case.
        EXPECT_EQ(blocks[0].artifact.language, c.language);
        EXPECT_EQ(blocks[0].artifact.title, c.title) << c.language;
        EXPECT_EQ(blocks[0].artifact.suggestedFileExtension(), c.extension) << c.language;
    }
    // SVG needs no minimum length: two lines are enough.
    const auto svg = MessageSegmenter::segment("```svg\n<!-- A circle -->\n<svg/>\n```");
    EXPECT_EQ(svg[0].artifact.title, "A circle");
    EXPECT_EQ(svg[0].artifact.suggestedFileExtension(), "svg");
}

TEST(MessageSegmenter, FenceRules) {
    // four backticks: three is body text, five closes
    auto b = MessageSegmenter::segment("````html\n```\n`````\nafter");
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].artifact.content, "```");
    EXPECT_TRUE(b[0].artifact.isComplete);
    // a backtick in the info string: no fence; with tildes it opens one
    b = MessageSegmenter::segment("```html `x`\n<p>");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(b[0].isMarkdown());
    b = MessageSegmenter::segment("~~~html `x`\n<p>\n~~~");
    ASSERT_EQ(b.size(), 1u);
    // Just the first word of the info string is the language.
    EXPECT_EQ(b[0].artifact.language, "html");
    // four spaces or a tab before the fence: no fence
    EXPECT_TRUE(MessageSegmenter::segment("    ```html\n<p>\n```")[0].isMarkdown());
    EXPECT_TRUE(MessageSegmenter::segment("\t```html\n<p>\n```")[0].isMarkdown());
    // closing line: trailing spaces and any indentation close, a word after does not
    b = MessageSegmenter::segment("```html\n<p>\n        ```   \nx");
    EXPECT_TRUE(b[0].artifact.isComplete);
    EXPECT_EQ(b[0].artifact.content, "<p>");
    b = MessageSegmenter::segment("```html\n<p>\n``` x");
    EXPECT_FALSE(b[0].artifact.isComplete);
    // A line that fails to close the fence stays in the content, and the open artifact runs to the
    // end of the text.
    EXPECT_EQ(b[0].artifact.content, "<p>\n``` x");
}

TEST(MessageSegmenter, ShortCodeIsNormalisedAndUnclosedCodeKeepsNoClosingLine) {
    auto b = MessageSegmenter::segment("Intro\n  ```py\nprint(1)\n`````\nEnd");
    ASSERT_EQ(b.size(), 1u);
    // The closing line is rebuilt from the opening one: two spaces and three backticks replace the
    // five that were written.
    EXPECT_EQ(b[0].text, "Intro\n  ```py\nprint(1)\n  ```\nEnd");
    b = MessageSegmenter::segment("Intro\n```python\nprint(1)\n");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].text, "Intro\n```python\nprint(1)\n");
}

// The fence lines are dropped and the inner text joins the runs around it, so a single block
// remains. The language matches in any case, and an unclosed fence is unwrapped too.
TEST(MessageSegmenter, MarkdownFencesAreUnwrapped) {
    auto b = MessageSegmenter::segment("A\n```markdown\n# Title\n- item\n```\nB");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].text, "A\n# Title\n- item\nB");
    b = MessageSegmenter::segment("A\n```MD\n**x**");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].text, "A\n**x**");
}

TEST(MessageSegmenter, StreamingKeepsIdsAndCompletesTheArtifact) {
    const std::string head = "Look:\n```svg\n<svg>\n<circle/>";
    auto open = MessageSegmenter::segment(head);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[1].artifact.kind, Artifact::Kind::svg);
    EXPECT_FALSE(open[1].artifact.isComplete);
    auto closed = MessageSegmenter::segment(head + "\n</svg>\n```\n");
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[1].id(), open[1].id());
    EXPECT_TRUE(closed[1].artifact.isComplete);
    // a code fence turns into an artifact when its sixteenth line arrives
    const std::string code = "Intro\n```python\n" + lines(15);
    EXPECT_EQ(MessageSegmenter::segment(code).size(), 1u);
    auto grown = MessageSegmenter::segment(code + "\nx = 99");
    ASSERT_EQ(grown.size(), 2u);
    // With 15 lines the intro and the code shared block 0. The sixteenth splits them: the intro
    // keeps id 0 and the code becomes a block of its own.
    EXPECT_EQ(grown[0].text, "Intro");
    EXPECT_FALSE(grown[1].artifact.isComplete);
}

TEST(SegmentCache, UnchangedTextHitsChangedTextReplaces) {
    SegmentCache cache;
    const auto first = cache.blocks("m1", "Hello");
    EXPECT_EQ(cache.cache.currentCount(), 1u);
    EXPECT_EQ(cache.blocks("m1", "Hello"), first);
    const auto second = cache.blocks("m1", "Hello\n```html\n<p>\n```");
    EXPECT_EQ(second.size(), 2u);
    EXPECT_EQ(cache.cache.currentCount(), 1u);
    // The entry holds the text its blocks were made from, and a changed text overwrites it under
    // the same message id instead of adding a second entry.
    EXPECT_EQ(cache.cache.value("m1")->content, "Hello\n```html\n<p>\n```");
    EXPECT_EQ(&SegmentCache::shared(), &SegmentCache::shared());
}

// Cuts the reply after each byte, from the empty text to the whole. A fence line that is half
// written, or code still under 16 lines, may change the last block later, so that one is exempt
// from the comparison.
TEST(MessageSegmenter, EveryStreamedPrefixKeepsTheIdsOfFinishedBlocks) {
    std::string reply = "Intro text\n\n```html\n<p>hi</p>\n```\nBetween\n```python\n" + lines(20) +
                        "\n```\n```md\n# inner\n```\nOutro $x$\n";
    const auto final = MessageSegmenter::segment(reply);
    // Intro, HTML, "Between", Python, and a last run in which the unwrapped md text and the outro
    // are merged.
    ASSERT_EQ(final.size(), 5u);
    for (std::size_t n = 0; n <= reply.size(); ++n) {
        const auto blocks = MessageSegmenter::segment(std::string_view(reply).substr(0, n));
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            ASSERT_EQ(blocks[i].id(), static_cast<std::int64_t>(i));
            // every block but the growing last one is already what the finished reply shows
            if (i + 1 < blocks.size()) {
                ASSERT_LT(i, final.size());
                EXPECT_EQ(blocks[i], final[i]) << "prefix " << n << " block " << i;
            }
        }
    }
}

TEST(MessageSegmenter, CarriageReturnLineEndsStillOpenAndCloseFences) {
    const auto blocks = MessageSegmenter::segment("Hi\r\n```html\r\n<p>\r\n```\r\nBye");
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1].artifact.language, "html");
    EXPECT_TRUE(blocks[1].artifact.isComplete);
    // Lines are split at the line feed alone: the carriage return is ignored when reading a fence
    // line but stays in the content.
    EXPECT_EQ(blocks[1].artifact.content, "<p>\r");
    EXPECT_EQ(blocks[2].text, "Bye");
}

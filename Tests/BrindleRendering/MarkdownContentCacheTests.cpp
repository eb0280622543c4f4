/*
 * Tests a cache of parsed Markdown keyed by the source text and a math flag, and kept in two
 * generations: when the current one is full it becomes the previous one, and a hit there moves
 * back.
 */
#include "Rendering/MarkdownContentCache.h"

#include <gtest/gtest.h>

#include <string>

using brindle::MarkdownContentCache;

TEST(MarkdownContentCache, MathFlagSelectsTheRewrite) {
    MarkdownContentCache cache;
    const auto withMath = cache.content("Area $E = mc^2$ and a | b |\n\n| a | b |\n|---|---|\n| 1 | 2 |", true);
    const auto without = cache.content("Area $E = mc^2$ and a | b |\n\n| a | b |\n|---|---|\n| 1 | 2 |", false);
    EXPECT_EQ(cache.cache.currentCount(), 2u);
    EXPECT_NE(withMath, without);
    EXPECT_NE(withMath->html().find("<img src=\"brindlemath://i/"), std::string::npos) << withMath->html();
    EXPECT_NE(without->html().find("$E = mc^2$"), std::string::npos);
    EXPECT_NE(without->html().find("<table>"), std::string::npos); // the GitHub extensions are on
    EXPECT_EQ(cache.content("plain *text*", true)->source(), "plain *text*");
    EXPECT_EQ(cache.content("Area $E = mc^2$ and a | b |\n\n| a | b |\n|---|---|\n| 1 | 2 |", true), withMath);
}

TEST(MarkdownContentCache, TwoGenerations) {
    MarkdownContentCache cache;
    for (int i = 0; i < 256; ++i) cache.content("text " + std::to_string(i), false);
    const auto first = cache.content("text 0", false);
    // The 256 texts above fill the current generation, so this new one pushes them all into the
    // previous generation, from which the next lookup rescues "text 0".
    cache.content("text 256", false); // turnover
    EXPECT_EQ(cache.cache.previousCount(), 256u);
    EXPECT_EQ(cache.content("text 0", false), first); // carried over, not parsed again
    EXPECT_TRUE(cache.cache.currentContains({"text 0", false}));
    EXPECT_FALSE(cache.cache.previousContains({"text 0", false}));
    // Adds 512 more texts, two generations' worth, which pushes "text 1" and "text 2" out
    // altogether.
    for (int i = 257; i < 513 + 256; ++i) cache.content("text " + std::to_string(i), false);
    EXPECT_NE(cache.content("text 1", false), nullptr);
    EXPECT_FALSE(cache.cache.previousContains({"text 2", false}));
}

#include "Engine/PromptBuilder.h"
#include "Engine/PromptPresets.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace brindle;

namespace {

using PromptBuilderRole = EngineMessage::Role;

// A message of the given role whose text estimates to `tokens` tokens (four characters each).
EngineMessage sized(PromptBuilderRole role, int tokens, char tag) {
    return {role, std::string(static_cast<std::size_t>(tokens) * 4, tag), {}};
}

std::string tags(const std::vector<EngineMessage>& history) {
    std::string out;
    for (const auto& m : history) out += m.text.empty() ? '_' : m.text[0];
    return out;
}

} // namespace

TEST(PromptBuilder, BudgetAndEstimates) {
    EXPECT_EQ(PromptBuilder::budget(4096), 2867);
    EXPECT_EQ(PromptBuilder::budget(200000), 91750);
    EXPECT_EQ(PromptBuilder::budget(131072), 91750);
    struct Case {
        std::string text;
        std::int64_t tokens;
    };
    for (const auto& c : std::vector<Case>{{"", 0},
                                           {"a", 1},
                                           {"abcd", 1},
                                           {"abcde", 2},
                                           {"👩‍👩‍👧‍👦", 1},
                                           {"👩‍👩‍👧‍👦👩‍👩‍👧‍👦👩‍👩‍👧‍👦👩‍👩‍👧‍👦👩‍👩‍👧‍👦", 2},
                                           {"e\u0301e\u0301e\u0301e\u0301", 1},
                                           {"\r\n\r\n\r\n\r\n\r\n", 2}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PromptBuilder::estimatedTokens(c.text), c.tokens);
    }
}

TEST(PromptBuilder, TrimsOldestTurnsWithinBudget) {
    const std::int64_t ctx = 1000; // budget 700
    EXPECT_TRUE(PromptBuilder::trimmed({}, ctx).empty());
    // A single message stays, however large.
    auto huge = PromptBuilder::trimmed({sized(PromptBuilderRole::user, 5000, 'u')}, ctx);
    ASSERT_EQ(huge.size(), 1u);
    EXPECT_EQ(huge[0].text.size(), 20000u);

    // Fits: only the leading assistant message goes.
    EXPECT_EQ(tags(PromptBuilder::trimmed({sized(PromptBuilderRole::assistant, 10, 'a'), sized(PromptBuilderRole::user, 10, 'b'),
                                           sized(PromptBuilderRole::assistant, 10, 'c'), sized(PromptBuilderRole::user, 10, 'd')},
                                          ctx)),
              "bcd");

    // Over budget: two oldest per pass (a user turn and its answer), keeping the newest turns.
    EXPECT_EQ(tags(PromptBuilder::trimmed({sized(PromptBuilderRole::user, 300, 'a'), sized(PromptBuilderRole::assistant, 300, 'b'),
                                           sized(PromptBuilderRole::user, 300, 'c'), sized(PromptBuilderRole::assistant, 100, 'd'),
                                           sized(PromptBuilderRole::user, 100, 'e')},
                                          ctx)),
              "cde");
    // Down to two and still over: only the older goes; the newest is never dropped.
    EXPECT_EQ(tags(PromptBuilder::trimmed({sized(PromptBuilderRole::user, 600, 'a'), sized(PromptBuilderRole::assistant, 600, 'b'),
                                           sized(PromptBuilderRole::user, 10, 'c'), sized(PromptBuilderRole::assistant, 600, 'd'),
                                           sized(PromptBuilderRole::user, 800, 'e')},
                                          ctx)),
              "e");
    // After trimming the history starts with a user message.
    EXPECT_EQ(tags(PromptBuilder::trimmed({sized(PromptBuilderRole::user, 700, 'a'), sized(PromptBuilderRole::assistant, 10, 'b'),
                                           sized(PromptBuilderRole::assistant, 10, 'c'), sized(PromptBuilderRole::user, 10, 'd')},
                                          ctx)),
              "d");
    // Images do not count toward the estimate.
    EngineMessage withImage = sized(PromptBuilderRole::user, 10, 'i');
    withImage.images.push_back(std::vector<std::uint8_t>(1 << 20, 0xFF));
    auto kept = PromptBuilder::trimmed({sized(PromptBuilderRole::user, 10, 'a'), sized(PromptBuilderRole::assistant, 10, 'b'), withImage}, ctx);
    EXPECT_EQ(tags(kept), "abi");
    EXPECT_EQ(kept.back().images.size(), 1u);
}

// With the model's own count, a message counts as the larger of its estimate and its tokens: a
// history of digits, signs or Chinese (a token a character) that the estimate of four characters a
// token lets through whole is cut to what the context takes; English, which the estimate already
// overcounts, is cut as before. The newest message alone over the budget keeps the longest
// beginning within it. Before, such a history reached the model at up to four times its context.
TEST(PromptBuilder, TheModelsOwnCountCutsWhatTheEstimateLetsThrough) {
    const std::int64_t ctx = 1000; // budget 700
    // One token a character for digits, signs and CJK; one a word otherwise.
    const TokenCounter count = [](std::string_view text) {
        std::int64_t tokens = 0;
        bool inWord = false;
        for (unsigned char c : text) {
            const bool dense = (c >= '0' && c <= '9') || c == '.' || c >= 0xE0;
            const bool letter = c >= 'a' && c <= 'z';
            if (dense) ++tokens;
            if (letter && !inWord) ++tokens;
            inWord = letter;
        }
        return tokens;
    };
    const std::string digits(600, '4');        // estimate 150, 600 tokens
    std::string chinese;                        // estimate 100, 400 tokens
    for (int i = 0; i < 400; ++i) chinese += "\u4e2d";
    const std::string words(400 * 4, 'w');      // estimate 400, one token
    auto m = [](PromptBuilderRole role, std::string text) { return EngineMessage{role, std::move(text), {}}; };
    struct Case {
        const char* name;
        std::vector<EngineMessage> history;
        std::string withoutCount, withCount;
    };
    const std::vector<Case> cases = {
        {"digits",
         {m(PromptBuilderRole::user, "a" + digits), m(PromptBuilderRole::assistant, "b" + digits),
          m(PromptBuilderRole::user, "c"), m(PromptBuilderRole::assistant, "d" + digits + std::string(200, '.')),
          m(PromptBuilderRole::user, "e")},
         "abcde", "e"},
        {"chinese",
         {m(PromptBuilderRole::user, "a"), m(PromptBuilderRole::assistant, "b" + chinese),
          m(PromptBuilderRole::user, "c"), m(PromptBuilderRole::assistant, "d" + chinese), m(PromptBuilderRole::user, "e")},
         "abcde", "cde"},
        {"english",
         {m(PromptBuilderRole::user, "a" + words), m(PromptBuilderRole::assistant, "b"), m(PromptBuilderRole::user, "c" + words)},
         "c", "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tags(PromptBuilder::trimmed(c.history, ctx)), c.withoutCount);
        EXPECT_EQ(tags(PromptBuilder::trimmed(c.history, ctx, count)), c.withCount);
    }

    // The newest message alone: 2,000 digits fit the 2,800 characters of the budget but not its
    // 700 tokens; the longest beginning of at most 700 tokens is kept.
    EngineMessage newest = m(PromptBuilderRole::user, "q " + std::string(2000, '7'));
    EngineMessage same = newest;
    EXPECT_EQ(PromptBuilder::fitNewest(same, ctx), 0);
    EXPECT_EQ(PromptBuilder::fitNewest(newest, ctx, count), 2002 - 701);
    EXPECT_EQ(count(newest.text), 700);
    EXPECT_EQ(newest.text.substr(0, 4), "q 77");
    // English within the budget is left whole with the count too.
    EngineMessage prose = m(PromptBuilderRole::user, std::string(2000, 'w'));
    EXPECT_EQ(PromptBuilder::fitNewest(prose, ctx, count), 0);
    EXPECT_EQ(prose.text.size(), 2000u);
}

TEST(PromptBuilder, SystemPromptFromPresetText) {
    const auto& base = PromptBuilder::baseSystemPrompt();
    EXPECT_TRUE(base.starts_with("You are a helpful assistant running fully on the user's own computer. Nothing "
                                 "the user writes ever leaves this device.\nGive only the final answer;"));
    // The model is told nothing of another system's hardware or brands.
    for (const char* word : {"Mac", "Apple", "Metal", "MLX", "macOS"})
        EXPECT_EQ(base.find(word), std::string::npos) << word;
    EXPECT_TRUE(base.ends_with("Use $...$ for inline math and $$...$$ for display math whenever you write mathematics."));
    EXPECT_EQ(PromptBuilder::systemPrompt(std::nullopt), base);
    EXPECT_EQ(PromptBuilder::systemPrompt(std::string(" \n\t \n")), base);
    EXPECT_EQ(PromptBuilder::systemPrompt(std::string("  \nBe brief.\n  ")), "Be brief.\n\n" + base);
}

TEST(PromptPresets, SelectionOverridesAndKeys) {
    InMemoryUserDefaults d;
    PromptPresets presets(d);
    EXPECT_EQ(presets.selected(), PromptPreset::general);
    d.setValue("prompt.preset", std::string("coding"));
    EXPECT_EQ(presets.selected(), PromptPreset::coding);
    d.setValue("prompt.preset", std::string("Coding"));
    EXPECT_EQ(presets.selected(), PromptPreset::general);
    d.setValue("prompt.preset", std::int64_t{3});
    EXPECT_EQ(presets.selected(), PromptPreset::general);

    for (auto p : allPromptPresets) EXPECT_EQ(promptPresetFromRawValue(rawValue(p)), p);
    EXPECT_EQ(PromptPresets::overrideKey(PromptPreset::roleplay), "prompt.override.roleplay");
    EXPECT_EQ(PromptPresets::overrideKey(PromptPreset::custom), "personalization.instructions");
    EXPECT_EQ(presets.effectiveText(PromptPreset::custom), "You are a helpful AI assistant.");
    EXPECT_TRUE(presets.effectiveText(PromptPreset::general).starts_with("You are a helpful AI assistant. Be concise"));

    // Equal to the built-in text, even with spaces around it: the override is removed.
    presets.setOverride("  Mine  ", PromptPreset::creative);
    EXPECT_EQ(d.string("prompt.override.creative"), "  Mine  ");
    EXPECT_EQ(presets.effectiveText(PromptPreset::creative), "  Mine  ");
    presets.setOverride("\n" + PromptPresets::builtInText(PromptPreset::creative) + "  ", PromptPreset::creative);
    EXPECT_FALSE(d.value("prompt.override.creative"));
    presets.setOverride("Mine", PromptPreset::creative);
    presets.setOverride("  \n", PromptPreset::creative);
    EXPECT_FALSE(d.value("prompt.override.creative"));

    // A stored override of only white space is ignored.
    d.setValue("personalization.instructions", std::string(" \n "));
    EXPECT_FALSE(presets.overrideText(PromptPreset::custom));
    EXPECT_EQ(presets.effectiveText(PromptPreset::custom), PromptPresets::builtInText(PromptPreset::custom));
    presets.setOverride("Talk like a pirate.", PromptPreset::custom);
    EXPECT_EQ(d.string("personalization.instructions"), "Talk like a pirate.");
    d.setValue("prompt.preset", std::string("custom"));
    EXPECT_EQ(PromptBuilder::systemPrompt(presets.effectiveText(presets.selected())),
              "Talk like a pirate.\n\n" + PromptBuilder::baseSystemPrompt());
}

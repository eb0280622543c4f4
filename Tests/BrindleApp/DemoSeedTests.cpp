/*
 * Runs launch arguments through the seeder against an in-memory context, then reads the
 * conversations back by the id it returns.
 */
#include "Data/ObjectContext.h"
#include "Support/DemoSeed.h"

#include <gtest/gtest.h>

using namespace brindle;

TEST(DemoSeed, FirstFlagInTheFixedOrderWins) {
    auto context = ObjectContext::inMemory();
    ConversationStore store(*context);
    // Both flags are known, yet one conversation appears, carrying the model of the second
    // argument: position on the command line doesn't decide.
    auto id = DemoSeed::seedFromLaunchArguments(store, {"--seed-demo", "--seed-q1-logic"});
    ASSERT_TRUE(id);
    ASSERT_EQ(context->conversations().size(), 1u);
    auto c = context->conversation(*id);
    EXPECT_EQ(c->orderedMessages().back()->modelID, "quenby-ai/Quenby-1.5-35B-A3B");
    // Near misses of a real flag seed nothing: a flag has to match whole, not by its beginning.
    EXPECT_FALSE(DemoSeed::seedFromLaunchArguments(store, {"--seed-demo-ssdx", "--seed"}));
}

TEST(DemoSeed, SeededConversationsCarryTheirFields) {
    auto context = ObjectContext::inMemory();
    ConversationStore store(*context);
    auto c = context->conversation(*DemoSeed::seedFromLaunchArguments(store, {"--seed-demo"}));
    EXPECT_EQ(c->title, "Explain how gradient descent works, with the key…");
    auto m = c->orderedMessages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1]->modelID, "mlx-community/Qwen3.5-9B-4bit");
    EXPECT_EQ(m[1]->thinkingSeconds, 4.8);
    EXPECT_EQ(m[1]->tokensPerSecond, 41.6);
    EXPECT_TRUE(m[1]->thinking);
    auto prompt = context->conversation(*DemoSeed::seedFromLaunchArguments(store, {"--seed-html-prompt-ssd"}));
    EXPECT_EQ(prompt->messages.size(), 1u);
    // Seeding has to leave nothing unsaved in the context.
    EXPECT_FALSE(context->hasChanges());
}

// The streamed engine in real chats: key-value reuse from turn to turn when the re-rendered
// history differs from what the runner holds (its reply and the thought channel of the
// generation prompt), on each runner shape, and the LFM2-MoE and Flint folders end to end on their
// own runners.

#include "StreamedEngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brindle::testing {
namespace {

std::shared_ptr<StreamedMoEEngine> loaded(const TinyStreamedModel& m, const std::shared_ptr<StreamedKnobs>& knobs,
                                          StreamedMoERuntimeSettings settings = {}) {
    auto engine = StreamedMoEEngine::make(streamedEntry(), m.directory, settings, tinyEnvironment(m, knobs));
    engine->load({});
    return engine;
}

StreamedMoESession::TurnReport report(const StreamedMoEEngine& engine) {
    auto turn = engine.session()->lastTurn();
    if (!turn) {
        ADD_FAILURE() << "no turn report";
        return {};
    }
    return *turn;
}

std::vector<std::int32_t> held(const StreamedMoEEngine& engine) {
    auto cache = engine.session()->kvCache();
    return cache ? cache->kvTokenIDs : std::vector<std::int32_t>{};
}

std::int64_t sharedPrefix(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
    return std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
}

// One turn of a chat, checked against a fresh session answering the same history: the same
// answer and the same tokens held afterwards.
struct ChatStep {
    Turn turn;
    StreamedMoESession::TurnReport report;
    std::vector<std::int32_t> before, after;
};

ChatStep chatTurn(StreamedMoEEngine& engine, const TinyStreamedModel& m, const std::shared_ptr<StreamedKnobs>& knobs,
                  const std::vector<EngineMessage>& history, const pellucor::Uuid& conversation,
                  StreamedMoERuntimeSettings settings = {}) {
    ChatStep step;
    step.before = held(engine);
    step.turn = runTurn(engine, history, conversation);
    EXPECT_FALSE(step.turn.error) << step.turn.errorText();
    step.report = report(engine);
    step.after = held(engine);
    // A rewinding runner's fresh session starts from its pre-warmed system prompt at most.
    auto fresh = loaded(m, knobs, settings);
    fresh->session()->waitForPrewarm();
    const auto warmed = static_cast<std::int64_t>(held(*fresh).size());
    auto reference = runTurn(*fresh, history, conversation);
    EXPECT_FALSE(reference.error) << reference.errorText();
    EXPECT_LE(report(*fresh).cachedPromptTokens, warmed);
    EXPECT_EQ(step.turn.answer, reference.answer);
    EXPECT_EQ(step.turn.thinking, reference.thinking);
    EXPECT_EQ(step.after, held(*fresh));
    return step;
}

TEST(StreamedMoEReuse, AChatOnTheAttentionOnlyRunnerReusesTheSharedPrefixEveryTurn) {
    auto m = writeTinyStreamedModel();
    for (bool thinking : {false, true}) {
        SCOPED_TRACE(thinking ? "thinking" : "no thinking");
        auto knobs = std::make_shared<StreamedKnobs>();
        knobs->thinking = thinking;
        knobs->replyCap = 5;
        auto engine = loaded(m, knobs);
        const auto conversation = pellucor::Uuid::random();
        // The history as the app keeps it: the answers alone, without the thought channel.
        std::vector<EngineMessage> history = {EngineMessage::user("hello")};
        auto first = chatTurn(*engine, m, knobs, history, conversation);
        EXPECT_EQ(first.report.cachedPromptTokens, 0);
        for (const char* next : {"more", "again a z"}) {
            history.push_back(EngineMessage::assistant(history.size() == 1 ? first.turn.answer : "z a"));
            history.push_back(EngineMessage::user(next));
            auto step = chatTurn(*engine, m, knobs, history, conversation);
            const std::vector<std::int32_t> prompt(step.after.begin(), step.after.begin() + step.report.promptTokens);
            const auto shared = sharedPrefix(step.before, prompt);
            // The new prompt does not extend what the runner held, yet the shared part is reused.
            EXPECT_LT(shared, static_cast<std::int64_t>(step.before.size()));
            EXPECT_GT(shared, 0);
            EXPECT_EQ(step.report.cachedPromptTokens, shared);
            EXPECT_EQ(step.report.computedPrefillTokens, step.report.promptTokens - shared);
        }
        // The thinking switch toggled, or another conversation, still starts afresh.
        knobs->thinking = !thinking;
        runTurn(*engine, history, conversation);
        EXPECT_EQ(report(*engine).cachedPromptTokens, 0);
        knobs->thinking = thinking;
        runTurn(*engine, history, pellucor::Uuid::random());
        EXPECT_EQ(report(*engine).cachedPromptTokens, 0);
    }
}

TEST(StreamedMoEReuse, TheDecodeRunnerGoesBackNoFurtherThanItsSlidingRingsKeep) {
    // The tiny model's sliding layers keep a ring of the window plus 280 rows.
    auto m = writeTinyStreamedModel();
    auto knobs = std::make_shared<StreamedKnobs>();
    knobs->replyCap = 2;
    auto engine = loaded(m, knobs);
    const auto conversation = pellucor::Uuid::random();
    std::string words;
    for (int i = 0; i < 300; ++i) words += "a ";
    runTurn(*engine, {EngineMessage::user(words + "z")}, conversation);
    // The first message edited: the shared prefix lies further back than the rings reach.
    auto edited = chatTurn(*engine, m, knobs, {EngineMessage::user("a z")}, conversation);
    EXPECT_EQ(edited.report.cachedPromptTokens, 0);
    // Close enough, it goes back.
    runTurn(*engine, {EngineMessage::user(words + "z")}, conversation);
    auto near = chatTurn(*engine, m, knobs, {EngineMessage::user(words + "a z")}, conversation);
    EXPECT_GT(near.report.cachedPromptTokens, 300);
}

TEST(StreamedMoEReuse, TheDeltaNetRunnerStartsAfreshWhenThePromptDoesNotExtendWhatItHolds) {
    auto m = writeTinyStreamedFamily(StreamedMoEArchitecture::qwen36);
    auto knobs = std::make_shared<StreamedKnobs>();
    knobs->architecture = StreamedMoEArchitecture::qwen36;
    knobs->replyCap = 4;
    auto engine = loaded(m, knobs);
    // Nothing is pre-warmed on the decode runner.
    EXPECT_FALSE(engine->session()->kvCache());
    const auto conversation = pellucor::Uuid::random();
    std::vector<EngineMessage> history = {EngineMessage::user("hello")};
    auto first = chatTurn(*engine, m, knobs, history, conversation);
    history.push_back(EngineMessage::assistant(first.turn.answer.empty() ? "a" : first.turn.answer));
    history.push_back(EngineMessage::user("more"));
    auto second = chatTurn(*engine, m, knobs, history, conversation);
    const std::vector<std::int32_t> prompt(second.after.begin(), second.after.begin() + second.report.promptTokens);
    ASSERT_LT(sharedPrefix(second.before, prompt), static_cast<std::int64_t>(second.before.size()));
    EXPECT_EQ(second.report.cachedPromptTokens, 0);
    EXPECT_EQ(second.report.computedPrefillTokens, second.report.promptTokens);
}

// ---- LFM2-MoE and Flint folders ------------------------------------------------------------

TEST(StreamedMoEReuse, RewindingFamiliesLoadChatAndReuseAcrossConversations) {
    for (auto family : {StreamedMoEArchitecture::lfm2moe, StreamedMoEArchitecture::flint}) {
        SCOPED_TRACE(family == StreamedMoEArchitecture::flint ? "flint" : "lfm2moe");
        auto m = writeTinyStreamedFamily(family);
        auto knobs = std::make_shared<StreamedKnobs>();
        knobs->architecture = family;
        knobs->replyCap = 4;
        auto engine = loaded(m, knobs);
        auto session = engine->session();
        session->waitForPrewarm();
        const auto warmed = held(*engine);
        ASSERT_FALSE(warmed.empty());
        // The first turn of any conversation starts from the pre-warmed system prompt.
        std::vector<EngineMessage> history = {EngineMessage::user("hello")};
        auto first = chatTurn(*engine, m, knobs, history, pellucor::Uuid::random());
        EXPECT_EQ(first.report.cachedPromptTokens, static_cast<std::int64_t>(warmed.size()));
        ASSERT_TRUE(first.turn.completed);
        EXPECT_GT(first.report.newTokens, 0);
        ASSERT_FALSE(first.turn.prefills.empty());
        EXPECT_EQ(first.turn.prefills.back().done, first.report.promptTokens);

        // The chat goes on: the shared prefix of what the runner holds is reused.
        history.push_back(EngineMessage::assistant("a z"));
        history.push_back(EngineMessage::user("more"));
        const auto conversation = pellucor::Uuid::random();
        auto second = chatTurn(*engine, m, knobs, history, conversation);
        const std::vector<std::int32_t> prompt(second.after.begin(), second.after.begin() + second.report.promptTokens);
        EXPECT_EQ(second.report.cachedPromptTokens, sharedPrefix(second.before, prompt));
        EXPECT_GT(second.report.cachedPromptTokens, static_cast<std::int64_t>(warmed.size()));

        // Another conversation with another opening goes back to the system prompt.
        auto other = chatTurn(*engine, m, knobs, {EngineMessage::user("z")}, pellucor::Uuid::random());
        EXPECT_GE(other.report.cachedPromptTokens, static_cast<std::int64_t>(warmed.size()));
        EXPECT_LT(other.report.cachedPromptTokens, second.report.cachedPromptTokens);

        // The same prompt again reuses all of it but the last token.
        runTurn(*engine, {EngineMessage::user("z")}, pellucor::Uuid::random());
        EXPECT_EQ(report(*engine).cachedPromptTokens, report(*engine).promptTokens - 1);
    }
}

TEST(StreamedMoEReuse, FlintGoesBackNoFurtherThanItsSlidingWindowKeeps) {
    // With a context beyond the ring, the sliding layers keep the window plus 4096 positions.
    auto m = writeTinyStreamedFamily(StreamedMoEArchitecture::flint);
    m.arch.maxPositionEmbeddings = 8192;
    auto knobs = std::make_shared<StreamedKnobs>();
    knobs->architecture = StreamedMoEArchitecture::flint;
    knobs->replyCap = 2;
    const StreamedMoERuntimeSettings settings(8192, StreamedMoERuntimeSettings{}.expertCacheSlots);
    auto engine = loaded(m, knobs, settings);
    engine->session()->waitForPrewarm();
    auto words = [](int n, const char* tail) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "a ";
        return s + tail;
    };
    // A long turn, then one that shares most of it: going back a few hundred positions is fine.
    auto longTurn = runTurn(*engine, {EngineMessage::user(words(4600, "z"))}, pellucor::Uuid::random());
    ASSERT_FALSE(longTurn.error) << longTurn.errorText();
    auto near = runTurn(*engine, {EngineMessage::user(words(4000, "z"))}, pellucor::Uuid::random());
    ASSERT_FALSE(near.error) << near.errorText();
    EXPECT_GT(report(*engine).cachedPromptTokens, 3900);
    // Back to the start is further than the ring holds from the furthest position written, even
    // though the runner's current position is within reach: a fresh start, and a correct answer.
    auto far = chatTurn(*engine, m, knobs, {EngineMessage::user(words(100, "z"))}, pellucor::Uuid::random(),
                        settings);
    EXPECT_EQ(far.report.cachedPromptTokens, 0);
}

} // namespace
} // namespace brindle::testing

// The streamed engine's dialect-dependent pieces: prompt texts, the token-level thought router
// and the key-value reuse decision.

#include "Engine/StreamedMoEEventRouter.h"
#include "Engine/StreamedMoEKVReusePolicy.h"
#include "Engine/StreamedMoEPrompt.h"

#include "../Skerrow/GenerationFixture.h"

#include <gtest/gtest.h>

namespace brindle::testing {
namespace {

using skerrow::ChatMLFamily;
using skerrow::SkTokenizer;

// The expected strings are spelled out in full because each character becomes model input. Each of
// them ends inside an opened reasoning block, after the thought channel marker for Gemma and after
// the think tag for ChatML, so the first token the model writes already belongs to its reasoning.
TEST(StreamedMoEPrompt, ThinkingPromptsAreWrittenHere) {
    const std::vector<EngineMessage> hi = {EngineMessage::user("Hi")};
    EXPECT_EQ(StreamedMoEPrompt::renderGemmaThinkingPrompt(hi, "  Be brief.\n"),
              "<bos><|turn>system\n<|think|>\nBe brief.<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n<|channel>thought\n");
    // A blank system prompt still yields a system turn here, because that turn carries the think
    // switch. Only the line feed and the text after the switch go away.
    EXPECT_EQ(StreamedMoEPrompt::renderGemmaThinkingPrompt(hi, " \n"),
              "<bos><|turn>system\n<|think|><turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n<|channel>thought\n");
    EXPECT_EQ(StreamedMoEPrompt::renderChatMLThinkingPrompt(hi, "", ChatMLFamily::qwen),
              "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n");
    // The lfm form differs from the qwen one at both ends: it starts with a start-of-text marker
    // and has no line feed after the think tag.
    EXPECT_EQ(StreamedMoEPrompt::renderChatMLThinkingPrompt(hi, "", ChatMLFamily::lfm),
              "<|startoftext|><|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>");
    // Texts are trimmed; a blank system prompt is left out of the ChatML prompt.
    const std::vector<EngineMessage> turns = {EngineMessage::user(" Hi\n"), EngineMessage::assistant("\tYes "),
                                              EngineMessage::user("More")};
    EXPECT_EQ(StreamedMoEPrompt::renderChatMLThinkingPrompt(turns, "\n\n", ChatMLFamily::qwen),
              "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\nYes<|im_end|>\n<|im_start|>user\nMore<|im_end|>\n"
              "<|im_start|>assistant\n<think>\n");
    // The earlier assistant message becomes a plain model turn with no thought channel around it.
    // Only the last, open model turn gets the channel marker.
    EXPECT_EQ(StreamedMoEPrompt::renderGemmaThinkingPrompt(turns, "S"),
              "<bos><|turn>system\n<|think|>\nS<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\nYes<turn|>\n"
              "<|turn>user\nMore<turn|>\n<|turn>model\n<|channel>thought\n");
}

// The test above pins the thinking renderers to literal text, so this one can use them as expected
// values and check only which form render chooses for a tokenizer.
TEST(StreamedMoEPrompt, RenderPicksTheFormByDialectAndSwitch) {
    SkTokenizer gemma(skerrow::testing::gemmaVocab().library());
    SkTokenizer qwen(skerrow::testing::qwenVocab().library());
    SkTokenizer lfm(skerrow::testing::lfmVocab(false).library());
    SkTokenizer flint(skerrow::testing::flintVocab(true).library());
    const std::vector<EngineMessage> history = {EngineMessage::user("Hi"), EngineMessage::assistant("Yes"),
                                                EngineMessage::user("More")};
    EXPECT_EQ(StreamedMoEPrompt::render(gemma, history, "S", true),
              StreamedMoEPrompt::renderGemmaThinkingPrompt(history, "S"));
    EXPECT_EQ(StreamedMoEPrompt::render(qwen, history, "S", true),
              StreamedMoEPrompt::renderChatMLThinkingPrompt(history, "S", ChatMLFamily::qwen));
    EXPECT_EQ(StreamedMoEPrompt::render(lfm, history, "S", true),
              StreamedMoEPrompt::renderChatMLThinkingPrompt(history, "S", ChatMLFamily::lfm));
    // The flint tokenizer takes neither thinking renderer, even with the switch on. Its prompt
    // comes from the tokenizer's own flintPrompt.
    EXPECT_EQ(StreamedMoEPrompt::render(flint, history, "S", true),
              SkTokenizer::flintPrompt({{"user", "Hi"}, {"assistant", "Yes"}, {"user", "More"}}, "S"));
    // With thinking off the tokenizer's template renders the list; a blank system prompt is left out.
    using Role = SkTokenizer::Role;
    for (const SkTokenizer* t : {&gemma, &qwen}) {
        // The system text is trimmed before it reaches the template, so "  S \n" must render
        // exactly like "S".
        EXPECT_EQ(StreamedMoEPrompt::render(*t, history, "  S \n", false),
                  t->applyChatTemplate({{Role::system, "S"}, {Role::user, "Hi"}, {Role::assistant, "Yes"}, {Role::user, "More"}}));
        EXPECT_EQ(StreamedMoEPrompt::render(*t, history, " \n ", false),
                  t->applyChatTemplate({{Role::user, "Hi"}, {Role::assistant, "Yes"}, {Role::user, "More"}}));
    }
}

// ---- thought routing ------------------------------------------------------------------------

struct Routed {
    std::string thinking, answer;
    // Counts events of every kind, including ones the handler below does not record. A count of
    // zero therefore proves that nothing was sent, which two empty strings would not.
    int events = 0;
    bool reclassified = false;
    // The returned callback holds a pointer to this object, so the object must stay in place and
    // outlive every router call that uses the callback.
    StreamedMoEEventRouter::Emit emit() {
        return [this](EngineEvent e) {
            ++events;
            if (auto* d = e.as<EngineEvent::Delta>()) answer += d->text;
            if (auto* d = e.as<EngineEvent::ThinkingDelta>()) thinking += d->text;
            if (e.is<EngineEvent::ThinkingReclassified>()) reclassified = true;
        };
    }
};

// The router gets a token's ID and its decoded text separately. The test uses one ordinary ID for
// all the text pieces, so that only the close token's ID can carry meaning by itself.
TEST(StreamedMoEEventRouter, GemmaHoldsARepeatedOpenMarkerAndClosesOnItsToken) {
    auto v = skerrow::testing::gemmaVocab();
    SkTokenizer tokenizer(v.library());
    const std::int32_t word = v.id("abc"), close = tokenizer.channelEndID;

    // The reply repeats the open marker over several tokens after a line feed: nothing is sent
    // until it is complete, and the marker itself never reaches the user.
    StreamedMoEEventRouter router(tokenizer, true);
    Routed out;
    auto emit = out.emit();
    // Joined, the pieces read "\n<|channel>thou", which is still only the beginning of a marker.
    // Sending any of it early would put marker text in front of the user.
    for (const char* piece : {"\n", "<|chan", "nel>thou"}) router.consume(word, piece, emit);
    EXPECT_EQ(out.events, 0);
    // The held text is now "\n<|channel>thought\nabc". The marker is complete and gets dropped,
    // and one of the two line feeds survives, which gives the "\nabc" expected below.
    router.consume(word, "ght\nabc", emit);
    // Once the marker is settled the buffer must be gone, or later reasoning text would still be
    // held back.
    EXPECT_FALSE(router.leadingOpenBuffer);
    // The close token decodes to nothing but still ends the reasoning.
    router.consume(close, "", emit);
    router.consume(word, "Answer", emit);
    router.finish(emit);
    EXPECT_EQ(out.thinking, "\nabc");
    EXPECT_EQ(out.answer, "Answer");
    EXPECT_FALSE(out.reclassified);

    // A cancelled reply that only began an open marker sends nothing.
    StreamedMoEEventRouter cut(tokenizer, true);
    Routed cancelled;
    auto emitCancelled = cancelled.emit();
    cut.consume(word, "<|chan", emitCancelled);
    // On a cancel the held "<|chan" is dropped instead of being sent as reasoning.
    cut.flushOnCancel(emitCancelled);
    EXPECT_EQ(cancelled.events, 0);

    // With thinking off everything, marker text included, is answer text.
    StreamedMoEEventRouter off(tokenizer, false);
    Routed plain;
    auto emitPlain = plain.emit();
    off.consume(word, "<|channel>thought x", emitPlain);
    // This time the close token's ID comes with visible text. With thinking off that ID has no
    // special effect, so its text has to reach the answer.
    off.consume(close, "<channel|>y", emitPlain);
    off.finish(emitPlain);
    EXPECT_EQ(plain.thinking, "");
    EXPECT_EQ(plain.answer, "<|channel>thought x<channel|>y");
}

TEST(StreamedMoEEventRouter, MarkerTokensWithoutTextOpenAndCloseTheReasoning) {
    // ChatML: the think-end token with empty text closes the reasoning.
    auto q = skerrow::testing::qwenVocab();
    SkTokenizer qwen(q.library());
    StreamedMoEEventRouter chatml(qwen, true);
    EXPECT_EQ(chatml.thoughtCloseID, *qwen.thinkEndID);
    Routed a;
    auto emitA = a.emit();
    chatml.consume(q.id("abc"), "plan", emitA);
    // With empty text there is nothing to match as a tag, so the ID alone has to end the
    // reasoning. Otherwise "done" would land in the thinking text.
    chatml.consume(*qwen.thinkEndID, "", emitA);
    chatml.consume(q.id("abc"), "done", emitA);
    chatml.finish(emitA);
    EXPECT_EQ(a.thinking, "plan");
    EXPECT_EQ(a.answer, "done");

    // Flint: a first think-start token without text sends nothing and keeps the reasoning open,
    // whatever the switch says.
    auto f = skerrow::testing::flintVocab(true);
    SkTokenizer flint(f.library());
    StreamedMoEEventRouter router(flint, false);
    Routed b;
    auto emitB = b.emit();
    router.consume(*flint.thinkStartID, "", emitB);
    EXPECT_EQ(b.events, 0);
    // Zero events would also fit a router that had ignored the token, so the filter's mode is
    // checked directly.
    EXPECT_EQ(router.router.filter.mode(), ThinkTagFilter::Mode::thinking);
    router.consume(f.id("hi"), "why", emitB);
    router.consume(*flint.thinkEndID, "", emitB);
    router.consume(f.id("abc"), "so", emitB);
    router.finish(emitB);
    EXPECT_EQ(b.thinking, "why");
    EXPECT_EQ(b.answer, "so");
}

// ---- key-value reuse ------------------------------------------------------------------------

TEST(StreamedMoEKVReusePolicy, DecidesHowManyPromptTokensComeFromTheCache) {
    const auto conversation = pellucor::Uuid::random(), other = pellucor::Uuid::random();
    const StreamedMoEKVReusePolicy::Turn turn{conversation, "S", true, false};
    // Agrees with the turn above in conversation, system prompt and thinking switch, so a case can
    // change one of them and leave the rest matching.
    const StreamedMoEKVCacheState held{conversation, "S", true, {1, 2, 3, 4}};
    using Runner = StreamedMoEKVReusePolicy::Runner;
    // The second value limits how many held tokens may be dropped. With four held and a limit of
    // 1, the ring runner can go back to three shared tokens but not to two.
    const Runner decode{false, INT64_MAX, 4}, rewind{true, INT64_MAX, 4}, ring{true, 1, 4};
    // The decode runner over attention-only layers, a short ring of it, and the delta-net shape.
    const Runner keep{false, INT64_MAX, 4, true}, keepRing{false, 1, 4, true}, deltaNet{false, 0, 4, true};
    // Edits a copy, so no case sees the changes of another.
    auto with = [&](auto change) {
        auto s = held;
        change(s);
        return std::optional(s);
    };
    auto imageTurn = turn;
    imageTurn.hasImages = true;
    // The expected counts follow the shared prefix: {1, 2, 9} against the held {1, 2, 3, 4} shares
    // two tokens. At least one prompt token must be left to run, so an identical prompt of four
    // reuses three, and a prompt of one token reuses none. The rewind runner reuses across
    // conversations, while the decode and keep runners need the conversation, system prompt and
    // switch to match.
    struct Case {
        const char* name;
        std::optional<StreamedMoEKVCacheState> cache;
        std::vector<std::int32_t> prompt;
        StreamedMoEKVReusePolicy::Turn turn;
        Runner runner;
        // Empty means no reuse at all. A prompt that shares nothing expects this and not a count
        // of 0.
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"nothing held", std::nullopt, {1, 2, 3, 4, 5}, turn, decode, std::nullopt},
        {"no tokens held", with([](auto& s) { s.kvTokenIDs.clear(); }), {1, 2}, turn, rewind, std::nullopt},
        {"image prompt", held, {1, 2, 3, 4, 5}, imageTurn, rewind, std::nullopt},
        {"decode: extends", held, {1, 2, 3, 4, 5}, turn, decode, 4},
        {"decode: identical", held, {1, 2, 3, 4}, turn, decode, std::nullopt},
        {"decode: diverges", held, {1, 2, 9, 4, 5}, turn, decode, std::nullopt},
        {"decode: other conversation", with([&](auto& s) { s.conversationID = other; }), {1, 2, 3, 4, 5}, turn, decode,
         std::nullopt},
        {"decode: other system prompt", with([](auto& s) { s.systemPrompt = "S "; }), {1, 2, 3, 4, 5}, turn, decode,
         std::nullopt},
        {"decode: thinking toggled", with([](auto& s) { s.thinkingEnabled = false; }), {1, 2, 3, 4, 5}, turn, decode,
         std::nullopt},
        {"rewind: shared prefix", with([&](auto& s) { s.conversationID = other; }), {1, 2, 9}, turn, rewind, 2},
        {"rewind: identical leaves one", held, {1, 2, 3, 4}, turn, rewind, 3},
        {"rewind: nothing shared", held, {7, 2, 3}, turn, rewind, std::nullopt},
        {"rewind: a single token", held, {1}, turn, rewind, std::nullopt},
        {"ring: too far back", held, {1, 2, 9}, turn, ring, std::nullopt},
        {"ring: close enough", held, {1, 2, 3, 9}, turn, ring, 3},
        {"keep: diverges", held, {1, 2, 9, 4, 5}, turn, keep, 2},
        {"keep: extends", held, {1, 2, 3, 4, 5}, turn, keep, 4},
        {"keep: identical leaves one", held, {1, 2, 3, 4}, turn, keep, 3},
        {"keep: nothing shared", held, {7, 2, 3}, turn, keep, std::nullopt},
        {"keep: other conversation", with([&](auto& s) { s.conversationID = other; }), {1, 2, 9}, turn, keep,
         std::nullopt},
        {"keep: other system prompt", with([](auto& s) { s.systemPrompt = "T"; }), {1, 2, 9}, turn, keep,
         std::nullopt},
        {"keep: thinking toggled", with([](auto& s) { s.thinkingEnabled = false; }), {1, 2, 9}, turn, keep,
         std::nullopt},
        {"keep: image prompt", held, {1, 2, 9}, imageTurn, keep, std::nullopt},
        {"keep: ring too far back", held, {1, 2, 9}, turn, keepRing, std::nullopt},
        {"keep: ring close enough", held, {1, 2, 3, 9}, turn, keepRing, 3},
        {"delta-net: extends", held, {1, 2, 3, 4, 5}, turn, deltaNet, 4},
        {"delta-net: diverges", held, {1, 2, 9, 4, 5}, turn, deltaNet, std::nullopt},
        {"delta-net: identical", held, {1, 2, 3, 4}, turn, deltaNet, std::nullopt},
    };
    // A failed expectation does not end the loop, so one run reports every wrong case by its name.
    for (const auto& c : cases)
        EXPECT_EQ(StreamedMoEKVReusePolicy::cachedPromptTokens(c.cache, c.prompt, c.turn, c.runner), c.expected)
            << c.name;
}

} // namespace
} // namespace brindle::testing

/*
 * Covers two cooperating pieces: an emitter that splits generated text into reasoning and response
 * segments, and a controller that closes a reasoning block once its token budget is spent. Emitter
 * tests push chunks through process, and finalize releases whatever is still held back when the
 * text ends. Budget tests build a plan from a fake tokenizer, hand the prompt to a controller,
 * then feed it sampled tokens and check what it allows next. Emitters and controllers carry state
 * from call to call, so each scenario builds its own.
 */
#include "FakeTokenizer.h"

#include "PellucorCommon/Reasoning/ReasoningEventEmitter.h"
#include "PellucorCommon/Reasoning/ThinkingBudget.h"

#include <gtest/gtest.h>

using namespace pellucor;
using pellucor::testing::FakeTokenizer;
using Segment = ReasoningEventEmitter::Segment;

namespace {

// Finalizes after the last chunk, because an unfinished delimiter prefix may still be waiting
// inside the emitter and would otherwise be missing from the result.
std::vector<Segment> run(ReasoningEventEmitter& e, const std::vector<std::string>& chunks) {
    std::vector<Segment> out;
    for (const auto& c : chunks) {
        auto s = e.process(c);
        out.insert(out.end(), s.begin(), s.end());
    }
    auto f = e.finalize();
    out.insert(out.end(), f.begin(), f.end());
    return out;
}

// Drops segment borders and interleaving, so two runs that cut the same text differently compare
// equal as long as each kind adds up to the same string.
std::pair<std::string, std::string> joined(const std::vector<Segment>& segs) {
    std::string reasoning, response;
    for (const auto& s : segs) (s.kind == Segment::Kind::reasoning ? reasoning : response) += s.text;
    return {reasoning, response};
}

} // namespace

TEST(ReasoningConfig, PromptStrategyAndPresets) {
    // The second argument is the default: it is used when the caller expresses no choice
    // (nullopt), while an explicit true or false replaces it.
    auto flagOff = ReasoningPromptStrategy::templateFlag("enable_thinking", false);
    EXPECT_EQ(flagOff.additionalContext(std::nullopt), nlohmann::json({{"enable_thinking", false}}));
    EXPECT_EQ(flagOff.additionalContext(true), nlohmann::json({{"enable_thinking", true}}));
    EXPECT_TRUE(ReasoningPromptStrategy::alwaysOn().additionalContext(true).is_null());
    EXPECT_TRUE(ReasoningPromptStrategy::alwaysOn().additionalContext(std::nullopt).is_null());
    // Without a prompt strategy even a request to switch reasoning off throws, unlike alwaysOn,
    // which accepts the request and yields null.
    EXPECT_THROW(ReasoningPromptStrategy::none().additionalContext(false), ReasoningError);

    EXPECT_NE(ReasoningConfig::gemma4().promptStrategy, ReasoningConfig::thinkTagsWithEnableThinking().promptStrategy);
    EXPECT_NE(QwenReasoningProtocol::qwen3(), QwenReasoningProtocol::tagged());
    EXPECT_NE(QwenReasoningProtocol::qwen35(), QwenReasoningProtocol::tagged());
    // A transition made of two empty strings still counts as declared: tagged() alone differs from
    // qwen35(), and tagged() with the empty transition equals it.
    EXPECT_EQ(QwenReasoningProtocol::tagged().declaringBudgetTransition({"", ""}), QwenReasoningProtocol::qwen35());
    // Pins the lead-in text by length alone, so an edit that keeps 109 characters goes unnoticed
    // here.
    EXPECT_EQ(QwenReasoningProtocol::qwen3().budgetTransition->beforeEndDelimiter.size(), 109u);
    EXPECT_TRUE(ReasoningHeuristics::isLikelyReasoningModel("org/QWEN3-8B"));
    EXPECT_FALSE(ReasoningHeuristics::isLikelyReasoningModel("llama-3"));
}

TEST(ReasoningEventEmitter, TextModeSplitsHoldsAndTrims) {
    const auto& config = ReasoningConfig::thinkTagsWithEnableThinking();
    {
        ReasoningEventEmitter e(config, false);
        // "<th" may be the start of "<think>", so nothing is emitted until the next chunk settles
        // it; the completed tag itself then vanishes from the output.
        EXPECT_TRUE(e.process("<th").empty());
        EXPECT_EQ(e.process("ink>Hello"), std::vector<Segment>{Segment::reasoning("Hello")});
    }
    {
        // Passing true starts the emitter inside reasoning, as when the prompt has already opened
        // the block, so no start tag is needed.
        ReasoningEventEmitter e(config, true);
        EXPECT_EQ(e.process("Think"), std::vector<Segment>{Segment::reasoning("Think")});
        // Trailing whitespace is held because it must be trimmed if the end tag follows. Here it
        // does, so " \n" is dropped along with the blank lines before the answer.
        EXPECT_TRUE(e.process(" \n").empty());
        EXPECT_EQ(e.process("</think>\n\nAnswer"), std::vector<Segment>{Segment::response("Answer")});
        EXPECT_TRUE(e.hasClosedReasoning());
    }
    {
        ReasoningEventEmitter e(config, false);
        auto segs = run(e, {"x <"});
        EXPECT_EQ(joined(segs).second, "x <");
    }
}

// The tool call marker ends reasoning without a </think>. Unlike a normal end delimiter it is kept
// at the head of the response, so the tool call text stays whole.
TEST(ReasoningEventEmitter, ImplicitEndStaysInAnswer) {
    ReasoningEventEmitter e(QwenReasoningProtocol::tagged(), true);
    auto segs = e.process("plan<tool_call>{\"a\":1}");
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0], Segment::reasoning("plan"));
    EXPECT_EQ(segs[1], Segment::response("<tool_call>{\"a\":1}"));
}

TEST(ReasoningEventEmitter, ChannelLabels) {
    const auto& g = ReasoningConfig::gemma4();
    {
        ReasoningEventEmitter e(g, false);
        // The text between the channel opener and the newline is a label that picks the kind; the
        // label and both delimiters are removed from the output.
        auto [r, a] = joined(run(e, {"<|channel>thought\nsome text<channel|>final"}));
        EXPECT_EQ(r, "some text");
        EXPECT_EQ(a, "final");
    }
    {
        ReasoningEventEmitter e(g, false);
        // The same opener with the label "content" leads to the response, so a channel opener
        // alone does not prove that reasoning has begun.
        auto [r, a] = joined(run(e, {"<|channel>content\nvisible<channel|>"}));
        EXPECT_EQ(r, "");
        EXPECT_EQ(a, "visible");
    }
    {
        ReasoningEventEmitter e(g, false);
        // With no newline, 30 characters are still held as a possible label. At 42 the emitter has
        // stopped waiting and releases reasoning text, so a missing newline cannot stall the
        // output forever.
        EXPECT_TRUE(e.process("<|channel>" + std::string(30, 'a')).empty());
        EXPECT_TRUE(e.isReadingLabel());
        auto segs = e.process(std::string(12, 'a'));
        ASSERT_FALSE(segs.empty());
        EXPECT_EQ(segs[0].kind, Segment::Kind::reasoning);
    }
    // An unfinished label at the end of the prompt counts as open reasoning, but a tail containing
    // a space does not. For plain tags, whitespace after the opening tag is ignored.
    EXPECT_TRUE(ReasoningEventEmitter::promptEndsInsideReasoning("x<|channel>thought", g));
    EXPECT_FALSE(ReasoningEventEmitter::promptEndsInsideReasoning("x<|channel>two words", g));
    EXPECT_TRUE(ReasoningEventEmitter::promptEndsInsideReasoning("a<think>\n", ReasoningConfig::thinkTagsWithEnableThinking()));
    EXPECT_FALSE(ReasoningEventEmitter::promptEndsInsideReasoning("a</think>\n\n", ReasoningConfig::thinkTagsWithEnableThinking()));
}

TEST(ReasoningEventEmitter, BoundariesOutsideTheirPlaceBecomeText) {
    auto t = FakeTokenizer::withBytes();
    t->add("<think>", true);
    t->add("</think>", true);
    auto tokens = ReasoningDelimiterTokens::make(ReasoningConfig::alwaysOnThinking(), *t);
    ASSERT_TRUE(tokens);
    ReasoningEventEmitter e(ReasoningConfig::alwaysOnThinking(), false, tokens);
    // An end boundary with no open block turns into its literal text in the response instead of
    // being swallowed.
    EXPECT_EQ(e.process(ReasoningBoundary::end()), std::vector<Segment>{Segment::response("</think>")});
    e.process(ReasoningBoundary::start());
    // The previous start opened the block, so this second one has nothing to open and becomes
    // reasoning text.
    EXPECT_EQ(e.process(ReasoningBoundary::start()), std::vector<Segment>{Segment::reasoning("<think>")});
}

TEST(ReasoningDelimiterTokens, AbsentWhenDelimitersDoNotResolve) {
    auto t = FakeTokenizer::withBytes();
    // The byte vocabulary has no token for either tag, and being able to spell a tag out byte by
    // byte is not enough.
    EXPECT_FALSE(ReasoningDelimiterTokens::make(ReasoningConfig::alwaysOnThinking(), *t));
    auto same = std::make_shared<FakeTokenizer>();
    same->add("<think>", true);
    // With identical delimiters one token would mean both open and close, so no token pair is made
    // even though the tag resolves.
    ReasoningConfig c("<think>", "<think>", ReasoningPromptStrategy::none(), true);
    EXPECT_FALSE(ReasoningDelimiterTokens::make(c, *same));
}

// The reasoning and answer texts do not depend on how the text is cut into chunks.
TEST(ReasoningEventEmitter, ChunkingInvariance) {
    struct Case {
        const ReasoningConfig* config;
        bool primed;
        std::string text;
    } cases[] = {
        {&ReasoningConfig::thinkTagsWithEnableThinking(), false, "Hi <think> I muse \n</think>\n\n Answer is 42 \n"},
        {&QwenReasoningProtocol::tagged(), true, "step one\n<tool_call>{\"n\":1}</tool_call> done"},
        {&ReasoningConfig::gemma4(), false, "<|channel>thought\nplan  \n<channel|> out <|channel>content\nvis<channel|>"},
        {&ReasoningConfig::thinkTagsWithEnableThinking(), true, "caf\xC3\xA9 e\xCC\x81 </th</think>r\xC3\xA9sum\xC3\xA9"},
    };
    for (const auto& c : cases) {
        ReasoningEventEmitter whole(*c.config, c.primed);
        auto expected = joined(run(whole, {c.text}));
        // Cuts each text into three chunks at byte offsets i and j, empty chunks included. Offsets
        // ignore character borders, so in the last case they also fall inside two-byte characters.
        // Stepping j by 3 keeps the quadratic number of runs down.
        for (std::size_t i = 0; i <= c.text.size(); ++i) {
            for (std::size_t j = i; j <= c.text.size(); j += 3) {
                ReasoningEventEmitter e(*c.config, c.primed);
                auto got = joined(run(e, {c.text.substr(0, i), c.text.substr(i, j - i), c.text.substr(j)}));
                ASSERT_EQ(got, expected) << c.text << " cut at " << i << "," << j;
            }
        }
    }
}

// MARK: - Thinking budget

namespace {

struct BudgetFixture {
    std::shared_ptr<FakeTokenizer> tokenizer = FakeTokenizer::withBytes();
    TokenId start, end, word;
    BudgetFixture() {
        start = tokenizer->add("<think>", true);
        end = tokenizer->add("</think>", true);
        word = tokenizer->add("hmm");
    }
    // A plan refuses a protocol that declares no transition, so the default declares an empty one;
    // then the end delimiter is the whole forced sequence.
    std::shared_ptr<ThinkingBudgetPlan> plan(std::int64_t budget, ReasoningBudgetTransition transition = {}) {
        auto config = ReasoningConfig::alwaysOnThinking().declaringBudgetTransition(transition);
        return std::make_shared<ThinkingBudgetPlan>(ThinkingBudgetConfiguration(budget), config, tokenizer);
    }
};

// A model that would reason forever: it samples `word` unless the logits are constrained.
std::vector<TokenId> generate(ThinkingBudgetController& c, TokenId word, std::vector<TokenId> prefix, int steps) {
    std::vector<TokenId> out;
    for (int i = 0; i < steps; ++i) {
        TokenId t = word;
        if (i < static_cast<int>(prefix.size())) t = prefix[static_cast<std::size_t>(i)];
        // Ask for the constraint before consuming, since consuming moves the controller on. A
        // constraint overrides the scripted prefix as well as the endless word, which models an
        // obedient sampler.
        auto k = c.constraint();
        if (k.kind != ThinkingBudgetController::Constraint::Kind::none) t = k.ids.front();
        c.consume(t);
        c.didEmit(t);
        out.push_back(t);
    }
    c.finalizeGeneration();
    return out;
}

} // namespace

TEST(ThinkingBudget, ForcesEndOfEndlessReasoning) {
    BudgetFixture f;
    auto plan = f.plan(5);
    ThinkingBudgetController c(plan);
    c.prompt({f.start});
    auto out = generate(c, f.word, {}, 10);
    // Ten steps with a budget of 5: five words, one forced </think>, then four unconstrained
    // words. The emitted reasoning count stays 5, leaving out the delimiter and the answer.
    std::vector<TokenId> expected(5, f.word);
    expected.push_back(f.end);
    expected.insert(expected.end(), 4, f.word);
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(c.didStandDown());
    EXPECT_EQ(c.emittedReasoningTokenCount(), 5);
}

TEST(ThinkingBudget, ZeroBudgetAndModelOpenedReasoning) {
    BudgetFixture f;
    ThinkingBudgetController primed(f.plan(0));
    primed.prompt({f.start});
    EXPECT_EQ(generate(primed, f.word, {}, 2), (std::vector<TokenId>{f.end, f.word}));
    ThinkingBudgetController opened(f.plan(0));
    // An empty prompt leaves reasoning closed, so the first token is free. Once the model emits
    // <think> itself, a zero budget forces the end on the very next step.
    opened.prompt({});
    EXPECT_EQ(generate(opened, f.word, {f.start}, 3), (std::vector<TokenId>{f.start, f.end, f.word}));
}

TEST(ThinkingBudget, LeadInTextAndEarlyCloseAndMismatch) {
    BudgetFixture f;
    // The model closes its block on the second token, far below 100, so the lead-in is never
    // forced and the controller finishes without standing down.
    ThinkingBudgetController closes(f.plan(100, {"ok", "\n"}));
    closes.prompt({f.start});
    generate(closes, f.word, {f.word, f.end}, 5);
    EXPECT_TRUE(closes.isFinished());
    EXPECT_FALSE(closes.didStandDown());

    std::vector<ThinkingBudgetDiagnostic> seen;
    ThinkingBudgetController c(f.plan(1), [&](const ThinkingBudgetDiagnostic& d) { seen.push_back(d); });
    c.prompt({f.start});
    c.consume(f.word);
    ASSERT_EQ(c.constraint().kind, ThinkingBudgetController::Constraint::Kind::force);
    c.consume(f.word); // the sampler ignored the forced token
    EXPECT_TRUE(c.didStandDown());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].expectedTokenIDs, std::vector<TokenId>{f.end});
    // After standing down the controller no longer constrains, so a sampler that ignored one
    // forced token is not forced again.
    EXPECT_EQ(c.constraint().kind, ThinkingBudgetController::Constraint::Kind::none);
}

TEST(ThinkingBudget, WaitsForWholeCharacterThenGivesUp) {
    BudgetFixture f;
    std::vector<ThinkingBudgetDiagnostic> seen;
    ThinkingBudgetController c(f.plan(1), [&](const ThinkingBudgetDiagnostic& d) { seen.push_back(d); });
    c.prompt({f.start});
    c.consume(0xE2); // first byte of a three-byte character: budget spent mid-character
    // Forcing the end here would leave a broken character in the reasoning, so the budget of 1 is
    // overrun until its last byte arrives.
    EXPECT_EQ(c.constraint().kind, ThinkingBudgetController::Constraint::Kind::none);
    c.consume(0x82);
    c.consume(0xAC); // character complete
    EXPECT_EQ(c.constraint().kind, ThinkingBudgetController::Constraint::Kind::force);

    ThinkingBudgetController g(f.plan(1), [&](const ThinkingBudgetDiagnostic& d) { seen.push_back(d); });
    g.prompt({f.start});
    // The first 0xF0 spends the budget and opens a four-byte character that another 0xF0 cannot
    // continue. After three more tokens the controller gives up, hence the count of 3.
    for (TokenId t : {0xF0, 0xF0, 0xF0, 0xF0}) g.consume(t);
    EXPECT_TRUE(g.didStandDown());
    EXPECT_EQ(seen.back().kind, ThinkingBudgetDiagnostic::Kind::unicodeBoundaryCompletionFailed);
    EXPECT_EQ(seen.back().sampledTokenCount, 3);
}

TEST(ThinkingBudget, PlanErrorsAndRequiredTokens) {
    BudgetFixture f;
    EXPECT_THROW(ThinkingBudgetConfiguration(-1), ThinkingBudgetError);
    try {
        ThinkingBudgetPlan(ThinkingBudgetConfiguration(1), ReasoningConfig::alwaysOnThinking(), f.tokenizer);
        FAIL();
    } catch (const ThinkingBudgetError& e) {
        EXPECT_EQ(e.kind(), ThinkingBudgetError::Kind::unsupportedReasoningProtocol);
    }
    // The transition given in the configuration stands in for the one the protocol lacks, so this
    // plan is accepted where the previous one threw.
    auto plan = ThinkingBudgetPlan(ThinkingBudgetConfiguration(100, 50, ReasoningBudgetTransition{"ab", ""}),
                                   ReasoningConfig::alwaysOnThinking(), f.tokenizer);
    // One token each for "a" and "b", plus the end delimiter.
    EXPECT_EQ(plan.forcedTransitionTokenIDs.size(), 3u);
    // Budget 100, answer reserve 50 and 3 forced tokens make 153; the other 3 match the tokens
    // allowed above for completing a character.
    EXPECT_EQ(plan.requiredGenerationTokens(), 156);
    EXPECT_STREQ(ThinkingBudgetError::insufficientGenerationTokenLimit(156, 155).what(),
                 "Thinking budget requires maxTokens >= 156 to leave room for the budget, Unicode/protocol headroom "
                 "and answer reserve; received 155.");
    EXPECT_STREQ(ThinkingBudgetError::unencodableBoundary("a\"b").what(),
                 "The tokenizer could not encode reasoning boundary \"a\\\"b\".");
}

/*
 * Checks the decisions and bookkeeping around a generation: what part of a prompt cache a new turn
 * keeps, how a long prompt is read in chunks, whether a draft model fits in memory, which wired
 * memory limit applies and how steering instructions queue up. The cache tests describe a turn and
 * a cache state and compare the whole decision that a policy or a single rule returns. The
 * progress tests evaluate long tensor chains, because the reports they count come from operations
 * as they run. Each test builds its own objects, so no state passes from one to another.
 */
#include "FakeTokenizer.h"

#include "PellucorCommon/Generation/PrefillParameters.h"
#include "PellucorCommon/Generation/PromptCacheReusePolicy.h"
#include "PellucorCommon/Generation/SpeculativeDecoding.h"
#include "PellucorCommon/Generation/Steering.h"
#include "PellucorCommon/Generation/WiredMemoryPolicies.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include "Tensor/Tensor.h"

#include <gtest/gtest.h>

using namespace pellucor;
using pellucor::testing::FakeTokenizer;
using D = PromptCacheReuseDecision;

namespace {

// Describes a cache whose recorded tokens agree with its contents. The default trim limit of 100
// exceeds the length of the token lists used with it, so trimming is refused only where a case
// passes a smaller limit.
PromptCacheState cacheOf(std::vector<TokenId> tokens, std::int64_t maxTrim = 100) {
    PromptCacheState s;
    // Counted before the move below, which takes the elements out of `tokens`; in the other order
    // the count could no longer be relied on.
    s.processedTokenCount = static_cast<std::int64_t>(tokens.size());
    s.cachedTokens = std::move(tokens);
    s.cacheMatchesTokens = true;
    s.maxTrimCount = maxTrim;
    return s;
}

// Sets the prompt alone and leaves the other fields at their defaults, so a test switches on just
// the flags its case depends on.
PromptCacheTurn turnOf(std::vector<TokenId> tokens) {
    PromptCacheTurn t;
    t.promptTokens = std::move(tokens);
    return t;
}

} // namespace

// In a rewind the first number is the tokens kept and the second the tokens trimmed, so the two
// add up to the cached length: a cache of 5 with a prompt of 3 gives rewind(2, 3). Only 2 are kept
// although all 3 match, because at least one prompt token has to be read again to produce the next
// logits.
TEST(PromptCacheReusePolicy, StandardDecisionTable) {
    PromptCacheReusePolicy policy(PromptCacheReusePolicy::standardRules());
    struct Case {
        std::vector<TokenId> prompt, cached;
        std::int64_t maxTrim;
        D expected;
    } cases[] = {
        {{1, 2, 3, 4}, {1, 2}, 100, D::extend(2, {1, 2, 3, 4})},
        {{1, 2}, {1, 2}, 100, D::rewind(1, 1)},                // nothing new: the last token again
        {{1, 2, 3}, {1, 2, 3, 4, 5}, 100, D::rewind(2, 3)},    // a regenerated answer's prompt
        {{1}, {1, 2}, 100, D::rebuild()},                      // one token: nothing to keep
        {{1, 9, 9}, {1, 2, 3}, 100, D::rewind(1, 2)},          // shares one token
        {{7, 8}, {1, 2}, 100, D::rebuild()},                   // shares none
        {{1, 2, 9}, {1, 2, 3, 4}, 1, D::rebuild()},            // cannot trim enough
        {{1, 2, 9}, {1, 2, 3, 4}, 2, D::rewind(2, 2)},         // exactly enough
    };
    for (const auto& c : cases) EXPECT_EQ(policy.decide(turnOf(c.prompt), cacheOf(c.cached, c.maxTrim)), c.expected);

    // An empty cache gets a decision of its own and not a rebuild, although the prompt shares
    // nothing with it either.
    auto empty = cacheOf({});
    EXPECT_EQ(policy.decide(turnOf({5, 6}), empty), D::prefillEmptyCache());
    // With no rules to ask, the policy falls back to a rebuild, even for a prompt that plainly
    // extends the cache.
    EXPECT_EQ(PromptCacheReusePolicy({}).decide(turnOf({1, 2, 3}), cacheOf({1, 2})), D::rebuild());

    // The draft cache is stale while the main one still matches, so the 2 main tokens are kept and
    // just the draft is given up. The turn must ask for speculative decoding as well as the cache
    // being stale.
    auto speculativeTurn = turnOf({1, 2, 3});
    speculativeTurn.usesSpeculativeDecoding = true;
    auto stale = cacheOf({1, 2});
    stale.draftCacheState = DraftCacheState::stale;
    EXPECT_EQ(policy.decide(speculativeTurn, stale), D::extendDiscardingDraft(2, {1, 2, 3}));
    auto media = turnOf({1, 2, 3});
    media.carriesNewMedia = true;
    media.canSplitPreparedMedia = true;
    EXPECT_EQ(policy.decide(media, cacheOf({1, 2})), D::extendSplittingMedia(2, {1, 2, 3}));
}

// The rule lines up prompt and cache at the call token instead of by their common prefix. The
// number in its decision is a position in the prompt, not the cache's length: for the cache {1, 3,
// 3, 3, call} it is 3, the index after the call token in {1, 2, call, 7, 8}, although 5 tokens are
// cached. The recorded tokens are the cached ones followed by the prompt from that position on.
TEST(PromptCacheReusePolicy, HarmonyRestartKeepsTheWholeCache) {
    const TokenId call = 50;
    const HarmonyToolRestartRule rule(call);
    auto turn = turnOf({1, 2, call, 7, 8});
    turn.isToolResultContinuation = true;
    turn.structuredToolCallCount = 1;
    // The model produced the call token but it never entered the cache, so it has to be read with
    // the result. The position is then 2, the call token's own index, and the recorded tail starts
    // with it.
    auto uncommitted = turn;
    uncommitted.previousGenerationUncommittedTokens = {call};
    // Something besides the call token is pending here, so the rule returns nothing and leaves the
    // choice to the rules after it.
    auto other = turn;
    other.previousGenerationUncommittedTokens = {call, 9};
    auto twice = turnOf({1, call, 2, call, 7}); // two call tokens for one structured call
    twice.isToolResultContinuation = true;
    twice.structuredToolCallCount = 1;
    struct Case {
        const char* name;
        PromptCacheTurn turn;
        std::vector<TokenId> cached;
        std::optional<D> expected; // none: the rule passes
    } cases[] = {
        {"call token committed: after it", turn, {1, 2, call}, D::extend(3, {1, 2, call, 7, 8})},
        {"call token never fed: at it", uncommitted, {1, 2}, D::extend(2, {1, 2, call, 7, 8})},
        // The template re-rendered the call otherwise than the model wrote it: the cache is kept
        // whole and the recorded tokens are the model's followed by what comes after the call.
        {"re-rendered call", turn, {1, 3, call}, D::extend(3, {1, 3, call, 7, 8})},
        {"re-rendered, longer", turn, {1, 3, 3, 3, call}, D::extend(3, {1, 3, 3, 3, call, 7, 8})},
        {"re-rendered, never fed", uncommitted, {1, 4, 4}, D::extend(2, {1, 4, 4, call, 7, 8})},
        {"other uncommitted tokens", other, {1, 2, call}, std::nullopt},
        {"two calls for one", twice, {1, call, 2, call}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rule.reuse(c.turn, cacheOf(c.cached)), c.expected) << c.name;

    // Asked first, the rule decides before the standard rules would rewind to the common prefix.
    auto rules = PromptCacheReusePolicy::standardRules();
    // Order matters, as the first rule with an answer wins. {1, 2, call, 7, 8} and {1, 3, call}
    // share one token, so the standard rules alone would keep 1 and trim 2.
    rules.insert(rules.begin(), std::make_shared<HarmonyToolRestartRule>(call));
    EXPECT_EQ(PromptCacheReusePolicy(rules).decide(turn, cacheOf({1, 3, call})), D::extend(3, {1, 3, call, 7, 8}));
}

TEST(PromptCacheReusePolicy, DuvoCommitIndices) {
    auto t = FakeTokenizer::withBytes();
    t->add("<|start|>", true);
    t->add("<|message|>", true);
    t->add("<|eom|>", true);
    t->add("<|eot|>", true);
    auto rule = DuvoToolRestartRule::make(t);
    // The rule is dereferenced from here on, so the test has to end if none could be made from the
    // tokenizer.
    ASSERT_TRUE(rule);
    // Builds one frame with a single body token. The end token is pushed last, so its index is
    // size() - 1, which is the commit index expected below.
    auto frame = [&](const std::string& header) {
        std::vector<TokenId> ids{t->id("<|start|>")};
        auto h = t->encode(header, false);
        ids.insert(ids.end(), h.begin(), h.end());
        ids.push_back(t->id("<|message|>"));
        ids.push_back('x');
        ids.push_back(t->id("<|eot|>"));
        return ids;
    };
    // None of these headers addresses a tool: the first two name other recipients and the third
    // names nobody. A frame like that must yield no index.
    for (const char* header : {"assistant to=self", "assistant to=user", "assistant to="})
        EXPECT_TRUE(rule->assistantToolCommitIndices(frame(header)).empty()) << header;
    // Words are split at every White_Space character, as the frame parser splits a header.
    for (const char* header : {"assistant   to=get_weather more words", "assistant\u3000to=get_weather",
                               "assistant\u00a0to=get_weather", "assistant\tto=get_weather"}) {
        auto commit = frame(header);
        EXPECT_EQ(rule->assistantToolCommitIndices(commit), std::vector<std::size_t>{commit.size() - 1}) << header;
    }
    // The same wide space separated the words in a header accepted above, so the empty result
    // comes from the recipient and not from a failure to split.
    EXPECT_TRUE(rule->assistantToolCommitIndices(frame("assistant\u3000to=self")).empty());

    // After a tool call the cache holds the frame as the model wrote it, the prompt the frame as
    // the template re-rendered it: the cache is kept whole and only the result after it is read.
    auto prompt = frame("assistant to=get_weather");
    // Taken before the result is appended, so it is the position right after the frame's end token
    // in the prompt.
    const std::size_t resultStart = prompt.size();
    prompt.insert(prompt.end(), {'r', 'e', 's'});
    // A second space and an extra word make this frame longer than the prompt's, so the two have
    // no common length to fall back on.
    auto cached = frame("assistant  to=get_weather  json");
    auto turn = turnOf(prompt);
    turn.isToolResultContinuation = true;
    turn.structuredToolCallCount = 1;
    auto recorded = cached;
    recorded.insert(recorded.end(), {'r', 'e', 's'});
    // The position counts the prompt's shorter frame while the recorded tokens begin with the
    // longer cached one, so the two must not be derived from each other.
    EXPECT_EQ(rule->reuse(turn, cacheOf(cached)), D::extend(static_cast<std::int64_t>(resultStart), recorded));
}

// In the first row one token is held back, leaving 999 to read in steps of at most 512. Balanced
// chunking splits them into 500 and 499 instead of 512 and 487. In the second row 488 tokens
// remain after the first chunk, fewer than the 512 reserved, so no further chunk runs.
TEST(PrefillParameters, ChunkRanges) {
    struct Case {
        std::int64_t total, reserving;
        PrefillParameters::Chunking mode;
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    } cases[] = {
        {1000, 1, PrefillParameters::Chunking::balanced, {{0, 500}, {500, 999}}},
        {1000, 512, PrefillParameters::Chunking::remainder, {{0, 512}}},
        {1000, 5, PrefillParameters::Chunking::balanced, {{0, 498}, {498, 996}}},
        {3, 5, PrefillParameters::Chunking::balanced, {}},
        {1000, 1, PrefillParameters::Chunking::unchunked, {}},
    };
    for (const auto& c : cases) {
        PrefillParameters p;
        p.chunking = c.mode;
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges, progress;
        p.progress = [&](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); };
        auto n = p.forEachChunk(c.total, c.reserving, 512, std::nullopt,
                                [&](std::int64_t a, std::int64_t b) { ranges.emplace_back(a, b); });
        EXPECT_EQ(ranges, c.ranges);
        // The return value is the position reached, which is where the caller goes on reading; it
        // is 0 when no chunk ran.
        EXPECT_EQ(n, c.ranges.empty() ? 0 : c.ranges.back().second);
        // The body evaluates nothing here, so the only reports are those made at the end of each
        // chunk.
        EXPECT_EQ(progress.size(), ranges.size());
    }
    PrefillParameters p;
    // A step of zero would never advance through the prompt, so it is raised to 1.
    p.stepSize = 0;
    EXPECT_EQ(p.resolvedStepSize(), 1);
    p.stepSize = 512;
    EXPECT_EQ(p.resolvedStepSize(512, 100), 100);

    // The stop is requested before the call, so the token has to be looked at ahead of the first
    // chunk; otherwise the body would run once.
    std::stop_source stop;
    stop.request_stop();
    bool called = false;
    EXPECT_THROW(p.forEachChunk(10, 1, 512, std::nullopt, [&](auto, auto) { called = true; }, stop.get_token()),
                 CancellationError);
    EXPECT_FALSE(called);
}

TEST(PrefillParameters, AChunkBeingEvaluatedReportsHowFarItsOperationsGot) {
    // Two chunks of 10,000 tokens, each a chain of 2,000 operations evaluated at once: besides the
    // end of each chunk, the reading is reported from within each one as its operations run,
    // each report a thousandth of the prompt at least beyond the one before, below the chunk's end.
    PrefillParameters p;
    // Of the 20,001 tokens one is reserved, which leaves exactly two full steps. Each of the 2,000
    // operations stands for 5 tokens and a thousandth of the prompt is about 20, so a report is
    // due roughly every 4 operations. That makes about 500 a chunk, and the bound of 400 below
    // leaves some room.
    p.stepSize = 10000;
    std::vector<std::int64_t> reports;
    p.progress = [&](std::int64_t done, std::int64_t total) {
        EXPECT_EQ(total, 20001);
        reports.push_back(done);
    };
    std::vector<std::size_t> reportsAtChunkStart;
    p.forEachChunk(20001, 1, 512, std::nullopt, [&](std::int64_t, std::int64_t) {
        // Notes how many reports came before each chunk, which later divides the list into the
        // first chunk's reports and the second's.
        reportsAtChunkStart.push_back(reports.size());
        auto x = tensor::zeros({16}, tensor::float32);
        // The additions only build up a graph; the operations run together in the eval below, and
        // reports can arrive during that call.
        for (int i = 0; i < 2000; ++i) x = tensor::add(x, 1.0f);
        tensor::eval(x);
        EXPECT_FLOAT_EQ(x.toVector<float>()[0], 2000.0f);
    });
    ASSERT_EQ(reportsAtChunkStart.size(), 2u);
    ASSERT_GE(reportsAtChunkStart[1], 400u) << "the first chunk reported too little while it was evaluated";
    // The last report before the second chunk's body starts is the end of the first, so a chunk's
    // end is told before the next one begins.
    EXPECT_EQ(reports[reportsAtChunkStart[1] - 1], 10000);
    EXPECT_GE(reports.size() - reportsAtChunkStart[1], 400u);
    EXPECT_EQ(reports.back(), 20000);
    EXPECT_LE(reports.size(), 1001u);
    // Rising; the reports within a chunk each by a thousandth at least (a chunk's end is always told).
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GT(reports[i], reports[i - 1]) << "report " << i;
        // Chunk ends are exempt because they may fall in the same thousandth as the report before:
        // 9990 and 10000 both come to 499 in this integer division.
        if (reports[i] != 10000 && reports[i] != 20000)
            EXPECT_GT(reports[i] * 1000 / 20001, reports[i - 1] * 1000 / 20001) << "report " << i;
    }
}

TEST(PrefillParameters, APromptsLastPieceReportsItsReadingAndAStopEndsIt) {
    // The last piece, [5000, 10000) of a prompt, evaluated at once (a vision model's image and
    // the text after it): it reports from within as its operations run, then the whole prompt.
    auto chain = [] {
        auto x = tensor::zeros({16}, tensor::float32);
        for (int i = 0; i < 2000; ++i) x = tensor::add(x, 1.0f);
        return x;
    };
    PrefillParameters p;
    std::vector<std::int64_t> reports;
    p.progress = [&](std::int64_t done, std::int64_t total) {
        EXPECT_EQ(total, 10000);
        reports.push_back(done);
    };
    auto x = chain();
    // This call runs the chain, which is still unevaluated. It stands for tokens 5000 to 10000, so
    // each operation counts for 2.5 tokens and a thousandth of the prompt passes every 4
    // operations.
    p.finishPrompt({x}, 5000, 10000);
    EXPECT_FLOAT_EQ(x.toVector<float>()[0], 2000.0f);
    ASSERT_GE(reports.size(), 200u) << "the last piece reported too little while it was evaluated";
    EXPECT_GT(reports.front(), 5000);
    EXPECT_EQ(reports.back(), 10000);
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i], reports[i - 1]) << "report " << i;

    // A stop while it is evaluated ends it within an operation or so, as a cancellation.
    std::stop_source stop;
    p.cancellation = stop.get_token();
    reports.clear();
    // The callback itself asks for the stop, so it arrives in the middle of the evaluation, at
    // about operation 400 of 2,000.
    p.progress = [&](std::int64_t done, std::int64_t) {
        reports.push_back(done);
        if (done >= 6000) stop.request_stop();
    };
    // A new chain is needed, since the first has already been evaluated and would have no
    // operations left to interrupt.
    auto y = chain();
    EXPECT_THROW(p.finishPrompt({y}, 5000, 10000), CancellationError);
    ASSERT_FALSE(reports.empty());
    EXPECT_LT(reports.back(), 6100) << "the evaluation went on after the stop";
}

TEST(SpeculativeDecoding, BudgetAndTelemetry) {
    SpeculativeDecodingMemoryPolicy unlimited;
    EXPECT_TRUE(unlimited.evaluate(1LL << 40, 1LL << 40).shouldUseSpeculativeDecoding());
    // The need is the sum of both models and the additional bytes: 60 + 40 + 10 meets the budget
    // of 110 exactly and is accepted, while 61 makes it 111 and is refused.
    SpeculativeDecodingMemoryPolicy exact(110, 10, SpeculativeDecodingMemoryAction::fail);
    EXPECT_TRUE(exact.evaluate(60, 40).shouldUseSpeculativeDecoding());
    EXPECT_FALSE(exact.evaluate(61, 40).shouldUseSpeculativeDecoding());
    // With the allow action, going over the budget does not prevent speculative decoding. Negative
    // sizes count as zero, so they cannot lower the need.
    SpeculativeDecodingMemoryPolicy allow(110, -5, SpeculativeDecodingMemoryAction::allow);
    EXPECT_EQ(allow.additionalBytes, 0);
    EXPECT_TRUE(allow.evaluate(500, -3).shouldUseSpeculativeDecoding());
    EXPECT_EQ(allow.evaluate(500, -3).draftModelBytes, 0);

    SpeculativeDecodingTelemetry t;
    t.recordRound(4, 3, 4);
    EXPECT_EQ(t.draftModelCallCount, 4);
    t.recordRound(4, 1, 4, 1);
    EXPECT_EQ(t.draftModelCallCount, 5);
    // Over both rounds 3 + 1 of the 4 + 4 proposed tokens were accepted.
    EXPECT_DOUBLE_EQ(t.acceptanceRate(), 0.5);
    t.discardGeneratedToken();
    EXPECT_EQ(t.emittedTokenCount, 0);
}

TEST(WiredMemoryPolicies, LimitsAndIdentity) {
    const std::int64_t gib = 1LL << 30;
    std::vector<std::int64_t> active{gib, 6 * gib, 2 * gib};
    // The largest of the baseline and the active sizes wins, so 6 GiB beats the baseline of 4;
    // with nothing active the baseline stands.
    EXPECT_EQ(WiredMaxPolicy{}.limit(4 * gib, active), 6 * gib);
    EXPECT_EQ(WiredMaxPolicy{}.limit(4 * gib, {}), 4 * gib);
    // A negative cap acts as zero: nothing of positive size is admitted, while a negative request
    // counts as needing nothing.
    WiredSumPolicy zero{-5};
    EXPECT_EQ(zero.limit(10, active), 0);
    EXPECT_FALSE(zero.canAdmit(0, {}, 1));
    EXPECT_TRUE(zero.canAdmit(0, {}, -3));
    EXPECT_EQ(WiredFixedPolicy{42}.limit(1, active), 42);
    auto id = Uuid::random();
    // Equality goes by the identifier alone. `a` and `b` differ in their numbers yet are equal,
    // while `c` repeats the numbers of `a` under another identifier and is not.
    WiredBudgetPolicy a(-1, std::nullopt, id), b(100, 5, id), c(-1, std::nullopt, Uuid::random());
    EXPECT_EQ(a.baseBytes(), 0);
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == c);
    // The base of 100 is cut down to the cap of 5.
    EXPECT_EQ(b.limit(0, {}), 5);
}

TEST(Steering, QueueLimitsAndCandidates) {
    SessionSteering front;
    // No control has been started yet, so there is no response to steer and the call throws.
    EXPECT_THROW(front.steer("x", SteeringPolicy::nextSafeBoundary), SteeringError);
    auto control = std::make_shared<SteeringControl>();
    front.registerControl(control);
    front.start(control);
    try {
        front.steer(" \n ", SteeringPolicy::nextStepBoundary);
        FAIL();
    } catch (const SteeringError& e) {
        EXPECT_STREQ(e.what(), "A steering instruction must contain text.");
    }
    // Blank text is refused, but accepted text keeps its surrounding spaces, as the take below
    // confirms. Waiting for a step boundary does not ask the response to end early.
    auto id = front.steer("  keep spaces ", SteeringPolicy::nextStepBoundary);
    EXPECT_FALSE(control->wantsEarlyEnd());
    // These 31 join the one already queued and fill the queue at 32, so the next is refused. Their
    // safe-boundary policy is what raises the wish for an early end, and taking them clears it.
    for (int i = 1; i < 32; ++i) front.steer("x", SteeringPolicy::nextSafeBoundary);
    EXPECT_TRUE(control->wantsEarlyEnd());
    EXPECT_THROW(front.steer("x", SteeringPolicy::nextStepBoundary), SteeringError);
    auto taken = control->take(false);
    ASSERT_EQ(taken.size(), 32u);
    EXPECT_EQ(taken[0].id, id);
    EXPECT_EQ(taken[0].text, "  keep spaces ");
    EXPECT_FALSE(control->wantsEarlyEnd());

    // The size of the text is limited too: one instruction of 65,536 characters is accepted, but a
    // single character more is refused although only one entry is waiting.
    front.steer(std::string(65536, 'a'), SteeringPolicy::nextStepBoundary);
    EXPECT_THROW(front.steer("b", SteeringPolicy::nextStepBoundary), SteeringError);
    EXPECT_THROW(front.steer("x", SteeringPolicy::nextStepBoundary, ResponseID{}), SteeringError);

    // After an interrupt an ordinary take hands out nothing, but the waiting instruction is not
    // lost: closing returns it. Closing also ends the response for steering, hence the error kind
    // checked below.
    front.interrupt();
    EXPECT_TRUE(control->take(false).empty());
    EXPECT_EQ(control->closeAndTake().size(), 1u);
    try {
        front.steer("late", SteeringPolicy::nextStepBoundary);
        FAIL();
    } catch (const SteeringError& e) {
        EXPECT_EQ(e.kind(), SteeringError::Kind::responseEnded);
    }
    bool cancelledTask = false;
    auto other = std::make_shared<SteeringControl>();
    other->cancel();
    // The cancellation came before there was a task to cancel, so it is remembered and the
    // callback runs as soon as it is set.
    other->setTask([&] { cancelledTask = true; });
    EXPECT_TRUE(cancelledTask);
    EXPECT_THROW(other->take(true), CancellationError);
    // Cancelled, then wound up before the task was handed over: the task is still cancelled.
    bool lateTaskCancelled = false;
    auto wound = std::make_shared<SteeringControl>();
    wound->cancel();
    wound->finish();
    wound->setTask([&] { lateTaskCancelled = true; });
    EXPECT_TRUE(lateTaskCancelled);
}

/*
 * Runs the generation entry points on a fake model at temperature 0, so the tokens each run should
 * give can be taken beforehand from the model's own greedy list. A prompt goes in directly or
 * through a prepared iterator, and comes back as a finished result or as a stream of events that
 * carries its counts and stop reason in an info event. Where a stop token is picked from the
 * greedy list, the expected length is the index of its first occurrence, because the same token
 * may appear earlier than the picked place. Streams are drained until next() gives nothing before
 * their contents are judged.
 */
#include "FakeTokenizer.h"
#include "GenerationFakeModel.h"

#include "PellucorCommon/Generation/Generate.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace pellucor::testing;

// The limit, a stop token and the callback each end a run here, and each leaves its own stop
// reason: length, stop or cancelled.
TEST(GenerateEntryPointTests, SynchronousRunsStopOnLimitStopTokenAndCallback) {
    auto model = std::make_shared<FakeLanguageModel>();
    auto tokenizer = FakeTokenizer::withBytes();
    ModelContext context(ModelConfiguration::directory("/models/test"), model, nullptr, tokenizer);
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = 6;
    const auto expected = model->greedy({1, 2}, 6);

    std::vector<std::size_t> lengths;
    auto result = generate(promptInput({1, 2}), parameters, context, [&](const std::vector<TokenId>& kept) {
        // This callback form gets the whole list kept so far, so its size grows by one per call;
        // the form taking a single TokenId, used below, gets one token at a time.
        lengths.push_back(kept.size());
        return GenerateDisposition::more;
    });
    EXPECT_EQ(result.tokenIds, expected);
    EXPECT_EQ(result.output.size(), 6u);
    EXPECT_EQ(result.promptTokenCount(), 2);
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));

    // The context's configuration supplies the end-of-sequence ids.
    ModelConfiguration stopping = ModelConfiguration::directory("/models/test");
    stopping.eosTokenIds = {expected[3]};
    ModelContext stoppingContext(stopping, model, nullptr, tokenizer);
    auto stopped = generate(promptInput({1, 2}), parameters, stoppingContext, [](TokenId) { return GenerateDisposition::more; });
    // If the greedy list began 4, 7, 9, 7, then expected[3] would be 7, first seen at index 1, and
    // the run would end with one token counted. The stop token itself is not counted.
    auto firstStop = std::find(expected.begin(), expected.end(), expected[3]) - expected.begin();
    EXPECT_EQ(stopped.generationTokenCount, firstStop);
    EXPECT_EQ(stopped.stopReason, GenerateStopReason::stop);

    int calls = 0;
    // The token on which the callback answers stop still counts, so stopping at the second call
    // gives 2 and not 1.
    auto early = generate(promptInput({1, 2}), parameters, context, [&](TokenId) {
        return ++calls == 2 ? GenerateDisposition::stop : GenerateDisposition::more;
    });
    EXPECT_EQ(early.generationTokenCount, 2);
    EXPECT_EQ(early.stopReason, GenerateStopReason::cancelled);

    auto full = generate(promptInput({1, 2}), parameters, context, [](TokenId) { return GenerateDisposition::more; });
    EXPECT_EQ(full.stopReason, GenerateStopReason::length);

    // No token asked for: nothing kept, stop reason length.
    GenerateParameters none = parameters;
    none.maxTokens = 0;
    auto empty = generate(promptInput({1, 2}), none, context, [](TokenId) { return GenerateDisposition::more; });
    EXPECT_EQ(empty.generationTokenCount, 0);
    EXPECT_EQ(empty.stopReason, GenerateStopReason::length);
}

TEST(GenerateEntryPointTests, PreparedIteratorFormsShareTheCaches) {
    auto model = std::make_shared<FakeLanguageModel>(16);
    auto tokenizer = FakeTokenizer::withBytes();
    ModelConfiguration configuration = ModelConfiguration::directory("/models/test");
    ModelContext context(configuration, model, nullptr, tokenizer);
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = 4;
    const auto expected = model->greedy({3, 4}, 4);

    // The iterator is built with the parameters, and generate is given none, so the limit of 4
    // tokens has to come from the iterator.
    TokenIterator iterator(promptInput({3, 4}), model, std::nullopt, std::nullopt, parameters);
    auto result = generate(promptInput({3, 4}), context, iterator,
                           [](const std::vector<TokenId>&) { return GenerateDisposition::more; });
    EXPECT_EQ(result.tokenIds, expected);

    // The streamed form over a prepared iterator: no tools, text events and one info.
    TokenIterator streamed(promptInput({3, 4}), model, std::nullopt, std::nullopt, parameters);
    // A fresh iterator is used for each form, since the one before has already given out its 4
    // tokens.
    auto text = generate(promptInput({3, 4}), context, streamed);
    std::optional<GenerateCompletionInfo> info;
    while (auto e = text.next())
        if (e->kind == Generation::Kind::info) info = e->info;
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->generationTokenCount, 4);

    // The raw-token task over a prepared iterator, with the end-of-sequence token included.
    configuration.eosTokenIds = {expected[1]};
    TokenIterator raw(promptInput({3, 4}), model, std::nullopt, std::nullopt, parameters);
    // The last argument asks for the stop token to be delivered as well, which is why the expected
    // ids reach one past firstStop. If the stop token first appears at index 1, two ids arrive.
    auto tokens = generateTokenTask(2, configuration, tokenizer, raw, true);
    std::vector<TokenId> ids;
    while (auto e = tokens.events.next())
        if (e->kind == TokenGeneration::Kind::token) ids.push_back(e->token);
    const auto firstStop = std::find(expected.begin(), expected.end(), expected[1]) - expected.begin();
    EXPECT_EQ(ids, std::vector<TokenId>(expected.begin(), expected.begin() + firstStop + 1));

    // The text task over any iterator stops by the configuration it is given.
    auto task = generateTask(2, configuration, tokenizer,
                             std::make_unique<TokenIterator>(promptInput({3, 4}), model, std::nullopt, std::nullopt,
                                                             parameters),
                             std::nullopt, std::nullopt, ToolCallPolicy{}, false);
    std::optional<GenerateCompletionInfo> taskInfo;
    while (auto e = task.events.next())
        if (e->kind == Generation::Kind::info) taskInfo = e->info;
    ASSERT_TRUE(taskInfo.has_value());
    // Unlike the raw run above, which delivers the stop token, the count here ends before it, so
    // for a first occurrence at index 1 it is 1.
    EXPECT_EQ(taskInfo->generationTokenCount, firstStop);
    EXPECT_EQ(taskInfo->stopReason, GenerateStopReason::stop);
}

TEST(GenerateEntryPointTests, StreamedTextAndTokens) {
    auto model = std::make_shared<FakeLanguageModel>(16);
    auto tokenizer = FakeTokenizer::withBytes();
    ModelContext context(ModelConfiguration::directory("/models/test"), model, nullptr, tokenizer);
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = 5;
    // Under a wired-memory ticket the run is the same.
    auto tokens = generateTokens(promptInput({5, 6}), std::nullopt, std::nullopt, parameters, context, false, {},
                                 tensor::WiredMemoryTicket(1 << 20));
    std::vector<TokenId> ids;
    int infos = 0;
    while (auto e = tokens.next()) {
        if (e->kind == TokenGeneration::Kind::info) ++infos;
        else ids.push_back(e->token);
    }
    // The greedy list is asked for after the run and must still match, so a run may not change
    // what the fake model answers.
    EXPECT_EQ(ids, model->greedy({5, 6}, 5));
    EXPECT_EQ(infos, 1);

    auto text = generate(promptInput({5, 6}), std::nullopt, std::nullopt, parameters, context);
    std::vector<Generation> events;
    while (auto e = text.next()) events.push_back(*e);
    // This has to be an ASSERT: calling back() on an empty vector is undefined, so the test must
    // leave here if no event came.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Generation::Kind::info);
    EXPECT_EQ(events.back().info->generationTokenCount, 5);
    // Together with the check on the last event, this fixes the order: text events first, then
    // exactly one info that closes the stream.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Generation& g) { return g.kind == Generation::Kind::info; }), 1);
}

TEST(GenerateEntryPointTests, PreparationErrorsComeBeforeAnyStream) {
    auto model = std::make_shared<FakeLanguageModel>();
    ModelContext context(ModelConfiguration::directory("/models/test"), model, nullptr, FakeTokenizer::withBytes());
    GenerateParameters parameters;
    GenerationComponents components;
    // The exception must leave the generate call itself. No stream is read here, so an error held
    // back until the first next() would fail the test.
    components.parameterValidator = [](const GenerateParameters&) { throw std::invalid_argument("refused"); };
    EXPECT_THROW(generate(promptInput({1}), std::nullopt, std::nullopt, parameters, context, components),
                 std::invalid_argument);
}

TEST(GenerateEntryPointTests, CompletionSummary) {
    GenerateCompletionInfo info;
    info.promptTokenCount = 12;
    info.cachedPromptTokenCount = 36;
    info.promptTime = 0.05;
    info.generationTokenCount = 100;
    info.generateTime = 4;
    // The rates are 12 / 0.05 = 240 and 100 / 4 = 25. Cached tokens are not part of
    // promptTokenCount, so the whole prompt is 12 + 36 = 48 and the efficiency 36 / 48 = 75%.
    EXPECT_EQ(info.summary(), "Prompt:     12 tokens, 240 tokens/s, 0.05s\n"
                              "Generation: 100 tokens, 25 tokens/s, 4s\n"
                              "Cache:      36/48 prompt tokens reused, 75% efficiency");
    // With nothing reused, the cache line speaks only of the dropped tokens.
    info.cachedPromptTokenCount = 0;
    info.evictedTokenCount = 3;
    // A reasoning count that is set to 0 still prints its line, whereas the first summary, where
    // it was left unset, has none.
    info.reasoningTokenCount = 0;
    info.answerTokenCount = 100;
    EXPECT_EQ(info.summary(), "Prompt:     12 tokens, 240 tokens/s, 0.05s\n"
                              "Generation: 100 tokens, 25 tokens/s, 4s\n"
                              "Cache:      3 context tokens dropped\n"
                              "Reasoning:  0 tokens, answer: 100 tokens");
    // No prompt tokens at all would make the ratio 0 / 0; it must be 0, as NaN would fail this
    // comparison.
    EXPECT_DOUBLE_EQ(GenerateCompletionInfo{}.cacheEfficiency(), 0.0);

    // Rates and times are decimal numbers, never in exponent notation, whatever their size; a
    // rate over a zero time is the platform's text for infinity. The result's summary writes
    // them the same way.
    struct Case {
        std::int64_t tokens;
        double seconds;
        const char* line;
    };
    // 2500 / 0.002 is 1250000, which default stream formatting would write as 1.25e+06. Times and
    // fractional rates show at most six significant digits here, so 1234.5678 becomes 1234.57 and
    // 7 / 1234.5678 becomes 0.00567.
    for (const Case& c : {Case{2500, 0.002, "Prompt:     2500 tokens, 1250000 tokens/s, 0.002s"},
                          Case{3, 0.0000125, "Prompt:     3 tokens, 240000 tokens/s, 0.0000125s"},
                          Case{7, 1234.5678, "Prompt:     7 tokens, 0.00567 tokens/s, 1234.57s"},
                          Case{5, 0, "Prompt:     5 tokens, inf tokens/s, 0s"}}) {
        SCOPED_TRACE(c.line);
        GenerateCompletionInfo timed;
        timed.promptTokenCount = c.tokens;
        timed.promptTime = c.seconds;
        timed.generateTime = 1;
        // Only the text up to the first newline is compared, so the generation line does not
        // matter to these cases.
        EXPECT_EQ(timed.summary().substr(0, timed.summary().find('\n')), c.line);
        GenerateResult result;
        // The result has no prompt count set here; it has to take it from the length of the input
        // tokens, whose values play no part.
        result.inputText = LMInput::Text{tensor::zeros({c.tokens}, tensor::int32), std::nullopt};
        result.promptTime = c.seconds;
        result.generateTime = 1;
        EXPECT_EQ(result.summary().substr(0, result.summary().find('\n')), c.line);
    }
}

TEST(GenerateEntryPointTests, ProtocolDecoderDecidesStopping) {
    // The decoder adds the 3rd greedy token as a stop token and wants to see it: it arrives as an
    // event but does not count as generated.
    auto model = std::make_shared<FakeLanguageModel>();
    const auto expected = model->greedy({1, 2}, 8);
    // push and finish accept everything and emit nothing, so the two stop token methods are all
    // that this decoder adds to the run.
    struct StopDecoder final : TokenStreamDecoder {
        TokenId stop = 0;
        std::set<TokenId> additionalStopTokenIDs() const override { return {stop}; }
        bool receivesStopTokens() const override { return true; }
        bool push(TokenId, const TokenStreamEmit&) override { return true; }
        bool finish(const TokenStreamEmit&) override { return true; }
    } decoder;
    // The stop token must be set before the task is started below, because until then the decoder
    // would name token 0.
    decoder.stop = expected[2];
    // This configuration sets no end-of-sequence ids, so a stop at the chosen token has to come
    // from the decoder.
    ModelContext context(ModelConfiguration::directory("/models/test"), model, nullptr, FakeTokenizer::withBytes());
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = 8;
    // The task receives the decoder's address. The decoder is a local of this test and lives until
    // after the loop below has drained the stream.
    auto stream = generateProtocolTokensTask(promptInput({1, 2}), std::nullopt, std::nullopt, parameters, context, &decoder);
    std::vector<TokenId> ids;
    std::optional<GenerateCompletionInfo> info;
    while (auto e = stream.events.next()) {
        if (e->kind == TokenGeneration::Kind::info) info = e->info;
        else ids.push_back(e->token);
    }
    const auto firstStop = std::find(expected.begin(), expected.end(), expected[2]) - expected.begin();
    // With a first occurrence at index 2, three ids arrive while the info counts two.
    EXPECT_EQ(ids, std::vector<TokenId>(expected.begin(), expected.begin() + firstStop + 1));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->generationTokenCount, firstStop);
    EXPECT_EQ(info->stopReason, GenerateStopReason::stop);
}

TEST(GenerateEntryPointTests, BareModelFormStopsOnItsExtraEndTokens) {
    auto model = std::make_shared<FakeLanguageModel>(16);
    // The model starts in training mode so that the checks after the run can tell that generate
    // switched it off, and did so before the prompt was processed.
    model->train(true);
    auto tokenizer = FakeTokenizer::withBytes();
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = 6;
    const auto expected = model->greedy({5, 6}, 6);
    auto full = generate(std::vector<TokenId>{5, 6}, parameters, model, tokenizer, std::nullopt,
                         [](const std::vector<TokenId>&) { return GenerateDisposition::more; });
    EXPECT_EQ(full.tokenIds, expected);
    EXPECT_FALSE(model->training());
    EXPECT_FALSE(model->prefilledInTraining);
    EXPECT_EQ(full.promptTokenCount(), 2);

    // The third token's text as an extra end token ends the run before it.
    const std::vector<TokenId> thirdId{expected[2]};
    // Extra end tokens are passed as text, so the id is decoded here and the run has to find the
    // same id again from that string.
    const std::string third = tokenizer->decode(thirdId);
    auto stopped = generate(std::vector<TokenId>{5, 6}, parameters, model, tokenizer, std::set<std::string>{third},
                            [](const std::vector<TokenId>&) { return GenerateDisposition::more; });
    const auto firstStop = std::find(expected.begin(), expected.end(), expected[2]) - expected.begin();
    // There is no + 1 here: the end token is left out of the kept tokens.
    EXPECT_EQ(stopped.tokenIds, std::vector<TokenId>(expected.begin(), expected.begin() + firstStop));

    // A negative id is not a valid token, and the prompt is refused with an exception instead of
    // being run.
    EXPECT_THROW(generate(std::vector<TokenId>{-1}, parameters, model, tokenizer, std::nullopt,
                          [](const std::vector<TokenId>&) { return GenerateDisposition::more; }),
                 std::invalid_argument);

    ModelConfiguration configuration("example/model");
    // The very first generated token is now an end token, so nothing is counted. The reason is
    // stop, which tells this run apart from an empty one caused by a limit of 0.
    configuration.eosTokenIds = {expected[0]};
    ModelContext context(configuration, model, nullptr, tokenizer);
    auto info = generate(promptInput({5, 6}), parameters, context, [](TokenId) { return GenerateDisposition::more; });
    EXPECT_EQ(info.generationTokenCount, 0);
    EXPECT_EQ(info.stopReason, GenerateStopReason::stop);
}

/*
 * Runs language-model generation from a prompt in two ways: a blocking loop that hands kept tokens
 * to a callback and returns a result, and stream entry points that build a token iterator and give
 * it to generateLoopTask. The entry points first reduce the model configuration to generation
 * conventions, which supply the stop tokens, stop strings, tool format and reasoning setup for
 * both ways. The streaming side pairs an iterator (plain, block-diffusion, draft-model or MTP)
 * with a handler that yields either text and tool events or raw tokens. Iterators own the run's
 * position and counters, so they are built before a loop starts and moved or copied into it.
 */
#include "PellucorCommon/Generation/Generate.h"

#include "PellucorCommon/Generation/BlockDiffusionTokenIterator.h"

#include "PellucorCommon/Decoding/StandardTokenStreamDecoder.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <chrono>
#include <limits>

namespace pellucor {

namespace {

// Carries what one blocking run measured, before makeResult or makeInfo shapes it for the caller.
// The prompt's cost is held in two parts, promptTime for the wait inside the loop and
// promptPrefillTime as reported by the iterator, and both shapers add them up.
struct SynchronousGenerationLoopResult {
    std::vector<TokenId> generatedTokenIds;
    double promptTime = 0;
    double generateTime = 0;
    double promptPrefillTime = 0;
    GenerateStopReason stopReason = GenerateStopReason::stop;
    std::int64_t evictedTokenCount = 0;
    // Stays empty when the iterator does not track reasoning, which keeps "not tracked" distinct
    // from a count of zero.
    std::optional<std::int64_t> reasoningTokenCount;
};

// Runs the loop on a copy of the iterator; `didGenerate(kept, token)` answers for every kept token.
template <typename Callback>
SynchronousGenerationLoopResult runSynchronousGenerationLoop(const ModelGenerationConventions& conventions,
                                                             const Tokenizer* tokenizer, TokenIterator iterator,
                                                             Callback&& didGenerate) {
    using Clock = std::chrono::steady_clock;
    SynchronousGenerationLoopResult result;
    auto start = Clock::now();
    const auto stopIds = buildStopTokenIds(conventions, tokenizer);
    // The tokenizer may be null here; then no unknown-token check applies and only the ids in
    // stopIds end the run.
    const auto unknown = tokenizer ? tokenizer->unknownTokenId() : std::nullopt;
    // Read once up front, so an iterator has to report a reasoning count, even zero, before its
    // first token for the loop to feed tokens back to it.
    const bool tracksReasoning = iterator.reasoningTokenCount().has_value();
    bool sawToken = false;
    std::optional<GenerateStopReason> reason;
    while (true) {
        // The limit is tested before a token is requested, so a limit of 0 never calls next(): the
        // result is empty and the stop reason becomes length, since 0 >= 0 holds again after the
        // loop.
        if (iterator.maxTokens() && iterator.tokenCount() >= *iterator.maxTokens()) break;
        auto token = iterator.next();
        if (!token) break;
        // The first token splits the clock: the time until it arrives goes to promptTime, and
        // start is reset so that generateTime covers only what follows. This happens before the
        // stop check, so a run whose very first token is a stop token still reports a prompt time.
        // If no token arrives, start is never reset and the whole wait lands in generateTime.
        if (!sawToken) {
            auto now = Clock::now();
            result.promptTime = std::chrono::duration<double>(now - start).count();
            start = now;
            sawToken = true;
        }
        // A stop or unknown token ends the run before it is stored, so it appears neither in the
        // result nor in the callback, and it is not recorded for reasoning.
        if ((unknown && *token == *unknown) || stopIds.count(*token)) {
            reason = GenerateStopReason::stop;
            break;
        }
        result.generatedTokenIds.push_back(*token);
        // Recorded before the callback runs, so a token on which the callback stops is still
        // counted, matching its place in generatedTokenIds.
        if (tracksReasoning) iterator.recordEmittedToken(*token);
        // The callback sees a token only after it was kept, so answering stop does not remove it.
        // Stopping on the third token returns three tokens with the reason cancelled.
        if (didGenerate(result.generatedTokenIds, *token) == GenerateDisposition::stop) {
            reason = GenerateStopReason::cancelled;
            break;
        }
    }
    // Two exits leave the reason unset: the limit check and an empty next(). Testing the limit
    // again tells them apart, and the limit wins if both hold.
    if (!reason) {
        // At the limit the run ended for length; a source that ran dry before it gave no end token.
        reason = iterator.maxTokens() && iterator.tokenCount() >= *iterator.maxTokens() ? GenerateStopReason::length
                                                                                       : GenerateStopReason::cancelled;
    }
    // The clock is read before finalizing and synchronizing, so the time those two steps take is
    // not charged to generation speed.
    const auto end = Clock::now();
    // Has to come after the last next() call and before the counts below, so that they describe
    // the finished run.
    iterator.finalizeGeneration();
    const auto kept = std::int64_t(result.generatedTokenIds.size());
    // The clamp keeps the reasoning count within the tokens kept, because makeInfo subtracts it
    // from that total. With 10 kept tokens and a reported 12, the result is 10, which leaves 0
    // answer tokens and not -2.
    if (auto reasoning = iterator.reasoningTokenCount()) result.reasoningTokenCount = std::clamp<std::int64_t>(*reasoning, 0, kept);
    tensor::synchronize();
    result.generateTime = std::chrono::duration<double>(end - start).count();
    result.promptPrefillTime = iterator.promptPrefillTime();
    result.stopReason = *reason;
    result.evictedTokenCount = iterator.evictedTokenCount();
    return result;
}

// Takes the loop result by value so the token ids can be moved out of it. The text is decoded from
// result.tokenIds because the loop's own vector has already been given away by then. Without a
// tokenizer the ids are still returned and the output keeps its default value.
GenerateResult makeResult(const LMInput& input, const ModelContext& context, SynchronousGenerationLoopResult loop) {
    GenerateResult result;
    result.inputText = input.text;
    result.tokenIds = std::move(loop.generatedTokenIds);
    if (context.tokenizer) result.output = context.tokenizer->decode(result.tokenIds, false);
    // The loop's clock starts after the iterator was built, so the prefill time the iterator
    // reports is added here. A prefill of 0.40 s and a first-token wait of 0.05 s give a prompt
    // time of 0.45 s.
    result.promptTime = loop.promptTime + loop.promptPrefillTime;
    result.generateTime = loop.generateTime;
    return result;
}

// The counterpart of makeResult for callers that took tokens one by one: it keeps counts, times
// and the stop reason but not the ids or the text.
GenerateCompletionInfo makeInfo(const LMInput& input, const SynchronousGenerationLoopResult& loop) {
    GenerateCompletionInfo info;
    info.promptTokenCount = input.text.tokens.size();
    info.generationTokenCount = std::int64_t(loop.generatedTokenIds.size());
    info.evictedTokenCount = loop.evictedTokenCount;
    info.reasoningTokenCount = loop.reasoningTokenCount;
    // Splits the total only when reasoning was tracked: 50 generated tokens with 20 of reasoning
    // give 30 answer tokens. Otherwise both counts stay unset.
    if (loop.reasoningTokenCount) info.answerTokenCount = info.generationTokenCount - *loop.reasoningTokenCount;
    info.promptTime = loop.promptTime + loop.promptPrefillTime;
    info.generateTime = loop.generateTime;
    info.stopReason = loop.stopReason;
    return info;
}

// Used by the blocking overloads that are not given an iterator. It passes no cache and no model
// state, and default components, so a caller who needs any of these has to build the TokenIterator
// and use the overload that accepts one.
TokenIterator prepareIterator(const LMInput& input, const GenerateParameters& parameters,
                              std::shared_ptr<LanguageModel> model) {
    return TokenIterator(input, std::move(model), std::nullopt, std::nullopt, parameters, GenerationComponents{});
}

// Builds the handler that turns tokens into text and tool-call events. The tokenizer is shared
// with the generation loop, so callers pass a copy of the pointer and keep their own.
std::unique_ptr<TextToolTokenLoopHandler> textHandler(std::shared_ptr<const Tokenizer> tokenizer,
                                                      const ModelGenerationConventions& conventions,
                                                      std::optional<ToolDeclarations> tools, const ToolCallPolicy& policy,
                                                      bool primedInside) {
    std::set<std::string> stopStrings;
    // Explicit stop strings replace the extra end tokens and are not merged with them. Stop
    // strings {"A"} with extra end tokens {"B"} stop only on "A" here, and a set that is present
    // but empty leaves no stop strings at all.
    if (conventions.stopStrings)
        stopStrings = *conventions.stopStrings;
    else
        stopStrings.insert(conventions.extraEOSTokens.begin(), conventions.extraEOSTokens.end());
    std::optional<ReasoningPair> reasoning;
    // primedInside matters only together with a reasoning configuration; without one the handler
    // gets no reasoning pair and the flag is dropped.
    if (conventions.reasoningConfig) reasoning = ReasoningPair{*conventions.reasoningConfig, primedInside};
    // A configuration that names no tool-call format is read as JSON.
    return std::make_unique<TextToolTokenLoopHandler>(std::move(tokenizer), stopStrings,
                                                      conventions.toolCallFormat.value_or(ToolCallFormat::json),
                                                      std::move(tools), policy, reasoning);
}

// The block-diffusion iterator for a block-diffusion model, else the token iterator.
std::unique_ptr<TokenIteratorProtocol> makeIterator(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                                    std::optional<LMOutputState> state,
                                                    const GenerateParameters& parameters, const ModelContext& context,
                                                    const GenerationComponents& components) {
    // The model's runtime type picks the iterator. The cast returns a shared pointer, so the
    // block-diffusion iterator keeps the model alive just as the plain one can.
    if (auto diffusion = std::dynamic_pointer_cast<BlockDiffusionLanguageModel>(context.model)) {
        // Validation comes before the caches are created, so rejected settings fail before any
        // cache is allocated or taken over from the caller's argument.
        BlockDiffusionTokenIterator::validate(parameters, components, *diffusion);
        KVCachePlan plan = parameters.kvCachePlan();
        // A supplied cache is moved in to continue from; otherwise the model creates a new one
        // from the same parameters that gave the cache plan.
        auto caches = cache ? std::move(*cache) : diffusion->newCache(parameters);
        auto storage = std::make_shared<KVCacheStorage>(std::move(caches), plan);
        return std::make_unique<BlockDiffusionTokenIterator>(input, diffusion, storage, parameters);
    }
    return std::make_unique<TokenIterator>(input, context.model, std::move(cache), std::move(state), parameters, components);
}

// Goes by the capability the model declares and not by its C++ type, unlike makeIterator, so a
// model has to report blockDiffusion to be turned away here.
void refuseBlockDiffusion(const LanguageModel& model) {
    if (model.capabilities().contains(LMModelCapabilities::blockDiffusion))
        throw GenerateError::unsupportedSpeculativeDecoding(model.typeName());
}

// Builds the iterator that pairs a main model with a draft model. Each has its own optional cache;
// the model state is a single argument. Both model pointers are dereferenced at once and must not
// be null.
std::unique_ptr<TokenIteratorProtocol>
makeSpeculativeIterator(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                        std::optional<LMOutputState> state, const GenerateParameters& parameters,
                        const ModelContext& context, std::shared_ptr<LanguageModel> draftModel,
                        std::optional<std::vector<KVCachePtr>> draftCache, std::int64_t numDraftTokens,
                        const GenerationComponents& components) {
    // Both models are checked, since either one being block-diffusion rules out this way of
    // decoding. The checks stand before the moves below, while draftModel still holds its pointer.
    refuseBlockDiffusion(*context.model);
    refuseBlockDiffusion(*draftModel);
    return std::make_unique<SpeculativeTokenIterator>(input, context.model, std::move(draftModel), std::move(cache),
                                                      std::move(draftCache), std::move(state), parameters, numDraftTokens,
                                                      components);
}

// Builds the iterator for a drafter that works alongside the main model. Unlike the draft-model
// path, it takes no second cache from the caller, and the cache storage is assembled here.
std::unique_ptr<TokenIteratorProtocol> makeMTPIterator(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                                       const GenerateParameters& parameters, const ModelContext& context,
                                                       std::shared_ptr<MTPDrafterModel> mtpDrafter, std::int64_t blockSize,
                                                       const GenerationComponents& components) {
    // Runs first because it needs mtpDrafter before it is moved into the iterator, and so that a
    // mismatched pair is refused before caches are created. The drafter must not be null.
    mtpDrafter->validateCompatibility(*context.model);
    KVCachePlan plan = parameters.kvCachePlan();
    auto caches = cache ? std::move(*cache) : context.model->newCache(parameters);
    auto storage = std::make_shared<KVCacheStorage>(std::move(caches), plan);
    return std::make_unique<MTPSpeculativeTokenIterator>(input, context.model, std::move(mtpDrafter), storage, std::nullopt,
                                                         std::nullopt, parameters, blockSize, components);
}

// Tells whether the prompt already leaves the model inside a reasoning section, so that the
// handler starts in the right state. Without a tokenizer the answer is false, and the short
// circuit keeps the null pointer from being dereferenced.
bool primes(const LMInput& input, const ModelGenerationConventions& conventions, const ModelContext& context) {
    return context.tokenizer && promptPrimesReasoning(input, conventions, *context.tokenizer);
}

// Starts the loop with the text-and-tool handler.
GenerationStream<Generation, IgnoringGeneratedTokens::Result>
startText(const LMInput& input, const ModelContext& context, const ModelGenerationConventions& conventions,
          std::unique_ptr<TokenIteratorProtocol> iterator, std::optional<tensor::WiredMemoryTicket> ticket,
          std::optional<ToolDeclarations> tools, const ToolCallPolicy& policy, bool primed) {
    // The context's tokenizer is shared with both the handler and the loop, so the handler decodes
    // with the same one the loop uses for its stop tokens.
    auto handler = textHandler(context.tokenizer, conventions, std::move(tools), policy, primed);
    return generateLoopTask<Generation>(input.text.tokens.size(), conventions, context.tokenizer, std::move(iterator), false,
                                        std::unique_ptr<TokenLoopHandler<Generation>>(std::move(handler)), {}, nullptr,
                                        std::move(ticket));
}

} // namespace

// Copies out the parts of a model configuration that generation needs, so the loops and handlers
// do not depend on the whole configuration. Both the blocking and the streaming paths go through
// here, which keeps their end tokens alike; a new field that affects stopping has to be copied
// here to reach either.
ModelGenerationConventions generationConventions(const ModelConfiguration& configuration) {
    ModelGenerationConventions conventions;
    conventions.eosTokenIds.insert(configuration.eosTokenIds.begin(), configuration.eosTokenIds.end());
    conventions.extraEOSTokens.assign(configuration.extraEOSTokens.begin(), configuration.extraEOSTokens.end());
    conventions.stopStrings = configuration.stopStrings;
    conventions.toolCallFormat = configuration.toolCallFormat;
    conventions.reasoningConfig = configuration.reasoningConfig;
    return conventions;
}

// Flattens the prompt to one list whatever its shape: {1, 5} gives 5 ids and {2, 3} gives 6. The
// conversion to int64 comes first so that the array's element type matches the vector read from
// it.
std::vector<std::int64_t> GenerateResult::promptTokens() const {
    return tensor::reshape(tensor::asType(inputText.tokens, tensor::int64), {-1}).toVector<std::int64_t>();
}

// Two lines, prompt then generation, each with token count, rate and seconds. The prompt time
// includes prefill, as set in makeResult, so the prompt rate covers all prompt work.
std::string GenerateResult::summary() const {
    return "Prompt:     " + std::to_string(promptTokenCount()) + " tokens, " + summaryDecimal(promptTokensPerSecond()) +
           " tokens/s, " + summaryDecimal(promptTime) + "s\nGeneration: " + std::to_string(generationTokenCount()) + " tokens, " +
           summaryDecimal(tokensPerSecond()) + " tokens/s, " + summaryDecimal(generateTime) + "s";
}

// ---- Synchronous ------------------------------------------------------------------------------

GenerateResult generate(const std::vector<TokenId>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model, std::shared_ptr<const Tokenizer> tokenizer,
                        const std::optional<std::set<std::string>>& extraEOSTokens,
                        const DidGenerateTokens& didGenerate) {
    std::vector<std::int32_t> ids;
    ids.reserve(promptTokens.size());
    for (TokenId id : promptTokens) {
        // Model input is built from 32-bit ids, so the range is checked before narrowing: -1
        // throws, 2147483647 passes, and a larger id throws instead of being cut to a different
        // token. Nothing has touched the model at this point.
        if (id < 0 || id > std::numeric_limits<std::int32_t>::max())
            throw std::invalid_argument("Prompt token id " + std::to_string(id) + " is outside the token id range.");
        ids.push_back(std::int32_t(id));
    }
    // The prompt becomes a one-dimensional array whose length is the number of ids, so an empty
    // list gives shape {0}.
    const LMInput input = LMInput::fromTokens(tensor::Array(ids, {std::int64_t(ids.size())}, tensor::int32));
    // The context needs a configuration, but the caller supplied only a model and a tokenizer. Of
    // its fields only the extra end tokens are filled in, and they reach the loop through
    // generationConventions.
    ModelConfiguration placeholder("pellucor/placeholder-model", "main");
    if (extraEOSTokens) placeholder.extraEOSTokens = *extraEOSTokens;
    // The context switches the model out of training mode before the prompt is prefilled.
    ModelContext context(std::move(placeholder), std::move(model), std::make_shared<StandInUserInputProcessor>(),
                         std::move(tokenizer));
    // Uses context.model because the model parameter was moved into the context above and is now
    // null.
    return generate(input, context, prepareIterator(input, parameters, context.model), didGenerate);
}

GenerateResult generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                        const DidGenerateTokens& didGenerate) {
    return generate(input, context, prepareIterator(input, parameters, context.model), didGenerate);
}

// Differs from the overload above by its callback: one that takes a single token selects this
// version, which returns counts and timings in place of the text.
GenerateCompletionInfo generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                                const DidGenerateToken& didGenerate) {
    return generate(input, context, prepareIterator(input, parameters, context.model), didGenerate);
}

// The blocking overloads that return a GenerateResult end here. The iterator is taken by const
// reference and copied into the loop, so the caller's own object keeps its position and counters.
GenerateResult generate(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                        const DidGenerateTokens& didGenerate) {
    // The tokenizer is passed as a raw pointer, which is enough because the context outlives this
    // blocking call. The small lambda drops the single token, as this callback wants the full list
    // kept so far.
    auto loop = runSynchronousGenerationLoop(generationConventions(context.configuration), context.tokenizer.get(),
                                             iterator,
                                             [&](const std::vector<TokenId>& kept, TokenId) { return didGenerate(kept); });
    return makeResult(input, context, std::move(loop));
}

// Same loop as above, but the callback gets only the newest token, and the result is moved nowhere
// since makeInfo just reads it.
GenerateCompletionInfo generate(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                                const DidGenerateToken& didGenerate) {
    auto loop = runSynchronousGenerationLoop(generationConventions(context.configuration), context.tokenizer.get(),
                                             iterator,
                                             [&](const std::vector<TokenId>&, TokenId token) { return didGenerate(token); });
    return makeInfo(input, loop);
}

// ---- Asynchronous -----------------------------------------------------------------------------

AsyncEventStream<Generation> generate(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                      std::optional<LMOutputState> state, const GenerateParameters& parameters,
                                      const ModelContext& context, const GenerationComponents& components,
                                      std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket, std::optional<ToolDeclarations> tools) {
    const auto conventions = generationConventions(context.configuration);
    const bool primed = primes(input, conventions, context);
    // The cache and state are moved into the iterator, so a caller's vector is handed over here.
    // Problems found while building it are thrown from this call and do not arrive as stream
    // events.
    auto iterator = makeIterator(input, std::move(cache), std::move(state), parameters, context, components);
    // Only the event stream is returned; callers who want the whole GenerationStream use
    // generateTask with an iterator of their own.
    return startText(input, context, conventions, std::move(iterator), std::move(wiredMemoryTicket), std::move(tools),
                     parameters.toolCallPolicy, primed)
        .events;
}

// Takes no model state, because makeMTPIterator always starts the iterator without one.
AsyncEventStream<Generation> generate(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                      const GenerateParameters& parameters, const ModelContext& context,
                                      std::shared_ptr<MTPDrafterModel> mtpDrafter, std::int64_t blockSize,
                                      const GenerationComponents& components, std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket,
                                      std::optional<ToolDeclarations> tools) {
    const auto conventions = generationConventions(context.configuration);
    const bool primed = primes(input, conventions, context);
    auto iterator = makeMTPIterator(input, std::move(cache), parameters, context, std::move(mtpDrafter), blockSize, components);
    return startText(input, context, conventions, std::move(iterator), std::move(wiredMemoryTicket), std::move(tools),
                     parameters.toolCallPolicy, primed)
        .events;
}

AsyncEventStream<Generation> generate(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                      std::optional<LMOutputState> state, const GenerateParameters& parameters,
                                      const ModelContext& context, std::shared_ptr<LanguageModel> draftModel,
                                      std::optional<std::vector<KVCachePtr>> draftCache, std::int64_t numDraftTokens,
                                      const GenerationComponents& components, std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket,
                                      std::optional<ToolDeclarations> tools) {
    const auto conventions = generationConventions(context.configuration);
    // Built before the prompt is examined for reasoning, so an unsupported model pair throws
    // straight away.
    auto iterator = makeSpeculativeIterator(input, std::move(cache), std::move(state), parameters, context,
                                            std::move(draftModel), std::move(draftCache), numDraftTokens, components);
    const bool primed = primes(input, conventions, context);
    return startText(input, context, conventions, std::move(iterator), std::move(wiredMemoryTicket), std::move(tools),
                     parameters.toolCallPolicy, primed)
        .events;
}

// For a caller who has already built the iterator. Tools are absent and the tool-call policy is
// the default one, as there are no parameters here to take them from. The input is still needed
// for the prompt's token count and the reasoning check.
AsyncEventStream<Generation> generate(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                                      std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket) {
    const auto conventions = generationConventions(context.configuration);
    const bool primed = primes(input, conventions, context);
    // The loop takes ownership through a unique_ptr, so the caller's iterator object is copied to
    // the heap.
    return startText(input, context, conventions, std::make_unique<TokenIterator>(iterator), std::move(wiredMemoryTicket), std::nullopt,
                     ToolCallPolicy{},
                     primed)
        .events;
}

// The lower-level entry to text events: the caller supplies the iterator, the prompt's token count
// and whether the prompt ends inside reasoning. None of these is checked against the others, so
// they have to describe the same prompt.
GenerationStream<Generation, IgnoringGeneratedTokens::Result>
generateTask(std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
             std::shared_ptr<const Tokenizer> tokenizer, std::unique_ptr<TokenIteratorProtocol> iterator,
             std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket, std::optional<ToolDeclarations> tools, const ToolCallPolicy& toolCallPolicy,
             bool reasoningPrimedInside) {
    const auto conventions = generationConventions(modelConfiguration);
    // The tokenizer is copied here and moved only in the next statement; moving it here would
    // leave the loop with a null one.
    auto handler = textHandler(tokenizer, conventions, std::move(tools), toolCallPolicy, reasoningPrimedInside);
    return generateLoopTask<Generation>(promptTokenCount, conventions, std::move(tokenizer), std::move(iterator), false,
                                        std::unique_ptr<TokenLoopHandler<Generation>>(std::move(handler)), {}, nullptr,
                                        std::move(wiredMemoryTicket));
}

// ---- Raw token streams ------------------------------------------------------------------------

GenerationStream<TokenGeneration, IgnoringGeneratedTokens::Result>
generateTokenTask(std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
                  std::shared_ptr<const Tokenizer> tokenizer, std::unique_ptr<TokenIteratorProtocol> iterator,
                  bool includeStopToken, std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket) {
    // Uses a raw handler, so tokens come out as ids without stop-string, tool-call or reasoning
    // handling. Stop tokens from the conventions still apply, and includeStopToken is passed to
    // the loop unchanged.
    return generateLoopTask<TokenGeneration>(promptTokenCount, generationConventions(modelConfiguration),
                                             std::move(tokenizer), std::move(iterator), includeStopToken,
                                             std::make_unique<RawTokenLoopHandler>(), {}, nullptr,
                                             std::move(wiredMemoryTicket));
}

// Copies a plain iterator to the heap and forwards to the overload above, which lets callers keep
// their own iterator object.
GenerationStream<TokenGeneration, IgnoringGeneratedTokens::Result>
generateTokenTask(std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
                  std::shared_ptr<const Tokenizer> tokenizer, const TokenIterator& iterator, bool includeStopToken,
                  std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket) {
    return generateTokenTask(promptTokenCount, modelConfiguration, std::move(tokenizer),
                             std::make_unique<TokenIterator>(iterator), includeStopToken, std::move(wiredMemoryTicket));
}

// Builds the iterator that suits the model and returns the whole GenerationStream, whereas
// generateTokens below passes on only its events.
GenerationStream<TokenGeneration, IgnoringGeneratedTokens::Result>
generateTokensTask(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache, std::optional<LMOutputState> state,
                   const GenerateParameters& parameters, const ModelContext& context, bool includeStopToken,
                   const GenerationComponents& components, std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket) {
    auto iterator = makeIterator(input, std::move(cache), std::move(state), parameters, context, components);
    return generateTokenTask(input.text.tokens.size(), context.configuration, context.tokenizer, std::move(iterator),
                             includeStopToken, std::move(wiredMemoryTicket));
}

AsyncEventStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                                 std::optional<LMOutputState> state, const GenerateParameters& parameters,
                                                 const ModelContext& context, bool includeStopToken,
                                                 const GenerationComponents& components, std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket) {
    return generateTokensTask(input, std::move(cache), std::move(state), parameters, context, includeStopToken, components,
                              std::move(wiredMemoryTicket))
        .events;
}

// Raw-token form of draft-model decoding. There is no includeStopToken argument, and the loop is
// told not to include the stop token; the same holds for the drafter overload that follows.
AsyncEventStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                                 std::optional<LMOutputState> state, const GenerateParameters& parameters,
                                                 const ModelContext& context, std::shared_ptr<LanguageModel> draftModel,
                                                 std::optional<std::vector<KVCachePtr>> draftCache,
                                                 std::int64_t numDraftTokens, const GenerationComponents& components,
                                                 std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket) {
    auto iterator = makeSpeculativeIterator(input, std::move(cache), std::move(state), parameters, context,
                                            std::move(draftModel), std::move(draftCache), numDraftTokens, components);
    return generateTokenTask(input.text.tokens.size(), context.configuration, context.tokenizer, std::move(iterator), false,
                             std::move(wiredMemoryTicket))
        .events;
}

AsyncEventStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                                 const GenerateParameters& parameters, const ModelContext& context,
                                                 std::shared_ptr<MTPDrafterModel> mtpDrafter, std::int64_t blockSize,
                                                 const GenerationComponents& components, std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket) {
    auto iterator = makeMTPIterator(input, std::move(cache), parameters, context, std::move(mtpDrafter), blockSize, components);
    return generateTokenTask(input.text.tokens.size(), context.configuration, context.tokenizer, std::move(iterator), false,
                             std::move(wiredMemoryTicket))
        .events;
}

// Streams raw tokens for a caller who decodes them with a protocol decoder. The decoder is
// optional and only consulted for its stop-token needs; the decoding itself is not done here.
GenerationStream<TokenGeneration, IgnoringGeneratedTokens::Result>
generateProtocolTokensTask(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                           std::optional<LMOutputState> state, const GenerateParameters& parameters,
                           const ModelContext& context, const TokenStreamDecoder* decoder,
                           const GenerationComponents& components, std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket) {
    auto iterator = std::make_unique<TokenIterator>(input, context.model, std::move(cache), std::move(state), parameters,
                                                    components);
    // A decoder can add stop ids of its own and ask to receive the stop tokens; without one the
    // handler keeps its defaults. These two answers are read now, and the decoder pointer is not
    // passed on to the loop.
    auto handler = decoder ? std::make_unique<RawTokenLoopHandler>(decoder->additionalStopTokenIDs(),
                                                                   decoder->receivesStopTokens())
                           : std::make_unique<RawTokenLoopHandler>();
    // The loop's own includeStopToken stays false, so a decoder's wish to see stop tokens travels
    // through the handler alone.
    return generateLoopTask<TokenGeneration>(input.text.tokens.size(), generationConventions(context.configuration),
                                             context.tokenizer, std::move(iterator), false,
                                             std::unique_ptr<TokenLoopHandler<TokenGeneration>>(std::move(handler)), {},
                                             nullptr, std::move(wiredMemoryTicket));
}

} // namespace pellucor

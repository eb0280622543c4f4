#pragma once

// The generate entry points. The synchronous forms run the token loop on the calling thread and
// call `didGenerate` after every token; the asynchronous forms prepare an iterator (prefill
// included) on the calling thread and return the event stream of a generation task.

#include "PellucorCommon/Generation/GenerateLoopTask.h"
#include "PellucorCommon/Generation/MTPSpeculativeTokenIterator.h"
#include "PellucorCommon/Generation/SpeculativeTokenIterator.h"
#include "PellucorCommon/Generation/WiredMemoryUtils.h"
#include "PellucorCommon/Loading/ModelConfiguration.h"
#include "PellucorCommon/Tool/DynamicValue.h"

#include <functional>
#include <string>
#include <vector>

namespace pellucor {

struct GenerateResult {
    LMInput::Text inputText;
    std::vector<TokenId> tokenIds;
    std::string output;
    double promptTime = 0;
    double generateTime = 0;

    const std::vector<TokenId>& tokens() const { return tokenIds; }
    std::vector<std::int64_t> promptTokens() const;
    std::int64_t promptTokenCount() const { return inputText.tokens.size(); }
    std::int64_t generationTokenCount() const { return std::int64_t(tokenIds.size()); }
    double promptTokensPerSecond() const { return double(promptTokenCount()) / promptTime; }
    double tokensPerSecond() const { return double(generationTokenCount()) / generateTime; }
    std::string summary() const;
};

using DidGenerateTokens = std::function<GenerateDisposition(const std::vector<TokenId>&)>;
using DidGenerateToken = std::function<GenerateDisposition(TokenId)>;

// What a generation reads of a model configuration: its end-of-sequence ids, extra end tokens,
// stop strings, tool-call format and reasoning markers.
ModelGenerationConventions generationConventions(const ModelConfiguration& configuration);

// Every form that takes a model context stops and formats by the context's configuration.

// ---- Synchronous ------------------------------------------------------------------------------

// A bare model and tokenizer: the run stops on the tokenizer's end-of-sequence token and the ids
// of `extraEOSTokens` (texts the tokenizer knows as one token), under a placeholder
// configuration with nothing else set. The model is switched out of training mode.
GenerateResult generate(const std::vector<TokenId>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model, std::shared_ptr<const Tokenizer> tokenizer,
                        const std::optional<std::set<std::string>>& extraEOSTokens,
                        const DidGenerateTokens& didGenerate);
GenerateResult generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                        const DidGenerateTokens& didGenerate);
GenerateCompletionInfo generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                                const DidGenerateToken& didGenerate);
// With a prepared iterator; the run works on a copy of it whose caches are shared.
GenerateResult generate(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                        const DidGenerateTokens& didGenerate);
GenerateCompletionInfo generate(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                                const DidGenerateToken& didGenerate);

// ---- Asynchronous -----------------------------------------------------------------------------

// A plain generation (the block-diffusion iterator for a block-diffusion model, which ignores
// `state`); fails before any stream exists when preparing the iterator fails.
AsyncEventStream<Generation> generate(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                      std::optional<LMOutputState> state, const GenerateParameters& parameters,
                                      const ModelContext& context, const GenerationComponents& components = {},
                                      std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket = std::nullopt,
                                      std::optional<ToolDeclarations> tools = std::nullopt);
// Speculative decoding with a draft model.
AsyncEventStream<Generation> generate(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                      std::optional<LMOutputState> state, const GenerateParameters& parameters,
                                      const ModelContext& context, std::shared_ptr<LanguageModel> draftModel,
                                      std::optional<std::vector<KVCachePtr>> draftCache, std::int64_t numDraftTokens,
                                      const GenerationComponents& components = {},
                                      std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket = std::nullopt,
                                      std::optional<ToolDeclarations> tools = std::nullopt);
// Multi-token-prediction speculative decoding with a drafter; the drafter's compatibility with
// the model is checked first.
AsyncEventStream<Generation> generate(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                      const GenerateParameters& parameters, const ModelContext& context,
                                      std::shared_ptr<MTPDrafterModel> mtpDrafter, std::int64_t blockSize,
                                      const GenerationComponents& components = {},
                                      std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket = std::nullopt,
                                      std::optional<ToolDeclarations> tools = std::nullopt);
// Over a prepared token iterator (a copy; its caches are shared): no tools, the default
// tool-call policy. Cannot fail.
AsyncEventStream<Generation> generate(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                                      std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);
// Over any prepared iterator: the stream and the task.
GenerationStream<Generation, IgnoringGeneratedTokens::Result>
generateTask(std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
             std::shared_ptr<const Tokenizer> tokenizer, std::unique_ptr<TokenIteratorProtocol> iterator,
             std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket, std::optional<ToolDeclarations> tools, const ToolCallPolicy& toolCallPolicy,
             bool reasoningPrimedInside);

// ---- Raw token streams: token ids instead of text ---------------------------------------------

AsyncEventStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                                 std::optional<LMOutputState> state, const GenerateParameters& parameters,
                                                 const ModelContext& context, bool includeStopToken = false,
                                                 const GenerationComponents& components = {},
                                                 std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);
GenerationStream<TokenGeneration, IgnoringGeneratedTokens::Result>
generateTokensTask(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache, std::optional<LMOutputState> state,
                   const GenerateParameters& parameters, const ModelContext& context, bool includeStopToken = false,
                   const GenerationComponents& components = {},
                                                 std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);
// Raw tokens with speculative decoding by a draft model.
AsyncEventStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                                 std::optional<LMOutputState> state, const GenerateParameters& parameters,
                                                 const ModelContext& context, std::shared_ptr<LanguageModel> draftModel,
                                                 std::optional<std::vector<KVCachePtr>> draftCache,
                                                 std::int64_t numDraftTokens, const GenerationComponents& components = {},
                                                 std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);
// Raw tokens with multi-token-prediction speculative decoding.
AsyncEventStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                                                 const GenerateParameters& parameters, const ModelContext& context,
                                                 std::shared_ptr<MTPDrafterModel> mtpDrafter, std::int64_t blockSize,
                                                 const GenerationComponents& components = {},
                                                 std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);
// Raw tokens whose stopping follows a caller's token-stream decoder (its extra stop ids and
// whether it wants to see stop tokens). Always the token iterator.
GenerationStream<TokenGeneration, IgnoringGeneratedTokens::Result>
generateProtocolTokensTask(const LMInput& input, std::optional<std::vector<KVCachePtr>> cache,
                           std::optional<LMOutputState> state, const GenerateParameters& parameters,
                           const ModelContext& context, const TokenStreamDecoder* decoder,
                           const GenerationComponents& components = {},
                                                 std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);
// Over a prepared iterator: the stream and the task. Cannot fail.
GenerationStream<TokenGeneration, IgnoringGeneratedTokens::Result>
generateTokenTask(std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
                  std::shared_ptr<const Tokenizer> tokenizer, std::unique_ptr<TokenIteratorProtocol> iterator,
                  bool includeStopToken = false, std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);
GenerationStream<TokenGeneration, IgnoringGeneratedTokens::Result>
generateTokenTask(std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
                  std::shared_ptr<const Tokenizer> tokenizer, const TokenIterator& iterator,
                  bool includeStopToken = false, std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket = std::nullopt);

} // namespace pellucor

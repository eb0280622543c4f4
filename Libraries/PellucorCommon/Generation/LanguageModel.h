#pragma once

// The model interface of the generation loop. This holds what the controls of this library need
// of a model; the generation layer extends it.

#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Generation/LMInput.h"
#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include "Tensor/nn/Module.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

// What a model can do besides next-token prediction.
struct LMModelCapabilities {
    static constexpr std::int64_t blockDiffusion = 1;
    std::int64_t rawValue = 0;
    bool contains(std::int64_t option) const { return (rawValue & option) == option; }
};

class Tokenizer;
class ModelCheckpoint;
struct KVCacheStatus;

// Every loadable model is a module tree (its parameters sit under the checkpoint's keys) and
// adopts this interface: the checkpoint hooks the loaders call, the chat conventions it carries,
// and the steps the generation loop drives.
class LanguageModel : public tensor::nn::Module {
public:
    // ---- Loading hooks ------------------------------------------------------------------------

    // Checks that the tokenizer fits the model (special tokens it needs and the like). The
    // default accepts every tokenizer.
    virtual void validate(const Tokenizer& /*tokenizer*/) const {}
    // Prefixes of tensor names the weight loader never reads.
    virtual std::vector<std::string> excludedCheckpointNamespaces() const { return {}; }
    // Called on every checkpoint before it is applied. The default replaces the weights with
    // `sanitize(weights, metadata)`; quantization plan and metadata pass through.
    virtual ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const;
    // Renames, drops or reshapes checkpoint tensors to fit the module tree. The default keeps them.
    virtual tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const { return weights; }
    // The same with the safetensors metadata; the default ignores the metadata.
    virtual tensor::nn::ArrayMap sanitizeWithMetadata(tensor::nn::ArrayMap weights,
                                                      const std::map<std::string, std::string>& /*metadata*/) const {
        return sanitize(std::move(weights));
    }

    // ---- Chat conventions ----------------------------------------------------------------------

    // The tool-call format the model's checkpoint implies, if any.
    virtual std::optional<ToolCallFormat> toolCallFormat() const { return std::nullopt; }
    // The reasoning delimiters the model's checkpoint implies, if any.
    virtual std::optional<ReasoningConfig> reasoningConfig() const { return std::nullopt; }

    // ---- Inference ---------------------------------------------------------------------------

    // Builds derived inference state after the weights are in place (tables and the like).
    virtual void prepareInference() {}

    // The arrays of the model's flattened parameter tree.
    virtual std::vector<tensor::Array> parameterArrays() const;
    // Fresh per-layer caches for a generation. The default gives a model that reports its
    // key/value heads (KVCacheDimensionProvider) one attention cache per layer; any other model
    // must supply its own, and reaching the default is a programming error.
    virtual std::vector<std::shared_ptr<KVCache>> newCache(const GenerateParameters& parameters) const;
    // The prompt step: runs the prompt into the caches (in chunks) and returns what is left for the
    // first decoding step, or finished logits. Every model supplies it (or the form with state).
    virtual PrepareResult prepare(const LMInput& input, std::vector<std::shared_ptr<KVCache>>& caches,
                                  const PrefillParameters& prefill) = 0;
    // The prompt step with the model state carried from an earlier turn. The default ignores the
    // state.
    virtual PrepareResult prepare(const LMInput& input, std::vector<std::shared_ptr<KVCache>>& caches,
                                  const std::optional<LMOutputState>& /*state*/, const PrefillParameters& prefill) {
        return prepare(input, caches, prefill);
    }
    // The prompt step with a window of `windowSize` tokens per chunk (balanced chunking, no
    // callbacks). Named apart from `prepare` so that overrides cannot hide it.
    PrepareResult prepareWindowed(const LMInput& input, std::vector<std::shared_ptr<KVCache>>& caches,
                                  const std::optional<LMOutputState>& state, std::optional<std::int64_t> windowSize) {
        return prepare(input, caches, state, PrefillParameters(windowSize, PrefillParameters::Chunking::balanced));
    }
    // Which cache each layer would get under the parameters, without running the model. The
    // default builds the caches with `newCache` and reports them under the parameters' plan
    // (the disabled plan without parameters).
    virtual KVCacheStatus cacheStatus(const std::optional<GenerateParameters>& parameters) const;
    // One forward pass: tokens [batch, length] to logits [batch, length, vocabulary]. Every
    // model supplies its own; reaching this one is a programming error and stops the process.
    virtual LMOutput forward(const LMInput::Text& /*input*/, std::vector<std::shared_ptr<KVCache>>& /*caches*/) {
        fatalError(("callAsFunction(inputs:cache:) not implemented for " + typeName()).c_str());
    }
    // One forward pass that may read and return model state. The default passes neither the
    // mask nor the state on and returns no state.
    virtual LMOutput forward(const LMInput::Text& input, std::vector<std::shared_ptr<KVCache>>& caches,
                             const std::optional<LMOutputState>& /*state*/) {
        LMOutput output = forward(input, caches);
        output.state.reset();
        return output;
    }
    // The step the token loop calls for every decoding step.
    virtual LMOutput nextTokenLogits(const LMInput::Text& input, std::vector<std::shared_ptr<KVCache>>& caches,
                                     const std::optional<LMOutputState>& state) {
        return forward(input, caches, state);
    }
    // `blockDiffusion` for a model that denoises canvases (BlockDiffusionLanguageModel).
    virtual LMModelCapabilities capabilities() const;
    // The model's plain type name, for messages.
    virtual std::string typeName() const { return kind(); }
    const char* kind() const override { return "LanguageModel"; }
};

// The prompt step of a model that runs no prompt pass of its own (a drafter, an embedder, a
// scorer): the whole prompt is left for the first step.
inline PrepareResult wholePromptLeft(const LMInput& input) { return PrepareResult{input.text, std::nullopt}; }

// Weight files besides the safetensors shards (names relative to the model directory) that the
// weight loader and the converter read.
class AdditionalWeightFilesProviding {
public:
    virtual ~AdditionalWeightFilesProviding() = default;
    virtual std::vector<std::string> additionalWeightFiles() const = 0;
};

// Entries the converter writes into the metadata of converted safetensors files.
class ModelConversionMetadataProvider {
public:
    virtual ~ModelConversionMetadataProvider() = default;
    virtual std::map<std::string, std::string> modelConversionMetadata() const = 0;
};

// The key/value head count of every attention layer; it gives a model its default caches.
class KVCacheDimensionProvider {
public:
    virtual ~KVCacheDimensionProvider() = default;
    virtual std::vector<std::int64_t> kvHeads() const = 0;
};

// A mix-in of a model that exposes its final hidden states and its output projection
// separately. It is not a LanguageModel itself, so any model (a text model through LLMModel
// included) can adopt it next to its own base; users find it with dynamic_cast from the model.
class HiddenStateLanguageModel {
public:
    virtual ~HiddenStateLanguageModel() = default;
    // Token ids [B, L] → final-normed hidden states [B, L, hidden]; the caches (one per layer;
    // empty: none) advance by L.
    virtual tensor::Array hiddenStates(const tensor::Array& inputs, std::vector<std::shared_ptr<KVCache>>& caches) = 0;
    // Hidden states [..., hidden] → logits [..., vocabulary].
    virtual tensor::Array projectLogits(const tensor::Array& hiddenStates) const = 0;

protected:
    HiddenStateLanguageModel() = default;
    HiddenStateLanguageModel(const HiddenStateLanguageModel&) = default;
    HiddenStateLanguageModel& operator=(const HiddenStateLanguageModel&) = default;
};

// A model that fills a canvas of positions by iterative denoising instead of predicting one token
// per step. The settings are the checkpoint's; the block-diffusion iterator steers by them.
class BlockDiffusionLanguageModel : public LanguageModel {
public:
    virtual std::int64_t diffusionCanvasLength() const = 0;
    virtual std::int64_t diffusionMinimumCanvasLength() const { return 64; }
    virtual std::int64_t diffusionMaxDenoisingSteps() const = 0;
    virtual float diffusionEntropyBound() const = 0;
    virtual float diffusionTemperatureMin() const { return 0.4f; }
    virtual float diffusionTemperatureMax() const { return 0.8f; }
    virtual std::int64_t diffusionStabilityThreshold() const { return 1; }
    virtual float diffusionConfidenceThreshold() const { return 0.005f; }
    virtual std::int64_t diffusionVocabularySize() const = 0;
    virtual std::optional<std::int64_t> diffusionDefaultMaxTokens() const { return std::nullopt; }
    virtual bool diffusionPrefersLogitsSelfConditioning() const { return false; }
    // Encodes the prompt into the caches.
    virtual void prepareDiffusion(const LMInput& input, std::vector<std::shared_ptr<KVCache>>& caches,
                                  std::optional<std::int64_t> windowSize) = 0;
    // Writes accepted canvas tokens [1, n] into the caches.
    virtual void acceptDiffusionTokens(const tensor::Array& tokens, std::vector<std::shared_ptr<KVCache>>& caches,
                                       std::optional<std::int64_t> windowSize) = 0;
    // Logits over a canvas [1, L] given the cached prompt and accepted tokens.
    virtual tensor::Array diffusionLogits(const tensor::Array& canvasTokens, std::vector<std::shared_ptr<KVCache>>& caches,
                                          const std::optional<tensor::Array>& selfConditioningLogits) = 0;
    virtual tensor::Array diffusionLogitsFromEmbeddings(const tensor::Array& canvasTokens,
                                                        std::vector<std::shared_ptr<KVCache>>& caches,
                                                        const std::optional<tensor::Array>& selfConditioningEmbeddings) {
        return diffusionLogits(canvasTokens, caches, selfConditioningEmbeddings);
    }
    virtual std::optional<tensor::Array> diffusionSelfConditioningWeight() const { return std::nullopt; }
    virtual tensor::Array diffusionSelfConditioningEmbeddings(const tensor::Array& logits,
                                                              const std::optional<tensor::Array>& /*weight*/) const {
        return logits;
    }
    // Autoregressive steps are refused.
    PrepareResult prepare(const LMInput&, std::vector<std::shared_ptr<KVCache>>&, const PrefillParameters&) override;
};

// Which prompt positions a batch-one block-diffusion model attends to: absent for all of them.
std::optional<tensor::Array> blockDiffusionPromptIndices(const std::optional<tensor::Array>& mask,
                                                         std::int64_t sequenceLength, std::int64_t batchSize,
                                                         const std::string& modelName);

// Drops every weight with an "lm_head" name piece when the model ties its output head to the
// embedding.
std::map<std::string, tensor::Array> filterLMHeadWeights(const std::map<std::string, tensor::Array>& weights,
                                                         bool tiedWordEmbeddings);

// A head tied to the embedding, for a checkpoint saved without "lm_head.weight": every weight
// under `embeddingPrefix` (the table and its quantization companions) copied under "lm_head.".
// A checkpoint with a head of its own is returned as it is.
std::map<std::string, tensor::Array> headFromEmbedding(std::map<std::string, tensor::Array> weights,
                                                       const std::string& embeddingPrefix);

// Adopted by model classes that keep their own suppressed token ids.
class SuppressedTokensProviding {
public:
    virtual ~SuppressedTokensProviding() = default;
    virtual std::set<std::int64_t>& suppressedTokenIds() = 0;
};

} // namespace pellucor

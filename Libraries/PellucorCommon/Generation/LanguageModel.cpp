/*
 * Supplies the behaviour a model inherits when it does not override a hook, plus free helpers for
 * output-head weights and prompt masks. What a model supports is found at run time by casting the
 * object to other types, so inheriting one of them is enough to change the caches or capabilities
 * reported here. The defaults reach each other through virtual methods: a model that overrides
 * newCache also changes what cacheStatus returns. The helpers work only on their arguments and
 * keep no state between calls.
 */
#include "PellucorCommon/Generation/LanguageModel.h"

#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/KVCacheStatus.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"

#include "Tensor/Ops.h"

#include <algorithm>

namespace pellucor {

std::vector<std::shared_ptr<KVCache>> LanguageModel::newCache(const GenerateParameters& parameters) const {
    // The provider interface is not a base of LanguageModel, so this cast looks sideways in the
    // concrete object and gives null unless the model's class inherits both.
    const auto* provider = dynamic_cast<const KVCacheDimensionProvider*>(this);
    if (!provider) throw std::logic_error("newCache(parameters:) not implemented for " + typeName());
    // Only the number of entries matters here, not the head counts: {8, 8, 4} gives three separate
    // caches.
    const std::size_t layers = provider->kvHeads().size();
    std::vector<std::shared_ptr<KVCache>> caches;
    if (layers == 0) return caches;
    const auto cacheParameters = parameters.kvCacheParameters();
    for (std::size_t i = 0; i < layers; ++i) caches.push_back(makeAttentionKVCache(cacheParameters));
    return caches;
}

KVCacheStatus LanguageModel::cacheStatus(const std::optional<GenerateParameters>& parameters) const {
    const KVCachePlan plan = parameters ? parameters->kvCachePlan() : KVCachePlan::disabled();
    const auto caches = newCache(parameters ? *parameters : GenerateParameters{});
    return KVCacheStatus(caches, plan, KVCacheStatus::Phase::planned, std::nullopt);
}

ModelCheckpoint LanguageModel::prepareCheckpoint(ModelCheckpoint checkpoint) const {
    // Calling the metadata form serves both kinds of override, because its default forwards to
    // sanitize.
    checkpoint.weights = sanitizeWithMetadata(std::move(checkpoint.weights), checkpoint.metadata());
    return checkpoint;
}

std::vector<tensor::Array> LanguageModel::parameterArrays() const {
    std::vector<tensor::Array> arrays;
    for (auto& [name, value] : parameters()) arrays.push_back(value);
    return arrays;
}

LMModelCapabilities LanguageModel::capabilities() const {
    if (dynamic_cast<const BlockDiffusionLanguageModel*>(this)) return {LMModelCapabilities::blockDiffusion};
    return {};
}

// The default prepare with state forwards here, and prepareWindowed goes through that one, so both
// throw as well unless overridden.
PrepareResult BlockDiffusionLanguageModel::prepare(const LMInput&, std::vector<std::shared_ptr<KVCache>>&,
                                                   const PrefillParameters&) {
    throw GenerateError::unsupportedAutoregressiveGeneration(typeName());
}

std::optional<tensor::Array> blockDiffusionPromptIndices(const std::optional<tensor::Array>& mask,
                                                         std::int64_t sequenceLength, std::int64_t batchSize,
                                                         const std::string& modelName) {
    // Tested before the mask, so a larger batch is refused even when no mask is given.
    if (batchSize != 1) throw GenerateError::unsupportedBatchSize(modelName, batchSize);
    if (!mask) return std::nullopt;
    // Flattening accepts any mask shape with the right number of elements; [1, 4] and [4] read
    // alike.
    auto values = tensor::reshape(tensor::asType(*mask, tensor::bool_), {-1}).toVector<bool>();
    if (std::int64_t(values.size()) != sequenceLength)
        throw GenerateError::invalidAttentionMask("expected " + std::to_string(sequenceLength) +
                                                  " values for a batch-one prompt, got " + std::to_string(values.size()) +
                                                  ".");
    const auto attended = std::count(values.begin(), values.end(), true);
    if (sequenceLength == 0 || attended == 0)
        throw GenerateError::invalidAttentionMask("the prompt cannot be entirely masked.");
    if (attended == std::int64_t(values.size())) return std::nullopt;
    // A mask of 1, 1, 0, 1 yields the positions 0, 1, 3.
    std::vector<std::int32_t> positions;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i]) positions.push_back(std::int32_t(i));
    return tensor::Array(positions, {std::int64_t(positions.size())}, tensor::int32);
}

std::map<std::string, tensor::Array> headFromEmbedding(std::map<std::string, tensor::Array> weights,
                                                       const std::string& embeddingPrefix) {
    if (weights.contains("lm_head.weight")) return weights;
    std::map<std::string, tensor::Array> head;
    // The prefix needs its trailing dot: "model.embed_tokens." turns "model.embed_tokens.weight"
    // into "lm_head.weight", while leaving the dot off would put two dots in the new name.
    for (const auto& [key, value] : weights)
        if (key.starts_with(embeddingPrefix)) head.emplace("lm_head." + key.substr(embeddingPrefix.size()), value);
    // merge does not overwrite, so an "lm_head." entry already in the checkpoint wins over a copy
    // with the same name.
    weights.merge(head);
    return weights;
}

std::map<std::string, tensor::Array> filterLMHeadWeights(const std::map<std::string, tensor::Array>& weights,
                                                         bool tiedWordEmbeddings) {
    if (!tiedWordEmbeddings) return weights;
    std::map<std::string, tensor::Array> kept;
    for (const auto& [name, value] : weights) {
        bool head = false;
        std::size_t start = 0;
        // Compares whole pieces between dots, so "model.lm_head.weight" is dropped but
        // "my_lm_head.weight" is kept.
        while (start <= name.size()) {
            const auto dot = name.find('.', start);
            const auto end = dot == std::string::npos ? name.size() : dot;
            if (name.compare(start, end - start, "lm_head") == 0 && end - start == 7) head = true;
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        if (!head) kept.emplace(name, value);
    }
    return kept;
}

} // namespace pellucor

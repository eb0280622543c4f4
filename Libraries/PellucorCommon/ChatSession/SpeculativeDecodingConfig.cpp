/*
 * Builds the setups for speculative decoding and answers which draft model a setup refers to. A
 * setup is a tagged record: the constructor and the two factories set the kind tags and fill the
 * fields that belong to them, leaving the rest at their defaults. The readers test the tags before
 * they use a field, so a new strategy or source kind has to be handled in each of them.
 */
#include "PellucorCommon/ChatSession/SpeculativeDecodingConfig.h"

#include "PellucorCommon/Loading/ModelContainer.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include <algorithm>

namespace pellucor {

SpeculativeDecodingConfigurationError SpeculativeDecodingConfigurationError::invalidMTPBlockSize(std::int64_t blockSize) {
    return {blockSize, "MTP verification block size must be at least 2; received " + std::to_string(blockSize) + "."};
}

SpeculativeDecodingConfig::SpeculativeDecodingConfig(std::shared_ptr<ModelContainer> draftModel, std::int64_t numDraftTokens,
                                                     std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy)
    : numDraftTokens(numDraftTokens), memoryPolicy(std::move(memoryPolicy)) {
    strategy.kind = Strategy::Kind::draftModel;
    strategy.draftModel.kind = DraftModelSource::Kind::loaded;
    strategy.draftModel.container = std::move(draftModel);
}

SpeculativeDecodingConfig SpeculativeDecodingConfig::deferred(std::int64_t draftModelBytes, std::int64_t numDraftTokens,
                                                              std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy,
                                                              DraftModelLoader loadDraftModel) {
    SpeculativeDecodingConfig config;
    config.strategy.kind = Strategy::Kind::draftModel;
    config.strategy.draftModel.kind = DraftModelSource::Kind::deferred;
    config.strategy.draftModel.estimatedBytes = std::max<std::int64_t>(draftModelBytes, 0);
    config.strategy.draftModel.loader = std::move(loadDraftModel);
    config.numDraftTokens = numDraftTokens;
    config.memoryPolicy = std::move(memoryPolicy);
    return config;
}

SpeculativeDecodingConfig SpeculativeDecodingConfig::mtp(std::shared_ptr<MTPDrafterContainer> drafter, std::int64_t blockSize) {
    // Checked before anything is built: a block of 1 would leave 1 - 1 = 0 tokens to draft.
    if (blockSize < 2) throw SpeculativeDecodingConfigurationError::invalidMTPBlockSize(blockSize);
    SpeculativeDecodingConfig config;
    config.strategy.kind = Strategy::Kind::mtp;
    config.strategy.drafter = std::move(drafter);
    config.strategy.blockSize = blockSize;
    // A block of 4 tokens gives 3 draft tokens. The memory policy keeps its default, absent.
    config.numDraftTokens = blockSize - 1;
    return config;
}

std::shared_ptr<ModelContainer> SpeculativeDecodingConfig::draftModel() const {
    if (strategy.kind != Strategy::Kind::draftModel || strategy.draftModel.kind != DraftModelSource::Kind::loaded) return nullptr;
    return strategy.draftModel.container;
}

std::optional<std::int64_t> SpeculativeDecodingConfig::estimatedDraftModelBytes() const {
    if (strategy.kind != Strategy::Kind::draftModel || strategy.draftModel.kind != DraftModelSource::Kind::deferred)
        return std::nullopt;
    return strategy.draftModel.estimatedBytes;
}

std::shared_ptr<ModelContainer> SpeculativeDecodingConfig::loadDraftModel() const {
    // The strategy is tested first because an MTP setup still carries the default source kind
    // `loaded`, whose container is null; the next line would hand out that null.
    if (strategy.kind != Strategy::Kind::draftModel) fatalError("loadDraftModel() needs a draft-model strategy");
    if (strategy.draftModel.kind == DraftModelSource::Kind::loaded) return strategy.draftModel.container;
    if (!strategy.draftModel.loader) fatalError("a deferred draft model needs a loader");
    // The result is not stored here, so a second call runs the loader again; a caller that wants a
    // single load must keep the container.
    return strategy.draftModel.loader();
}

} // namespace pellucor

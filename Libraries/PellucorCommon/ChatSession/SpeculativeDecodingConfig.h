#pragma once

// How a chat session decodes speculatively: with a separate draft model (loaded, or loaded on
// first use) or with a multi-token-prediction drafter.

#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/Generation/SpeculativeDecoding.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace pellucor {

class ModelContainer;

class SpeculativeDecodingConfigurationError : public std::runtime_error {
public:
    enum class Kind { invalidMTPBlockSize };
    static SpeculativeDecodingConfigurationError invalidMTPBlockSize(std::int64_t blockSize);
    Kind kind() const noexcept { return Kind::invalidMTPBlockSize; }
    std::int64_t blockSize() const noexcept { return blockSize_; }

private:
    SpeculativeDecodingConfigurationError(std::int64_t blockSize, const std::string& message)
        : std::runtime_error(message), blockSize_(blockSize) {}
    std::int64_t blockSize_;
};

struct SpeculativeDecodingConfig {
    // Loads the draft model; may throw.
    using DraftModelLoader = std::function<std::shared_ptr<ModelContainer>()>;

    struct DraftModelSource {
        enum class Kind { loaded, deferred };
        Kind kind = Kind::loaded;
        std::shared_ptr<ModelContainer> container; // loaded
        std::int64_t estimatedBytes = 0;           // deferred, never negative
        DraftModelLoader loader;                   // deferred
    };

    struct Strategy {
        enum class Kind { draftModel, mtp };
        Kind kind = Kind::draftModel;
        DraftModelSource draftModel;                 // draftModel
        std::shared_ptr<MTPDrafterContainer> drafter; // mtp
        std::int64_t blockSize = 0;                  // mtp
    };

    Strategy strategy;
    std::int64_t numDraftTokens = 0;
    std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy;

    // A loaded draft model.
    SpeculativeDecodingConfig(std::shared_ptr<ModelContainer> draftModel, std::int64_t numDraftTokens,
                              std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy = std::nullopt);
    // A draft model of about `draftModelBytes` bytes (a negative count is taken as 0), loaded the
    // first time a turn needs it.
    static SpeculativeDecodingConfig deferred(std::int64_t draftModelBytes, std::int64_t numDraftTokens,
                                              std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy,
                                              DraftModelLoader loadDraftModel);
    // Multi-token prediction verifying blocks of `blockSize` (at least 2) tokens; blockSize - 1
    // draft tokens per round, no memory policy. Throws SpeculativeDecodingConfigurationError.
    static SpeculativeDecodingConfig mtp(std::shared_ptr<MTPDrafterContainer> drafter, std::int64_t blockSize);

    // The container of a loaded draft source; null otherwise.
    std::shared_ptr<ModelContainer> draftModel() const;
    // The estimate of a deferred source; absent otherwise.
    std::optional<std::int64_t> estimatedDraftModelBytes() const;
    // The loaded container, or the loader's result (its failure passes through). Only for the
    // draft-model strategy.
    std::shared_ptr<ModelContainer> loadDraftModel() const;

private:
    SpeculativeDecodingConfig() = default;
};

} // namespace pellucor

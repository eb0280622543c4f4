#pragma once

// Token ids a model must never produce: kept per loaded model (in the model itself when it
// adopts SuppressedTokensProviding, else in a process-wide registry that forgets released
// models), and removed from every sampling step by setting their logits to negative infinity.

#include "PellucorCommon/Generation/GenerationConfigFile.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Generation/LogitProcessor.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace pellucor {

class SuppressedTokensRegistry {
public:
    static SuppressedTokensRegistry& shared();
    void unite(const std::set<std::int64_t>& ids, const std::shared_ptr<const LanguageModel>& model);
    std::set<std::int64_t> tokenIds(const std::shared_ptr<const LanguageModel>& model);

private:
    struct Entry {
        std::weak_ptr<const LanguageModel> model;
        std::set<std::int64_t> ids;
    };
    void prune();
    std::mutex lock_;
    std::map<const LanguageModel*, Entry> table_;
};

// Called while a model is loaded, with the directory's generation configuration.
void mergeGenerationConfigSuppressedTokens(const std::optional<GenerationConfigFile>& config,
                                           const std::shared_ptr<LanguageModel>& model);

// The model's own ids united with the registry's.
std::set<std::int64_t> suppressedTokenIds(const std::shared_ptr<LanguageModel>& model);

class SuppressTokensProcessor final : public LogitProcessor {
public:
    // Nothing when no usable id is left. Negative ids are dropped, and so are ids of 2^32 or
    // more: they cannot index a vocabulary and are never truncated into another id.
    static std::optional<SuppressTokensProcessor> make(const std::set<std::int64_t>& tokenIds);

    void prompt(const tensor::Array&) override {}
    tensor::Array process(const tensor::Array& logits) override;
    void didSample(const tensor::Array&) override {}
    std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<SuppressTokensProcessor>(*this); }
    const std::vector<std::int64_t>& sortedIds() const { return sortedIds_; }

private:
    SuppressTokensProcessor() = default;
    std::vector<std::int64_t> sortedIds_;
};

class SuppressTokensSampler final : public LogitSampler {
public:
    SuppressTokensSampler(std::shared_ptr<LogitSampler> base, SuppressTokensProcessor suppressor)
        : base_(std::move(base)), suppressor_(std::move(suppressor)) {}
    tensor::Array sample(const tensor::Array& logits) override { return base_->sample(suppressor_.process(logits)); }

private:
    std::shared_ptr<LogitSampler> base_;
    SuppressTokensProcessor suppressor_;
};

} // namespace pellucor

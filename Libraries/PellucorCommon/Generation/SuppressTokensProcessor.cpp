/*
 * Collects the token ids a model must not produce and masks them out of the logits.
 * mergeGenerationConfigSuppressedTokens stores the configured ids with the model or in the
 * registry, suppressedTokenIds reads both places back as one set, and make turns such a set into
 * the sorted list that process needs. The registry holds models weakly, so an entry does not keep
 * its model alive.
 */
#include "PellucorCommon/Generation/SuppressTokensProcessor.h"

#include "Tensor/Dtype.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <limits>

namespace pellucor {

SuppressedTokensRegistry& SuppressedTokensRegistry::shared() {
    static SuppressedTokensRegistry registry;
    return registry;
}

// The caller must hold lock_. erase returns the following iterator, so the loop advances by itself
// only when nothing was removed.
void SuppressedTokensRegistry::prune() {
    for (auto it = table_.begin(); it != table_.end();) {
        if (it->second.model.expired()) it = table_.erase(it);
        else ++it;
    }
}

void SuppressedTokensRegistry::unite(const std::set<std::int64_t>& ids, const std::shared_ptr<const LanguageModel>& model) {
    if (ids.empty() || !model) return;
    std::lock_guard guard(lock_);
    prune();
    auto& entry = table_[model.get()];
    // A new entry holds an empty weak_ptr, fails this test and is bound to the model; an entry
    // already bound keeps its ids and gains the new ones.
    if (entry.model.lock() != model) entry = Entry{model, {}};
    entry.ids.insert(ids.begin(), ids.end());
}

std::set<std::int64_t> SuppressedTokensRegistry::tokenIds(const std::shared_ptr<const LanguageModel>& model) {
    std::lock_guard guard(lock_);
    prune();
    auto it = table_.find(model.get());
    // The table is keyed by raw address, which a later model can reuse, so the owner is compared
    // as well.
    if (it == table_.end() || it->second.model.lock() != model) return {};
    return it->second.ids;
}

void mergeGenerationConfigSuppressedTokens(const std::optional<GenerationConfigFile>& config,
                                           const std::shared_ptr<LanguageModel>& model) {
    if (!config || !config->suppressTokens || !model) return;
    std::set<std::int64_t> ids(config->suppressTokens->begin(), config->suppressTokens->end());
    if (auto* provider = dynamic_cast<SuppressedTokensProviding*>(model.get())) {
        provider->suppressedTokenIds().insert(ids.begin(), ids.end());
    } else {
        SuppressedTokensRegistry::shared().unite(ids, model);
    }
}

std::set<std::int64_t> suppressedTokenIds(const std::shared_ptr<LanguageModel>& model) {
    std::set<std::int64_t> ids;
    if (auto* provider = dynamic_cast<SuppressedTokensProviding*>(model.get())) ids = provider->suppressedTokenIds();
    auto registered = SuppressedTokensRegistry::shared().tokenIds(model);
    ids.insert(registered.begin(), registered.end());
    return ids;
}

std::optional<SuppressTokensProcessor> SuppressTokensProcessor::make(const std::set<std::int64_t>& tokenIds) {
    SuppressTokensProcessor p;
    // The limit is 4294967296, so 4294967295 is the largest id kept.
    constexpr std::int64_t limit = std::int64_t(std::numeric_limits<std::uint32_t>::max()) + 1;
    for (auto id : tokenIds)
        if (id >= 0 && id < limit) p.sortedIds_.push_back(id); // a set is already ascending
    if (p.sortedIds_.empty()) return std::nullopt;
    return p;
}

tensor::Array SuppressTokensProcessor::process(const tensor::Array& logits) {
    if (logits.ndim() < 1) return logits;
    const std::int64_t vocabulary = logits.shape(-1);
    // With ids 2, 5 and 40 and a vocabulary of 32, end points at 40, so only 2 and 5 are masked
    // and each index stays inside mask.
    auto end = std::lower_bound(sortedIds_.begin(), sortedIds_.end(), vocabulary);
    if (end == sortedIds_.begin()) return logits; // every id is outside this vocabulary
    // One mask over the last axis, broadcast over the leading (batch) axes: every row is masked
    // the same way.
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(vocabulary), 0);
    for (auto it = sortedIds_.begin(); it != end; ++it) mask[static_cast<std::size_t>(*it)] = 1;
    tensor::Array condition(mask, tensor::Shape{vocabulary}, tensor::bool_);
    // Cast so that both choices of where share the logits' dtype.
    tensor::Array negativeInfinity = tensor::asType(tensor::Array(-std::numeric_limits<float>::infinity()), logits.dtype());
    return tensor::where(condition, negativeInfinity, logits);
}

} // namespace pellucor

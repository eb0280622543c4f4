#pragma once
// Raised by a model's prepare step when a prompt continues a cache that already holds tokens but
// the step cannot go on from it: a model-state entry it needs is missing, or more than one batch
// row continues a cache.
#include <stdexcept>
#include <string>
#include <utility>

namespace pellucor {

class ContinuationStateError : public std::runtime_error {
public:
    enum class Kind { missingState, unsupportedBatchContinuation };

    /// `model` is the model family's name, `key` the name of the missing model-state entry.
    static ContinuationStateError missingState(const std::string& model, const std::string& key) {
        return {Kind::missingState, model, key,
                model + " cannot continue a warm prompt cache without the model state key '" + key +
                    "'. Restore the cache with loadPromptCacheSnapshot(url:) and pass the snapshot to "
                    "ChatSession(_:promptCache:); a file saved without model state must be rebuilt."};
    }
    static ContinuationStateError unsupportedBatchContinuation(const std::string& model) {
        return {Kind::unsupportedBatchContinuation, model, "",
                model + " cannot continue a warm prompt cache for more than one batch row. Continue each row with "
                        "its own cache and state."};
    }

    Kind kind() const { return kind_; }
    const std::string& model() const { return model_; }
    const std::string& key() const { return key_; }

    friend bool operator==(const ContinuationStateError& a, const ContinuationStateError& b) {
        return a.kind_ == b.kind_ && a.model_ == b.model_ && a.key_ == b.key_;
    }

private:
    ContinuationStateError(Kind kind, std::string model, std::string key, const std::string& text)
        : std::runtime_error(text), kind_(kind), model_(std::move(model)), key_(std::move(key)) {}
    Kind kind_;
    std::string model_;
    std::string key_;
};

} // namespace pellucor

#pragma once

// The model interface of the generation loop. This holds what the controls of this library need
// of a model; the generation layer extends it.

#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Generation/KVCache.h"
#include "PellucorCommon/Generation/LMInput.h"

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

namespace pellucor {

class LanguageModel : public std::enable_shared_from_this<LanguageModel> {
public:
    virtual ~LanguageModel() = default;

    // The arrays of the model's flattened parameter tree.
    virtual std::vector<tensor::Array> parameterArrays() const { return {}; }
    // Fresh per-layer caches for a generation.
    virtual std::vector<std::shared_ptr<KVCache>> newCache(const GenerateParameters&) const { return {}; }
    // The prompt step: runs the prompt into the caches (in chunks) and returns what is left for the
    // first decoding step, or finished logits. The default leaves the whole prompt.
    virtual PrepareResult prepare(const LMInput& input, std::vector<std::shared_ptr<KVCache>>& /*caches*/,
                                  const PrefillParameters& /*prefill*/) {
        return PrepareResult{input.text, std::nullopt};
    }
    // One forward pass: tokens [batch, length] to logits [batch, length, vocabulary].
    virtual LMOutput forward(const LMInput::Text& /*input*/, std::vector<std::shared_ptr<KVCache>>& /*caches*/) {
        throw std::logic_error("This model has no forward pass.");
    }
};

// Adopted by model classes that keep their own suppressed token ids.
class SuppressedTokensProviding {
public:
    virtual ~SuppressedTokensProviding() = default;
    virtual std::set<std::int64_t>& suppressedTokenIds() = 0;
};

} // namespace pellucor

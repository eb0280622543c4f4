#pragma once

// A deterministic language model for generation tests: the logits of each position are a fixed
// function of the position's token and its place in the sequence, so every run, every copy and
// every speculative path sees the same distribution. Positions are counted by a growing cache.

#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"

#include "Tensor/Ops.h"

#include <cmath>
#include <vector>

namespace pellucor::testing {

class FakeLanguageModel : public LanguageModel {
public:
    explicit FakeLanguageModel(int vocabulary = 16, bool fullPrefill = false)
        : vocabulary(vocabulary), fullPrefill(fullPrefill) {}

    int vocabulary;
    bool fullPrefill;
    int calls = 0;
    bool prefilledInTraining = false;

    // Logit of token v after token t at position p.
    float logit(std::int64_t t, std::int64_t p, int v) const {
        return std::sin(float(t * 7 + p * 3 + 1) * float(v + 1) * 0.37f) * 4.0f;
    }

    std::vector<KVCachePtr> newCache(const GenerateParameters&) const override {
        return {std::make_shared<KVCacheSimple>()};
    }

    PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters&) override {
        prefilledInTraining = prefilledInTraining || training();
        auto tokens = tensor::reshape(input.text.tokens, {-1});
        const auto n = tokens.size();
        if (fullPrefill) {
            LMInput::Text all{tokens, std::nullopt};
            auto batched = LMInput::Text{tensor::expandDims(tokens, 0), std::nullopt};
            return PrepareResult{std::nullopt, forward(batched, caches)};
        }
        if (n > 1) {
            auto head = LMInput::Text{tensor::expandDims(tensor::slice(tokens, 0, 0, n - 1), 0), std::nullopt};
            forward(head, caches);
        }
        return PrepareResult{LMInput::Text{tensor::slice(tokens, 0, n - 1, n), std::nullopt}, std::nullopt};
    }

    LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override {
        ++calls;
        auto ids = tensor::asType(input.tokens, tensor::int64).toVector<std::int64_t>();
        const std::int64_t length = std::int64_t(ids.size());
        const std::int64_t offset = caches.empty() ? 0 : caches[0]->offset();
        std::vector<float> values;
        values.reserve(std::size_t(length * vocabulary));
        for (std::int64_t i = 0; i < length; ++i)
            for (int v = 0; v < vocabulary; ++v) values.push_back(logit(ids[std::size_t(i)], offset + i, v));
        if (!caches.empty()) {
            auto kv = tensor::zeros({1, 1, length, 1});
            caches[0]->update(kv, kv);
        }
        return LMOutput{tensor::Array(values, {1, length, vocabulary}), std::nullopt};
    }

    // The greedy continuation of a prompt, computed directly.
    std::vector<std::int64_t> greedy(std::vector<std::int64_t> prompt, int count) const {
        std::vector<std::int64_t> out;
        for (int k = 0; k < count; ++k) {
            const std::int64_t p = std::int64_t(prompt.size()) - 1;
            int best = 0;
            for (int v = 1; v < vocabulary; ++v)
                if (logit(prompt.back(), p, v) > logit(prompt.back(), p, best)) best = v;
            out.push_back(best);
            prompt.push_back(best);
        }
        return out;
    }
};

inline LMInput promptInput(const std::vector<std::int32_t>& ids) {
    return LMInput{LMInput::Text{tensor::Array(ids, {std::int64_t(ids.size())}), std::nullopt}, {}, {}, {}};
}

} // namespace pellucor::testing

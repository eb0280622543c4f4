/*
 * Derives two facts from a model's conventions and its tokenizer: the ids that end a generation,
 * and whether the prompt stops inside a reasoning block.
 */
#include "PellucorCommon/Generation/GenerateLoopTask.h"

#include "PellucorCommon/Reasoning/ReasoningEventEmitter.h"

#include "Tensor/Ops.h"

#include <algorithm>

namespace pellucor {

std::unordered_set<TokenId> buildStopTokenIds(const ModelGenerationConventions& model, const Tokenizer* tokenizer) {
    std::unordered_set<TokenId> ids(model.eosTokenIds.begin(), model.eosTokenIds.end());
    if (tokenizer) {
        if (auto eos = tokenizer->eosTokenId()) ids.insert(*eos);
        // A text without an id of its own is skipped, so it adds no stop id.
        for (const auto& text : model.extraEOSTokens)
            if (auto id = tokenizer->convertTokenToId(text)) ids.insert(*id);
    }
    return ids;
}

bool promptPrimesReasoning(const LMInput& input, const ModelGenerationConventions& model, const Tokenizer& tokenizer) {
    if (!model.reasoningConfig) return false;
    auto ids = tensor::reshape(tensor::asType(input.text.tokens, tensor::int64), {-1}).toVector<std::int64_t>();
    const auto count = std::int64_t(ids.size());
    if (count < 1) return false;
    std::int64_t window = std::min<std::int64_t>(count, 64);
    // Reads the prompt from its end, doubling the tail while the emitter is undecided: 300 tokens
    // are tried as 64, 128, 256, then 300.
    while (true) {
        std::span<const TokenId> tail(ids.data() + (count - window), std::size_t(window));
        if (auto decided = ReasoningEventEmitter::promptEndsInsideReasoning(tail, window == count, *model.reasoningConfig,
                                                                             tokenizer))
            return *decided;
        if (window == count) return false;
        // The cap makes the last window exactly `count`, which keeps the tail's offset from going
        // negative and lets the loop end.
        window = std::min(count, window * 2);
    }
}

} // namespace pellucor

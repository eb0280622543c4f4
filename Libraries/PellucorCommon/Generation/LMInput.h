#pragma once

// The prepared input of a model, one forward pass's output, and the result of the prompt step.

#include "PellucorCommon/KVCache/LMOutputState.h"

#include "Tensor/Array.h"

#include <cstdint>
#include <vector>

#include <optional>

namespace pellucor {

struct LMInput {
    struct Text {
        tensor::Array tokens;
        std::optional<tensor::Array> mask;

        // 0 for a scalar, else the size of the last axis.
        std::int64_t cacheSequenceLength() const { return tokens.ndim() == 0 ? 0 : tokens.shape().back(); }
        // Per-row attended lengths from the mask; without one, B copies of T for [B, T] tokens.
        std::optional<std::vector<std::int64_t>> sequenceLengths() const;
    };
    Text text;
    std::optional<tensor::Array> image;
    std::optional<tensor::Array> video;
    std::optional<tensor::Array> audio;
};

struct LMOutput {
    LMOutput() = default;
    LMOutput(tensor::Array logits, std::optional<LMOutputState> state = std::nullopt)  // NOLINT: a bare array is an output
        : logits(std::move(logits)), state(std::move(state)) {}

    tensor::Array logits;
    // Extra per-step model state for the next call.
    std::optional<LMOutputState> state;
};

// The prompt step's answer: the prompt tokens still to be run, or finished logits.
struct PrepareResult {
    std::optional<LMInput::Text> tokens;
    std::optional<LMOutput> logits;
};

} // namespace pellucor

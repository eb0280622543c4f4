#pragma once

// The prepared input of a model, one forward pass's output, and the result of the prompt step.

#include "Tensor/Array.h"

#include <optional>

namespace pellucor {

struct LMInput {
    struct Text {
        tensor::Array tokens;
        std::optional<tensor::Array> mask;
    };
    Text text;
    std::optional<tensor::Array> image;
    std::optional<tensor::Array> video;
    std::optional<tensor::Array> audio;
};

struct LMOutput {
    tensor::Array logits;
};

// The prompt step's answer: the prompt tokens still to be run, or finished logits.
struct PrepareResult {
    std::optional<LMInput::Text> tokens;
    std::optional<LMOutput> logits;
};

} // namespace pellucor

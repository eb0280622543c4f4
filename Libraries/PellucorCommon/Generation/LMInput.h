#pragma once

// The prepared input of a model, one forward pass's output, and the result of the prompt step.

#include "PellucorCommon/KVCache/LMOutputState.h"

#include "Tensor/Array.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace pellucor {

// The grid of one processed image or video, in the units of the model family's processor.
struct THW {
    std::int64_t t = 0;
    std::int64_t h = 0;
    std::int64_t w = 0;
    THW() = default;
    THW(std::int64_t t, std::int64_t h, std::int64_t w) : t(t), h(h), w(w) {}
    std::array<std::int64_t, 3> values() const { return {t, h, w}; }
    // Fails with std::overflow_error when the product does not fit 64 bits.
    std::int64_t product() const;
    bool operator==(const THW&) const = default;
};

struct LMInput {
    struct Text {
        tensor::Array tokens;
        std::optional<tensor::Array> mask;

        // 0 for a scalar, else the size of the last axis.
        std::int64_t cacheSequenceLength() const { return tokens.ndim() == 0 ? 0 : tokens.shape().back(); }
        // Per-row attended lengths from the mask; without one, B copies of T for [B, T] tokens.
        std::optional<std::vector<std::int64_t>> sequenceLengths() const;
        // The tokens and (when present) the mask sliced with the same per-axis bounds.
        Text operator()(const tensor::Shape& start, const tensor::Shape& stop) const;
        // The tokens sliced; the mask is kept unchanged.
        Text text(const tensor::Shape& start, const tensor::Shape& stop) const;
    };

    // Preprocessed images or videos: pixels, the processor's position ids, one grid per item.
    struct ProcessedImage {
        tensor::Array pixels;
        std::optional<tensor::Array> positionIds;
        std::optional<std::vector<THW>> frames;
        // Videos: the seconds one temporal grid step spans, one per video (frames per temporal
        // patch ÷ the frame rate sampled), where the model spaces its time positions by them.
        std::optional<std::vector<double>> secondsPerGrid;
    };
    using ProcessedVideo = ProcessedImage;
    struct ProcessedAudio {
        tensor::Array features;
        std::optional<tensor::Array> mask;
        ProcessedAudio() = default;
        ProcessedAudio(tensor::Array features, std::optional<tensor::Array> mask = std::nullopt)  // NOLINT: samples alone
            : features(std::move(features)), mask(std::move(mask)) {}
    };

    // From the text and any media; `LMInput{text, {}, {}, {}}` keeps compiling.
    LMInput(Text text = {}, std::optional<ProcessedImage> image = std::nullopt,
            std::optional<ProcessedVideo> video = std::nullopt, std::optional<ProcessedAudio> audio = std::nullopt,
            std::optional<tensor::Array> multimodalTokenTypes = std::nullopt)
        : text(std::move(text)), image(std::move(image)), video(std::move(video)), audio(std::move(audio)),
          multimodalTokenTypes(std::move(multimodalTokenTypes)) {}

    Text text;
    std::optional<ProcessedImage> image;
    std::optional<ProcessedVideo> video;
    std::optional<ProcessedAudio> audio;
    // One integer per prompt position tagging its kind of content; only some families use it.
    std::optional<tensor::Array> multimodalTokenTypes;

    // Text only.
    static LMInput fromTokens(tensor::Array tokens, std::optional<tensor::Array> mask = std::nullopt) {
        return LMInput(Text{std::move(tokens), std::move(mask)});
    }
};

struct LMOutput {
    template <typename T> using Key = LMOutputKey<T>;
    using State = LMOutputState;

    LMOutput() = default;
    LMOutput(tensor::Array logits) : logits(std::move(logits)) {}  // NOLINT: a bare array is an output
    LMOutput(tensor::Array logits, std::optional<LMOutputState> state)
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

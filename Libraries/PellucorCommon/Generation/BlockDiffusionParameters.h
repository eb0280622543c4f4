/*
 * Carries plain values that BlockDiffusionTokenIterator validates and copies when it is
 * constructed; no range is checked here. The factories fill in the fields their kind uses, and
 * equality ignores the fields that the kind makes irrelevant.
 */
#pragma once

// The caller's choices for block-diffusion decoding: how positions are accepted in each denoising
// step, the denoiser's temperature and how long each block is.

#include <cstdint>
#include <optional>

namespace pellucor {

struct BlockDiffusionParameters {
    struct Sampler {
        enum class Kind { confidenceThreshold, entropyBound };
        Kind kind = Kind::entropyBound;
        float threshold = 0; // confidenceThreshold: reveal positions at least this probable

        static Sampler confidence(float threshold) { return {Kind::confidenceThreshold, threshold}; }
        static Sampler entropy() { return {Kind::entropyBound, 0}; }
        bool operator==(const Sampler& other) const {
            // Two entropyBound samplers are equal even when their thresholds differ, since the
            // threshold is read for confidenceThreshold only.
            return kind == other.kind && (kind == Kind::entropyBound || threshold == other.threshold);
        }
    };
    struct Canvas {
        enum class Kind { adaptive, full };
        Kind kind = Kind::adaptive;
        // An absent length falls back to the model's own value; the iterator clamps both lengths
        // to between 1 and the model's canvas length.
        std::optional<std::int64_t> minimumLength;
        std::optional<std::int64_t> maximumLength;

        static Canvas adaptive(std::optional<std::int64_t> minimum = std::nullopt,
                               std::optional<std::int64_t> maximum = std::nullopt) {
            return {Kind::adaptive, minimum, maximum};
        }
        static Canvas full() { return {Kind::full, std::nullopt, std::nullopt}; }
        bool operator==(const Canvas& other) const {
            return kind == other.kind &&
                   (kind == Kind::full || (minimumLength == other.minimumLength && maximumLength == other.maximumLength));
        }
    };

    Sampler sampler;
    // 0 takes the most probable token; a higher value samples. Negative or non-finite values are
    // rejected by the iterator.
    float temperature = 0;
    Canvas canvas;

    BlockDiffusionParameters() = default;
    BlockDiffusionParameters(Sampler sampler, float temperature, Canvas canvas)
        : sampler(sampler), temperature(temperature), canvas(canvas) {}
    bool operator==(const BlockDiffusionParameters&) const = default;
};

} // namespace pellucor

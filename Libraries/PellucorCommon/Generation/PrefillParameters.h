#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

namespace tensor {
class Array;
}

namespace pellucor {

// Chunk size, chunking mode and callbacks of a prompt prefill.
struct PrefillParameters {
    enum class Chunking : std::uint8_t { balanced = 0, remainder = 1, unchunked = 2 };

    static constexpr std::int64_t defaultStepSize = 512;

    std::optional<std::int64_t> stepSize;
    Chunking chunking = Chunking::balanced;
    // Called after each chunk with (tokens processed so far, total), and while a chunk is
    // evaluated each time the whole prompt's share read grows by a thousandth, with the tokens its
    // operations run so far stand for (below the chunk's end). Called on the evaluating thread.
    std::function<void(std::int64_t, std::int64_t)> progress;
    // Called while a vision model encodes the prompt's pictures (and a model that hears, its
    // sound), before any chunk, with the operations of the encoding run so far and their count,
    // each time their share grows by a hundredth and once at its end (done == total). Every vision
    // model with a prompt prefill encodes its pictures so; a diffusion model, which has none,
    // never calls it. Called on the evaluating thread.
    std::function<void(std::int64_t, std::int64_t)> imageProgress;
    // Carried for callers; the chunk loop does not call it.
    std::function<void(std::int64_t)> prefix;
    // How many positions the generation after the prompt may add (its token limit), when known:
    // a model's growing caches then take room for the prompt and those positions at their first
    // write, and no more than their usual step beyond the prompt. Set by the token iterator.
    std::optional<std::int64_t> followingTokens;
    // Stops a chunked prefill before its next chunk or within the one being evaluated
    // (CancellationError); the caches then hold what was run, the last chunk perhaps in part.
    std::stop_token cancellation;

    PrefillParameters() = default;
    PrefillParameters(std::optional<std::int64_t> stepSize, Chunking chunking,
                      std::function<void(std::int64_t, std::int64_t)> progress = {},
                      std::function<void(std::int64_t)> prefix = {})
        : stepSize(stepSize), chunking(chunking), progress(std::move(progress)), prefix(std::move(prefix)) {}

    std::int64_t resolvedStepSize(std::int64_t defaultStep = defaultStepSize,
                                  std::optional<std::int64_t> maximumStepSize = std::nullopt) const;
    // The chunk length for a token count, or nothing for unchunked prefill.
    std::optional<std::int64_t> chunkLength(std::int64_t tokenCount, std::int64_t defaultStep = defaultStepSize,
                                            std::optional<std::int64_t> maximumStepSize = std::nullopt) const;

    // Runs `body` over consecutive half-open ranges [begin, end) of the first total - reserving
    // positions (leaving at least one token when reserving >= 1) and returns the number of tokens
    // covered. Throws CancellationError when `stop` (`cancellation` when `stop` is the empty
    // token) is requested before a chunk or while one is evaluated. After each chunk the array
    // library's buffer cache is cleared.
    std::int64_t forEachChunk(std::int64_t total, std::int64_t reserving, std::int64_t defaultStep,
                              std::optional<std::int64_t> maximumStepSize,
                              const std::function<void(std::int64_t, std::int64_t)>& body,
                              std::stop_token stop = {}) const;

    // Evaluates the prompt's last piece, positions [begin, total), through `outputs` (its logits;
    // a vision model's image is read in it too), reporting its reading as a chunk's is and
    // throwing CancellationError when `cancellation` is requested part way; then reports the
    // whole prompt read.
    void finishPrompt(const std::vector<tensor::Array>& outputs, std::int64_t begin, std::int64_t total) const;

    // Evaluates a prompt's picture (or sound) features before the chunks read them, reporting the encoding
    // through `imageProgress` and throwing CancellationError when `cancellation` is requested part
    // way (an encoding of many tiles takes seconds).
    void encodeImages(const std::vector<tensor::Array>& features) const;
};

} // namespace pellucor

#include "PellucorCommon/Generation/PrefillParameters.h"

#include "PellucorCommon/Utilities/CancellationError.h"

#include "Tensor/Eval.h"
#include "Tensor/Memory.h"

#include <algorithm>

namespace pellucor {

namespace {
std::int64_t checkedSub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) fatalError("prefill chunk arithmetic overflowed");
    return r;
}
std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) fatalError("prefill chunk arithmetic overflowed");
    return r;
}
} // namespace

std::int64_t PrefillParameters::resolvedStepSize(std::int64_t defaultStep,
                                                 std::optional<std::int64_t> maximumStepSize) const {
    std::int64_t s = stepSize.value_or(defaultStep);
    if (maximumStepSize && *maximumStepSize < s) s = *maximumStepSize;
    return std::max<std::int64_t>(s, 1);
}

namespace {
// Reports the piece [begin, end) of a prompt of `total` tokens as far as its evaluation's
// operations got, each time the whole prompt's share read grows by a thousandth; `reported` and
// `reportedShare` are the last tokens and thousandths told.
tensor::ScopedEvalProgress::Report reportingWithin(const std::function<void(std::int64_t, std::int64_t)>& progress,
                                                   std::int64_t begin, std::int64_t end, std::int64_t total,
                                                   std::int64_t& reported, std::int64_t& reportedShare) {
    return [&progress, begin, end, total, &reported, &reportedShare](std::int64_t done, std::int64_t operations) {
        const std::int64_t tokens = begin + (end - begin) * done / operations;
        const std::int64_t share = tokens * 1000 / total;
        if (tokens >= end || tokens <= reported || share <= reportedShare) return;
        reported = tokens;
        reportedShare = share;
        progress(tokens, total);
    };
}

std::int64_t balancedLength(std::int64_t n, std::int64_t s) {
    if (s >= n) return std::max<std::int64_t>(n, 1);
    std::int64_t k = checkedAdd(n, s - 1) / s;
    return checkedAdd(n, k - 1) / k;
}
} // namespace

std::optional<std::int64_t> PrefillParameters::chunkLength(std::int64_t n, std::int64_t defaultStep,
                                                           std::optional<std::int64_t> maximumStepSize) const {
    std::int64_t s = resolvedStepSize(defaultStep, maximumStepSize);
    switch (chunking) {
    case Chunking::unchunked: return std::nullopt;
    case Chunking::remainder: return s;
    case Chunking::balanced: return balancedLength(n, s);
    }
    return std::nullopt;
}

std::int64_t PrefillParameters::forEachChunk(std::int64_t total, std::int64_t reserving, std::int64_t defaultStep,
                                             std::optional<std::int64_t> maximumStepSize,
                                             const std::function<void(std::int64_t, std::int64_t)>& body,
                                             std::stop_token stop) const {
    if (reserving < 0) fatalError("prefill reserving must not be negative");
    std::int64_t s = resolvedStepSize(defaultStep, maximumStepSize);
    std::int64_t c = 0;
    switch (chunking) {
    case Chunking::unchunked: return 0;
    case Chunking::remainder: c = s; break;
    case Chunking::balanced: c = balancedLength(checkedSub(total, reserving), s); break;
    }
    std::int64_t processed = 0;
    std::int64_t remaining = total;
    // The last tokens and thousandths of the prompt reported within a chunk or after one.
    std::int64_t reported = 0;
    std::int64_t reportedShare = 0;
    const std::int64_t minimumTail = std::min<std::int64_t>(reserving, 1);
    // A caller that names no stop token of its own is stopped by the parameters' one.
    if (!stop.stop_possible()) stop = cancellation;
    // A stop also ends the evaluation of a chunk: one chunk of a long prompt on a large model
    // takes seconds. That chunk is left half computed in the caches; the caller drops them.
    std::optional<tensor::ScopedEvalInterruption> interruption;
    if (stop.stop_possible()) interruption.emplace(stop);
    while (remaining > reserving) {
        if (stop.stop_requested()) throw CancellationError();
        std::int64_t length = std::min(c, checkedSub(remaining, minimumTail));
        std::int64_t end = checkedAdd(processed, length);
        try {
            // One chunk of a large model takes seconds: while it is evaluated, its share of the
            // prompt is reported as far as its operations have run, each time the whole prompt's
            // share read grows by a thousandth (at most a thousand reports over the prompt).
            std::optional<tensor::ScopedEvalProgress> within;
            if (progress) within.emplace(reportingWithin(progress, processed, end, total, reported, reportedShare));
            body(processed, end);
        } catch (const tensor::EvalInterrupted&) {
            throw CancellationError();
        }
        if (progress) progress(end, total);
        reported = end;
        reportedShare = end * 1000 / total;
        tensor::clearCache(); // transient buffers of the chunk do not pile up
        processed = end;
        remaining = checkedSub(total, end);
    }
    return processed;
}

void PrefillParameters::finishPrompt(const std::vector<tensor::Array>& outputs, std::int64_t begin,
                                     std::int64_t total) const {
    if (begin < total && !outputs.empty()) {
        std::int64_t reported = begin;
        std::int64_t reportedShare = total > 0 ? begin * 1000 / total : 0;
        std::optional<tensor::ScopedEvalInterruption> interruption;
        if (cancellation.stop_possible()) interruption.emplace(cancellation);
        std::optional<tensor::ScopedEvalProgress> within;
        if (progress) within.emplace(reportingWithin(progress, begin, total, total, reported, reportedShare));
        try {
            tensor::eval(outputs);
        } catch (const tensor::EvalInterrupted&) {
            throw CancellationError();
        }
    }
    if (progress) progress(total, total);
}

void PrefillParameters::encodeImages(const std::vector<tensor::Array>& features) const {
    std::optional<tensor::ScopedEvalInterruption> interruption;
    if (cancellation.stop_possible()) interruption.emplace(cancellation);
    std::int64_t reportedShare = 0;
    std::optional<tensor::ScopedEvalProgress> within;
    if (imageProgress)
        within.emplace([this, &reportedShare](std::int64_t done, std::int64_t operations) {
            const std::int64_t share = operations > 0 ? done * 100 / operations : 100;
            if (done >= operations || share <= reportedShare) return;
            reportedShare = share;
            imageProgress(done, operations);
        });
    try {
        tensor::eval(features);
    } catch (const tensor::EvalInterrupted&) {
        throw CancellationError();
    }
    within.reset();
    if (imageProgress) imageProgress(1, 1);
}

} // namespace pellucor

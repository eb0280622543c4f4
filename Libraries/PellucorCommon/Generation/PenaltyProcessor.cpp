/*
 * Lowers the logits of recently seen tokens before sampling. A fixed-size ring holds the latest
 * token ids as a tensor, and the repetition, presence and frequency penalties each turn their own
 * ring's window into a change to the logits. The processor chains whichever penalties are present
 * and forwards the prompt and the sampled tokens to them. The prompt has to come before the first
 * processing call and each sampled token before the next one, since an empty ring leaves the
 * logits unchanged.
 */
#include "PellucorCommon/Generation/PenaltyProcessor.h"

#include "PellucorCommon/Utilities/CancellationError.h"

#include "Tensor/Ops.h"

#include <algorithm>
#include <vector>

namespace pellucor {

using tensor::Array;

TokenRing::TokenRing(std::int64_t capacity_)
    : buffer(tensor::zeros({capacity_ < 1 ? 1 : capacity_}, tensor::int32)), capacity(capacity_),
      positions(tensor::arange(int(capacity_ < 1 ? 1 : capacity_))) {
    // The initialisers run before this check, so they clamp the size to 1 to build valid arrays
    // first.
    if (capacity_ < 1) fatalError("A penalty context needs a context size of at least 1.");
}

// Replaces the ring's contents with the last non-negative ids of the prompt, in order. It reads
// backwards from the end in doubling slices, so a long prompt is not copied whole: with capacity 4
// and 10 tokens it reads 6 to 10, and reads 0 to 6 only if negative ids left fewer than 4.
void TokenRing::loadPrompt(const Array& prompt) {
    Array flat = tensor::reshape(prompt, {-1});
    const std::int64_t n = flat.size();
    std::vector<std::int32_t> collected;
    std::int64_t end = n;
    std::int64_t windowLength = capacity;
    while (end > 0 && std::int64_t(collected.size()) < capacity) {
        const std::int64_t start = std::max<std::int64_t>(0, end - windowLength);
        auto ids = tensor::asType(tensor::slice(flat, 0, start, end), tensor::int32).toVector<std::int32_t>();
        std::vector<std::int32_t> kept;
        for (auto id : ids)
            if (id >= 0) kept.push_back(id);
        collected.insert(collected.begin(), kept.begin(), kept.end());
        end = start;
        windowLength *= 2;
    }
    const std::int64_t k = std::min<std::int64_t>(capacity, std::int64_t(collected.size()));
    std::vector<std::int32_t> values(collected.end() - k, collected.end());
    values.resize(std::size_t(capacity), 0);
    buffer = Array(values, {capacity}, tensor::int32);
    count = k;
    // A full ring wraps to slot 0, which holds the oldest id; a partly filled one continues at its
    // first free slot.
    writeIndex = k % capacity;
}

// Overwrites one slot through a mask over the positions, so the token stays a tensor and is not
// read back here.
void TokenRing::append(const Array& token) {
    Array id = tensor::reshape(tensor::asType(token, tensor::int32), {-1});
    buffer = tensor::where(tensor::equal(positions, Array(std::int32_t(writeIndex), tensor::int32)), id, buffer);
    writeIndex = (writeIndex + 1) % capacity;
    count = std::min(capacity, count + 1);
}

// Leaves out the zero padding of a partly filled ring, which would otherwise penalise token 0.
Array TokenRing::window() const { return count < capacity ? tensor::slice(buffer, 0, 0, count) : buffer; }

namespace {

Array penaltyIndices(const TokenRing& ring) {
    return tensor::expandDims(tensor::asType(ring.window(), tensor::uint32), 0);
}

// The indices broadcast to the logits' rows.
Array rowIndices(const Array& indices, const Array& logits) {
    if (logits.ndim() < 2 || logits.shape()[0] == 1) return indices;
    return tensor::broadcastTo(indices, {logits.shape()[0], indices.shape()[1]});
}

} // namespace

RepetitionContext::RepetitionContext(float penalty, std::int64_t contextSize)
    : ring(contextSize), repetitionPenalty(penalty) {}

Array RepetitionContext::process(const Array& logits) {
    if (ring.count == 0) return logits;
    Array indices = rowIndices(penaltyIndices(ring), logits);
    Array selected = tensor::takeAlong(logits, indices, -1);
    Array factor = Array(repetitionPenalty, tensor::float32);
    // Dividing a negative logit would raise it, so the sign picks the operation: with a penalty of
    // 1.5, 3 becomes 2 and -3 becomes -4.5. Repeated ids write the same value, so they are
    // penalised once.
    Array penalised = tensor::where(tensor::less(selected, Array(0.0f)), tensor::multiply(selected, factor),
                                    tensor::divide(selected, factor));
    return tensor::putAlong(logits, indices, tensor::asType(penalised, logits.dtype()), -1);
}

PresencePenaltyContext::PresencePenaltyContext(float penalty, std::int64_t contextSize)
    : ring(contextSize), presencePenalty(penalty) {}

Array PresencePenaltyContext::process(const Array& logits) {
    if (ring.count == 0) return logits;
    Array indices = rowIndices(penaltyIndices(ring), logits);
    Array selected = tensor::takeAlong(logits, indices, -1);
    // A flat amount however often the id occurs, because duplicates all start from the original
    // logit.
    Array penalised = tensor::subtract(selected, Array(presencePenalty, tensor::float32));
    return tensor::putAlong(logits, indices, tensor::asType(penalised, logits.dtype()), -1);
}

FrequencyPenaltyContext::FrequencyPenaltyContext(float penalty, std::int64_t contextSize)
    : ring(contextSize), frequencyPenalty(penalty) {}

Array FrequencyPenaltyContext::process(const Array& logits) {
    if (ring.count == 0) return logits;
    const std::int64_t vocabulary = logits.shape().back();
    Array window = tensor::asType(ring.window(), tensor::uint32);
    // Duplicates add up here: an id seen three times with a penalty of 0.5 loses 1.5.
    Array counts = tensor::scatterAdd(tensor::zeros({vocabulary}, tensor::float32), window,
                                      tensor::ones({window.size()}, tensor::float32), 0);
    Array penalty = tensor::reshape(tensor::multiply(counts, Array(frequencyPenalty, tensor::float32)), {1, vocabulary});
    // The counts are 32-bit floats, so 16-bit logits come out as 32-bit ones.
    return tensor::subtract(logits, penalty);
}

void PenaltyProcessor::prompt(const Array& prompt) {
    if (repetitionContext) repetitionContext->prompt(prompt);
    if (presenceContext) presenceContext->prompt(prompt);
    if (frequencyContext) frequencyContext->prompt(prompt);
}

// The order matters: a logit of 3 with repetition 1.5 and presence 0.5 gives 1.5, whereas
// subtracting first would give about 1.67.
Array PenaltyProcessor::process(const Array& logits) {
    Array out = logits;
    if (repetitionContext) out = repetitionContext->process(out);
    if (presenceContext) out = presenceContext->process(out);
    if (frequencyContext) out = frequencyContext->process(out);
    return out;
}

void PenaltyProcessor::didSample(const Array& token) {
    if (repetitionContext) repetitionContext->didSample(token);
    if (presenceContext) presenceContext->didSample(token);
    if (frequencyContext) frequencyContext->didSample(token);
}

} // namespace pellucor

/*
 * Picks a token index for each row of logits, greedily or by a random draw. The filtered path
 * turns logits into log-probabilities, then applies top-p, min-p and top-k, and scales by
 * temperature only at the draw, so temperature never changes which tokens the filters keep. A
 * removed token keeps its position and holds minus infinity, so each step passes on an array of
 * the same shape. Top-p and top-k try a kernel first and compose array operations when it returns
 * nothing.
 */
#include "PellucorCommon/Generation/Samplers.h"

#include "PellucorCommon/Generation/SamplingKernels.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <cmath>
#include <limits>

namespace pellucor {

using tensor::Array;

Array ArgMaxSampler::sample(const Array& logits) { return tensor::argMax(logits, -1); }

TopPSampler::TopPSampler(float temperature, float topP, std::int64_t topK, float minP, std::optional<std::uint64_t> seed)
    : temp_(Array(temperature, tensor::float32)),
      negInf_(Array(-std::numeric_limits<float>::infinity(), tensor::float32)),
      randomState_(seed) {
    // A setting outside its range leaves its optional empty, which skips that filter: a top-p of 0
    // disables top-p just as 1 does.
    if (topP > 0.0f && topP < 1.0f) topP_ = Array(topP, tensor::float32);
    if (topK > 0) topK_ = topK;
    if (minP > 0.0f) minP_ = Array(minP, tensor::float32);
}

Array TopPSampler::sample(const Array& logits) {
    Array x = logits.dtype() == tensor::bfloat16 ? tensor::asType(logits, tensor::float32) : logits;
    // The reduced axis is kept as length 1, so the sum broadcasts in the subtraction and has the
    // row shape the kernel checks for.
    Array logSumExp = tensor::logSumExp(x, -1, true);
    // Top-p over a model's bfloat16 logits makes their log-probabilities as it goes.
    if (topP_)
        if (auto filtered = sampling::logSoftmaxTopPKernel(logits, logSumExp, *topP_, negInf_))
            return tensor::random::withRandomState(randomState_, [&] { return drawAfterTopP(*filtered); });
    Array logProbabilities = tensor::subtract(x, logSumExp);
    return tensor::random::withRandomState(randomState_, [&] { return sampleLogProbabilities(logProbabilities); });
}

Array TopPSampler::sampleLogProbabilities(const Array& logProbabilities) {
    return drawAfterTopP(topP_ ? applyTopP(logProbabilities, *topP_, negInf_) : logProbabilities);
}

Array TopPSampler::drawAfterTopP(const Array& afterTopP) {
    Array filtered = afterTopP;
    if (minP_) {
        // A min-p above 1 would put the line above the best token and empty the row; the best
        // token always stays.
        Array best = tensor::max(filtered, -1, true);
        // Adding logs multiplies probabilities: with a best token of 0.5 and min-p 0.1 the
        // threshold is log 0.05.
        Array threshold = tensor::minimum(tensor::add(best, tensor::log(*minP_)), best);
        filtered = tensor::where(tensor::less(filtered, threshold), negInf_, filtered);
    }
    if (topK_) filtered = applyTopK(filtered, *topK_, negInf_);
    return tensor::random::categorical(tensor::multiply(filtered, tensor::reciprocal(temp_)), -1);
}

Array TopPSampler::applyTopP(const Array& logProbabilities, const Array& topP, const Array& negInf) {
    if (auto filtered = sampling::topPKernel(logProbabilities, topP, negInf)) return *filtered;
    Array order = tensor::argSort(logProbabilities, -1);
    Array sorted = tensor::takeAlong(logProbabilities, order, -1);
    Array running = tensor::cumsum(tensor::exp(sorted), -1);
    // The most likely token always stays: over a large, flat vocabulary the 32-bit running sum
    // ends short of 1, and a small top-p would otherwise remove every token (the draw over an
    // all-minus-infinity row is token 0, whatever the logits said).
    const std::int64_t vocabulary = logProbabilities.shape().back();
    Array last = tensor::equal(tensor::arange(int(vocabulary)), Array(std::int32_t(vocabulary - 1), tensor::int32));
    // The sort is ascending, so the sum starts at the least likely token. Probabilities 0.1, 0.2,
    // 0.7 with top-p 0.8 give sums 0.1, 0.3, 1.0 against a line of 0.2, and only the first goes.
    Array keep = tensor::logicalOr(tensor::greater(running, tensor::subtract(Array(1.0f, tensor::float32), topP)), last);
    Array kept = tensor::where(keep, sorted, negInf);
    return tensor::putAlong(logProbabilities, order, kept, -1);
}

Array TopPSampler::applyTopK(const Array& logProbabilities, std::int64_t topK, const Array& negInf) {
    const std::int64_t vocabulary = logProbabilities.shape().back();
    if (topK >= vocabulary) return logProbabilities;
    if (auto filtered = sampling::topKKernel(logProbabilities, topK, negInf)) return *filtered;
    // Negation puts the most likely tokens first, so positions from topK onward in the partition
    // are the ones to drop.
    Array partition = tensor::argPartition(tensor::negative(logProbabilities), int(topK - 1), -1);
    const int axis = int(logProbabilities.ndim()) - 1;
    Array dropped = tensor::slice(partition, axis, topK, vocabulary);
    Array fill = tensor::full(dropped.shape(), negInf, logProbabilities.dtype());
    return tensor::putAlong(logProbabilities, dropped, fill, -1);
}

CategoricalSampler::CategoricalSampler(float temperature, std::optional<std::uint64_t> seed)
    : temp_(Array(temperature, tensor::float32)), randomState_(seed) {}

Array CategoricalSampler::sample(const Array& logits) {
    return tensor::random::withRandomState(randomState_, [&] {
        // Unnormalised logits suffice here, since a constant shift of a row leaves its softmax
        // unchanged.
        return tensor::random::categorical(tensor::multiply(logits, tensor::reciprocal(temp_)), -1);
    });
}

} // namespace pellucor

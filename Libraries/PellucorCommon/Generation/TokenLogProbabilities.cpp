/*
 * Builds, as lazy arrays, the log probability of each sampled token and of its top alternatives,
 * and turns them into host values later. The constructor picks both out of a distribution that
 * must already be normalised by logProbabilityDistribution(). recording() does this once for a
 * whole batch, cuts the result into one-row records and starts their evaluation, so that
 * materialize() can later read each record on its own.
 */
#include "PellucorCommon/Generation/TokenLogProbabilities.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <algorithm>

namespace pellucor {

using tensor::Array;

Array logProbabilityDistribution(const Array& logits) {
    // The conversion comes before logSumExp so that the exponentials are summed in 32-bit
    // precision; other types keep their own. Two equal logits {0, 0} give a logSumExp of ln 2, so
    // about -0.693 each.
    Array x = logits.dtype() == tensor::bfloat16 ? tensor::asType(logits, tensor::float32) : logits;
    return tensor::subtract(x, tensor::logSumExp(x, -1, true));
}

DeferredTokenLogProbabilities::DeferredTokenLogProbabilities(const Array& logProbabilities, const Array& token_,
                                                             std::int64_t topK)
    : token(token_) {
    // takeAlong needs indices of the same rank as the distribution, so tokens [rows] become [rows,
    // 1], and chosenLogProbability keeps that shape.
    Array ids = tensor::expandDims(tensor::asType(token_, tensor::uint32), -1);
    chosenLogProbability = tensor::asType(tensor::takeAlong(logProbabilities, ids, -1), tensor::float32);
    const std::int64_t vocabulary = logProbabilities.shape().back();
    // A negative topK counts as 0 and one above the vocabulary is cut to it. With 0 both optional
    // arrays stay empty and only the chosen token is reported.
    const std::int64_t k = std::clamp<std::int64_t>(topK, 0, vocabulary);
    if (k == 0) return;
    Array negated = tensor::negative(logProbabilities);
    // Partitioning the negated values at k - 1 puts the k most likely ids first, in no set order,
    // without sorting the whole vocabulary.
    Array candidates = k == vocabulary
                           ? tensor::argSort(negated, -1)
                           : tensor::slice(tensor::argPartition(negated, int(k - 1), -1), negated.ndim() - 1, 0, k);
    Array values = tensor::takeAlong(logProbabilities, candidates, -1);
    // order indexes the candidates, not the vocabulary, so ids and values both go through it. For
    // {-3, -1, -2} and k = 2 the candidates are ids 1 and 2, and the sort yields ids {1, 2} with
    // values {-1, -2}.
    Array order = tensor::argSort(tensor::negative(values), -1);
    topTokenIDs = tensor::asType(tensor::takeAlong(candidates, order, -1), tensor::int32);
    topLogProbabilities = tensor::asType(tensor::takeAlong(values, order, -1), tensor::float32);
}

std::vector<Array> DeferredTokenLogProbabilities::arrays() const {
    std::vector<Array> result{chosenLogProbability};
    if (topTokenIDs && topLogProbabilities) {
        result.push_back(*topTokenIDs);
        result.push_back(*topLogProbabilities);
    }
    return result;
}

GenerateTokenLogProbabilities DeferredTokenLogProbabilities::materialize() const {
    GenerateTokenLogProbabilities result;
    if (topTokenIDs && topLogProbabilities) {
        auto ids = tensor::asType(*topTokenIDs, tensor::int32).toVector<std::int32_t>();
        auto values = tensor::asType(*topLogProbabilities, tensor::float32).toVector<float>();
        for (std::size_t i = 0; i < std::min(ids.size(), values.size()); ++i)
            result.topLogProbabilities.emplace_back(ids[i], values[i]);
    }
    result.chosen = GenerateTokenLogProbability(tensor::asType(token, tensor::int64).item<std::int64_t>(),
                                                tensor::asType(chosenLogProbability, tensor::float32).item<float>());
    return result;
}

std::vector<DeferredTokenLogProbabilities> DeferredTokenLogProbabilities::recording(const std::vector<Array>& tokens,
                                                                                    const std::vector<Array>& logits,
                                                                                    std::optional<std::int64_t> topK) {
    // A topK of 0 still yields records, holding the chosen token alone; only an absent one yields
    // none.
    if (!topK || tokens.empty()) return {};
    std::vector<Array> flatTokens, rows;
    for (const auto& t : tokens) flatTokens.push_back(tensor::reshape(t, {-1}));
    // Leading axes are folded into rows: logits of shapes [1, V] and [1, 2, V] join into three
    // rows, to be matched by three tokens.
    for (const auto& l : logits) rows.push_back(tensor::reshape(l, {-1, l.shape().back()}));
    Array joinedTokens = tensor::concatenate(flatTokens, 0);
    Array distribution = logProbabilityDistribution(tensor::concatenate(rows, 0));
    DeferredTokenLogProbabilities all(distribution, joinedTokens, *topK);
    std::vector<DeferredTokenLogProbabilities> records;
    std::vector<Array> pending;
    const std::int64_t n = joinedTokens.size();
    for (std::int64_t i = 0; i < n; ++i) {
        DeferredTokenLogProbabilities record;
        // The range i to i + 1 keeps the row axis, so a record has the shapes of a one-row
        // construction.
        record.token = tensor::slice(all.token, 0, i, i + 1);
        record.chosenLogProbability = tensor::slice(all.chosenLogProbability, 0, i, i + 1);
        if (all.topTokenIDs) record.topTokenIDs = tensor::slice(*all.topTokenIDs, 0, i, i + 1);
        if (all.topLogProbabilities) record.topLogProbabilities = tensor::slice(*all.topLogProbabilities, 0, i, i + 1);
        for (auto& a : record.arrays()) pending.push_back(a);
        records.push_back(std::move(record));
    }
    // One call covers the rows of all records, which share the same joined distribution, and it
    // does not wait for the results.
    tensor::asyncEval(pending);
    return records;
}

} // namespace pellucor

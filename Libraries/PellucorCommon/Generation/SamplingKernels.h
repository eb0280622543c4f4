#pragma once

// The filtered sampler's two filters as one kernel each, for the inputs a sampler gives them.
// Each returns the array its composition of array operations returns (TopPSampler::applyTopP
// and applyTopK), the same bits, or nothing when it does not take these inputs (then the caller
// composes the operations).
//
// Top-p: the composition sorts every row, takes the exponentials in that order, sums them from
// the smallest upward and keeps each entry whose running sum passes 1 - top-p (and the last).
// The kernel sorts keys alone, bucket by bucket from the smallest, and sums in the same order up
// to the entry where the sum passes the line; the buckets above it are not sorted. Past that
// entry the sum cannot fall back below the line (each term is an exponential, at least zero, and
// float addition is monotonic), until the first NaN, after which it is NaN.
//
// Top-k: the composition partitions every row around its k-th most likely entry. The kernel
// finds that entry's value by three rounds of counting, and keeps every entry above it and
// every entry equal to it when all of those fit in k (or when they are minus infinity, which the
// filter writes anyway); only when entries tied at the k-th straddle the boundary does it run
// the partition itself, whose choice among them it must keep.

#include "Tensor/Array.h"

#include <cstdint>
#include <optional>

namespace pellucor::sampling {

std::optional<tensor::Array> topPKernel(const tensor::Array& logProbabilities, const tensor::Array& topP,
                                        const tensor::Array& negInf);
// applyTopP over the log-probabilities of bfloat16 logits, their float32 values minus
// `logSumExp` (the rows' log-sum-exp, [..., 1]), without making the log-probabilities first.
std::optional<tensor::Array> logSoftmaxTopPKernel(const tensor::Array& logits, const tensor::Array& logSumExp,
                                                  const tensor::Array& topP, const tensor::Array& negInf);
// `running` plus e, `count` times, each sum rounded to float as a running sum is, up to the first
// sum above `line`: how many additions that took (`count` when none passes), `passed` set when
// one did. e is at least zero. Whole runs of the additions at once where their roundings are
// known.
std::uint32_t addRepeated(float& running, float e, std::uint32_t count, float line, bool& passed);

std::optional<tensor::Array> topKKernel(const tensor::Array& logProbabilities, std::int64_t topK,
                                        const tensor::Array& negInf);

} // namespace pellucor::sampling

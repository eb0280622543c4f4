// The filtered sampler against the plain composition of array operations its filters are made
// of: the same kept set, bit for bit, the same random state after each draw and the same tokens,
// over rows chosen for where a faster filter could decide otherwise (ties at the k-th entry and
// where the running sum crosses the top-p line, minus infinity, NaN, signed zeros, 16-bit
// logits, a batch of rows, short and long vocabularies).
#include "PellucorCommon/Generation/SamplingKernels.h"
#include "PellucorCommon/Generation/Samplers.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

using namespace pellucor;
using tensor::Array;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The filters as the plain composition of array operations: the reference.
Array referenceTopP(const Array& logProbabilities, const Array& topP, const Array& negInf) {
    Array order = tensor::argSort(logProbabilities, -1);
    Array sorted = tensor::takeAlong(logProbabilities, order, -1);
    Array running = tensor::cumsum(tensor::exp(sorted), -1);
    const std::int64_t vocabulary = logProbabilities.shape().back();
    Array last = tensor::equal(tensor::arange(int(vocabulary)), Array(std::int32_t(vocabulary - 1), tensor::int32));
    Array keep = tensor::logicalOr(tensor::greater(running, tensor::subtract(Array(1.0f, tensor::float32), topP)), last);
    return tensor::putAlong(logProbabilities, order, tensor::where(keep, sorted, negInf), -1);
}

Array referenceTopK(const Array& logProbabilities, std::int64_t topK, const Array& negInf) {
    const std::int64_t vocabulary = logProbabilities.shape().back();
    if (topK >= vocabulary) return logProbabilities;
    Array partition = tensor::argPartition(tensor::negative(logProbabilities), int(topK - 1), -1);
    Array dropped = tensor::slice(partition, int(logProbabilities.ndim()) - 1, topK, vocabulary);
    Array fill = tensor::full(dropped.shape(), negInf, logProbabilities.dtype());
    return tensor::putAlong(logProbabilities, dropped, fill, -1);
}

struct Settings {
    float temperature, topP;
    std::int64_t topK;
    float minP;
};

Array referenceDraw(const Array& logits, const Settings& s, const tensor::random::RandomState& state) {
    const Array negInf(-kInf, tensor::float32);
    Array x = logits.dtype() == tensor::bfloat16 ? tensor::asType(logits, tensor::float32) : logits;
    Array filtered = tensor::subtract(x, tensor::logSumExp(x, -1, true));
    if (s.topP > 0 && s.topP < 1) filtered = referenceTopP(filtered, Array(s.topP, tensor::float32), negInf);
    if (s.minP > 0) {
        Array best = tensor::max(filtered, -1, true);
        Array threshold = tensor::minimum(tensor::add(best, tensor::log(Array(s.minP, tensor::float32))), best);
        filtered = tensor::where(tensor::less(filtered, threshold), negInf, filtered);
    }
    if (s.topK > 0) filtered = referenceTopK(filtered, s.topK, negInf);
    return tensor::random::withRandomState(state, [&] {
        return tensor::random::categorical(
            tensor::multiply(filtered, tensor::reciprocal(Array(s.temperature, tensor::float32))), -1);
    });
}

// Bit patterns, so that -0 against +0 and one NaN against another count as differences.
std::vector<std::uint32_t> bitsOf(const Array& a) {
    std::vector<float> values = tensor::asType(a, tensor::float32).toVector<float>();
    std::vector<std::uint32_t> bits(values.size());
    std::memcpy(bits.data(), values.data(), values.size() * 4);
    return bits;
}

// The first position where the two differ, or -1.
std::int64_t firstDifference(const Array& a, const Array& b) {
    const auto x = bitsOf(a), y = bitsOf(b);
    if (x.size() != y.size()) return 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] != y[i]) return std::int64_t(i);
    return -1;
}

struct Row {
    std::string name;
    std::vector<float> values;
};

// Logits of `n` tokens, each kind a case a filter could get wrong.
std::vector<Row> rowsOf(std::int64_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    const std::size_t size = std::size_t(n);
    std::vector<Row> rows;
    auto add = [&](std::string name, auto&& make) {
        std::vector<float> v(size);
        for (std::size_t i = 0; i < size; ++i) v[i] = make(i);
        rows.push_back({std::move(name), std::move(v)});
    };
    // A few tokens far ahead of a long tail, as a chat model's usual step.
    add("peaked", [&](std::size_t i) { return i % 97 == 5 ? 14.0f - float(i % 7) : normal(random); });
    // No token ahead.
    add("flat", [&](std::size_t) { return 0.25f * normal(random); });
    // Values on a coarse grid, as 16-bit logits are: ties everywhere, at the k-th entry and where
    // the running sum crosses the line.
    add("grid", [&](std::size_t) { return std::round(normal(random) * 4.0f) / 4.0f; });
    add("seven values", [&](std::size_t i) { return -float((i * 7919) % 7); });
    add("equal", [&](std::size_t) { return 1.5f; });
    // One token ahead of a tail of equal ones: the line falls inside the tail.
    add("one ahead of equals", [&](std::size_t i) { return i == size / 3 ? std::log(float(size)) * 1.2f : 0.0f; });
    // Sorted input, the slowest order for a selection.
    add("increasing", [&](std::size_t i) { return float(i) * 1e-3f; });
    add("decreasing", [&](std::size_t i) { return -float(i) * 1e-3f; });
    // Minus infinity: half the row, and all but three entries.
    add("half minus infinity", [&](std::size_t i) { return i % 2 ? -kInf : normal(random); });
    add("three finite", [&](std::size_t i) { return i == 1 || i == size / 2 || i + 1 == size ? normal(random) : -kInf; });
    add("minus infinity", [&](std::size_t) { return -kInf; });
    add("a NaN", [&](std::size_t i) { return i == size / 2 ? std::nanf("") : normal(random); });
    add("NaN", [&](std::size_t) { return std::nanf(""); });
    return rows;
}

// Log-probabilities of a row as the sampler makes them, and a few rows given directly (signed
// zeros, NaNs and infinities where a log-softmax would not put them).
std::vector<Row> logProbabilityRowsOf(std::int64_t n, unsigned seed) {
    std::vector<Row> rows;
    for (Row& row : rowsOf(n, seed)) {
        Array x(row.values, {1, n});
        row.values = tensor::subtract(x, tensor::logSumExp(x, -1, true)).toVector<float>();
        rows.push_back(std::move(row));
    }
    const std::size_t size = std::size_t(n);
    std::vector<float> zeros(size), mixed(size);
    for (std::size_t i = 0; i < size; ++i) {
        zeros[i] = i % 3 == 0 ? -0.0f : i % 3 == 1 ? 0.0f : -1.0f;
        mixed[i] = i % 5 == 0 ? std::nanf("") : i % 5 == 1 ? -kInf : i % 5 == 2 ? -0.0f : -float(i % 11);
    }
    rows.push_back({"signed zeros", zeros});
    rows.push_back({"NaN, minus infinity and zeros", mixed});
    return rows;
}

const std::vector<std::int64_t> kVocabularies = {1, 4, 200, 1500, 40000, 151936};

} // namespace

const std::vector<float> kTopPs = {0.9f, 0.95f, 0.5f, 1e-4f, 0.999999f};

TEST(SamplerFilters, TopPKeepsWhatTheCompositionKeeps) {
    const Array negInf(-kInf, tensor::float32);
    for (std::int64_t n : kVocabularies)
        for (const Row& row : logProbabilityRowsOf(n, unsigned(n)))
            for (float topP : kTopPs) {
                SCOPED_TRACE(row.name + ", " + std::to_string(n) + " tokens, top-p " + std::to_string(topP));
                const Array lp(row.values, {1, n});
                const Array p(topP, tensor::float32);
                EXPECT_EQ(firstDifference(TopPSampler::applyTopP(lp, p, negInf), referenceTopP(lp, p, negInf)), -1);
            }
}

TEST(SamplerFilters, TopPOverBfloat16LogitsKeepsWhatTheCompositionKeeps) {
    // The sampler's path for a model's logits: top-p over their log-probabilities, made inside.
    const Array negInf(-kInf, tensor::float32);
    for (std::int64_t n : kVocabularies) {
        std::vector<Row> rows = rowsOf(n, unsigned(n) + 2);
        // Logits that differ by less than the subtraction of the log-sum-exp keeps: one group of
        // ties across several values of the logits.
        std::vector<float> merged(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < merged.size(); ++i) merged[i] = float(i % 9) * 3e-7f;
        merged[0] = std::log(float(n)) + 1.0f;
        rows.push_back({"values the subtraction merges", merged});
        for (const Row& row : rows)
            for (float topP : kTopPs) {
                SCOPED_TRACE(row.name + ", " + std::to_string(n) + " tokens, top-p " + std::to_string(topP));
                const Array logits = tensor::asType(Array(row.values, {1, n}), tensor::bfloat16);
                const Array x = tensor::asType(logits, tensor::float32);
                const Array lse = tensor::logSumExp(x, -1, true);
                const Array p(topP, tensor::float32);
                const auto fused = sampling::logSoftmaxTopPKernel(logits, lse, p, negInf);
                ASSERT_TRUE(fused.has_value());
                EXPECT_EQ(firstDifference(*fused, referenceTopP(tensor::subtract(x, lse), p, negInf)), -1);
            }
    }
}

TEST(SamplerFilters, RepeatedAdditionsRoundAsOneAtATime) {
    // Against the additions made one at a time: the same sum, bits and all, and the same count
    // up to the first sum above the line. Terms an odd multiple of half the sum's ulp (where
    // rounding to even alternates), terms that lift the sum out of its binade, terms too small
    // to move it, and lines reached inside a run, at its end, or never.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(1.0f, 2.0f);
    for (int trial = 0; trial < 400; ++trial) {
        const float start = trial % 7 == 0 ? 0.0f : unit(random) * std::ldexp(1.0f, -int(random() % 40));
        const float ulp = start > 0 ? std::nextafter(start, kInf) - start : std::ldexp(1.0f, -60);
        const float terms[] = {ulp * 0.5f, ulp * 1.5f, ulp * 2.5f, ulp * 3.0f, ulp * 0.25f, ulp * 0.75f, ulp * 1.0001f,
                               start * 1e-5f * unit(random), start * 0.3f, start * 1.7f, 0.0f, unit(random) * 1e-9f};
        const float term = terms[std::size_t(trial) % std::size(terms)];
        const std::uint32_t count = std::uint32_t(std::array{1, 2, 3, 50, 4000, 120000}[std::size_t(trial / 12) % 6]);
        const float lines[] = {1e30f, start + term * float(count) * 0.5f, start + term * float(count),
                               start * 2.0f, std::max(start, 1e-30f) * 1.000001f};
        const float line = lines[std::size_t(trial / 72) % std::size(lines)];
        SCOPED_TRACE("start " + std::to_string(start) + ", term " + std::to_string(term) + " x " +
                     std::to_string(count) + ", line " + std::to_string(line) + ", trial " + std::to_string(trial));
        float expected = start;
        std::uint32_t expectedAdded = count;
        bool expectedPassed = false;
        for (std::uint32_t t = 0; t < count; ++t) {
            expected = expected + term;
            if (expected > line) {
                expectedAdded = t + 1, expectedPassed = true;
                break;
            }
        }
        float running = start;
        bool passed = false;
        EXPECT_EQ(sampling::addRepeated(running, term, count, line, passed), expectedAdded);
        EXPECT_EQ(passed, expectedPassed);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(running), std::bit_cast<std::uint32_t>(expected));
    }
}

TEST(SamplerFilters, TopKKeepsWhatThePartitionKeeps) {
    const Array negInf(-kInf, tensor::float32);
    for (std::int64_t n : kVocabularies)
        for (const Row& row : logProbabilityRowsOf(n, unsigned(n) + 1))
            for (std::int64_t k : {std::int64_t(1), std::int64_t(2), std::int64_t(20), std::int64_t(64), n - 1, n})
                for (tensor::Dtype dtype : {tensor::float32, tensor::bfloat16, tensor::float16}) {
                    if (k < 1) continue;
                    SCOPED_TRACE(row.name + ", " + std::to_string(n) + " tokens, top-k " + std::to_string(k) + ", " +
                                 tensor::dtypeName(dtype));
                    const Array lp = tensor::asType(Array(row.values, {1, n}), dtype);
                    EXPECT_EQ(firstDifference(TopPSampler::applyTopK(lp, k, negInf), referenceTopK(lp, k, negInf)), -1);
                }
}

TEST(SamplerFilters, TiesAtTheBoundaryAreDecidedAsBefore) {
    const Array negInf(-kInf, tensor::float32);
    // Top-k 20 over 18 distinct leaders and five tokens tied after them: two of the five stay, and
    // which two is the partition's choice. With only two tied, both stay.
    for (std::int64_t tied : {5, 2}) {
        std::vector<float> v(3000, -30.0f);
        for (int i = 0; i < 18; ++i) v[std::size_t(100 * i + 7)] = -1.0f - 0.1f * float(i);
        for (std::int64_t t = 0; t < tied; ++t) v[std::size_t(50 + 400 * t)] = -5.0f;
        const Array lp(v, {1, 3000});
        const auto kept = TopPSampler::applyTopK(lp, 20, negInf).toVector<float>();
        EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](float x) { return x == -5.0f; }), std::min<std::int64_t>(tied, 2));
        EXPECT_EQ(firstDifference(TopPSampler::applyTopK(lp, 20, negInf), referenceTopK(lp, 20, negInf)), -1);
    }
    // Top-p 0.95 over one token ahead of 999 equal ones: the line falls among the equal ones, and
    // those that came first go.
    std::vector<float> v(1000, 0.0f);
    v[700] = std::log(999.0f * 9.0f);
    Array x(v, {1, 1000});
    const Array lp = tensor::subtract(x, tensor::logSumExp(x, -1, true));
    const auto kept = TopPSampler::applyTopP(lp, Array(0.95f, tensor::float32), negInf).toVector<float>();
    EXPECT_TRUE(std::isinf(kept[0]));
    EXPECT_FALSE(std::isinf(kept[999]));
    EXPECT_EQ(firstDifference(TopPSampler::applyTopP(lp, Array(0.95f, tensor::float32), negInf),
                              referenceTopP(lp, Array(0.95f, tensor::float32), negInf)),
              -1);
}

TEST(SamplerFilters, DrawsTheCompositionsTokensAndAdvancesTheStateAlike) {
    const std::vector<Settings> settings = {
        {0.6f, 0.95f, 20, 0.0f}, // Qwen3's generation_config.json
        {0.7f, 0.9f, 0, 0.0f},  {1.0f, 1.0f, 20, 0.0f}, {0.8f, 1.0f, 0, 0.05f},
        {0.6f, 0.95f, 20, 0.05f}, {1.0f, 0.5f, 3, 0.2f},
    };
    for (std::int64_t n : {std::int64_t(300), std::int64_t(151936)}) {
        std::vector<Row> rows = rowsOf(n, 3);
        // A batch of two rows: a peaked one over a flat one.
        std::vector<float> two = rows[0].values;
        two.insert(two.end(), rows[1].values.begin(), rows[1].values.end());
        std::vector<std::pair<std::string, Array>> cases;
        for (const Row& row : rows) cases.emplace_back(row.name, Array(row.values, {1, n}));
        cases.emplace_back("two rows", Array(two, {2, n}));
        for (const auto& [name, values] : cases)
            for (tensor::Dtype dtype : {tensor::float32, tensor::bfloat16, tensor::float16})
                for (std::size_t c = 0; c < settings.size(); ++c) {
                    const Settings& s = settings[c];
                    SCOPED_TRACE(name + ", " + std::to_string(n) + " tokens, " + tensor::dtypeName(dtype) + ", settings " +
                                 std::to_string(c));
                    const Array logits = tensor::asType(values, dtype);
                    TopPSampler sampler(s.temperature, s.topP, s.topK, s.minP, 17);
                    tensor::random::RandomState reference(17);
                    for (int draw = 0; draw < 3; ++draw) {
                        EXPECT_EQ(sampler.sample(logits).toVector<std::uint32_t>(),
                                  referenceDraw(logits, s, reference).toVector<std::uint32_t>());
                        EXPECT_EQ(sampler.randomState().currentKey(), reference.currentKey());
                    }
                }
    }
}

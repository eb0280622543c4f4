#include "PellucorCommon/Generation/SamplingKernels.h"

#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Elementwise.h"
#include "Tensor/kernels/Sort.h"
#include "Tensor/kernels/Types.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace pellucor::sampling {

using tensor::Array;
using tensor::kernels::sortKey;

namespace {

constexpr uint32_t kNaNKey = 0xFFFFFFFFu;
// The keys' top 11 bits (sign, exponent, two bits of the significand) name a bucket; every key
// of the last one is a NaN's.
constexpr int kBucketShift = 21;
constexpr size_t kBuckets = 2048;

// A run of equal bfloat16 logits: their key, how many, the key of their log-probability.
struct Run {
    uint32_t key, count, valueKey;
};
// What a row's kernel works in, kept by each thread for the next row: a vocabulary's worth of
// keys is 0.6 MB, and new pages for it every token cost more than the filter.
struct Scratch {
    std::vector<uint32_t> keys, bucketed, spare;
    std::vector<float> values;
    std::vector<uint32_t> positions;
    std::vector<uint16_t> keys16;
    std::vector<uint32_t> counts; // all zero between rows
    std::vector<Run> runs;
};
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// The float a key was made from, but for the sign of a zero and a NaN's payload, which do not
// change its exponential.
inline float keyValue(uint32_t k) {
    const uint32_t b = (k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k;
    float v;
    std::memcpy(&v, &b, 4);
    return v;
}

// keep ? a : b without a branch (a conditional float expression is not vectorized, as its
// arithmetic could raise a floating-point exception the branch would not).
inline float choose(bool keep, float a, float b) {
    const uint32_t mask = 0u - uint32_t(keep);
    return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & mask) | (std::bit_cast<uint32_t>(b) & ~mask));
}

// Keys that share their top 11 bits, ascending: two counting passes over the other 21 bits.
void sortBucket(uint32_t* keys, size_t n, std::vector<uint32_t>& spare) {
    if (n <= 256) return std::sort(keys, keys + n);
    spare.resize(n);
    uint32_t* from = keys;
    uint32_t* to = spare.data();
    for (const int shift : {0, 11}) {
        const uint32_t mask = shift == 0 ? 0x7FFu : 0x3FFu;
        std::array<uint32_t, 2049> start{};
        for (size_t i = 0; i < n; ++i) ++start[((from[i] >> shift) & mask) + 1];
        for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
        for (size_t i = 0; i < n; ++i) to[start[(from[i] >> shift) & mask]++] = from[i];
        std::swap(from, to);
    }
    // Two passes: the sorted keys are back in `keys`.
}

// One row of top-p: out[i] = x[i] for the entries applyTopP keeps, `fill` for the others.
void topPRow(const float* x, float* out, size_t n, float line, float fill) {
    if (n == 0) return;
    Scratch& s = scratch();
    s.keys.resize(n);
    s.bucketed.resize(n);
    uint32_t* keys = s.keys.data();
    std::array<uint32_t, kBuckets + 1> start{};
    // The entry sorted last: the last of the largest (NaN the largest, equals as they came).
    uint32_t largest = 0;
    size_t last = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t k = sortKey(x[i]);
        keys[i] = k;
        ++start[(k >> kBucketShift) + 1];
        if (k >= largest) largest = k, last = i;
    }
    for (size_t b = 1; b <= kBuckets; ++b) start[b] += start[b - 1];
    {
        std::array<uint32_t, kBuckets> at;
        std::copy(start.begin(), start.end() - 1, at.begin());
        for (size_t i = 0; i < n; ++i) s.bucketed[at[keys[i] >> kBucketShift]++] = keys[i];
    }
    // The running sum from the smallest up, bucket by bucket, to the entry that passes the line.
    // The NaNs' bucket is never summed: from the first NaN on the sum is NaN and passes nothing.
    bool found = false, started = false;
    uint32_t crossing = 0;
    size_t tiesDropped = 0;
    float running = 0.0f;
    for (size_t b = 0; b + 1 < kBuckets && !found; ++b) {
        const size_t count = start[b + 1] - start[b];
        if (count == 0) continue;
        uint32_t* bucket = s.bucketed.data() + start[b];
        sortBucket(bucket, count, s.spare);
        s.values.resize(count);
        float* e = s.values.data();
        for (size_t t = 0; t < count; ++t) e[t] = keyValue(bucket[t]);
        tensor::kernels::unaryFloat32N(tensor::kernels::UnaryOp::exp, e, e, count);
        for (size_t t = 0; t < count; ++t) {
            running = started ? running + e[t] : e[t];
            started = true;
            if (running > line) {
                found = true;
                crossing = bucket[t];
                // The entries equal to it that the sorted order puts before it go.
                tiesDropped = t - size_t(std::lower_bound(bucket, bucket + t, crossing) - bucket);
                break;
            }
        }
    }
    size_t ties = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t k = keys[i];
        bool keep = found && (k == crossing ? ties++ >= tiesDropped : k > crossing && k != kNaNKey);
        out[i] = choose(keep || i == last, x[i], fill);
    }
}

// The sort key of a bfloat16's bits: the top half of sortKey of the float they stand for.
inline uint16_t sortKey16(uint16_t b) {
    const uint16_t magnitude = b & 0x7FFFu;
    uint16_t k = b ^ uint16_t(uint16_t(int16_t(b) >> 15) | 0x8000u);
    k = magnitude == 0 ? uint16_t(0x8000u) : k;
    return magnitude > 0x7F80u ? uint16_t(0xFFFFu) : k;
}
inline float bfloat16Value(uint16_t b) {
    const uint32_t bits = uint32_t(b) << 16;
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

// 2^e as a double, for e well inside its range.
inline double powerOfTwo(int e) { return std::bit_cast<double>(uint64_t(1023 + e) << 52); }

} // namespace

// Within one binade of the sum, [2^x, 2^(x+1)), floats are the multiples of u = 2^(x-23), so
// each addition of e adds the multiple of u nearest e, the same one each time (unless e is an odd
// multiple of u/2, where the rounding to even alternates), until the sum leaves the binade. So a
// run of additions inside a binade is one product, and only the first sum of each binade is
// rounded as it comes. The integers below count in units of w = u/2^24, which every term that
// moves the sum is a multiple of (e of at least u/2 has an ulp of at least w), and stay under
// 2^49.
uint32_t addRepeated(float& running, float e, uint32_t count, float line, bool& passed) {
    const bool shortcut = line > 0.0f && line < 0x1p100f && e < std::numeric_limits<float>::infinity();
    uint32_t done = 0;
    while (done < count) {
        // A few additions are cheaper made than counted.
        const bool inRange = shortcut && count - done >= 16 && running >= 0x1p-100f && running <= line;
        if (inRange) {
            const int x = int(std::bit_cast<uint32_t>(running) >> 23) - 127; // running is normal
            const double u = powerOfTwo(x - 23), hi = powerOfTwo(x + 1);
            if (double(e) < hi - double(running)) {
                const double units = double(e) / u, whole = std::floor(units), fraction = units - whole;
                if (fraction != 0.5) {
                    const double step = fraction > 0.5 ? whole + 1 : whole; // in units of u
                    if (step == 0) return count; // each addition leaves the sum as it is
                    const double w = powerOfTwo(x - 47);
                    const int64_t A = int64_t(double(running) / w), E = int64_t(double(e) / w);
                    const int64_t H = int64_t(hi / w), D = int64_t(step * u / w);
                    // The additions whose exact sum stays under hi: A + t·D + E < H.
                    const int64_t fit = (H - E - A + D - 1) / D;
                    if (fit > 0) {
                        const int64_t steps = std::min<int64_t>(fit, int64_t(count - done));
                        // The first j with A + j·D above the line (an integer above a float is
                        // above its floor).
                        const int64_t L = int64_t(std::min(std::floor(double(line) / w), double(H)));
                        const int64_t j = (L - A) / D + 1;
                        if (j <= steps) {
                            running = float(double(A + j * D) * w);
                            passed = true;
                            return done + uint32_t(j);
                        }
                        running = float(double(A + steps * D) * w);
                        done += uint32_t(steps);
                        continue;
                    }
                }
            }
        }
        running = running + e;
        ++done;
        if (running > line) {
            passed = true;
            return done;
        }
    }
    return count;
}

namespace {

// One row of top-p over the log-probabilities of bfloat16 logits, x - lse in float32, made only
// where needed. Their order is that of the logits (float subtraction is monotonic), and a row
// of bfloat16 takes at most 65,536 distinct values: one counting pass gives the sorted row as
// runs of equal logits, each with one log-probability and one exponential, and nothing moves.
void logSoftmaxTopPRow(const uint16_t* x, float lse, float* out, size_t n, float line, float fill) {
    if (n == 0) return;
    Scratch& s = scratch();
    s.counts.resize(65536);
    s.keys16.resize(n);
    uint32_t* counts = s.counts.data();
    uint16_t* keys = s.keys16.data();
    for (size_t i = 0; i < n; ++i) keys[i] = sortKey16(x[i]);
    for (size_t i = 0; i < n; ++i) ++counts[keys[i]];
    // The runs in ascending order, 64 counts at a time past the empty ones; counts is left all
    // zero for the next row.
    std::vector<Run>& runs = s.runs;
    runs.clear();
    for (uint32_t block = 0; block < 65536; block += 64) {
        uint32_t any = 0;
        for (uint32_t k = block; k < block + 64; ++k) any |= counts[k];
        if (any == 0) continue;
        for (uint32_t k = block; k < block + 64; ++k)
            if (const uint32_t c = counts[k]) {
                runs.push_back({k, c, 0});
                counts[k] = 0;
            }
    }
    const size_t count = runs.size();
    s.values.resize(count);
    float* e = s.values.data();
    for (size_t r = 0; r < count; ++r) {
        const uint32_t k = runs[r].key;
        // The logit back from its key: the sign of a zero and the payload of a NaN are not kept,
        // and change neither the difference's order nor its exponential.
        const uint16_t b = k == 0xFFFFu ? 0x7FC0u : (k & 0x8000u) ? uint16_t(k & 0x7FFFu) : uint16_t(~k);
        e[r] = bfloat16Value(b) - lse;
        runs[r].valueKey = sortKey(e[r]);
        if (r > 0 && runs[r].valueKey < runs[r - 1].valueKey) {
            // Not monotonic after all: the log-probabilities made, then the general kernel.
            for (size_t i = 0; i < n; ++i) out[i] = bfloat16Value(x[i]) - lse;
            return topPRow(out, out, n, line, fill);
        }
    }
    tensor::kernels::unaryFloat32N(tensor::kernels::UnaryOp::exp, e, e, count);
    // The running sum up to the run where it passes the line. Runs of one log-probability (logits
    // that differ by less than the subtraction keeps) are one group of ties.
    size_t crossing = count, tiesDropped = 0, tiesBefore = 0;
    float running = 0.0f;
    for (size_t r = 0; r < count && runs[r].valueKey != kNaNKey; ++r) {
        tiesBefore = r > 0 && runs[r - 1].valueKey == runs[r].valueKey ? tiesBefore + runs[r - 1].count : 0;
        bool passed = false;
        const uint32_t added = addRepeated(running, e[r], runs[r].count, line, passed);
        if (passed) {
            crossing = r;
            tiesDropped = tiesBefore + added - 1;
            break;
        }
    }
    // Each group as the span of logit keys its runs cover.
    auto groupStart = [&](size_t r) {
        while (r > 0 && runs[r - 1].valueKey == runs[r].valueKey) --r;
        return r;
    };
    auto groupEnd = [&](size_t r) {
        while (r + 1 < count && runs[r + 1].valueKey == runs[r].valueKey) ++r;
        return r;
    };
    size_t firstNaN = 0;
    while (firstNaN < count && runs[firstNaN].valueKey != kNaNKey) ++firstNaN;
    const uint32_t keepBelow = firstNaN < count ? runs[firstNaN].key : 0x10000u;
    uint32_t keepFrom = 0x10000u;
    if (crossing < count) keepFrom = tiesDropped == 0 ? runs[groupStart(crossing)].key : groupEnd(crossing) + 1 < count
                                                                                              ? runs[groupEnd(crossing) + 1].key
                                                                                              : 0x10000u;
    // keepFrom <= key < keepBelow, as one unsigned comparison.
    const uint32_t span = keepBelow > keepFrom ? keepBelow - keepFrom : 0;
    for (size_t i = 0; i < n; ++i) {
        const float v = bfloat16Value(x[i]) - lse;
        out[i] = choose(uint32_t(keys[i]) - keepFrom < span, v, fill);
    }
    if (crossing < count && tiesDropped > 0) {
        // Of the crossing's ties, those the sorted order puts after it stay: the last ones.
        const uint32_t from = runs[groupStart(crossing)].key, width = runs[groupEnd(crossing)].key - from;
        size_t ties = 0;
        for (size_t block = 0; block < n; block += 64) {
            const size_t end = std::min(n, block + 64);
            uint32_t hits = 0;
            for (size_t i = block; i < end; ++i) hits += uint32_t(keys[i]) - from <= width;
            if (hits == 0) continue;
            for (size_t i = block; i < end; ++i)
                if (uint32_t(keys[i]) - from <= width && ties++ >= tiesDropped) out[i] = bfloat16Value(x[i]) - lse;
        }
    }
    // The entry sorted last stays: the last of the largest.
    const uint32_t largest = runs[groupStart(count - 1)].key;
    size_t last = n - 1;
    while (last > 0 && keys[last] < largest) --last;
    out[last] = bfloat16Value(x[last]) - lse;
}

template <typename T> inline uint32_t negatedKey(T v) { return sortKey(-float(tensor::kernels::load(v))); }

// One row of top-k (k below the row's length): out[i] = x[i] for the entries applyTopK keeps,
// `fill` for the others.
template <typename T> void topKRow(const T* x, T* out, size_t n, size_t k, T fill, bool fillIsMinusInfinity) {
    Scratch& s = scratch();
    const size_t kth = k - 1;
    s.keys.resize(n);
    uint32_t* keys = s.keys.data();
    for (size_t i = 0; i < n; ++i) keys[i] = negatedKey(x[i]);
    // The kth smallest key of the negated row (the kth most likely entry, NaN the least likely),
    // eleven, eleven and ten bits at a time; `below` counts the keys under the digits chosen.
    // Four tables, so that runs of one bucket (the minus infinity of a filtered row) do not wait
    // on each other's increments.
    std::array<std::array<uint32_t, kBuckets>, 4> tables{};
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (size_t t = 0; t < 4; ++t) ++tables[t][keys[i + t] >> kBucketShift];
    for (; i < n; ++i) ++tables[0][keys[i] >> kBucketShift];
    std::array<uint32_t, kBuckets> count;
    for (size_t b = 0; b < kBuckets; ++b) count[b] = tables[0][b] + tables[1][b] + tables[2][b] + tables[3][b];
    size_t below = 0;
    uint32_t digit = 0;
    while (below + count[digit] <= kth) below += count[digit++];
    std::vector<uint32_t>& candidates = s.bucketed;
    candidates.clear();
    for (size_t i = 0; i < n; ++i)
        if (keys[i] >> kBucketShift == digit) candidates.push_back(keys[i]);
    for (const int shift : {10, 0}) {
        const uint32_t mask = shift == 10 ? 0x7FFu : 0x3FFu;
        count.fill(0);
        for (const uint32_t key : candidates) ++count[(key >> shift) & mask];
        digit = 0;
        while (below + count[digit] <= kth) below += count[digit++];
        std::erase_if(candidates, [&](uint32_t key) { return ((key >> shift) & mask) != digit; });
    }
    const uint32_t boundary = candidates.front();
    // Every entry above the boundary stays and every one below goes. Those equal to it all stay
    // when they fit in k, and it does not matter which stay when they are minus infinity;
    // otherwise the partition decides.
    if (below + candidates.size() == k || (fillIsMinusInfinity && boundary == sortKey(std::numeric_limits<float>::infinity()))) {
        if constexpr (std::is_same_v<T, float>)
            for (size_t i = 0; i < n; ++i) out[i] = choose(keys[i] <= boundary, x[i], fill);
        else
            for (size_t i = 0; i < n; ++i) out[i] = keys[i] <= boundary ? x[i] : fill;
        return;
    }
    std::vector<float>& negated = s.values;
    negated.resize(n);
    for (size_t i = 0; i < n; ++i) negated[i] = -float(tensor::kernels::load(x[i]));
    tensor::kernels::partitionPositions(negated, s.positions, int64_t(kth));
    std::copy(x, x + n, out);
    for (size_t t = k; t < n; ++t) out[s.positions[t]] = fill;
}

class TopPFilter : public tensor::Primitive {
public:
    const char* name() const override { return "topPFilter"; }
    void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
        const Array x = tensor::contiguousInput(in[0]);
        const float line = 1.0f - *in[1].data<float>();
        const float fill = *in[2].data<float>();
        tensor::allocateOutput(out[0]);
        const int64_t n = x.shape().back();
        if (x.size() == 0) return;
        const float* src = x.data<float>();
        float* dst = out[0].mutableData<float>();
        tensor::parallelFor(x.size() / n, 1, [&](int64_t b, int64_t e) {
            for (int64_t r = b; r < e; ++r) topPRow(src + r * n, dst + r * n, size_t(n), line, fill);
        });
    }
};

class LogSoftmaxTopPFilter : public tensor::Primitive {
public:
    const char* name() const override { return "logSoftmaxTopPFilter"; }
    void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
        const Array x = tensor::contiguousInput(in[0]);
        const Array lse = tensor::contiguousInput(in[1]);
        const float line = 1.0f - *in[2].data<float>();
        const float fill = *in[3].data<float>();
        tensor::allocateOutput(out[0]);
        const int64_t n = x.shape().back();
        if (x.size() == 0) return;
        const uint16_t* src = reinterpret_cast<const uint16_t*>(x.data<tensor::BFloat16>());
        const float* shift = lse.data<float>();
        float* dst = out[0].mutableData<float>();
        tensor::parallelFor(x.size() / n, 1, [&](int64_t b, int64_t e) {
            for (int64_t r = b; r < e; ++r) logSoftmaxTopPRow(src + r * n, shift[r], dst + r * n, size_t(n), line, fill);
        });
    }
};

class TopKFilter : public tensor::Primitive {
public:
    explicit TopKFilter(int64_t k) : k_(k) {}
    const char* name() const override { return "topKFilter"; }
    void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
        const Array x = tensor::contiguousInput(in[0]);
        tensor::allocateOutput(out[0]);
        const int64_t n = x.shape().back();
        if (x.size() == 0) return;
        tensor::kernels::dispatchModelFloat(x.dtype(), [&](auto v) {
            using T = decltype(v);
            const T fill = *in[1].data<T>();
            const float fillValue = float(tensor::kernels::load(fill));
            const bool minusInfinity = std::isinf(fillValue) && fillValue < 0;
            const T* src = x.data<T>();
            T* dst = out[0].mutableData<T>();
            tensor::parallelFor(x.size() / n, 1, [&](int64_t b, int64_t e) {
                for (int64_t r = b; r < e; ++r)
                    topKRow(src + r * n, dst + r * n, size_t(n), size_t(k_), fill, minusInfinity);
            });
        });
    }

private:
    int64_t k_;
};

bool isScalar(const Array& a, tensor::Dtype dtype) { return a.ndim() == 0 && a.dtype() == dtype; }

} // namespace

std::optional<Array> topPKernel(const Array& logProbabilities, const Array& topP, const Array& negInf) {
    if (logProbabilities.dtype() != tensor::float32 || logProbabilities.ndim() == 0 ||
        !isScalar(topP, tensor::float32) || !isScalar(negInf, tensor::float32))
        return std::nullopt;
    return tensor::makeArray(logProbabilities.shape(), tensor::float32, std::make_shared<TopPFilter>(),
                             {logProbabilities, topP, negInf});
}

std::optional<Array> logSoftmaxTopPKernel(const Array& logits, const Array& logSumExp, const Array& topP,
                                          const Array& negInf) {
    tensor::Shape rowShape = logits.shape();
    if (logits.dtype() != tensor::bfloat16 || logits.ndim() == 0 || logSumExp.dtype() != tensor::float32 ||
        !isScalar(topP, tensor::float32) || !isScalar(negInf, tensor::float32))
        return std::nullopt;
    rowShape.back() = 1;
    if (logSumExp.shape() != rowShape) return std::nullopt;
    return tensor::makeArray(logits.shape(), tensor::float32, std::make_shared<LogSoftmaxTopPFilter>(),
                             {logits, logSumExp, topP, negInf});
}

std::optional<Array> topKKernel(const Array& logProbabilities, std::int64_t topK, const Array& negInf) {
    const tensor::Dtype dtype = logProbabilities.dtype();
    if (!tensor::kernels::isModelFloat(dtype) || logProbabilities.ndim() == 0 || negInf.ndim() != 0 || topK < 1 ||
        topK >= logProbabilities.shape().back())
        return std::nullopt;
    return tensor::makeArray(logProbabilities.shape(), dtype, std::make_shared<TopKFilter>(topK),
                             {logProbabilities, tensor::asType(negInf, dtype)});
}

} // namespace pellucor::sampling

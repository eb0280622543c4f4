#pragma once
// Helpers shared by the cache tests: arrays whose entries encode their absolute position, and
// the set of positions each query row can see through a mask.
#include "PellucorCommon/KVCache/KVCache.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace pellucor::testing {

/// [1, heads, n, dim] float32 whose entries are position + 1000 * head + 0.001 * d, positions
/// starting at `start`.
inline tensor::Array positionArray(int64_t start, int64_t n, int64_t heads = 1, int64_t dim = 1) {
    std::vector<float> v;
    for (int64_t h = 0; h < heads; ++h)
        for (int64_t p = 0; p < n; ++p)
            for (int64_t d = 0; d < dim; ++d) v.push_back(float(start + p) + 1000.f * float(h) + 0.001f * float(d));
    return tensor::Array(v, {1, heads, n, dim});
}

/// The positions stored along axis 2 of a positionArray-built cache array (head 0, entry 0).
inline std::vector<int64_t> storedPositions(const tensor::Array& a) {
    tensor::Array first = tensor::slice(a, {0, 0, 0, 0}, {1, 1, a.shape(2), 1});
    std::vector<int64_t> out;
    for (float f : tensor::contiguous(first).toVector<float>()) out.push_back(int64_t(std::lround(f)));
    return out;
}

inline std::vector<int64_t> range(int64_t lo, int64_t hi) {
    std::vector<int64_t> out;
    for (int64_t i = lo; i < hi; ++i) out.push_back(i);
    return out;
}

/// Per query row, the stored positions a mask leaves visible (rows = new positions, keys the
/// positions returned by the cache).
inline std::vector<std::multiset<int64_t>> visiblePositions(const MaskMode& mask, const std::vector<int64_t>& keys,
                                                            int64_t rows) {
    const int64_t s = int64_t(keys.size());
    std::vector<std::multiset<int64_t>> out(static_cast<size_t>(rows));
    std::vector<uint8_t> m;
    bool oneRow = false;
    if (mask.kind == MaskMode::Kind::array) {
        const tensor::Array& a = mask.arrays.front();
        m = tensor::contiguous(tensor::asType(a, tensor::uint8)).toVector<uint8_t>();
        oneRow = a.ndim() == 1;
        EXPECT_EQ(a.shape(-1), s);
    }
    for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = 0; j < s; ++j) {
            bool visible = true;
            if (mask.kind == MaskMode::Kind::causal) visible = j <= i + s - rows;
            if (mask.kind == MaskMode::Kind::array) visible = m[size_t(oneRow ? j : i * s + j)] != 0;
            if (visible) out[size_t(i)].insert(keys[size_t(j)]);
        }
    return out;
}

inline bool boolAt(const tensor::Array& mask, std::vector<int64_t> index) {
    tensor::Shape lo(index.begin(), index.end()), hi;
    for (auto i : index) hi.push_back(i + 1);
    return tensor::slice(mask, lo, hi).item<bool>();
}

} // namespace pellucor::testing

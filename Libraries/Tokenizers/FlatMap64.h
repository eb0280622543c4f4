#pragma once
// Internal: an open-addressing map for merge pairs.
#include "Tokenizers/Vocabulary.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

/// A map from 64-bit keys (never all ones) to small values, by open addressing.
template <typename V> class FlatMap64 {
public:
    void reserve(size_t n) {
        size_t want = 64;
        while (want < n * 2) want <<= 1;
        if (want > keys.size()) rehash(want);
    }
    /// Inserts unless present; returns false when the key was already there.
    bool tryEmplace(uint64_t key, V value) {
        if ((count + 1) * 2 > keys.size()) rehash(std::max<size_t>(64, keys.size() * 2));
        size_t mask = keys.size() - 1;
        for (size_t i = mix64(key) & mask;; i = (i + 1) & mask) {
            if (keys[i] == empty) {
                keys[i] = key;
                values[i] = value;
                ++count;
                return true;
            }
            if (keys[i] == key) return false;
        }
    }
    const V* find(uint64_t key) const {
        if (keys.empty()) return nullptr;
        size_t mask = keys.size() - 1;
        for (size_t i = mix64(key) & mask;; i = (i + 1) & mask) {
            if (keys[i] == key) return &values[i];
            if (keys[i] == empty) return nullptr;
        }
    }

private:
    static constexpr uint64_t empty = ~uint64_t(0);
    std::vector<uint64_t> keys;
    std::vector<V> values;
    size_t count = 0;
    void rehash(size_t n) {
        std::vector<uint64_t> oldKeys;
        std::vector<V> oldValues;
        oldKeys.swap(keys);
        oldValues.swap(values);
        keys.assign(n, empty);
        values.resize(n);
        count = 0;
        for (size_t i = 0; i < oldKeys.size(); ++i)
            if (oldKeys[i] != empty) tryEmplace(oldKeys[i], oldValues[i]);
    }
};

} // namespace tokenizers

#pragma once
// Internal: the word cache of the BPE model.
#include "Tokenizers/Vocabulary.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

/// A bounded cache from words to their token ids (open addressing; cleared when full).
class WordCache {
public:
    explicit WordCache(size_t capacity = 1u << 16) : limit(capacity) {
        size_t n = 64;
        while (n < capacity * 2) n <<= 1;
        slots.resize(n);
    }
    /// Appends the cached ids of `word` to `out`; false when the word is not cached.
    bool lookup(std::string_view word, std::vector<int32_t>& out) const {
        uint64_t h = hashBytes(word) | 1;
        size_t mask = slots.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& s = slots[i];
            if (!s.hash) return false;
            if (s.hash == h && s.word == word) {
                out.insert(out.end(), s.ids.begin(), s.ids.end());
                return true;
            }
        }
    }
    void store(std::string_view word, const std::vector<int32_t>& ids) {
        if (count >= limit) {
            for (auto& s : slots) s = Slot();
            count = 0;
        }
        uint64_t h = hashBytes(word) | 1;
        size_t mask = slots.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& s = slots[i];
            if (s.hash == h && s.word == word) return;
            if (!s.hash) {
                s.hash = h;
                s.word.assign(word);
                s.ids = ids;
                ++count;
                return;
            }
        }
    }

private:
    struct Slot {
        uint64_t hash = 0;
        std::string word;
        std::vector<int32_t> ids;
    };
    std::vector<Slot> slots;
    size_t count = 0;
    size_t limit;
};

} // namespace tokenizers

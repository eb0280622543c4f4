#pragma once
// Internal: the word cache of the BPE model.
#include "Tokenizers/Vocabulary.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

/// A bounded cache from words to their token ids (open addressing; cleared when full). The table
/// starts small and doubles as words come, up to twice the capacity: a model keeps two of these,
/// and a table made whole at once (64 bytes a slot, 131072 slots) held 16 MiB resident for every
/// loaded model before anything was encoded.
class WordCache {
public:
    explicit WordCache(size_t capacity = 1u << 16) : limit(capacity) {
        while (maxSlots < capacity * 2) maxSlots <<= 1;
        slots.resize(std::min<size_t>(maxSlots, 1024));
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
        // At most half full, as the whole table was at its limit.
        if ((count + 1) * 2 > slots.size() && slots.size() < maxSlots) grow();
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
    void grow() {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        const size_t mask = slots.size() - 1;
        for (Slot& s : old) {
            if (!s.hash) continue;
            size_t i = s.hash & mask;
            while (slots[i].hash) i = (i + 1) & mask;
            slots[i] = std::move(s);
        }
    }

    std::vector<Slot> slots;
    size_t count = 0;
    size_t limit;
    size_t maxSlots = 64;
};

} // namespace tokenizers

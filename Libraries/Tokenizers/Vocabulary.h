/*
 * Maps token strings to ids and ids back to strings. The texts sit in a vector indexed by id,
 * while a separate table of 64-bit slots, probed linearly from the low bits of a text's hash,
 * leads from text to id. Adding and finding walk the same probe order, and a slot matches only
 * when its hash tag and then the stored text agree.
 */
#pragma once
// Internal: the string-to-id table of the models, by open addressing over flat arrays: look-ups
// touch one or two cache lines, and batched look-ups overlap their memory latency.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

// Each step is reversible, so distinct inputs keep distinct outputs. Both ends of the result must
// be well mixed: the low bits pick a slot and the top 32 become its tag.
inline uint64_t mix64(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

inline uint64_t hashBytes(std::string_view s) {
    // The length goes into the seed because the tail is padded with zeros; otherwise "a" and "a"
    // plus a zero byte would hash alike.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        // Copying allows any alignment. Of 11 bytes, 8 are taken here and 3 are left for the tail.
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
        h = (h << 31) | (h >> 33);
    }
    uint64_t tail = 0;
    if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
    return mix64(h ^ tail);
}

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return static_cast<size_t>(hashBytes(s)); }
};

// The slot count is zero or a power of two, so `hash & mask` replaces a modulo. At most half the
// slots are filled, which guarantees that every probe meets an empty one and ends.
class Vocabulary {
public:
    void reserve(size_t n) {
        if (n * 2 > slots.size()) rehash(n * 2);
        tokens.reserve(n);
    }

    void add(std::string token, int32_t id) {
        // Hashed before the call, since the token is moved away in it.
        uint64_t h = hashBytes(token);
        add(std::move(token), id, h);
    }

    /// Adds `n` tokens, overlapping the memory latency of their slots.
    void addBatch(std::string* batch, const int32_t* ids, size_t n) {
        // Growing once for the whole batch keeps `add` from rehashing midway, which would make the
        // prefetched addresses stale.
        if ((count + n) * 2 > slots.size()) rehash(std::max<size_t>(64, (count + n) * 2));
        uint64_t hashes[64];
        for (size_t base = 0; base < n; base += 64) {
            size_t m = std::min<size_t>(64, n - base);
            size_t mask = slots.size() - 1;
            for (size_t i = 0; i < m; ++i) {
                hashes[i] = hashBytes(batch[base + i]);
                __builtin_prefetch(&slots[hashes[i] & mask], 1);
            }
            for (size_t i = 0; i < m; ++i) add(std::move(batch[base + i]), ids[base + i], hashes[i]);
        }
    }

    void add(std::string token, int32_t id, uint64_t h) {
        if (id < 0) return;
        // With 64 slots, the 33rd entry gives 66 > 64 and doubles the table to 128.
        if ((count + 1) * 2 > slots.size()) rehash(std::max<size_t>(64, slots.size() * 2));
        size_t uid = static_cast<size_t>(id);
        if (uid >= tokens.size()) tokens.resize(uid + 1);
        uint32_t tag = static_cast<uint32_t>(h >> 32);
        size_t mask = slots.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            uint64_t s = slots[i];
            if (!s) {
                slots[i] = (uint64_t(tag) << 32) | (uint32_t(id) + 1u);
                ++count;
                break;
            }
            if (uint32_t(s >> 32) == tag && tokens[uint32_t(s) - 1] == token) {
                slots[i] = (uint64_t(tag) << 32) | (uint32_t(id) + 1u); // the later entry wins
                break;
            }
        }
        // Moved last, because the probe above still compares against `token`.
        tokens[uid] = std::move(token);
    }

    std::optional<int32_t> find(std::string_view s) const {
        if (slots.empty()) return std::nullopt;
        uint64_t h = hashBytes(s);
        uint32_t tag = static_cast<uint32_t>(h >> 32);
        size_t mask = slots.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            uint64_t v = slots[i];
            if (!v) return std::nullopt;
            if (uint32_t(v >> 32) == tag) {
                uint32_t id = uint32_t(v) - 1;
                if (tokens[id] == s) return static_cast<int32_t>(id);
            }
        }
    }

    /// Looks up `n` keys at once (-1 for absent), overlapping the memory latency of the probes.
    void findBatch(const std::string_view* keys, size_t n, int32_t* out) const {
        constexpr size_t chunk = 64;
        uint64_t hashes[chunk];
        for (size_t base = 0; base < n; base += chunk) {
            size_t m = std::min(chunk, n - base);
            if (slots.empty()) {
                for (size_t i = 0; i < m; ++i) out[base + i] = -1;
                continue;
            }
            size_t mask = slots.size() - 1;
            for (size_t i = 0; i < m; ++i) {
                hashes[i] = hashBytes(keys[base + i]);
                __builtin_prefetch(&slots[hashes[i] & mask]);
            }
            for (size_t i = 0; i < m; ++i) {
                uint64_t v = slots[hashes[i] & mask];
                // Until the last pass, `out` holds the state of each key: an id to verify, -2 for
                // surely absent, or -1 when another tag occupies the first slot and a full probe
                // is needed.
                int32_t guess = -1;
                if (v && uint32_t(v >> 32) == uint32_t(hashes[i] >> 32)) {
                    guess = static_cast<int32_t>(uint32_t(v) - 1);
                    __builtin_prefetch(&tokens[static_cast<size_t>(guess)]);
                } else if (!v) {
                    guess = -2; // first probe empty: absent
                }
                out[base + i] = guess;
            }
            for (size_t i = 0; i < m; ++i)
                if (out[base + i] >= 0) __builtin_prefetch(tokens[static_cast<size_t>(out[base + i])].data());
            for (size_t i = 0; i < m; ++i) {
                int32_t& r = out[base + i];
                if (r == -2) { r = -1; continue; }
                // Equal tags don't prove equal texts, so a mismatch also falls back to `find`.
                if (r >= 0 && tokens[static_cast<size_t>(r)] == keys[base + i]) continue;
                auto f = find(keys[base + i]);
                r = f ? *f : -1;
            }
        }
    }

    const std::string* token(int32_t id) const {
        if (id < 0 || static_cast<size_t>(id) >= tokens.size()) return nullptr;
        const std::string& t = tokens[static_cast<size_t>(id)];
        // Ids skipped while adding leave empty strings behind, which read as absent. The pointer
        // is valid only until `tokens` reallocates.
        return t.empty() ? nullptr : &t;
    }
    // One past the highest id, gaps included, and not the number of distinct tokens.
    size_t size() const { return tokens.size(); }
    bool empty() const { return count == 0; }

private:
    std::vector<std::string> tokens;
    std::vector<uint64_t> slots; // tag << 32 | (id + 1); 0 is empty
    size_t count = 0;

    void rehash(size_t want) {
        size_t n = 64;
        while (n < want) n <<= 1;
        std::vector<uint64_t> old;
        old.swap(slots);
        slots.assign(n, 0);
        size_t mask = n - 1;
        for (uint64_t v : old) {
            if (!v) continue;
            // A slot keeps only the upper half of the hash, so the low bits must be computed again
            // from the text.
            uint64_t h = hashBytes(tokens[uint32_t(v) - 1]);
            size_t i = h & mask;
            while (slots[i]) i = (i + 1) & mask;
            slots[i] = v;
        }
    }
};

} // namespace tokenizers

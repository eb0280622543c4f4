#pragma once
// Internal: the string-to-id table shared by the models.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tokenizers {

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
        // FNV-1a over 8-byte words: fast for the short keys of vocabularies.
        uint64_t h = 1469598103934665603ull ^ s.size();
        size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            uint64_t w;
            __builtin_memcpy(&w, s.data() + i, 8);
            h = (h ^ w) * 1099511628211ull;
            h ^= h >> 29;
        }
        uint64_t tail = 0;
        if (i < s.size()) __builtin_memcpy(&tail, s.data() + i, s.size() - i);
        h = (h ^ tail) * 1099511628211ull;
        return static_cast<size_t>(h ^ (h >> 32));
    }
};

class Vocabulary {
public:
    void reserve(size_t n) { map.reserve(n); }
    void add(std::string token, int32_t id) {
        if (id < 0) return;
        if (static_cast<size_t>(id) >= tokens.size()) tokens.resize(static_cast<size_t>(id) + 1);
        tokens[static_cast<size_t>(id)] = token;
        map.insert_or_assign(std::move(token), id);
    }
    std::optional<int32_t> find(std::string_view s) const {
        auto it = map.find(s);
        if (it == map.end()) return std::nullopt;
        return it->second;
    }
    const std::string* token(int32_t id) const {
        if (id < 0 || static_cast<size_t>(id) >= tokens.size()) return nullptr;
        const std::string& t = tokens[static_cast<size_t>(id)];
        return t.empty() ? nullptr : &t;
    }
    size_t size() const { return tokens.size(); }
    bool empty() const { return map.empty(); }

private:
    std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>> map;
    std::vector<std::string> tokens;
};

} // namespace tokenizers

#pragma once

// A bounded memo without per-entry recency: entries live in two generations, and when the newer
// one is full the older one is dropped whole. A key used again is carried into the newer
// generation, so anything asked for between two turnovers stays.

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>

namespace brindle {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class TwoGenerationCache {
public:
    explicit TwoGenerationCache(std::ptrdiff_t capacity) : capacity_(capacity) {}

    /// The value stored under the key, or nothing. A hit in the older generation moves it into
    /// the newer one (turning over first when that one is full).
    std::optional<Value> value(const Key& key) {
        if (auto it = current_.find(key); it != current_.end()) return it->second;
        auto node = previous_.extract(key);
        if (node.empty()) return std::nullopt;
        if (isFull()) turnOver();
        auto inserted = current_.insert(std::move(node));
        return inserted.position->second;
    }

    /// Stores the value under the key, replacing any value either generation held for it.
    void insert(Value value, const Key& key) {
        if (auto it = current_.find(key); it != current_.end()) {
            it->second = std::move(value);
            return;
        }
        if (isFull()) turnOver();
        previous_.erase(key);
        current_.emplace(key, std::move(value));
    }

    std::ptrdiff_t capacity() const { return capacity_; }
    std::size_t currentCount() const { return current_.size(); }
    std::size_t previousCount() const { return previous_.size(); }
    bool currentContains(const Key& key) const { return current_.count(key) != 0; }
    bool previousContains(const Key& key) const { return previous_.count(key) != 0; }

private:
    bool isFull() const { return static_cast<std::ptrdiff_t>(current_.size()) >= capacity_; }
    void turnOver() {
        previous_ = std::move(current_);
        current_ = {};
    }

    std::unordered_map<Key, Value, Hash> current_;
    std::unordered_map<Key, Value, Hash> previous_;
    std::ptrdiff_t capacity_;
};

} // namespace brindle

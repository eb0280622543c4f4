/*
 * Gives typed access to stored settings, and a store in memory that guards its map with a mutex.
 */
#include "Engine/UserDefaults.h"

namespace brindle {

namespace {

template <typename T>
std::optional<T> typed(const UserDefaults& defaults, const std::string& key) {
    auto v = defaults.value(key);
    if (!v) return std::nullopt;
    // A value of another type counts as missing: nothing is converted, so an integer 1 read as a
    // Boolean gives no value.
    if (auto* p = std::get_if<T>(&*v)) return *p;
    return std::nullopt;
}

} // namespace

std::optional<std::string> UserDefaults::string(const std::string& key) const { return typed<std::string>(*this, key); }
std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const { return typed<std::int64_t>(*this, key); }
std::optional<bool> UserDefaults::boolean(const std::string& key) const { return typed<bool>(*this, key); }

std::optional<DefaultsValue> InMemoryUserDefaults::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    // Returns a copy made under the lock, so a later change or removal can't affect the caller.
    return it->second;
}

void InMemoryUserDefaults::setValue(const std::string& key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier value, even one of another type.
    values_[key] = std::move(value);
}

void InMemoryUserDefaults::removeValue(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

} // namespace brindle

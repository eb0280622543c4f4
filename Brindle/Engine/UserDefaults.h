#pragma once

// The user's settings as the engine layer reads them: a key-value store whose values keep their
// type. The app backs it with QSettings; tests and tools use `InMemoryUserDefaults`.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace brindle {

using DefaultsValue = std::variant<bool, std::int64_t, double, std::string>;

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // The stored value, or nothing when the key is absent. May be called from any thread.
    virtual std::optional<DefaultsValue> value(const std::string& key) const = 0;
    virtual void setValue(const std::string& key, DefaultsValue value) = 0;
    virtual void removeValue(const std::string& key) = 0;

    // The value when it is a string; nothing when absent or of another type.
    std::optional<std::string> string(const std::string& key) const;
    // The value when it is an integer; nothing when absent or of another type.
    std::optional<std::int64_t> integer(const std::string& key) const;
    // The value when it is a Boolean; nothing when absent or of another type.
    std::optional<bool> boolean(const std::string& key) const;
};

// A thread-safe store in memory.
class InMemoryUserDefaults : public UserDefaults {
public:
    std::optional<DefaultsValue> value(const std::string& key) const override;
    void setValue(const std::string& key, DefaultsValue value) override;
    void removeValue(const std::string& key) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, DefaultsValue, std::less<>> values_;
};

} // namespace brindle

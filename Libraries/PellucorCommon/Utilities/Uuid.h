#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace pellucor {

// A random (version 4) UUID.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();
    // Lower-case text form with dashes.
    std::string string() const;
    bool operator==(const Uuid&) const = default;
    auto operator<=>(const Uuid&) const = default;
};

// "call_" followed by a fresh random UUID, lower-cased, without its dashes.
std::string makeToolCallID();

} // namespace pellucor

template <>
struct std::hash<pellucor::Uuid> {
    std::size_t operator()(const pellucor::Uuid& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : u.bytes) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

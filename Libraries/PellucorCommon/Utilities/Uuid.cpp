/*
 * Draws sixteen bytes from one process-wide generator, prints them as dashed hex, and builds tool
 * call ids from that text.
 */
#include "PellucorCommon/Utilities/Uuid.h"

#include <mutex>
#include <random>

namespace pellucor {

Uuid Uuid::random() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    Uuid u;
    {
        // Each draw changes the engine's state, so concurrent callers must take turns.
        std::lock_guard lock(mutex);
        for (int i = 0; i < 2; ++i) {
            auto v = engine();
            for (int k = 0; k < 8; ++k) u.bytes[static_cast<std::size_t>(i * 8 + k)] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
    // Byte 6 gets the high nibble 4 and byte 8 the top bits 10, so 0xFF becomes 0x4F and 0xBF.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

std::string Uuid::string() const {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0xF]);
    }
    return out;
}

std::string makeToolCallID() {
    std::string text = Uuid::random().string();
    std::string out = "call_";
    for (char c : text)
        if (c != '-') out.push_back(c);
    return out;
}

} // namespace pellucor

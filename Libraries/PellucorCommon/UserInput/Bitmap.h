#pragma once

// A decoded image: 8-bit RGBA pixels, row-major, 4 bytes per pixel. Stands for the platform image
// of the media conversions.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace pellucor {

struct Bitmap {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> rgba;

    std::int64_t bytesPerRow() const { return 4 * width; }
    bool operator==(const Bitmap&) const = default;

    // Limits on decoded images read from files.
    static constexpr std::int64_t maximumPixels = 1LL << 28;        // 268 million pixels
    static constexpr std::uintmax_t maximumFileBytes = 512ull << 20; // 512 MiB

    // Decodes PNG, JPEG, BMP, GIF (first frame), TGA, PSD, HDR or PNM; throws UserInputError
    // (unableToLoad for unreadable or malformed files, mediaLimitExceeded beyond the limits).
    static Bitmap load(const std::filesystem::path& path);
};

} // namespace pellucor

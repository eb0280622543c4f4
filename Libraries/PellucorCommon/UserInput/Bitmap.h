#pragma once

// A decoded image: 8-bit RGBA pixels, row-major, 4 bytes per pixel. Stands for the platform image
// of the media conversions.

#include <cstddef>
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
    // As load, turned upright by the file's EXIF orientation (a JPEG's APP1 segment, a PNG's
    // "eXIf" chunk), as the published models' image loaders turn it.
    static Bitmap loadUpright(const std::filesystem::path& path);
    // The EXIF orientation (1 to 8) that a JPEG's bytes state; 1 when they state none or the
    // segment is malformed.
    static int jpegOrientation(const std::uint8_t* data, std::size_t size);
    // The same for a PNG's bytes (its "eXIf" chunk, before or after the image data; the last one
    // before IEND when there are several); 1 for none, a malformed chunk or other bytes.
    static int pngOrientation(const std::uint8_t* data, std::size_t size);
    // The orientation (1 to 8) of EXIF data from its TIFF header on (as PNG's "eXIf" chunk holds
    // it); 1 when it states none or is malformed.
    static int exifOrientation(const std::uint8_t* tiff, std::size_t size);
    // The bitmap turned by EXIF orientation 2 to 8 (mirrored and/or rotated so that it reads
    // upright); any other value returns it unchanged.
    Bitmap oriented(int orientation) const;
};

} // namespace pellucor

/*
 * Turns an image file into 8-bit RGBA pixels and, on request, into the upright position its
 * metadata states. Both loaders read the file into memory once and hand those bytes to decode,
 * which checks the dimensions in the header before stb_image decodes the pixels. The orientation
 * parsers scan the same bytes without decoding: the JPEG and PNG walkers find the EXIF data and
 * pass it to exifOrientation from its TIFF header on. They answer 1 for what they cannot follow,
 * so bad metadata leaves the picture as decoded instead of failing the load.
 */
#include "PellucorCommon/UserInput/Bitmap.h"

#include "PellucorCommon/UserInput/UserInputError.h"
#include "Tensor/io/JpegHuffmanCheck.h"

#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
// Takes effect only if defined before the include below. It bounds one side at 1048576 pixels; the
// product of both sides is bounded separately in decode.
#define STBI_MAX_DIMENSIONS (1 << 20)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

namespace pellucor {

namespace {

// The whole file, within the file-size limit.
std::vector<unsigned char> readFile(const std::filesystem::path& path) {
    std::error_code ec;
    // The size is checked before the buffer is allocated, so an oversized file costs no memory. An
    // empty file passes here and is refused by decode.
    auto size = std::filesystem::file_size(path, ec);
    if (ec || !std::filesystem::is_regular_file(path, ec)) throw UserInputError::unableToLoad(path);
    if (size > Bitmap::maximumFileBytes) throw UserInputError::mediaLimitExceeded(path, "file size");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        throw UserInputError::unableToLoad(path);
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw UserInputError::mediaLimitExceeded(path, "file size");
    return bytes;
}

Bitmap decode(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    int w = 0, h = 0, n = 0;
    const int length = static_cast<int>(bytes.size());
    if (!tensor::imageDecoderInputFits(bytes.data(), bytes.size()) ||
        !stbi_info_from_memory(bytes.data(), length, &w, &h, &n) || w <= 0 || h <= 0)
        throw UserInputError::unableToLoad(path);
    // The header alone gives w and h, so a huge image is refused before its pixels are allocated.
    // The cast makes the product 64-bit: 16384 x 16384 is exactly 2^28 and passes, 16385 x 16384
    // does not.
    if (static_cast<std::int64_t>(w) * h > Bitmap::maximumPixels)
        throw UserInputError::mediaLimitExceeded(path, "pixel count");
    // Asking for 4 components makes stb_image return RGBA whatever the file holds; n still
    // receives the file's own count. The deleter frees the buffer even if the copy below throws.
    std::unique_ptr<unsigned char, void (*)(void*)> pixels(stbi_load_from_memory(bytes.data(), length, &w, &h, &n, 4),
                                                          stbi_image_free);
    if (!pixels) throw UserInputError::unableToLoad(path);
    Bitmap out;
    out.width = w;
    out.height = h;
    out.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    return out;
}

} // namespace

Bitmap Bitmap::load(const std::filesystem::path& path) { return decode(path, readFile(path)); }

Bitmap Bitmap::loadUpright(const std::filesystem::path& path) {
    // One read serves both: a PNG may state its orientation after the image data.
    std::vector<unsigned char> bytes = readFile(path);
    const int jpeg = jpegOrientation(bytes.data(), bytes.size());
    // A PNG lacks the JPEG start marker, so the first parser gives 1 for it and the second
    // decides. For a JPEG that states 1 the second parser gives 1 as well.
    const int orientation = jpeg != 1 ? jpeg : pngOrientation(bytes.data(), bytes.size());
    const Bitmap image = decode(path, bytes);
    std::vector<unsigned char>().swap(bytes); // the file's bytes go before the turned copy is made
    return image.oriented(orientation);
}

int Bitmap::pngOrientation(const std::uint8_t* d, std::size_t size) {
    if (size < 8 || std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) != 0) return 1;
    // The eXIf chunk may come before or after the image data; the walk steps over chunk bodies up
    // to IEND, and the last eXIf chunk read is the one that counts, as image loaders take it.
    int orientation = 1;
    // A chunk is stepped over only when its body fits in what remains after its 12 bytes of
    // length, type and checksum, so p stays within size and size - p cannot wrap. An IHDR chunk
    // with 13 data bytes moves p from 8 to 33.
    for (std::size_t p = 8; size - p >= 12;) {
        const std::size_t length = std::size_t(d[p]) << 24 | std::size_t(d[p + 1]) << 16 | std::size_t(d[p + 2]) << 8 | d[p + 3];
        const std::uint8_t* type = d + p + 4;
        if (length > size - p - 12) break;
        if (std::memcmp(type, "IEND", 4) == 0) break;
        if (std::memcmp(type, "eXIf", 4) == 0) {
            const std::uint8_t* exif = d + p + 8;
            // Some writers keep the "Exif\0\0" lead of a JPEG segment.
            const std::size_t lead = length >= 6 && std::memcmp(exif, "Exif\0\0", 6) == 0 ? 6 : 0;
            orientation = exifOrientation(exif + lead, length - lead);
        }
        p += 12 + length;
    }
    return orientation;
}

int Bitmap::jpegOrientation(const std::uint8_t* d, std::size_t size) {
    if (size < 4 || d[0] != 0xFF || d[1] != 0xD8) return 1;
    std::size_t p = 2;
    while (p + 4 <= size) {
        if (d[p] != 0xFF) return 1;
        const std::uint8_t marker = d[p + 1];
        // These markers stand alone with no length field, so only their two bytes are skipped.
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            p += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return 1; // image data: no more metadata
        const std::size_t length = std::size_t(d[p + 2]) << 8 | d[p + 3];
        // The length counts its own two bytes but not the marker, hence the payload of length - 2
        // bytes and the next marker at p + 2 + length.
        if (length < 2 || p + 2 + length > size) return 1;
        const std::uint8_t* seg = d + p + 4;
        const std::size_t segLen = length - 2;
        // 14 is the 6-byte lead plus the 8-byte TIFF header that exifOrientation needs. The first
        // such segment decides; an APP1 segment with another lead, such as XMP, is stepped over.
        if (marker == 0xE1 && segLen >= 14 && std::memcmp(seg, "Exif\0\0", 6) == 0)
            return exifOrientation(seg + 6, segLen - 6);
        p += 2 + length;
    }
    return 1;
}

int Bitmap::exifOrientation(const std::uint8_t* t, std::size_t tl) {
    if (tl < 8) return 1;
    const bool little = t[0] == 'I' && t[1] == 'I';
    if (!little && !(t[0] == 'M' && t[1] == 'M')) return 1;
    const auto u16 = [&](std::size_t o) -> unsigned {
        return little ? unsigned(t[o]) | unsigned(t[o + 1]) << 8 : unsigned(t[o]) << 8 | unsigned(t[o + 1]);
    };
    const auto u32 = [&](std::size_t o) -> std::uint32_t {
        return little ? std::uint32_t(u16(o)) | std::uint32_t(u16(o + 2)) << 16
                      : std::uint32_t(u16(o)) << 16 | std::uint32_t(u16(o + 2));
    };
    // Offsets count from the TIFF header. With the directory at 8, the entry count is at 8, the
    // first 12-byte entry at 10 and that entry's value at 18.
    const std::uint32_t ifd = u32(4);
    if (ifd > tl || tl - ifd < 2) return 1;
    const unsigned count = u16(ifd);
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t e = std::size_t(ifd) + 2 + std::size_t(i) * 12;
        if (e + 12 > tl) return 1;
        if (u16(e) == 0x0112) {
            // A 16-bit value fills the first two bytes of the 4-byte value field in either byte
            // order, so u16 can read it directly.
            const unsigned value = u16(e + 8);
            return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
        }
    }
    return 1;
}

Bitmap Bitmap::oriented(int orientation) const {
    if (orientation < 2 || orientation > 8) return *this;
    const std::int64_t w = width, h = height;
    const bool swap = orientation >= 5;
    Bitmap out;
    out.width = swap ? h : w;
    out.height = swap ? w : h;
    out.rgba.resize(rgba.size());
    for (std::int64_t y = 0; y < out.height; ++y) {
        for (std::int64_t x = 0; x < out.width; ++x) {
            // Each output pixel looks up its source pixel. With orientation 6 a 3 x 2 image
            // becomes 2 x 3, and output (0, 0) takes source (0, 1), the bottom left corner: a
            // quarter turn clockwise.
            std::int64_t sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; sy = y; break;
            case 3: sx = w - 1 - x; sy = h - 1 - y; break;
            case 4: sx = x; sy = h - 1 - y; break;
            case 5: sx = y; sy = x; break;
            case 6: sx = y; sy = h - 1 - x; break;
            case 7: sx = w - 1 - y; sy = h - 1 - x; break;
            case 8: sx = w - 1 - y; sy = x; break;
            default: break;
            }
            std::memcpy(&out.rgba[std::size_t(y * out.width + x) * 4], &rgba[std::size_t(sy * w + sx) * 4], 4);
        }
    }
    return out;
}

} // namespace pellucor

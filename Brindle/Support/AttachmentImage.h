#pragma once

// Turns an image the user attaches into a small JPEG: the first frame, turned upright by its
// orientation tag (a HEIF photo by its own transformations), scaled so its longer side fits a limit
// (never enlarged), its colours converted to sRGB by its profile, laid on white and encoded at a
// given quality. Every failure gives nothing. Stateless; safe on any thread.

#include "Support/DecodedImage.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace brindle {

class AttachmentImage {
public:
    /// Files larger than this are not read.
    static constexpr std::uintmax_t maxFileBytes = 256ull << 20;
    /// Images decoded at their full size (a JPEG of several scans among them) with more pixels
    /// than this are refused before decoding; a JPEG of one scan is held to it at the reduced
    /// size it is decoded to.
    static constexpr std::uint64_t maxPixels = 120'000'000ull;

    static std::optional<std::vector<std::uint8_t>> jpegData(const std::filesystem::path& url, double maxDimension,
                                                             double quality);
    /// The same for the bytes of an image file (a picture pasted from the clipboard).
    static std::optional<std::vector<std::uint8_t>> jpegData(const std::vector<std::uint8_t>& bytes, double maxDimension,
                                                             double quality);
    /// The first frame, upright, its longer side at most maxDimension (at most the image's own).
    static std::optional<DecodedImage> loadOrientedImage(const std::filesystem::path& url, double maxDimension);
    static std::optional<DecodedImage> loadOrientedImage(const std::vector<std::uint8_t>& bytes, double maxDimension);
    /// The scaling, flattening and encoding step.
    static std::optional<std::vector<std::uint8_t>> jpegData(const DecodedImage& image, double maxDimension,
                                                             double quality);

    /// The EXIF orientation (1-8) of JPEG bytes; 1 when absent or unreadable.
    static int jpegOrientation(const std::uint8_t* data, std::size_t size);
    /// Area-averaging reduction to w by h (alpha-weighted, so transparent pixels do not bleed).
    static DecodedImage resized(const DecodedImage& image, int width, int height);
    /// Applies an EXIF orientation (1-8).
    static DecodedImage oriented(const DecodedImage& image, int orientation);
    /// The width and height a PNG, JPEG, GIF, BMP or WebP file declares, read from its header.
    static std::optional<std::pair<int, int>> declaredSize(const std::vector<std::uint8_t>& bytes);
    /// Decodes JPEG, PNG, GIF, BMP, WebP, HEIC/HEIF and the other formats of the decoders (first
    /// frame or primary image), no scaling.
    static std::optional<DecodedImage> decodeFull(const std::vector<std::uint8_t>& bytes);
};

} // namespace brindle

#pragma once
// Image files written by the vision tests: real PNG/JPEG encodings (stb_image_write) and
// hand-made headers for the size and frame checks.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace skerrow::testing {

using Bytes = std::vector<uint8_t>;

Bytes encodePNG(const std::vector<uint8_t>& rgba, int width, int height);
Bytes encodeJPEG(const std::vector<uint8_t>& rgba, int width, int height);
/// An 8-bit RGBA TIFF (libtiff) whose orientation tag is `orientation`; the rows are stored as given.
/// A non-empty `icc` is embedded as its ICC profile.
Bytes encodeTIFF(const std::vector<uint8_t>& rgba, int width, int height, int orientation = 1,
                 const std::vector<uint8_t>& icc = {});
/// An 8-bit grey TIFF of one deflated strip whose pixels carry `samplesPerPixel` samples (all but
/// the first extra samples), every sample 0x80.
Bytes deflatedGreyTIFF(int width, int height, int samplesPerPixel);
/// A HEIC (libheif, HEVC at high quality) of the RGB channels. A non-empty `icc` is embedded as
/// its ICC profile; otherwise `nclxPrimaries`, when non-zero, is written as the colour primaries
/// of its "nclx" box (ISO/IEC 23091-2 code, with the sRGB transfer).
Bytes encodeHEIC(const std::vector<uint8_t>& rgba, int width, int height, const std::vector<uint8_t>& icc = {},
                 int nclxPrimaries = 0);
/// A JPEG with an EXIF APP1 segment holding `orientation`, inserted after the start marker.
Bytes withExifOrientation(const Bytes& jpeg, int orientation);
/// A PNG of signature, IHDR (given size and depth) and IEND only: enough for the header checks.
Bytes headerOnlyPNG(uint32_t width, uint32_t height, uint8_t depth = 8);
/// A GIF of `frames` 1 × 1 frames.
Bytes tinyGIF(int frames);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

/// A fresh directory under the temporary folder, removed on destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
  std::string file(const std::string& name, const Bytes& bytes) const;
};

} // namespace skerrow::testing

// Colour profiles from outside: the bytes are an attached image file, whose embedded profile (JPEG
// APP2 segments, PNG "iCCP", WebP "ICCP") is found and applied, and are also taken whole as a
// profile. Nothing crashes, a profile is never larger than the cap, and pixels change only when a
// profile was applied.
//
// With BRINDLE_FUZZ_WRITE_SEED=<folder> set, the target first writes a JPEG, a PNG and a WebP that
// carry the sRGB profile there (the seeds of its corpus) and exits.
#include "../../BrindleSupport/ProfileBytes.h"
#include "Support/ColourProfile.h"

#include <lcms2.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace brindle;

namespace {

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

void writeSeeds(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::string icc = brindle::testing::profileBytes(cmsCreate_sRGBProfile());
  // JPEG: the start marker, the profile in one APP2 segment, the end marker.
  const std::size_t length = 2 + 14 + icc.size();
  std::ofstream(folder / "srgb.jpg", std::ios::binary)
      << std::string("\xFF\xD8\xFF\xE2", 4) + char(length >> 8) + char(length & 0xFF) + std::string("ICC_PROFILE\0\x01\x01", 14) +
             icc + std::string("\xFF\xD9", 2);
  // PNG: the signature, a 1x1 header, the compressed profile.
  uLongf compressedSize = compressBound(uLong(icc.size()));
  std::string compressed(compressedSize, '\0');
  compress(reinterpret_cast<Bytef*>(compressed.data()), &compressedSize, reinterpret_cast<const Bytef*>(icc.data()),
           uLong(icc.size()));
  compressed.resize(compressedSize);
  auto chunk = [](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(std::uint32_t(data.size())) + body +
           be32(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  };
  std::ofstream(folder / "srgb.png", std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be32(1) + be32(1) + std::string("\x08\x06\0\0\0", 5)) +
             chunk("iCCP", std::string("sRGB\0\0", 6) + compressed) + chunk("IEND", "");
  // WebP: an extended file's header and its profile chunk.
  std::string body = "WEBP";
  body += "VP8X" + le32(10) + std::string("\x20\0\0\0\0\0\0\0\0\0", 10);
  body += "ICCP" + le32(std::uint32_t(icc.size())) + icc + (icc.size() % 2 ? std::string(1, '\0') : "");
  std::ofstream(folder / "srgb.webp", std::ios::binary) << "RIFF" + le32(std::uint32_t(body.size())) + body;
}

DecodedImage tile() {
  DecodedImage image;
  image.width = 4;
  image.height = 2;
  for (int i = 0; i < 8; ++i) image.rgba.insert(image.rgba.end(), {std::uint8_t(i * 30), 200, std::uint8_t(255 - i * 30), 255});
  return image;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seed = std::getenv("BRINDLE_FUZZ_WRITE_SEED")) {
    writeSeeds(seed);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const auto icc = ColourProfile::embeddedICC(bytes);
  if (icc.size() > ColourProfile::maxProfileBytes) std::abort();
  for (const auto* profile : {&icc, &bytes}) {
    auto image = tile();
    const auto before = image.rgba;
    const bool applied = ColourProfile::convertToSRGB(image, *profile);
    if (!applied && image.rgba != before) std::abort();
    if (image.rgba.size() != before.size()) std::abort();
    for (std::size_t i = 3; i < before.size(); i += 4)
      if (image.rgba[i] != before[i]) std::abort(); // alpha is carried over
  }
  return 0;
}

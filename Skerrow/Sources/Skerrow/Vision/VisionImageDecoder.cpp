#include "Skerrow/Vision/VisionImageDecoder.h"
#include "Tensor/io/JpegHuffmanCheck.h"

#include "Skerrow/Vision/VisionImageCodecs.h"
#include "Skerrow/Vision/VisionImageError.h"
#include "Support/ColourProfile.h"

#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_MAX_DIMENSIONS 32768
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <memory>
#include <vector>

namespace skerrow {

namespace {

// The decoder pulls bytes through positioned reads of the already opened descriptor.
struct ReadState {
  const OpenedVisionImage* file;
  int64_t position = 0;
};

int readCallback(void* user, char* data, int size) {
  auto* s = static_cast<ReadState*>(user);
  if (size <= 0) return 0;
  size_t got = s->file->read(data, s->position, size_t(size));
  s->position += int64_t(got);
  return int(got);
}
void skipCallback(void* user, int n) {
  auto* s = static_cast<ReadState*>(user);
  s->position = std::max<int64_t>(0, s->position + n);
}
int eofCallback(void* user) {
  auto* s = static_cast<ReadState*>(user);
  return s->position >= s->file->encodedBytes ? 1 : 0;
}

// Source coordinates (in the stored image of size w × h) of upright pixel (x, y).
inline void orientedSource(int64_t orientation, int64_t x, int64_t y, int64_t w, int64_t h, int64_t& sx,
                           int64_t& sy) {
  switch (orientation) {
  case 2: sx = w - 1 - x; sy = y; break;
  case 3: sx = w - 1 - x; sy = h - 1 - y; break;
  case 4: sx = x; sy = h - 1 - y; break;
  case 5: sx = y; sy = x; break;
  case 6: sx = y; sy = h - 1 - x; break;
  case 7: sx = w - 1 - y; sy = h - 1 - x; break;
  case 8: sx = w - 1 - y; sy = x; break;
  default: sx = x; sy = y; break;
  }
}

// The largest block libtiff may take while decoding: the image at its checked decoded size, so a
// file's strips and tiles can hold it whole, and never less than 64 MiB for tiles larger than a
// small image. The limits count four samples per pixel; a TIFF may declare thousands, and its
// strips would then inflate far past them.
int64_t tiffBlockLimit(const VisionImageMetadata& metadata) {
  int64_t pixels = 0;
  if (__builtin_mul_overflow(metadata.encodedWidth, metadata.encodedHeight, &pixels)) return 0;
  const int64_t image = ImageMetadataReader::decodedByteEstimate(pixels, metadata.bitsPerComponent.value_or(8)).value_or(0);
  return std::max<int64_t>(image, int64_t(64) << 20);
}

} // namespace

void decodeUprightRGBA(const OpenedVisionImage& opened, const VisionImageMetadata& metadata, uint8_t* destination) {
  // HEIF and TIFF through their libraries, everything else through the built-in decoder; then
  // the same turn upright and composite over white.
  std::unique_ptr<stbi_uc, void (*)(void*)> decoded(nullptr, stbi_image_free);
  DecodedRGBA other;
  const uint8_t* src = nullptr;
  int64_t w = 0, h = 0;
  const std::string type = metadata.typeIdentifier.value_or("");
  if (type == "public.heic" || type == "public.heif" || type == "public.heics" || type == "public.tiff") {
    other = type == "public.tiff" ? decodeTiffRGBA(opened, metadata.encodedWidth, metadata.encodedHeight,
                                                   tiffBlockLimit(metadata))
                                  : decodeHeifRGBA(opened);
    src = other.pixels.data();
    w = other.width;
    h = other.height;
  } else {
    const bool fits = tensor::imageDecoderInputFits([&](uint8_t* into, int64_t offset, size_t size) {
      return opened.read(reinterpret_cast<char*>(into), offset, size);
    });
    if (!fits) throw VisionImageError::decodeFailed();
    ReadState state{&opened, 0};
    stbi_io_callbacks callbacks{readCallback, skipCallback, eofCallback};
    int sw = 0, sh = 0, channels = 0;
    decoded.reset(stbi_load_from_callbacks(&callbacks, &state, &sw, &sh, &channels, 4));
    src = decoded.get();
    w = sw;
    h = sh;
  }
  if (!src || w != metadata.encodedWidth || h != metadata.encodedHeight) throw VisionImageError::decodeFailed();
  if (decoded) {
    // Colours are matched into sRGB: the profile a JPEG, PNG or WebP file embeds (Display P3,
    // Adobe RGB) converts the decoded pixels; a file without one, or with one that can't be used,
    // is read as sRGB already.
    std::vector<uint8_t> file(size_t(std::max<int64_t>(opened.encodedBytes, 0)));
    if (!file.empty() && opened.read(file.data(), 0, file.size()) == file.size()) {
      const auto icc = brindle::ColourProfile::embeddedICC(file);
      file = {};
      if (!icc.empty()) {
        brindle::DecodedImage image{int(w), int(h), std::vector<uint8_t>(src, src + w * h * 4)};
        if (brindle::ColourProfile::convertToSRGB(image, icc)) {
          other.pixels = std::move(image.rgba);
          src = other.pixels.data();
        }
      }
    }
  }
  const int64_t ow = metadata.orientedWidth, oh = metadata.orientedHeight;
  const bool quarterTurn = metadata.orientation >= 5;
  if (metadata.orientation < 1 || metadata.orientation > 8 || ow != (quarterTurn ? h : w) || oh != (quarterTurn ? w : h))
    throw VisionImageError::decodeFailed();
  for (int64_t y = 0; y < oh; ++y) {
    uint8_t* out = destination + y * ow * 4;
    for (int64_t x = 0; x < ow; ++x) {
      int64_t sx = 0, sy = 0;
      orientedSource(metadata.orientation, x, y, w, h, sx, sy);
      const uint8_t* p = src + (sy * w + sx) * 4;
      const uint32_t a = p[3];
      for (int c = 0; c < 3; ++c) out[x * 4 + c] = uint8_t((p[c] * a + 255u * (255u - a) + 127u) / 255u);
      out[x * 4 + 3] = 255;
    }
  }
}

} // namespace skerrow

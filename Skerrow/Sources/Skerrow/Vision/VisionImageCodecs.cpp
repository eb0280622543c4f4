/*
 * Turns HEIF and TIFF files into straight-alpha RGBA rows in sRGB, and reads a HEIF file's size
 * and depth without decoding its pixels. The two formats take their input differently: libheif is
 * handed a buffer holding the entire file, while libtiff calls back for the ranges it wants
 * through a reader that keeps its own position. Library objects are held by owners declared after
 * the data they point into, so they are released first, also when an exception leaves the
 * function. A failed or short read of a HEIF file throws, whereas a container libheif refuses
 * gives an empty result from the facts and an exception from the decoder.
 */
#include "Skerrow/Vision/VisionImageCodecs.h"

#include "Skerrow/Vision/VisionImageError.h"
#include "Support/HeifColourProfile.h"

#include <libheif/heif.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace skerrow {

namespace {

// libheif reads from memory: the whole file, which the source's size cap keeps small enough.
std::vector<uint8_t> wholeFile(const OpenedVisionImage& opened) {
  // A negative size counts as empty, so the cast cannot turn it into a huge allocation.
  std::vector<uint8_t> bytes(size_t(std::max<int64_t>(opened.encodedBytes, 0)));
  if (opened.read(bytes.data(), 0, bytes.size()) != bytes.size()) throw VisionImageError::decodeFailed();
  return bytes;
}

// Owns both libheif objects and releases the handle before its context. Either may still be null,
// which lets openHeif stop half-way and leave the clean-up to the destructor. Pass it by
// reference: a copy would release the same pointers twice.
struct HeifContext {
  heif_context* context = nullptr;
  const heif_image_handle* primary = nullptr;
  ~HeifContext() {
    if (primary) heif_image_handle_release(primary);
    if (context) heif_context_free(context);
  }
};

// Opens the container over `bytes` (which must outlive the context); false when libheif refuses it.
bool openHeif(const std::vector<uint8_t>& bytes, HeifContext& heif) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { heif_init(nullptr); });
  heif.context = heif_context_alloc();
  if (!heif.context) return false;
  // The limit has to be in place before the read below, which already parses the container.
  heif_context_set_maximum_image_size_limit(heif.context, 32768);
  if (heif_context_read_from_memory_without_copy(heif.context, bytes.data(), bytes.size(), nullptr).code != heif_error_Ok)
    return false;
  heif_image_handle* handle = nullptr;
  if (heif_context_get_primary_image_handle(heif.context, &handle).code != heif_error_Ok || !handle) return false;
  heif.primary = handle;
  return true;
}

// libtiff reads through positioned reads of the opened file; it never writes or maps.
struct TiffReader {
  const OpenedVisionImage* file;
  toff_t position = 0;
};

// Returns the count actually read and advances by that much, so a short read leaves the position
// at the first byte not delivered.
tmsize_t tiffRead(thandle_t handle, void* data, tmsize_t size) {
  auto* r = static_cast<TiffReader*>(handle);
  if (size <= 0) return 0;
  const size_t got = r->file->read(data, int64_t(r->position), size_t(size));
  r->position += got;
  return tmsize_t(got);
}
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* r = static_cast<TiffReader*>(handle);
  const toff_t size = toff_t(r->file->encodedBytes);
  switch (whence) {
  case SEEK_SET: r->position = offset; break;
  // Offsets are unsigned, so a backward seek arrives as a very large number and relies on
  // wrap-around: from position 100, an offset of 2^64 - 20 gives 80. SEEK_END steps back from the
  // size in the same way.
  case SEEK_CUR: r->position += offset; break;
  case SEEK_END: r->position = size + offset; break;
  default: return toff_t(-1);
  }
  return r->position;
}
// Closing leaves the file alone, since the reader only borrows it from the caller.
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return toff_t(static_cast<TiffReader*>(handle)->file->encodedBytes); }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}
// A damaged file is reported by the failing call; the library's messages are not printed.
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

} // namespace

std::optional<HeifImageFacts> readHeifFacts(const OpenedVisionImage& opened) {
  const std::vector<uint8_t> bytes = wholeFile(opened);
  HeifContext heif;
  if (!openHeif(bytes, heif)) return std::nullopt;
  HeifImageFacts facts;
  facts.width = heif_image_handle_get_width(heif.primary);
  facts.height = heif_image_handle_get_height(heif.primary);
  // libheif gives a negative depth when it is undefined; the default of 8 then stands.
  const int depth = heif_image_handle_get_luma_bits_per_pixel(heif.primary);
  if (depth > 0) facts.depth = depth;
  facts.topLevelImages = heif_context_get_number_of_top_level_images(heif.context);
  return facts;
}

DecodedRGBA decodeHeifRGBA(const OpenedVisionImage& opened) {
  const std::vector<uint8_t> bytes = wholeFile(opened);
  HeifContext heif;
  if (!openHeif(bytes, heif)) throw VisionImageError::decodeFailed();
  heif_image* image = nullptr;
  if (heif_decode_image(heif.primary, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
          heif_error_Ok ||
      !image)
    throw VisionImageError::decodeFailed();
  std::unique_ptr<heif_image, void (*)(const heif_image*)> owned(image, heif_image_release);
  DecodedRGBA out;
  out.width = heif_image_get_width(image, heif_channel_interleaved);
  out.height = heif_image_get_height(image, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  // Rows may be padded, so the stride can exceed width × 4 (5 pixels need 20 bytes, but a row may
  // take 32). That is why the copy below goes row by row; a smaller stride would make it read past
  // a row.
  if (!plane || out.width <= 0 || out.height <= 0 || stride < out.width * 4) throw VisionImageError::decodeFailed();
  out.pixels.resize(size_t(out.width * out.height * 4));
  for (int64_t y = 0; y < out.height; ++y)
    std::memcpy(out.pixels.data() + y * out.width * 4, plane + y * stride, size_t(out.width * 4));
  // Colours are matched into sRGB from the profile or the primaries the image declares.
  brindle::DecodedImage matched{int(out.width), int(out.height), std::move(out.pixels)};
  brindle::ColourProfile::convertHeifToSRGB(matched, heif.primary);
  out.pixels = std::move(matched.rgba);
  return out;
}

DecodedRGBA decodeTiffRGBA(const OpenedVisionImage& opened, int64_t expectedWidth, int64_t expectedHeight,
                           int64_t maximumBlockBytes) {
  TiffReader reader{&opened};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  if (!options) throw VisionImageError::allocationFailed();
  // The cap travels with the options into the open call, so it already covers the reading of the
  // directory.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(maximumBlockBytes));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiffQuiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiffQuiet, nullptr);
  // The "m" in the mode turns memory mapping off, so file bytes come through tiffRead.
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFClientOpenExt(opened.fileName.c_str(), "rm", &reader, tiffRead,
                                                                tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                                                tiffUnmap, options.get()),
                                              TIFFClose);
  if (!tiff) throw VisionImageError::decodeFailed();
  uint32_t width = 0, height = 0;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) ||
      width == 0 || height == 0 || width != expectedWidth || height != expectedHeight)
    throw VisionImageError::decodeFailed();
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
  // One packed 32-bit value per pixel, sized only after the dimensions matched the expected ones.
  std::vector<uint32_t> raster(size_t(width) * height);
  // Asking for the file's own orientation keeps the stored row order: the caller turns it upright.
  if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), orientation, 0))
    throw VisionImageError::decodeFailed();
  DecodedRGBA out;
  out.width = width;
  out.height = height;
  out.pixels.resize(raster.size() * 4);
  // libtiff hands colours multiplied by alpha; the callers take straight alpha.
  for (size_t i = 0; i < raster.size(); ++i) {
    const uint32_t p = raster[i], a = TIFFGetA(p);
    const uint32_t rgb[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
    // Divides the alpha back out, rounding to nearest: a stored 64 at alpha 128 gives (64 × 255 +
    // 64) / 128 = 128. Alpha 0 skips the division by zero, alpha 255 needs none, and the cap at
    // 255 keeps a colour larger than its alpha from wrapping in the byte.
    for (int c = 0; c < 3; ++c)
      out.pixels[i * 4 + c] = uint8_t(a == 255 || a == 0 ? rgb[c] : std::min<uint32_t>(255, (rgb[c] * 255 + a / 2) / a));
    out.pixels[i * 4 + 3] = uint8_t(a);
  }
  // Colours are matched into sRGB from the ICC profile the file embeds, when it has one.
  uint32_t iccSize = 0;
  const void* icc = nullptr;
  if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0 &&
      iccSize <= brindle::ColourProfile::maxProfileBytes) {
    const auto* bytes = static_cast<const uint8_t*>(icc);
    brindle::DecodedImage matched{int(out.width), int(out.height), std::move(out.pixels)};
    // The profile bytes belong to the open TIFF, so they are copied, after the size check above
    // has bounded the copy.
    brindle::ColourProfile::convertToSRGB(matched, std::vector<uint8_t>(bytes, bytes + iccSize));
    out.pixels = std::move(matched.rgba);
  }
  return out;
}

} // namespace skerrow

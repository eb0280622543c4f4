/*
 * Builds small image files in memory for tests, some through real encoders (stb, libtiff, libheif)
 * and some byte by byte where a test needs exact control of headers. Encoders that take pixels
 * expect tightly packed RGBA, four bytes per pixel with the top row first, and every builder
 * returns the finished file as Bytes. The stb and HEIC paths collect output through append
 * callbacks, while the TIFF paths write into a scratch directory and read the file back. That
 * directory removes itself when its owner goes out of scope, so paths inside it are valid only for
 * the owner's lifetime.
 */
#include "VisionImageFixtures.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <libheif/heif.h>
#include <tiffio.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace skerrow::testing {

namespace {
// stb may deliver one image in several calls, so this appends rather than assigns. The context
// must point to the Bytes being filled.
void appendTo(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}
// Emits the most significant byte first, as PNG requires: 300 (0x12C) becomes 00 00 01 2C.
void be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
uint32_t crc32(const uint8_t* data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= data[i];
    // The mask 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}
// The length field counts only the data, whereas the CRC covers the type and the data. For a
// 13-byte IHDR the length is 13 and the CRC runs over 17 bytes. The type must supply at least four
// characters.
void chunk(Bytes& png, const char* type, const Bytes& data) {
  be32(png, uint32_t(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  png.insert(png.end(), typed.begin(), typed.end());
  be32(png, uint32_t(crc32(typed.data(), typed.size())));
}
} // namespace

Bytes encodePNG(const std::vector<uint8_t>& rgba, int width, int height) {
  Bytes out;
  stbi_write_png_to_func(appendTo, &out, width, height, 4, rgba.data(), width * 4);
  return out;
}

Bytes encodeJPEG(const std::vector<uint8_t>& rgba, int width, int height) {
  Bytes out;
  // JPEG has no alpha, so stb skips the fourth component; the input layout stays the same as for
  // PNG.
  stbi_write_jpg_to_func(appendTo, &out, width, height, 4, rgba.data(), 95);
  return out;
}

Bytes encodeTIFF(const std::vector<uint8_t>& rgba, int width, int height, int orientation, const std::vector<uint8_t>& icc) {
  TempDir dir;
  const std::string path = (dir.path / "image.tiff").string();
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (!tiff) return {};
  // Unassociated alpha tells readers that the colour values are not premultiplied.
  const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(height));
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(4));
  TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, uint16_t(orientation));
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
  if (!icc.empty()) TIFFSetField(tiff, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
  for (int y = 0; y < height; ++y)
    TIFFWriteScanline(tiff, const_cast<uint8_t*>(rgba.data() + size_t(y) * size_t(width) * 4), uint32_t(y), 0);
  // Closing writes the remaining data and the directory, so it has to happen before the file is
  // read back.
  TIFFClose(tiff);
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes deflatedGreyTIFF(int width, int height, int samplesPerPixel) {
  TempDir dir;
  const std::string path = (dir.path / "samples.tiff").string();
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (!tiff) return {};
  // Grey takes one sample and the rest are declared as extras: samplesPerPixel 3 gives two
  // entries, 1 gives none. The argument must be at least 1.
  const std::vector<uint16_t> extra(size_t(samplesPerPixel - 1), EXTRASAMPLE_UNSPECIFIED);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(height));
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(samplesPerPixel));
  if (samplesPerPixel > 1) TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(extra.size()), extra.data());
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
  // One constant row is reused for the whole image, so large dimensions deflate to a small file.
  std::vector<uint8_t> row(size_t(width) * size_t(samplesPerPixel), 0x80);
  for (int y = 0; y < height; ++y) TIFFWriteScanline(tiff, row.data(), uint32_t(y), 0);
  TIFFClose(tiff);
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An ICC profile takes precedence: nclxPrimaries is used only when icc is empty, and 0 means no
// nclx profile is requested. Alpha is dropped.
Bytes encodeHEIC(const std::vector<uint8_t>& rgba, int width, int height, const std::vector<uint8_t>& icc,
                 int nclxPrimaries) {
  heif_init(nullptr);
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  heif_image* image = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  // Rows in the plane are stride bytes apart, which may exceed width * 3 because of padding. With
  // width 2, pixel (1,1) is read from rgba offset 12 and written at stride + 3.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) plane[y * stride + x * 3 + c] = rgba[(size_t(y) * size_t(width) + size_t(x)) * 4 + size_t(c)];
  if (!icc.empty()) heif_image_set_raw_color_profile(image, "prof", icc.data(), icc.size());
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  heif_encoding_options* options = heif_encoding_options_alloc();
  if (nclxPrimaries != 0 && icc.empty()) {
    heif_nclx_color_profile_set_color_primaries(nclx, uint16_t(nclxPrimaries));
    heif_nclx_color_profile_set_transfer_characteristics(nclx, 13);
    heif_image_set_nclx_color_profile(image, nclx);
    // The options hold only a pointer to nclx, so it is freed after encoding, not here.
    options->output_nclx_profile = nclx;
    options->macOS_compatibility_workaround_no_nclx_profile = 0; // else no "nclx" box is written
  }
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_context_encode_image(context, image, encoder, options, nullptr);
  heif_encoding_options_free(options);
  heif_nclx_color_profile_free(nclx);
  Bytes out;
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* user) {
                       auto* bytes = static_cast<Bytes*>(user);
                       bytes->insert(bytes->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                     }};
  heif_context_write(context, &writer, &out);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  return out;
}

Bytes withExifOrientation(const Bytes& jpeg, int orientation) {
  // APP1: "Exif\0\0", big-endian TIFF header, one IFD with the orientation tag.
  Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, uint8_t(orientation), 0, 0,
                0, 0, 0, 0, 0, 0};
  Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  // The segment goes directly after the two-byte start-of-image marker, so jpeg must hold at least
  // those two bytes.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.push_back(0xFF);
  out.push_back(0xE1);
  // The segment length includes its own two bytes but not the FF E1 marker: 6 + 28 + 2 = 36,
  // stored as 00 24.
  uint32_t length = uint32_t(payload.size() + 2);
  out.push_back(uint8_t(length >> 8));
  out.push_back(uint8_t(length));
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// There is no IDAT chunk, so the result is 45 bytes whatever dimensions it declares. It suits
// checks that read the header but cannot be decoded to pixels.
Bytes headerOnlyPNG(uint32_t width, uint32_t height, uint8_t depth) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  be32(ihdr, width);
  be32(ihdr, height);
  // Colour type 6 is RGBA; these five bytes complete the 13 that IHDR requires.
  ihdr.insert(ihdr.end(), {depth, 6, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  chunk(png, "IEND", {});
  return png;
}

// Each frame adds 23 bytes to a 19-byte header, plus one trailer byte, so three frames give 89.
// Zero frames leaves a header and trailer with no image.
Bytes tinyGIF(int frames) {
  Bytes g = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  for (int f = 0; f < frames; ++f) {
    g.insert(g.end(), {0x21, 0xF9, 4, 0, 10, 0, 0, 0});  // graphic control extension
    g.insert(g.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0});
  }
  g.push_back(0x3B);
  return g;
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open also ends up here, because the stream stays in its failed state through the
  // write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

TempDir::TempDir() {
  std::random_device rd;
  path = std::filesystem::temp_directory_path() / ("skvision-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would terminate the test process.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// An existing file of the same name is overwritten. Subdirectories in name are not created, so
// they must already exist.
std::string TempDir::file(const std::string& name, const Bytes& bytes) const {
  writeFile(path / name, bytes);
  return (path / name).string();
}

} // namespace skerrow::testing

#include "Support/AttachmentImage.h"
#include "Support/AttachmentPicker.h"
#include "Support/ColourProfile.h"
#include "ProfileBytes.h"
#include "SupportTestFiles.h"

#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <cstdio>
#include <jpeglib.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <webp/encode.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace brindle;
using brindle::testing::writeFile;

namespace {

DecodedImage solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    DecodedImage img;
    img.width = w;
    img.height = h;
    img.rgba.resize(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
        img.rgba[i] = r, img.rgba[i + 1] = g, img.rgba[i + 2] = b, img.rgba[i + 3] = a;
    }
    return img;
}

std::string asString(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string png(const DecodedImage& img) {
    std::string out;
    stbi_write_png_to_func([](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    }, &out, img.width, img.height, 4, img.rgba.data(), img.width * 4);
    return out;
}

// EXIF data from its TIFF header on: one little-endian IFD with the orientation tag.
std::string tiffWithOrientation(int orientation) {
    std::string tiff("II*\0\x08\0\0\0", 8); // IFD at 8
    tiff += std::string("\x01\0", 2);            // one entry
    tiff += std::string("\x12\x01\x03\0\x01\0\0\0", 8);
    tiff += static_cast<char>(orientation);
    tiff += std::string("\0\0\0", 3);
    tiff += std::string("\0\0\0\0", 4); // no next IFD
    return tiff;
}

// A JPEG with an EXIF orientation tag spliced in after its start marker.
std::string jpegWithOrientation(const DecodedImage& img, int orientation) {
    const auto jpeg = AttachmentImage::jpegData(img, 1e9, 0.9);
    EXPECT_TRUE(jpeg);
    const std::string exif = std::string("Exif\0\0", 6) + tiffWithOrientation(orientation);
    const std::size_t length = exif.size() + 2;
    std::string segment = "\xFF\xE1";
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xFF);
    const std::string bytes = asString(*jpeg);
    return bytes.substr(0, 2) + segment + exif + bytes.substr(2);
}

// A GIF of two 2x1 frames, red then blue, each code preceded by a clear code so no table grows.
std::string twoFrameGif() {
    std::string g = "GIF89a";
    g += std::string("\x02\0\x01\0", 4);
    g += std::string("\x81\0\0", 3); // global table of 4 colours
    g += std::string("\xFF\0\0" "\0\0\xFF" "\0\0\0" "\0\0\0", 12);
    auto frame = [&](int index) {
        g += std::string("\x21\xF9\x04\0\x0A\0\0\0", 8); // graphic control, 0.1 s
        g += std::string("\x2C\0\0\0\0\x02\0\x01\0\0", 10);
        g += '\x02'; // minimum code size
        // codes (3 bits each): clear, index, clear, index, end
        const int codes[] = {4, index, 4, index, 5};
        unsigned acc = 0;
        int bits = 0;
        std::string data;
        for (int c : codes) {
            acc |= unsigned(c) << bits;
            bits += 3;
            while (bits >= 8) data += static_cast<char>(acc & 0xFF), acc >>= 8, bits -= 8;
        }
        if (bits) data += static_cast<char>(acc & 0xFF);
        g += static_cast<char>(data.size());
        g += data;
        g += '\0';
    };
    frame(0);
    frame(1);
    g += ';';
    return g;
}

struct Size {
    int w, h;
    bool operator==(const Size&) const = default;
};

Size jpegSize(const std::vector<std::uint8_t>& jpeg) {
    auto img = AttachmentImage::decodeFull(jpeg);
    EXPECT_TRUE(img);
    return img ? Size{img->width, img->height} : Size{0, 0};
}

std::vector<std::uint8_t> pixelAt(const std::vector<std::uint8_t>& jpeg, int x, int y) {
    auto img = AttachmentImage::decodeFull(jpeg);
    const std::size_t i = (std::size_t(y) * img->width + x) * 4;
    return {img->rgba[i], img->rgba[i + 1], img->rgba[i + 2]};
}

bool near(const std::vector<std::uint8_t>& p, int r, int g, int b) {
    return std::abs(p[0] - r) < 12 && std::abs(p[1] - g) < 12 && std::abs(p[2] - b) < 12;
}

// The ICC profile of Display P3 (P3 primaries, D65 white, the sRGB curve), or of sRGB itself.
std::string iccProfile(bool p3) {
    cmsHPROFILE profile = nullptr;
    if (p3) {
        const cmsCIExyY white{0.3127, 0.3290, 1.0};
        const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
        const cmsFloat64Number curve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
        cmsToneCurve* tone = cmsBuildParametricToneCurve(nullptr, 4, curve);
        cmsToneCurve* curves[3] = {tone, tone, tone};
        profile = cmsCreateRGBProfile(&white, &primaries, curves);
        cmsFreeToneCurve(tone);
    } else {
        profile = cmsCreate_sRGBProfile();
    }
    return brindle::testing::profileBytes(profile);
}

std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string le32(std::uint32_t v) {
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// The profile in each format's own place: JPEG APP2 segments (split in two, as large ones are),
// a PNG "iCCP" chunk after the header, an extended WebP's "ICCP" chunk.
std::string jpegWithICC(const DecodedImage& img, const std::string& icc) {
    const std::string jpeg = asString(*AttachmentImage::jpegData(img, 1e9, 1.0));
    std::string segments;
    const std::size_t half = icc.size() / 2;
    for (int part = 0; part < 2; ++part) {
        const std::string data = part ? icc.substr(half) : icc.substr(0, half);
        const std::size_t length = 2 + 14 + data.size();
        segments += std::string("\xFF\xE2") + char(length >> 8) + char(length & 0xFF) + std::string("ICC_PROFILE\0", 12) +
                    char(part + 1) + char(2) + data;
    }
    return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

// A chunk inserted after a PNG's header chunk.
std::string pngWithChunk(const DecodedImage& img, std::string chunk) {
    const std::string plain = png(img);
    const std::string crc = be32(stbiw__crc32(reinterpret_cast<unsigned char*>(chunk.data()), int(chunk.size())));
    return plain.substr(0, 33) + be32(std::uint32_t(chunk.size() - 4)) + chunk + crc + plain.substr(33);
}

std::string pngWithICC(const DecodedImage& img, const std::string& icc) {
    int compressedSize = 0;
    unsigned char* compressed = stbi_zlib_compress(reinterpret_cast<unsigned char*>(const_cast<char*>(icc.data())),
                                                   int(icc.size()), &compressedSize, 8);
    std::string chunk = "iCCP" + std::string("P3\0\0", 4) + std::string(reinterpret_cast<char*>(compressed), std::size_t(compressedSize));
    STBIW_FREE(compressed);
    return pngWithChunk(img, chunk);
}

std::string webp(const DecodedImage& img) {
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(img.rgba.data(), img.width, img.height, img.width * 4, &out);
    std::string bytes(reinterpret_cast<char*>(out), size);
    WebPFree(out);
    return bytes;
}

std::string u24(int v) { return std::string{char(v), char(v >> 8), char(v >> 16)}; }
std::string riffChunk(const std::string& type, const std::string& payload) {
    return type + le32(std::uint32_t(payload.size())) + payload + (payload.size() % 2 ? std::string(1, '\0') : "");
}

// An extended WebP: its VP8X header with `flags`, then `body` (chunks), all in one RIFF file.
std::string webpExtended(int width, int height, char flags, const std::string& body) {
    const std::string all = "WEBP" + riffChunk("VP8X", std::string{flags, 0, 0, 0} + u24(width - 1) + u24(height - 1)) + body;
    return "RIFF" + le32(std::uint32_t(all.size())) + all;
}

std::string webpWithICC(const DecodedImage& img, const std::string& icc) {
    return webpExtended(img.width, img.height, 0x20, riffChunk("ICCP", icc) + webp(img).substr(12));
}

std::string webpWithOrientation(const DecodedImage& img, int orientation) {
    return webpExtended(img.width, img.height, 0x08,
                        webp(img).substr(12) + riffChunk("EXIF", std::string("Exif\0\0", 6) + tiffWithOrientation(orientation)));
}

// An animated WebP whose frames each cover the canvas, one a second.
std::string animatedWebP(const std::vector<DecodedImage>& frames) {
    std::string body = riffChunk("ANIM", std::string(4, '\0') + std::string(2, '\0')); // background, loop forever
    for (const auto& frame : frames)
        body += riffChunk("ANMF", u24(0) + u24(0) + u24(frame.width - 1) + u24(frame.height - 1) + u24(1000) +
                                      std::string(1, '\0') + webp(frame).substr(12));
    return webpExtended(frames.front().width, frames.front().height, 0x12, body); // animation, alpha
}

// A HEIC photo, with an ICC profile or an "nclx" box of the given primaries (0: none written),
// stored turned by an orientation (1-8, written as "irot"/"imir" boxes).
std::string heic(const DecodedImage& img, const std::string& icc, int nclxPrimaries = 0, int orientation = 1) {
    heif_init(nullptr);
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
    heif_image* image = nullptr;
    heif_image_create(img.width, img.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, img.width, img.height, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            for (int c = 0; c < 3; ++c) plane[y * stride + x * 3 + c] = img.rgba[(std::size_t(y) * img.width + x) * 4 + c];
    if (!icc.empty()) heif_image_set_raw_color_profile(image, "prof", icc.data(), icc.size());
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = heif_orientation(orientation);
    if (nclxPrimaries) {
        heif_nclx_color_profile_set_color_primaries(nclx, std::uint16_t(nclxPrimaries));
        heif_nclx_color_profile_set_transfer_characteristics(nclx, 13);
        heif_image_set_nclx_color_profile(image, nclx);
        options->output_nclx_profile = nclx;
        options->macOS_compatibility_workaround_no_nclx_profile = 0; // else no "nclx" box is written
    }
    heif_encoder_set_lossy_quality(encoder, 95);
    heif_context_encode_image(context, image, encoder, options, nullptr);
    std::string out;
    heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* user) {
                           static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                       }};
    heif_context_write(context, &writer, &out);
    heif_encoding_options_free(options);
    heif_nclx_color_profile_free(nclx);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return out;
}

} // namespace

// A wide-gamut photo is shown in the colours it was taken in: its profile (or a HEIF's primaries)
// takes its pixels to sRGB. The pixel used is pure sRGB red written in Display P3 numbers.
TEST(AttachmentImage, ColourProfilesAreConvertedToSRGB) {
    const auto picture = solid(32, 24, 234, 51, 35);
    const std::string p3 = iccProfile(true), srgb = iccProfile(false);
    struct Case {
        const char* name;
        std::string bytes;
        int r, g, b;
    } cases[] = {
        {"p3.jpg", jpegWithICC(picture, p3), 255, 0, 0},
        {"p3.png", pngWithICC(picture, p3), 255, 0, 0},
        {"p3.webp", webpWithICC(picture, p3), 255, 0, 0},
        {"p3-icc.heic", heic(picture, p3), 255, 0, 0},
        {"p3-nclx.heic", heic(picture, "", 12), 255, 0, 0},
        // Untagged, or tagged sRGB, or BT.709 primaries: the numbers are kept.
        {"plain.jpg", asString(*AttachmentImage::jpegData(picture, 1e9, 1.0)), 234, 51, 35},
        {"srgb.png", pngWithICC(picture, srgb), 234, 51, 35},
        {"plain.heic", heic(picture, ""), 234, 51, 35},
        {"bt709.heic", heic(picture, "", 1), 234, 51, 35},
        // A profile that isn't one is ignored.
        {"junk-profile.png", pngWithICC(picture, std::string(600, 'x')), 234, 51, 35},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.name;
        const auto file = writeFile(c.name, c.bytes);
        auto image = AttachmentImage::loadOrientedImage(file, 1024);
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(image->width, 32) << c.name;
        const std::size_t centre = (std::size_t(12) * image->width + 16) * 4;
        const std::vector<std::uint8_t> pixel(image->rgba.begin() + long(centre), image->rgba.begin() + long(centre) + 3);
        EXPECT_TRUE(std::abs(pixel[0] - c.r) <= 6 && std::abs(pixel[1] - c.g) <= 6 && std::abs(pixel[2] - c.b) <= 6)
            << c.name << ": " << int(pixel[0]) << "," << int(pixel[1]) << "," << int(pixel[2]);
        // The JPEG a message carries has the same colours.
        auto jpeg = AttachmentImage::jpegData(file, 1024, 0.95);
        ASSERT_TRUE(jpeg) << c.name;
        EXPECT_TRUE(near(pixelAt(*jpeg, 16, 12), c.r, c.g, c.b)) << c.name;
    }
}

// A profile's place in a file is read with every length checked: pieces missing, out of order,
// cut or inflating past the cap give no profile (and the image its own numbers).
TEST(AttachmentImage, DamagedEmbeddedProfilesGiveNone) {
    const auto picture = solid(8, 8, 234, 51, 35);
    const std::string p3 = iccProfile(true);
    auto bytesOf = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    ASSERT_EQ(ColourProfile::embeddedICC(bytesOf(jpegWithICC(picture, p3))), bytesOf(p3));
    ASSERT_EQ(ColourProfile::embeddedICC(bytesOf(pngWithICC(picture, p3))), bytesOf(p3));
    ASSERT_EQ(ColourProfile::embeddedICC(bytesOf(webpWithICC(picture, p3))), bytesOf(p3));

    const std::string jpeg = jpegWithICC(picture, p3);
    const std::size_t second = jpeg.find("ICC_PROFILE", jpeg.find("ICC_PROFILE") + 1);
    std::string missingPiece = jpeg, zeroSequence = jpeg, cutSegment = jpeg.substr(0, jpeg.find("ICC_PROFILE") + 40);
    missingPiece[second + 12] = 1; // two first pieces, no second
    zeroSequence[second + 12] = 0;
    std::string png = pngWithICC(picture, p3);
    std::string badZlib = png;
    badZlib[33 + 8 + 4 + 2] ^= 0x55; // the first bytes of the zlib stream
    std::string overlong = png;
    overlong.replace(33, 4, be32(0x7FFFFFF0));
    int bombSize = 0;
    std::string zeros(8u << 20, '\0');
    unsigned char* bomb = stbi_zlib_compress(reinterpret_cast<unsigned char*>(zeros.data()), int(zeros.size()), &bombSize, 8);
    std::string bombChunk = "iCCP" + std::string("P3\0\0", 4) + std::string(reinterpret_cast<char*>(bomb), std::size_t(bombSize));
    STBIW_FREE(bomb);
    const std::string bombPng = png.substr(0, 33) + be32(std::uint32_t(bombChunk.size() - 4)) + bombChunk +
                                be32(stbiw__crc32(reinterpret_cast<unsigned char*>(bombChunk.data()), int(bombChunk.size()))) +
                                png.substr(33);
    std::string webpOverlong = webpWithICC(picture, p3);
    webpOverlong.replace(webpOverlong.find("ICCP") + 4, 4, le32(0xFFFFFFFF));
    for (const auto& [name, bytes] : {std::pair<const char*, std::string>{"missing piece", missingPiece},
                                      {"zero sequence", zeroSequence},
                                      {"cut segment", cutSegment},
                                      {"bad zlib", badZlib},
                                      {"overlong chunk", overlong},
                                      {"inflates past the cap", bombPng},
                                      {"overlong webp chunk", webpOverlong}})
        EXPECT_TRUE(ColourProfile::embeddedICC(bytesOf(bytes)).empty()) << name;
    // A profile that is not one converts nothing.
    auto image = picture;
    EXPECT_FALSE(ColourProfile::convertToSRGB(image, bytesOf(std::string(600, 'x'))));
    EXPECT_EQ(image.rgba, picture.rgba);
}

// The HEIC photos a phone takes: decoded, reduced like any other, and refused when damaged.
TEST(AttachmentPicker, HeicPhotosBecomeJpegs) {
    auto result = AttachmentPicker::image(writeFile("IMG_0001.HEIC", heic(solid(1600, 900, 30, 140, 90), "")));
    ASSERT_EQ(result.kind, AttachmentPicker::ImageResult::Kind::picked) << result.message;
    EXPECT_EQ(jpegSize(result.jpeg), (Size{1024, 576}));
    EXPECT_TRUE(near(pixelAt(result.jpeg, 500, 300), 30, 140, 90));
    EXPECT_TRUE(AttachmentPicker::isImageFile("IMG_0001.HEIC"));
    auto cut = heic(solid(64, 64, 30, 140, 90), "");
    cut.resize(cut.size() / 2);
    auto damaged = AttachmentPicker::image(writeFile("cut.heic", cut));
    EXPECT_EQ(damaged.kind, AttachmentPicker::ImageResult::Kind::failed);
    EXPECT_EQ(damaged.message, "Couldn't load that image: \u201Ccut.heic\u201D is damaged or isn't a PNG, JPEG, GIF, WebP or HEIC image.");
}

std::string supportFixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/BrindleSupport/fixtures" / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Phone cameras store a photo as a grid of tiles (here 8 x 6 tiles of 512 x 512 cut to
// 4032 x 3024, made by fixtures/make_grid_heic.py): it opens with every tile in its place. The
// sizes a HEIC file declares where the decoder takes them from (a grid's output size, a coded
// image's HEVC parameter set or AV1 sequence header) are checked before decoding: files declaring more than the limit are
// refused without the memory they ask for (each case runs in a child process, whose peak memory
// is its parent's plus what the decoding took).
TEST(AttachmentImage, HeicGridsOpenAndOversizedHeicsAreRefusedBeforeDecoding) {
    const std::string grid = supportFixture("grid-4032x3024.heic");
    ASSERT_GT(grid.size(), 1000u);
    const auto image = AttachmentImage::loadOrientedImage(writeFile("IMG_0002.HEIC", grid), 1024);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 1024);
    ASSERT_EQ(image->height, 768);
    for (int row = 0; row < 6; ++row)
        for (int column = 0; column < 8; ++column) {
            const int x = (column * 512 + 200) * 1024 / 4032, y = (row * 512 + 200) * 1024 / 4032;
            const std::uint8_t* p = &image->rgba[(std::size_t(y) * 1024 + x) * 4];
            const bool red = (row + column) % 2 == 0;
            EXPECT_NEAR(p[0], red ? 200 : 40, 6) << column << "," << row;
            EXPECT_NEAR(p[2], red ? 40 : 200, 6) << column << "," << row;
        }

    const auto descriptor = grid.find("idat") + 4; // version, flags, rows - 1, columns - 1, width, height
    ASSERT_EQ(grid.substr(descriptor + 2, 6), std::string("\x05\x07\x0F\xC0\x0B\xD0", 6));
    long pageKiB = sysconf(_SC_PAGESIZE) / 1024, residentPages = 0, ignored = 0;
    std::ifstream("/proc/self/statm") >> ignored >> residentPages;
    const long parentKiB = residentPages * pageKiB;
    auto declaring = [&](int width, int height) {
        std::string bomb = grid;
        bomb[descriptor + 4] = char(width >> 8), bomb[descriptor + 5] = char(width);
        bomb[descriptor + 6] = char(height >> 8), bomb[descriptor + 7] = char(height);
        return bomb;
    };
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"grid 11000x11000", declaring(11000, 11000)},
                                      {"grid 65535x65535", declaring(65535, 65535)},
                                      {"parameter set 11000x11000", supportFixture("parameter-set-11000x11000-ispe-64x64.heic")},
                                      {"AV1 11000x11000", supportFixture("sequence-header-11000x11000-ispe-64x64.avif")}}) {
        ASSERT_GT(bytes.size(), 300u) << name;
        const auto file = writeFile("bomb.heic", bytes);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit cap{};
            getrlimit(RLIMIT_AS, &cap);
            cap.rlim_cur = 4ull << 30; // should the check fail, the machine is not what runs out
            setrlimit(RLIMIT_AS, &cap);
            const auto result = AttachmentPicker::image(file);
            _exit(result.kind == AttachmentPicker::ImageResult::Kind::failed &&
                          result.message == "Couldn't load that image: \u201Cbomb.heic\u201D is damaged or isn't a "
                                            "PNG, JPEG, GIF, WebP or HEIC image."
                      ? 0
                      : 1);
        }
        int status = 0;
        rusage usage{};
        ASSERT_EQ(wait4(child, &status, 0, &usage), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": status " << status;
        EXPECT_LT(usage.ru_maxrss, parentKiB + (64 << 10)) << name << " took " << (usage.ru_maxrss - parentKiB) / 1024 << " MiB";
    }

    // Thousands of items (4100 more, each a byte of the grid's data, added to the places and the
    // list of items that end the file) are refused before libheif reads them: its reading takes
    // time growing with their square.
    auto field = [](const std::string& b, std::size_t at) {
        return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint8_t(b[at + 3]);
    };
    auto be16 = [](std::uint32_t v) { return std::string{char(v >> 8), char(v)}; };
    const std::size_t meta = field(grid, 0) + field(grid, field(grid, 0));
    const std::size_t iloc = grid.rfind("iloc") - 4, iinf = grid.rfind("iinf") - 4;
    ASSERT_EQ(grid.substr(meta + 4, 4), "meta");
    ASSERT_EQ(meta + field(grid, meta), grid.size());
    ASSERT_EQ(iloc + field(grid, iloc), iinf);
    ASSERT_EQ(iinf + field(grid, iinf), grid.size());
    const std::uint32_t extra = 4100;
    std::string places, entries;
    for (std::uint32_t id = 1000; id < 1000 + extra; ++id) {
        places += be16(id) + be16(1) + be16(0) + be16(1) + be32(0) + be32(1); // in idat
        entries += be32(21) + "infe" + be32(0x02000001) + be16(id) + be16(0) + "note" + std::string(1, '\0');
    }
    std::string crowded = grid.substr(0, iinf) + places + grid.substr(iinf) + entries;
    crowded.replace(meta, 4, be32(std::uint32_t(field(grid, meta) + places.size() + entries.size())));
    crowded.replace(iloc, 4, be32(std::uint32_t(field(grid, iloc) + places.size())));
    crowded.replace(iloc + 14, 2, be16((field(grid, iloc + 12) & 0xFFFF) + extra));
    const std::size_t list = iinf + places.size();
    crowded.replace(list, 4, be32(std::uint32_t(field(grid, iinf) + entries.size())));
    crowded.replace(list + 12, 2, be16((field(grid, iinf + 12) >> 16) + extra));
    EXPECT_FALSE(AttachmentImage::loadOrientedImage(writeFile("crowded.heic", crowded), 1024));
}

TEST(AttachmentImage, SizesAreReducedNeverEnlarged) {
    const auto big = writeFile("photo.jpg", asString(*AttachmentImage::jpegData(solid(4000, 3000, 30, 120, 200), 1e9, 0.8)));
    const auto out = AttachmentImage::jpegData(big, 1024, 0.8);
    ASSERT_TRUE(out);
    EXPECT_EQ(jpegSize(*out), (Size{1024, 768}));
    EXPECT_TRUE(near(pixelAt(*out, 500, 300), 30, 120, 200));
    const auto small = AttachmentImage::jpegData(writeFile("small.png", png(solid(300, 200, 0, 255, 0))), 1024, 0.8);
    ASSERT_TRUE(small);
    EXPECT_EQ(jpegSize(*small), (Size{300, 200}));
    EXPECT_EQ((*small)[0], 0xFF);
    EXPECT_EQ((*small)[1], 0xD8);
    // the encoding step alone: the short side never rounds to zero
    const auto thin = AttachmentImage::jpegData(solid(3000, 1, 9, 9, 9), 1024, 0.8);
    ASSERT_TRUE(thin);
    EXPECT_EQ(jpegSize(*thin), (Size{1024, 1}));
    // quality matters
    DecodedImage noise = solid(256, 256, 0, 0, 0);
    for (std::size_t i = 0; i < noise.rgba.size(); ++i) noise.rgba[i] = i % 4 == 3 ? 255 : std::uint8_t(i * 2654435761u >> 13);
    EXPECT_LT(AttachmentImage::jpegData(noise, 1024, 0.2)->size(), AttachmentImage::jpegData(noise, 1024, 0.95)->size());
}

// JPEG, PNG and WebP state an orientation in their EXIF data; PIL's exif_transpose, which the
// published image processors apply, turns each upright. A HEIC photo is turned by its own
// transformation boxes (as pillow-heif does, which then ignores the EXIF copy of them).
TEST(AttachmentImage, OrientationTagTurnsTheImageUpright) {
    // left half red, right half blue; stored 400x300, tag 6 = a quarter turn clockwise
    DecodedImage img = solid(400, 300, 255, 0, 0);
    for (int y = 0; y < 300; ++y)
        for (int x = 200; x < 400; ++x) {
            std::uint8_t* p = &img.rgba[(std::size_t(y) * 400 + x) * 4];
            p[0] = 0, p[2] = 255;
        }
    for (const auto& [name, bytes] :
         std::vector<std::pair<std::string, std::string>>{{"rotated.jpg", jpegWithOrientation(img, 6)},
                                                          {"rotated.png", pngWithChunk(img, "eXIf" + tiffWithOrientation(6))},
                                                          {"rotated.webp", webpWithOrientation(img, 6)},
                                                          {"rotated.heic", heic(img, "", 0, 6)}}) {
        SCOPED_TRACE(name);
        const auto path = writeFile(name, bytes);
        const auto out = AttachmentImage::jpegData(path, 1024, 0.8);
        ASSERT_TRUE(out);
        EXPECT_EQ(jpegSize(*out), (Size{300, 400}));
        EXPECT_TRUE(near(pixelAt(*out, 150, 50), 255, 0, 0)); // what was left is now on top
        EXPECT_TRUE(near(pixelAt(*out, 150, 350), 0, 0, 255));
        const auto reduced = AttachmentImage::jpegData(path, 200, 0.8);
        EXPECT_EQ(jpegSize(*reduced), (Size{150, 200}));
    }
}

TEST(AttachmentImage, TransparencyBecomesWhiteAndAnimationsGiveTheirFirstFrame) {
    const auto clear = AttachmentImage::jpegData(writeFile("clear.png", png(solid(64, 64, 0, 0, 0, 0))), 1024, 0.8);
    ASSERT_TRUE(clear);
    EXPECT_TRUE(near(pixelAt(*clear, 32, 32), 255, 255, 255));
    const auto fromWebp = AttachmentImage::jpegData(writeFile("leaf.webp", webp(solid(50, 40, 0, 200, 0))), 1024, 0.8);
    ASSERT_TRUE(fromWebp);
    EXPECT_EQ(jpegSize(*fromWebp), (Size{50, 40}));
    EXPECT_TRUE(near(pixelAt(*fromWebp, 25, 20), 0, 200, 0));
    const auto gif = AttachmentImage::jpegData(writeFile("anim.gif", twoFrameGif()), 1024, 0.8);
    ASSERT_TRUE(gif);
    EXPECT_EQ(jpegSize(*gif), (Size{2, 1}));
    EXPECT_TRUE(near(pixelAt(*gif, 0, 0), 255, 0, 0));
    // An animated WebP: its first frame, red, with the half it leaves transparent on white.
    DecodedImage first = solid(40, 30, 255, 0, 0);
    for (std::size_t i = 0; i < first.rgba.size() / 2; i += 4) first.rgba[i + 3] = 0;
    const auto animated = AttachmentImage::jpegData(
        writeFile("anim.webp", animatedWebP({first, solid(40, 30, 0, 0, 255)})), 1024, 0.8);
    ASSERT_TRUE(animated);
    EXPECT_EQ(jpegSize(*animated), (Size{40, 30}));
    EXPECT_TRUE(near(pixelAt(*animated, 20, 5), 255, 255, 255));
    EXPECT_TRUE(near(pixelAt(*animated, 20, 25), 255, 0, 0));
    auto cut = animatedWebP({first, first});
    cut.resize(cut.size() - 40);
    EXPECT_FALSE(AttachmentImage::jpegData(writeFile("cut-anim.webp", cut), 1024, 0.8));
}

TEST(AttachmentImage, CorruptOrMissingFilesGiveNothing) {
    EXPECT_FALSE(AttachmentImage::jpegData(writeFile("junk.png", "definitely not an image"), 1024, 0.8));
    std::string truncated = png(solid(64, 64, 1, 2, 3));
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(AttachmentImage::jpegData(writeFile("half.png", truncated), 1024, 0.8));
    EXPECT_FALSE(AttachmentImage::jpegData(writeFile("empty.jpg", ""), 1024, 0.8));
    EXPECT_FALSE(AttachmentImage::jpegData(brindle::testing::scratchDirectory() / "none.jpg", 1024, 0.8));
    // a header that claims a gigantic canvas is refused before any decoding
    std::string bomb = png(solid(1, 1, 0, 0, 0));
    bomb[16] = 0x00, bomb[17] = 0x01, bomb[18] = 0x00, bomb[19] = 0x00; // width 65536
    bomb[20] = 0x00, bomb[21] = 0x01, bomb[22] = 0x00, bomb[23] = 0x00; // height 65536
    EXPECT_FALSE(AttachmentImage::jpegData(writeFile("bomb.png", bomb), 1024, 0.8));
    EXPECT_FALSE(AttachmentImage::jpegData(solid(0, 5, 0, 0, 0), 1024, 0.8));
    EXPECT_EQ(AttachmentImage::jpegOrientation(reinterpret_cast<const std::uint8_t*>("\xFF\xD8\xFF\xE1\xFF\xFF"), 6), 1);
}

// A JPEG of `img` written by libjpeg, of one scan or progressive, whose frame header then declares
// `width` x `height`: the decoder reads the few blocks there are and takes the rest as missing.
std::string jpegDeclaring(const DecodedImage& img, bool progressive, std::uint16_t width, std::uint16_t height) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(img.width);
    c.image_height = JDIMENSION(img.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(std::size_t(img.width) * 3);
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < img.width; ++x)
            for (int k = 0; k < 3; ++k) row[std::size_t(x) * 3 + k] = img.rgba[(std::size_t(c.next_scanline) * img.width + x) * 4 + k];
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string bytes(reinterpret_cast<char*>(out), size);
    std::free(out);
    const std::size_t sof = bytes.find(progressive ? "\xFF\xC2" : "\xFF\xC0");
    EXPECT_NE(sof, std::string::npos);
    bytes[sof + 5] = char(height >> 8), bytes[sof + 6] = char(height & 0xFF);
    bytes[sof + 7] = char(width >> 8), bytes[sof + 8] = char(width & 0xFF);
    return bytes;
}

// A phone's 200-megapixel photo is written as a JPEG of one scan, which is decoded straight to the
// reduced size: it is attached like any photo. A progressive JPEG of that size would hold its
// whole picture while decoded, so it stays over the limit of a full-size decode.
TEST(AttachmentPicker, AJpegOfOneScanOpensAtAnySizeAndAProgressiveOneIsHeldToTheLimit) {
    const auto tile = solid(16, 16, 90, 90, 90);
    const auto photo = AttachmentPicker::image(writeFile("phone.jpg", jpegDeclaring(tile, false, 16320, 12240)));
    ASSERT_EQ(photo.kind, AttachmentPicker::ImageResult::Kind::picked) << photo.message;
    EXPECT_EQ(jpegSize(photo.jpeg), (Size{1024, 768}));
    const auto progressive = AttachmentPicker::image(writeFile("web.jpg", jpegDeclaring(tile, true, 16320, 12240)));
    EXPECT_EQ(progressive.kind, AttachmentPicker::ImageResult::Kind::failed);
    EXPECT_EQ(progressive.message, "Couldn't load that image: \u201Cweb.jpg\u201D is too large (16,320 \u00D7 12,240 pixels; "
                                   "the limit is 120 million pixels). Make it smaller first.");
    // Both as they are, undeclared: a picture.
    for (bool scans : {false, true}) {
        const auto small = AttachmentPicker::image(writeFile("small.jpg", jpegDeclaring(tile, scans, 16, 16)));
        ASSERT_EQ(small.kind, AttachmentPicker::ImageResult::Kind::picked) << scans;
        EXPECT_EQ(jpegSize(small.jpeg), (Size{16, 16}));
    }
}

// What the composer's image picker makes of a chosen file: PNG, JPEG and WebP become a JPEG;
// random bytes, a missing file and a file over the size limit fail with a message that names it.
TEST(AttachmentPicker, ImagesBecomeJpegsAndBadFilesSayWhy) {
    const auto picture = solid(64, 48, 200, 40, 40);
    std::uint8_t* webp = nullptr;
    const std::size_t webpSize = WebPEncodeLosslessRGBA(picture.rgba.data(), 64, 48, 64 * 4, &webp);
    ASSERT_GT(webpSize, 0u);
    const std::string webpBytes(reinterpret_cast<char*>(webp), webpSize);
    WebPFree(webp);
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"cat.png", png(picture)},
                                      {"cat.JPG", asString(*AttachmentImage::jpegData(picture, 1e9, 0.9))},
                                      {"cat.webp", webpBytes}}) {
        auto result = AttachmentPicker::image(writeFile(name, bytes));
        ASSERT_EQ(result.kind, AttachmentPicker::ImageResult::Kind::picked) << name;
        EXPECT_EQ(jpegSize(result.jpeg), (Size{64, 48})) << name;
        EXPECT_TRUE(AttachmentPicker::isImageFile(name)) << name;
    }
    std::string noise(4096, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 2654435761u) >> 13);
    const auto big = brindle::testing::scratchDirectory() / "huge.png";
    std::filesystem::resize_file(writeFile("huge.png", ""), 300ull << 20); // sparse: nothing is written
    // A PNG's header that declares 20,000 x 20,000 pixels, more than the decoders take.
    const std::string poster = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x4e\x20\x08\x02\0\0\0\0\0\0\0", 33);
    struct Case {
        std::filesystem::path file;
        const char* message;
    } cases[] = {
        {writeFile("noise.png", noise), "Couldn't load that image: \u201Cnoise.png\u201D is damaged or isn't a PNG, JPEG, GIF, WebP or HEIC image."},
        {brindle::testing::scratchDirectory() / "gone.png", "Couldn't load that image: Couldn't find \u201Cgone.png\u201D."},
        {big, "Couldn't load that image: \u201Chuge.png\u201D is too large to attach (315 MB; the limit is 268 MB)."},
        {writeFile("blank.png", ""), "Couldn't load that image: \u201Cblank.png\u201D is empty."},
        {writeFile("poster.png", poster), "Couldn't load that image: \u201Cposter.png\u201D is too large (20,000 \u00D7 20,000 "
                                          "pixels; the limit is 120 million pixels). Make it smaller first."},
    };
    for (const auto& c : cases) {
        auto result = AttachmentPicker::image(c.file);
        EXPECT_EQ(result.kind, AttachmentPicker::ImageResult::Kind::failed) << c.file;
        EXPECT_EQ(result.message, c.message);
    }
    EXPECT_EQ(AttachmentPicker::image(std::nullopt).kind, AttachmentPicker::ImageResult::Kind::cancelled);
    EXPECT_FALSE(AttachmentPicker::isImageFile("notes.pdf"));
    // A picture whose file is large for what it shows (a PNG that carries 60 MB of an editor's own
    // data in a private chunk, left as a hole here) is a picture. Before, any image file over 50 MB
    // was refused as too large to attach.
    const std::string small = png(picture);
    const auto layered = writeFile("layered.png", small.substr(0, 33) + std::string("\x03\x93\x87\x00prVt", 8));
    std::filesystem::resize_file(layered, 33 + 8 + 60'000'000);
    std::ofstream(layered, std::ios::binary | std::ios::app) << std::string(4, '\0') << small.substr(33);
    const auto result = AttachmentPicker::image(layered);
    ASSERT_EQ(result.kind, AttachmentPicker::ImageResult::Kind::picked) << result.message;
    EXPECT_EQ(jpegSize(result.jpeg), (Size{64, 48}));
}

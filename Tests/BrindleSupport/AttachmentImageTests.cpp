#include "Support/AttachmentImage.h"
#include "Support/AttachmentPicker.h"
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

#include <webp/encode.h>

#include <string>
#include <vector>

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

// A JPEG with an EXIF orientation tag spliced in after its start marker.
std::string jpegWithOrientation(const DecodedImage& img, int orientation) {
    const auto jpeg = AttachmentImage::jpegData(img, 1e9, 0.9);
    EXPECT_TRUE(jpeg);
    std::string exif = "Exif";
    exif += std::string("\0\0", 2);
    exif += std::string("II*\0\x08\0\0\0", 8);      // little-endian TIFF, IFD at 8
    exif += std::string("\x01\0", 2);                // one entry
    exif += std::string("\x12\x01\x03\0\x01\0\0\0", 8);
    exif += static_cast<char>(orientation);
    exif += std::string("\0\0\0", 3);
    exif += std::string("\0\0\0\0", 4);              // no next IFD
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

} // namespace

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

TEST(AttachmentImage, OrientationTagTurnsTheImageUpright) {
    // left half red, right half blue; stored 400x300, tag 6 = a quarter turn clockwise
    DecodedImage img = solid(400, 300, 255, 0, 0);
    for (int y = 0; y < 300; ++y)
        for (int x = 200; x < 400; ++x) {
            std::uint8_t* p = &img.rgba[(std::size_t(y) * 400 + x) * 4];
            p[0] = 0, p[2] = 255;
        }
    const auto path = writeFile("rotated.jpg", jpegWithOrientation(img, 6));
    const auto out = AttachmentImage::jpegData(path, 1024, 0.8);
    ASSERT_TRUE(out);
    EXPECT_EQ(jpegSize(*out), (Size{300, 400}));
    EXPECT_TRUE(near(pixelAt(*out, 150, 50), 255, 0, 0));  // what was left is now on top
    EXPECT_TRUE(near(pixelAt(*out, 150, 350), 0, 0, 255));
    const auto reduced = AttachmentImage::jpegData(path, 200, 0.8);
    EXPECT_EQ(jpegSize(*reduced), (Size{150, 200}));
}

TEST(AttachmentImage, TransparencyBecomesWhiteAndGifsGiveTheirFirstFrame) {
    const auto clear = AttachmentImage::jpegData(writeFile("clear.png", png(solid(64, 64, 0, 0, 0, 0))), 1024, 0.8);
    ASSERT_TRUE(clear);
    EXPECT_TRUE(near(pixelAt(*clear, 32, 32), 255, 255, 255));
    const DecodedImage green = solid(50, 40, 0, 200, 0);
    std::uint8_t* webp = nullptr;
    const std::size_t webpSize = WebPEncodeLosslessRGBA(green.rgba.data(), 50, 40, 200, &webp);
    ASSERT_GT(webpSize, 0u);
    const auto fromWebp = AttachmentImage::jpegData(writeFile("leaf.webp", std::string(reinterpret_cast<char*>(webp), webpSize)), 1024, 0.8);
    WebPFree(webp);
    ASSERT_TRUE(fromWebp);
    EXPECT_EQ(jpegSize(*fromWebp), (Size{50, 40}));
    EXPECT_TRUE(near(pixelAt(*fromWebp, 25, 20), 0, 200, 0));
    const auto gif = AttachmentImage::jpegData(writeFile("anim.gif", twoFrameGif()), 1024, 0.8);
    ASSERT_TRUE(gif);
    EXPECT_EQ(jpegSize(*gif), (Size{2, 1}));
    EXPECT_TRUE(near(pixelAt(*gif, 0, 0), 255, 0, 0));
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
    std::filesystem::resize_file(writeFile("huge.png", ""), 200ull << 20); // sparse: nothing is written
    struct Case {
        std::filesystem::path file;
        const char* message;
    } cases[] = {
        {writeFile("noise.png", noise), "Couldn't load that image: \u201Cnoise.png\u201D is damaged or isn't a PNG, JPEG, GIF or WebP image."},
        {brindle::testing::scratchDirectory() / "gone.png", "Couldn't load that image: Couldn't find \u201Cgone.png\u201D."},
        {big, "Couldn't load that image: \u201Chuge.png\u201D is too large to attach (210 MB; the limit is 50 MB)."},
    };
    for (const auto& c : cases) {
        auto result = AttachmentPicker::image(c.file);
        EXPECT_EQ(result.kind, AttachmentPicker::ImageResult::Kind::failed) << c.file;
        EXPECT_EQ(result.message, c.message);
    }
    EXPECT_EQ(AttachmentPicker::image(std::nullopt).kind, AttachmentPicker::ImageResult::Kind::cancelled);
    EXPECT_FALSE(AttachmentPicker::isImageFile("notes.pdf"));
}

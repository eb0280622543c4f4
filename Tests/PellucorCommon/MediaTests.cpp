#include "PellucorCommon/UserInput/Bitmap.h"
#include "PellucorCommon/UserInput/MediaDecoding.h"
#include "PellucorCommon/UserInput/VideoFramesAt.h"
#include "PellucorCommon/UserInput/UserInputError.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

using namespace pellucor;
namespace fs = std::filesystem;

namespace {

fs::path scratch(const std::string& name) {
    fs::path dir = fs::path(BRINDLE_BINARY_DIR) / "pellucor-media-fixtures";
    fs::create_directories(dir);
    return dir / name;
}

void writeBytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
void put(std::string& s, T v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// A 16-bit PCM WAV file of a sine tone.
fs::path makeWav(const std::string& name, int rate, int channels, double seconds) {
    std::string data;
    int frames = static_cast<int>(rate * seconds);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) put<int16_t>(data, static_cast<int16_t>(8000 * std::sin(i * 0.05)));
    std::string s = "RIFF";
    put<uint32_t>(s, static_cast<uint32_t>(36 + data.size()));
    s += "WAVEfmt ";
    put<uint32_t>(s, 16);
    put<uint16_t>(s, 1);
    put<uint16_t>(s, static_cast<uint16_t>(channels));
    put<uint32_t>(s, static_cast<uint32_t>(rate));
    put<uint32_t>(s, static_cast<uint32_t>(rate * channels * 2));
    put<uint16_t>(s, static_cast<uint16_t>(channels * 2));
    put<uint16_t>(s, 16);
    s += "data";
    put<uint32_t>(s, static_cast<uint32_t>(data.size()));
    s += data;
    auto p = scratch(name);
    writeBytes(p, s);
    return p;
}

// An uncompressed YUV4MPEG2 video (video track only) with frames of increasing brightness.
fs::path makeY4m(const std::string& name, int w, int h, int frames, int fps) {
    std::string s = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F" + std::to_string(fps) +
                    ":1 Ip A1:1 C420jpeg\n";
    for (int f = 0; f < frames; ++f) {
        s += "FRAME\n";
        s.append(static_cast<std::size_t>(w * h), static_cast<char>(16 + f * 10));
        s.append(static_cast<std::size_t>(w * h / 2), static_cast<char>(128));
    }
    auto p = scratch(name);
    writeBytes(p, s);
    return p;
}

// A 2x1 uncompressed binary PPM image.
fs::path makePpm(const std::string& name) {
    std::string s = "P6\n2 1\n255\n";
    s += std::string("\xFF\x00\x00\x00\x00\xFF", 6);
    auto p = scratch(name);
    writeBytes(p, s);
    return p;
}

} // namespace

TEST(MediaDecoding, AudioIsResampledToTheRequestedForm) {
    auto wav = makeWav("tone.wav", 8000, 1, 1.0);
    auto stereo = decodeAudioFile(wav, 16000, 2);
    EXPECT_NEAR(static_cast<double>(stereo.size()), 32000, 200);
    float peak = 0;
    for (float v : stereo) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.1f);
    EXPECT_LE(peak, 1.0f);
    EXPECT_THROW(decodeAudioFile(wav, 16000, 1, AudioDecodingLimits{0.5}), UserInputError);
}

TEST(MediaDecoding, AudioErrors) {
    auto video = makeY4m("video-only.y4m", 16, 16, 2, 10);
    try {
        decodeAudioFile(video, 16000, 1);
        FAIL();
    } catch (const UserInputError& e) {
        EXPECT_EQ(e.kind(), UserInputError::Kind::noAudioData);
        EXPECT_EQ(std::string(e.what()), "No audio data in file: " + video.string());
    }
    auto junk = scratch("junk.wav");
    writeBytes(junk, "RIFF\x10\x00\x00\x00WAVEjunkjunkjunk");
    EXPECT_THROW(decodeAudioFile(junk, 16000, 1), UserInputError);
    EXPECT_THROW(decodeAudioFile(scratch("missing.wav"), 16000, 1), UserInputError);
}

TEST(MediaDecoding, VideoFramesSamplingAndLimits) {
    auto video = makeY4m("clip.y4m", 32, 16, 10, 10);
    auto frames = decodeVideoFile(video);
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(frames[0].image.width, 32);
    EXPECT_EQ(frames[0].image.rgba.size(), 32u * 16 * 4);
    EXPECT_LT(frames[0].image.rgba[0], frames[9].image.rgba[0]);
    EXPECT_NEAR(frames[9].timeSeconds, 0.9, 1e-6);
    EXPECT_EQ(decodeVideoFile(video, 2.0).size(), 2u);

    VideoDecodingLimits fewFrames;
    fewFrames.maximumFrames = 5;
    EXPECT_THROW(decodeVideoFile(video, std::nullopt, fewFrames), UserInputError);
    VideoDecodingLimits small;
    small.maximumPixelsPerFrame = 100;
    EXPECT_THROW(decodeVideoFile(video, std::nullopt, small), UserInputError);
    VideoDecodingLimits shortClips;
    shortClips.maximumDurationSeconds = 0.5;
    try {
        decodeVideoFile(video, std::nullopt, shortClips);
        FAIL();
    } catch (const UserInputError& e) {
        EXPECT_EQ(e.kind(), UserInputError::Kind::mediaLimitExceeded);
    }
}

// A header claiming an absurd sample rate is refused before the resampler is set up for it (its
// filter grows with the ratio of the rates: it asked for over 2 GB for a 600-byte file).
TEST(MediaDecoding, AbsurdSampleRatesAreRefusedUpFront) {
    auto wav = makeWav("absurd-rate.wav", 840'000'000, 1, 1e-6);
    try {
        decodeAudioFile(wav, 16000, 1);
        FAIL() << "decoded";
    } catch (const UserInputError& e) {
        EXPECT_EQ(e.kind(), UserInputError::Kind::decodingFailed) << e.what();
    }
}

// Frames of any size come out packed, every pixel converted: the converter writes whole vector
// blocks past the end of its rows, so it gets a padded buffer and the pixels are copied out (on
// the frame's own buffer it wrote past its end; valgrind showed it on an 8 by 8 clip).
TEST(MediaDecoding, FramesOfAnySizeComeOutPacked) {
    for (auto [w, h] : {std::pair{8, 8}, {10, 6}, {18, 2}, {30, 4}, {2, 2}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        auto video = makeY4m("size-" + std::to_string(w) + "x" + std::to_string(h) + ".y4m", w, h, 2, 10);
        for (const auto& frames : {decodeVideoFile(video), decodeVideoFramesAt(video, {0.0, 0.15})}) {
            ASSERT_EQ(frames.size(), 2u);
            for (const auto& f : frames) {
                ASSERT_EQ(f.image.width, w);
                ASSERT_EQ(f.image.height, h);
                ASSERT_EQ(f.image.rgba.size(), std::size_t(w * h * 4));
                // The clip is grey: every pixel, the last one included, has equal channels and is opaque.
                for (std::size_t i = 0; i < f.image.rgba.size(); i += 4) {
                    EXPECT_EQ(f.image.rgba[i], f.image.rgba[i + 1]) << i / 4;
                    EXPECT_EQ(f.image.rgba[i], f.image.rgba[i + 2]) << i / 4;
                    EXPECT_EQ(f.image.rgba[i + 3], 255) << i / 4;
                }
            }
            EXPECT_LT(frames[0].image.rgba[0], frames[1].image.rgba[0]); // the second frame is brighter
        }
    }
}

// A track's display matrix turns its frames as a player shows them: a portrait phone video comes
// upright. Both clips hold a white square in the top-left corner of 32×16 coded frames.
TEST(MediaDecoding, VideoFramesComeTurnedByTheTrack) {
    const fs::path fixtures = fs::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorCommon/fixtures";
    auto brightAt = [](const Bitmap& b, std::int64_t x, std::int64_t y) {
        return b.rgba[static_cast<std::size_t>((y * b.width + x) * 4)] > 128;
    };
    struct Case {
        const char* file;
        std::int64_t whiteX, whiteY; // the square's centre once turned
    };
    for (const Case& c : {Case{"turned-left.mp4", 4, 28}, Case{"turned-right.mp4", 12, 4}}) {
        SCOPED_TRACE(c.file);
        const fs::path clip = fixtures / c.file;
        const VideoInfo info = probeVideoFile(clip);
        EXPECT_EQ(info.width, 16);
        EXPECT_EQ(info.height, 32);
        for (const auto& frames : {decodeVideoFile(clip), decodeVideoFramesAt(clip, {0.0, 0.1})}) {
            ASSERT_FALSE(frames.empty());
            const Bitmap& first = frames.front().image;
            ASSERT_EQ(first.width, 16);
            ASSERT_EQ(first.height, 32);
            EXPECT_TRUE(brightAt(first, c.whiteX, c.whiteY));
            EXPECT_FALSE(brightAt(first, 4, 4) && brightAt(first, 12, 28));
            int bright = 0;
            for (std::int64_t y = 0; y < 32; ++y)
                for (std::int64_t x = 0; x < 16; ++x) bright += brightAt(first, x, y);
            EXPECT_NEAR(bright, 64, 12);
        }
    }
}

// A PNG of 8-bit RGB pixels (stored, not compressed) with `extra` chunks (type and payload) after
// its header and `trailing` ones after its image data.
std::string pngBytes(int width, int height, const std::vector<std::uint8_t>& rgb,
                     const std::vector<std::pair<std::string, std::string>>& extra,
                     const std::vector<std::pair<std::string, std::string>>& trailing = {}) {
    const auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    const auto chunk = [&](const std::string& type, const std::string& data) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char c : type + data) {
            crc ^= c;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return be32(std::uint32_t(data.size())) + type + data + be32(~crc);
    };
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(rgb.data()) + std::size_t(y) * width * 3, std::size_t(width) * 3);
    }
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    const auto n = std::uint16_t(raw.size());
    const std::string zlib = std::string("\x78\x01\x01", 3) + char(n & 0xFF) + char(n >> 8) + char(~n & 0xFF) +
                             char((~n >> 8) & 0xFF) + raw + be32(b << 16 | a);
    std::string s = std::string("\x89PNG\r\n\x1a\n", 8) +
                    chunk("IHDR", be32(std::uint32_t(width)) + be32(std::uint32_t(height)) + std::string("\x08\x02\0\0\0", 5));
    for (const auto& [type, data] : extra) s += chunk(type, data);
    s += chunk("IDAT", zlib);
    for (const auto& [type, data] : trailing) s += chunk(type, data);
    return s + chunk("IEND", "");
}

// A PNG's "eXIf" chunk turns it upright as a JPEG's APP1 segment does (PIL's exif_transpose, which
// the published image loaders run, reads both): orientation 6 stands a red-then-blue row of two
// pixels up, red on top.
TEST(Bitmap, PngOrientationTurnsThePictureUpright) {
    // Big-endian TIFF: one IFD entry, the orientation (0x0112, a short) 6.
    const std::string tiff("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
    const std::vector<std::uint8_t> row{255, 0, 0, 0, 0, 255};
    const auto path = scratch("turned.png");
    writeBytes(path, pngBytes(2, 1, row, {{"eXIf", tiff}}));
    const Bitmap upright = Bitmap::loadUpright(path);
    EXPECT_EQ(upright.width, 1);
    EXPECT_EQ(upright.height, 2);
    EXPECT_EQ(upright.rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
    // The same with a JPEG segment's "Exif" lead kept in the chunk; a plain PNG and a chunk whose
    // length runs past the bytes stay as they are.
    const std::string led = pngBytes(2, 1, row, {{"eXIf", std::string("Exif\0\0", 6) + tiff}});
    EXPECT_EQ(Bitmap::pngOrientation(reinterpret_cast<const std::uint8_t*>(led.data()), led.size()), 6);
    writeBytes(path, pngBytes(2, 1, row, {}));
    EXPECT_EQ(Bitmap::loadUpright(path).width, 2);
    std::string cut = pngBytes(2, 1, row, {{"eXIf", tiff}});
    cut[33] = '\x7f'; // the eXIf chunk's length, now far past the end
    EXPECT_EQ(Bitmap::pngOrientation(reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size()), 1);
}

// An eXIf chunk after the image data counts as well, and of several the last before IEND wins
// (as PIL reads them); the file past a 128 KiB head is read for it.
TEST(Bitmap, PngOrientationAfterTheImageData) {
    const auto tiff = [](char orientation) {
        return std::string("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19) + orientation +
               std::string(6, '\0');
    };
    const std::vector<std::uint8_t> row{255, 0, 0, 0, 0, 255};
    const auto path = scratch("turned-late.png");
    // A large text chunk first puts the eXIf chunk beyond the file's first 128 KiB.
    writeBytes(path, pngBytes(2, 1, row, {{"tEXt", "Comment" + std::string(1, '\0') + std::string(200000, 'x')}},
                              {{"eXIf", tiff(6)}}));
    const Bitmap upright = Bitmap::loadUpright(path);
    EXPECT_EQ(upright.width, 1);
    EXPECT_EQ(upright.height, 2);
    EXPECT_EQ(upright.rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
    const struct {
        std::vector<std::pair<std::string, std::string>> before, after;
        int orientation;
    } cases[] = {
        {{}, {{"eXIf", std::string("Exif\0\0", 6) + tiff(8)}}, 8},
        {{{"eXIf", tiff(6)}}, {{"eXIf", tiff(3)}}, 3},
        {{{"eXIf", tiff(1)}}, {{"eXIf", tiff(6)}}, 6},
        {{}, {{"eXIf", tiff(6)}, {"eXIf", tiff(3)}}, 3},
    };
    for (const auto& c : cases) {
        const std::string png = pngBytes(2, 1, row, c.before, c.after);
        EXPECT_EQ(Bitmap::pngOrientation(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()), c.orientation);
    }
    // Nothing after IEND is read.
    const std::string late = pngBytes(2, 1, row, {}) + std::string("\0\0\0\x1a" "eXIf", 8) + tiff(6) + "crc!";
    EXPECT_EQ(Bitmap::pngOrientation(reinterpret_cast<const std::uint8_t*>(late.data()), late.size()), 1);
}

TEST(Bitmap, LoadsImagesAndRefusesBadFiles) {
    auto image = Bitmap::load(makePpm("two.ppm"));
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 1);
    EXPECT_EQ(image.rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
    auto missing = scratch("missing.png");
    try {
        Bitmap::load(missing);
        FAIL();
    } catch (const UserInputError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to load image from URL: " + missing.string() + ".");
    }
    auto truncated = scratch("truncated.png");
    writeBytes(truncated, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x10\0\0\0\x10\0", 24));
    EXPECT_THROW(Bitmap::load(truncated), UserInputError);
    auto huge = scratch("huge.ppm");
    writeBytes(huge, "P6\n1000000 1000000\n255\n");
    EXPECT_THROW(Bitmap::load(huge), UserInputError);
}

// The image path of the vision tower: token budget, geometry, fixed-point resize (against a
// float reference and on the compute device), file checks, header limits and preprocessing.
#include <gtest/gtest.h>

#include "Compute/MetalContext.h"
#include "Skerrow/Vision/Gemma4ImageGeometry.h"
#include "Skerrow/Vision/Gemma4ImagePreprocessor.h"
#include "Skerrow/Vision/ImageMetadataReader.h"
#include "Skerrow/Vision/TorchBicubicResize.h"
#include "Skerrow/Vision/VisionImageCodecs.h"
#include "Skerrow/Vision/VisionConfig.h"
#include "Skerrow/Vision/VisionImageDecoder.h"
#include "Skerrow/Vision/VisionImageError.h"
#include "Skerrow/Vision/VisionImageSource.h"
#include "Skerrow/Vision/VisionResize.h"
#include "VisionImageFixtures.h"

#include <lcms2.h>
#include <zlib.h>

#include <cmath>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace skerrow;
using namespace skerrow::testing;

namespace {

// Runs `f` and turns the outcome into a string that a test can compare. Only `VisionImageError` is
// caught, so another exception type escapes and fails the test. `kind` is written only when an
// error is caught: a caller that reuses the variable has to reset it first, or it still holds the
// previous result.
template <typename F> std::string errorText(F&& f, VisionImageError::Kind* kind = nullptr) {
  try {
    f();
  } catch (const VisionImageError& e) {
    if (kind) *kind = e.kind();
    return e.what();
  }
  return "<no error>";
}

// The same seed gives the same pixels on each run, so a failure can be repeated. Alpha is random
// like the colours; tests that compare colours exactly overwrite every fourth byte with 255 to
// keep compositing out of the result.
std::vector<uint8_t> randomImage(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  for (auto& b : px) b = uint8_t(rng());
  return px;
}

// A WebP container with a VP8X header and `frames` empty ANMF chunks (none: a still WebP).
Bytes webp(int frames) {
  // The RIFF size stays zero, so a reader under test has to find the chunks without relying on it.
  Bytes b{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  auto chunk = [&](const char* fourcc, size_t size) {
    b.insert(b.end(), fourcc, fourcc + 4);
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(size >> (8 * i)));
    // RIFF chunks are padded to an even length and the pad byte is not counted in the stored size,
    // hence the extra `size & 1`.
    b.resize(b.size() + size + (size & 1), 0);
  };
  chunk("VP8X", 10);
  // The container header takes 12 bytes and the chunk's code and size 8 more, so index 20 is the
  // first payload byte of VP8X, where the flags are. With no frames it stays clear.
  if (frames > 0) b[20] = 0x02;  // the animation flag
  chunk("ANIM", 6);
  for (int f = 0; f < frames; ++f) chunk("ANMF", 16);
  return b;
}

// An uncompressed 8-bit grey TIFF whose first directory holds `tags` (type LONG, in the order
// given, so a tag may be repeated), with the strip placed after it and `stripBytes` of grey.
Bytes greyTIFF(const std::vector<std::pair<uint16_t, uint32_t>>& tags, uint32_t stripBytes) {
  // Little-endian TIFF header: byte order mark, the number 42, then the offset 8 of the first
  // directory, which starts right behind the header.
  Bytes b{'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint32_t v) {
    for (int i = 0; i < 2; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  // The caller's tags go in front of the fixed ones, and nothing is sorted or merged. A repeated
  // tag therefore reaches the reader as two entries in the order the test chose.
  std::vector<std::pair<uint16_t, uint32_t>> all = tags;
  for (auto [tag, value] : std::vector<std::pair<uint16_t, uint32_t>>{
           {258, 8}, {259, 1}, {262, 1}, {273, 0}, {277, 1}, {279, stripBytes}})
    all.push_back({tag, value});
  // The pixel data follows the 8-byte header, the 2-byte entry count, 12 bytes per entry and the
  // 4-byte offset of a next directory. Four size tags plus the six fixed ones make 10 entries, so
  // the strip starts at 8 + 2 + 120 + 4 = 134.
  const uint32_t strip = 8 + 2 + uint32_t(all.size()) * 12 + 4;
  u16(uint32_t(all.size()));
  for (auto [tag, value] : all) {
    u16(tag);
    // Field type 4 is LONG. With a count of one the value fits in the entry's last four bytes, so
    // it is stored there directly and not through an offset.
    u16(4);
    u32(1);
    // Tag 273 is the strip offset. It depends on the number of entries, so the table carries a
    // placeholder 0 that is replaced here.
    u32(tag == 273 ? strip : value);
  }
  // A zero next-directory offset ends the chain, so the file holds one image.
  u32(0);
  b.resize(b.size() + stripBytes, 0x80);
  return b;
}

} // namespace

// Each image costs its soft tokens plus two: 256 and 100 give 258 + 102 = 360. With 40 further
// tokens one 256-token image needs 298, and `fits` wants strictly more room than that, so 298
// fails and 299 passes. For `capacity(4096, 1000)` the remaining 3096 tokens hold ten images of
// 282 (2820) but not eleven (3102); with nothing left, or less than nothing, the answer is 0.
TEST(VisionConfig, TokenBudget) {
  VisionConfig config;
  EXPECT_EQ(config.maximumPooledTokens(), 280);
  using namespace VisionImageTokenBudget;
  EXPECT_EQ(imageTokens({}), 0);
  EXPECT_EQ(imageTokens({280}), 282);
  EXPECT_EQ(imageTokens({256, 100}), 360);
  EXPECT_EQ(requiredTokens({256}, 40), 298);
  EXPECT_FALSE(fits({256}, 40, 298));
  EXPECT_TRUE(fits({256}, 40, 299));
  EXPECT_EQ(capacity(4096, 1000), 10);
  EXPECT_EQ(capacity(1000, 1000), 0);
  EXPECT_EQ(capacity(500, 1000), 0);
  // Equality has to notice a change in a single field; a comparison that left out `ropeTheta`
  // would still call the two configurations equal.
  VisionConfig other;
  EXPECT_EQ(config, other);
  other.ropeTheta = 10000.0f;
  EXPECT_NE(config, other);
}

// Both sides come out as multiples of 48, patches are 16 pixels wide and nine patches make one
// soft token. For 1024 × 768 the scale √(645120 / 786432) ≈ 0.906 gives about 927 × 696, rounded
// down to 912 × 672: 57 × 42 = 2394 patches and 266 tokens. Small images are enlarged, and a side
// that would round to zero is held at 48, as in the 10000 × 10 row.
TEST(VisionGeometry, WorkedExamples) {
  struct Row {
    int64_t W, H, w, h, gw, gh, n, soft;
  };
  const Row rows[] = {{1024, 768, 912, 672, 57, 42, 2394, 266},  {4000, 3000, 912, 672, 57, 42, 2394, 266},
                      {3000, 4000, 672, 912, 42, 57, 2394, 266},  {1920, 1080, 1056, 576, 66, 36, 2376, 264},
                      {768, 768, 768, 768, 48, 48, 2304, 256},    {100, 100, 768, 768, 48, 48, 2304, 256},
                      {16, 16, 768, 768, 48, 48, 2304, 256},      {1, 1, 768, 768, 48, 48, 2304, 256},
                      {2000, 50, 5040, 96, 315, 6, 1890, 210},    {10000, 100, 8016, 48, 501, 3, 1503, 167},
                      {10000, 10, 13440, 48, 840, 3, 2520, 280},  {1, 1000, 48, 13440, 3, 840, 2520, 280}};
  VisionConfig config;
  for (const auto& r : rows) {
    Gemma4ImageGeometry g(r.W, r.H, config);
    SCOPED_TRACE(std::to_string(r.W) + "x" + std::to_string(r.H));
    EXPECT_EQ(g.processedWidth, r.w);
    EXPECT_EQ(g.processedHeight, r.h);
    EXPECT_EQ(g.patchGridWidth, r.gw);
    EXPECT_EQ(g.patchGridHeight, r.gh);
    EXPECT_EQ(g.patchCount, r.n);
    EXPECT_EQ(g.softTokenCount, r.soft);
    // 645120 is 280 tokens × 9 patches × 256 pixels. The two most elongated rows reach it exactly
    // with 13440 × 48, so the bound is inclusive.
    EXPECT_LE(g.processedWidth * g.processedHeight, 645120);
  }
  // Bad sizes must raise an image error before any scaling: a zero side has no aspect ratio, and
  // INT64_MAX × 2 does not fit in 64 bits and must not wrap round.
  EXPECT_EQ(errorText([&] { Gemma4ImageGeometry(0, 10, config); }),
            "invalid image metadata: source dimensions must be positive");
  EXPECT_EQ(errorText([&] { Gemma4ImageGeometry(INT64_MAX, 2, config); }),
            "invalid image metadata: source dimensions overflow");
}

// Checks the fixed-point weights against numbers worked out by hand. Halving 16 to 8 widens the
// kernel to four source pixels on each side. The first output pixel is centred at 1.0, so its
// window is cut to source pixels 0 to 4 and its weights are 0.4644, 0.4644, 0.1213, -0.0377 and
// -0.0126, times 2^16.
TEST(VisionResize, WeightTablesMatchWorkedExamples) {
  auto t = TorchBicubicResize::weightTable(16, 8);
  // The precision is as high as the largest weight allows in `int16_t`: 30437 fits at 16 bits,
  // while at 17 bits it would double to 60874 and overflow.
  EXPECT_EQ(t.precision, 16);
  EXPECT_EQ(t.tapStride, 8);
  EXPECT_EQ(t.starts[0], 0);
  std::vector<int16_t> first(t.weights.begin(), t.weights.begin() + 5);
  EXPECT_EQ(first, (std::vector<int16_t>{30437, 30437, 7952, -2468, -823}));
  std::vector<int> counts;
  for (size_t i = 0; i < 8; ++i) {
    int n = 0;
    // Keeps the position after the last non-zero weight, so a zero inside the window does not
    // shorten the count. Rows narrower than the stride are filled up with zeros, which this leaves
    // out.
    for (int64_t k = 0; k < t.tapStride; ++k) n = t.weights[i * size_t(t.tapStride) + size_t(k)] != 0 ? int(k) + 1 : n;
    counts.push_back(n);
  }
  // Windows near either border are clipped, giving 5 and 7 taps where the inner ones have the full
  // 8. The symmetry shows that both ends are clipped alike.
  EXPECT_EQ(counts, (std::vector<int>{5, 7, 8, 8, 8, 8, 7, 5}));

  // Here the scale is 4000 / 912 ≈ 4.386 and the support about 8.77 pixels. The last output pixel
  // is centred near 3997.8, so its window starts at 3989, and no window is wider than 18 taps.
  auto big = TorchBicubicResize::weightTable(4000, 912);
  EXPECT_EQ(big.starts.size(), 912u);
  EXPECT_EQ(big.starts.front(), 0);
  EXPECT_EQ(big.starts.back(), 3989);
  EXPECT_EQ(big.precision, 17);
  EXPECT_EQ(big.tapStride, 18);
  EXPECT_EQ(big.weights.size(), 912u * 18u);

  // With one source pixel each window has a single tap whose normalised weight is 1.0. That is
  // 16384 at 14 bits; at 15 bits it would be 32768, one more than `int16_t` holds.
  auto up = TorchBicubicResize::weightTable(1, 768);
  EXPECT_EQ(up.precision, 14);
  EXPECT_EQ(up.tapStride, 1);
  for (auto w : up.weights) ASSERT_EQ(w, 16384);
}

namespace {
// Separable antialiased bicubic in double precision, rounded to bytes after each pass.
std::vector<uint8_t> floatReference(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh) {
  auto pass = [](const std::vector<uint8_t>& in, int n, int m, int lines, bool alongRows, int rowPixels) {
    // alongRows: resample each row (n → m pixels); else each column of bytes (n → m rows).
    double scale = double(n) / m, support = scale >= 1 ? 2 * scale : 2, inv = scale >= 1 ? 1 / scale : 1;
    // The cubic convolution kernel with a = -0.5. It is negative between 1 and 2, which is why
    // sharp edges can overshoot the byte range and a clamp is needed later.
    auto K = [](double x) {
      x = std::fabs(x);
      return x < 1 ? 1.5 * x * x * x - 2.5 * x * x + 1 : x < 2 ? -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2 : 0.0;
    };
    std::vector<uint8_t> out(alongRows ? size_t(lines) * m * 4 : size_t(m) * rowPixels * 4);
    for (int i = 0; i < m; ++i) {
      double center = scale * (i + 0.5);
      // The window is cut to the source image. The conversion to `int` truncates towards zero, but
      // the lower bound is clamped to 0 anyway, so negative positions do no harm. For 16 → 8 and
      // `i` = 0 this gives 0 to 5.
      int lo = std::max(0, int(center - support + 0.5)), hi = std::min(n, int(center + support + 0.5));
      std::vector<double> w;
      double total = 0;
      for (int j = lo; j < hi; ++j) total += w.emplace_back(K((j - center + 0.5) * inv));
      // Dividing by the sum keeps a flat area at its own value even where the border has cut off
      // part of the kernel.
      for (auto& v : w) v /= total;
      for (int l = 0; l < lines; ++l) {
        for (int c = 0; c < 4; ++c) {
          double acc = 0;
          for (int j = lo; j < hi; ++j)
            acc += w[size_t(j - lo)] *
                   (alongRows ? in[(size_t(l) * n + j) * 4 + c] : in[(size_t(j) * rowPixels + l) * 4 + c]);
          // Rounding and clamping happen in each pass, not just at the end, because the image
          // between the passes is made of bytes as well. `lround` returns `long`, so the bounds
          // need the `L` suffix for `std::clamp` to compile.
          uint8_t v = uint8_t(std::clamp(std::lround(acc), 0L, 255L));
          if (alongRows) out[(size_t(l) * m + i) * 4 + c] = v;
          else out[(size_t(i) * rowPixels + l) * 4 + c] = v;
        }
      }
    }
    return out;
  };
  // In the first pass `lines` is the number of source rows. In the second it is the number of
  // columns, and `rowPixels` tells the pass how far apart vertically adjacent pixels are.
  auto h = pass(src, sw, dw, sh, true, 0);
  return pass(h, sh, dh, dw, false, dw);
}
} // namespace

// Compares three implementations. The CPU and device paths must agree byte for byte, while the
// double-precision reference may differ by one level. The cases cover both axes changing, only the
// width, only the height, and neither.
TEST(VisionResize, FixedPointAgreesWithFloatReferenceAndDevicePath) {
  auto context = std::make_shared<MetalContext>();
  VisionResize gpu(context);
  struct Case {
    int sw, sh, dw, dh;
  };
  for (auto c : {Case{37, 23, 96, 48}, Case{200, 150, 48, 96}, Case{64, 40, 64, 17}, Case{50, 30, 21, 30},
                 Case{33, 33, 33, 33}}) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + "->" + std::to_string(c.dw) + "x" +
                 std::to_string(c.dh));
    auto src = randomImage(c.sw, c.sh, unsigned(c.sw * 7 + c.dh));
    // Source rows padded by 12 bytes and destination rows by 8, so strides are honoured.
    const int srb = c.sw * 4 + 12, drb = c.dw * 4 + 8;
    // The row padding is filled with 0xAB, so a resizer that took the padding for pixels would
    // drift away from the reference, which gets the tightly packed image.
    std::vector<uint8_t> padded(size_t(srb) * c.sh, 0xAB);
    for (int y = 0; y < c.sh; ++y) std::copy_n(&src[size_t(y) * c.sw * 4], c.sw * 4, &padded[size_t(y) * srb]);
    std::vector<uint8_t> cpu(size_t(drb) * c.dh, 0), dev(size_t(drb) * c.dh, 0);
    int64_t scratch = TorchBicubicResize::resize(padded.data(), c.sw, c.sh, srb, cpu.data(), c.dw, c.dh, drb);
    // Scratch memory is needed only when both passes run, for the `dw` × `sh` image between them:
    // 37 × 23 → 96 × 48 takes 4 × 96 × 23 = 8832 bytes. With one axis unchanged a single pass goes
    // straight to the destination.
    EXPECT_EQ(scratch, (c.sw != c.dw && c.sh != c.dh) ? int64_t(4) * c.dw * c.sh : 0);
    gpu.resize(padded.data(), c.sw, c.sh, srb, dev.data(), c.dw, c.dh, drb);
    // The whole buffers are compared, padding included. Both start at zero, so this also fails if
    // one path writes into the destination padding and the other does not.
    EXPECT_EQ(cpu, dev);
    auto ref = floatReference(src, c.sw, c.sh, c.dw, c.dh);
    int worst = 0;
    for (int y = 0; y < c.dh; ++y)
      for (int x = 0; x < c.dw * 4; ++x)
        worst = std::max(worst, std::abs(int(cpu[size_t(y) * drb + x]) - int(ref[size_t(y) * c.dw * 4 + x])));
    EXPECT_LE(worst, 1);
  }
  // The device path counts more scratch than the CPU path: 4 × 912 × 3000 = 10944000 for the image
  // between the passes plus 4 × 912 × 672 = 2451456 for one of the destination's size.
  EXPECT_EQ(VisionResize::scratchBytes(4000, 3000, 912, 672), 13395456);
  EXPECT_EQ(VisionResize::scratchBytes(5, 5, 5, 5), 0);
  // Saturation: a hard edge overshoots and clamps.
  std::vector<uint8_t> edge(8 * 4 * 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      for (int c = 0; c < 4; ++c) edge[size_t(y * 8 + x) * 4 + c] = x < 4 ? 0 : 255;
  std::vector<uint8_t> up(32 * 4 * 4);
  TorchBicubicResize::resize(edge.data(), 8, 4, 32, up.data(), 32, 4, 128);
  EXPECT_EQ(up[0], 0);
  EXPECT_EQ(up[31 * 4], 255);
}

// Goes through the kinds of path that must be refused before any image parsing: another URL
// scheme, a file over the cap, a symbolic link, a directory and a pipe.
TEST(VisionImageSource, RefusesWhatIsNotAPlainFileWithinTheCap) {
  TempDir dir;
  auto png = encodePNG(randomImage(8, 8, 1), 8, 8);
  std::string path = dir.file("a.png", png);
  // The scheme is refused by the constructor itself; `open` is not called here.
  EXPECT_EQ(errorText([&] { VisionImageSource("https://example.invalid/a.png"); }),
            "invalid image source: a file URL is required");
  EXPECT_EQ(VisionImageSource("file://" + path).open(int64_t(png.size())).encodedBytes, int64_t(png.size()));
  EXPECT_EQ(errorText([&] { VisionImageSource(path).open(int64_t(png.size()) - 1); }),
            "encoded image has " + std::to_string(png.size()) + " bytes, limit is " + std::to_string(png.size() - 1));
  // The link points to a valid PNG, so the refusal comes from the link itself. The message carries
  // the last path component and not the whole path.
  std::filesystem::create_symlink(path, dir.path / "link.png");
  EXPECT_EQ(errorText([&] { VisionImageSource((dir.path / "link.png").string()).open(1 << 20); }),
            std::string("invalid image source: open failed for link.png: ") + std::strerror(ELOOP));
  EXPECT_EQ(errorText([&] { VisionImageSource(dir.path.string()).open(1 << 20); }),
            "invalid image source: a regular file is required");
  // Nothing writes to this pipe. An ordinary blocking open for reading would wait for a writer and
  // hang the test, so the source has to reach its file type check without waiting.
  ASSERT_EQ(::mkfifo((dir.path / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(errorText([&] { VisionImageSource((dir.path / "pipe").string()).open(1 << 20); }),
            "invalid image source: a regular file is required");
  EXPECT_EQ(VisionImageError::sourceTooLarge(67108865, 67108864).what(),
            std::string("encoded image has 67108865 bytes, limit is 67108864"));
  EXPECT_EQ(VisionImageError::dimensionsTooLarge(9000, 8000, 50000000).what(),
            std::string("image dimensions 9000x8000 exceed the 50000000-pixel limit"));
}

TEST(VisionImageSource, TruncationChecks) {
  TempDir dir;
  // Each call overwrites the same file, so one case leaves nothing behind for the next.
  auto open = [&](const Bytes& b) { return VisionImageSource(dir.file("t", b)).open(1 << 26); };
  auto png = encodePNG(randomImage(16, 16, 2), 16, 16);
  EXPECT_TRUE(open(png).hasCompletePNGStream());
  Bytes garbage = png;
  // One byte after the end chunk is enough to fail: the PNG check wants the stream to end exactly
  // there.
  garbage.push_back(0);
  EXPECT_FALSE(open(garbage).hasCompletePNGStream());
  // Nineteen bytes are the 8-byte signature, the 8-byte chunk header and three bytes of IHDR data,
  // so the cut falls inside the first chunk.
  EXPECT_FALSE(open(Bytes(png.begin(), png.begin() + 19)).hasCompletePNGStream());

  auto jpeg = withExifOrientation(encodeJPEG(randomImage(64, 64, 3), 64, 64), 1);
  EXPECT_TRUE(open(jpeg).hasCompleteJPEGStream());
  Bytes cut(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(jpeg.size() * 3 / 4));
  EXPECT_FALSE(open(cut).hasCompleteJPEGStream());
  // Adding an end marker to the cut scan satisfies the check. It follows markers and does not
  // decode, so it tells a truncated file from a terminated one, not a damaged one from an intact
  // one.
  Bytes mended = cut;
  mended.insert(mended.end(), {0xFF, 0xD9});
  EXPECT_TRUE(open(mended).hasCompleteJPEGStream());
  // An end marker inside an APP segment before the scan does not count.
  Bytes thumb(cut.begin(), cut.begin() + 2);
  // Two fill bytes come before the APP2 marker. The segment length 6 counts its own two bytes and
  // the four after them, which look like two end markers. A walker that skips by length passes
  // over them; a plain byte search would take them for the end.
  thumb.insert(thumb.end(), {0xFF, 0xFF, 0xFF, 0xE2, 0x00, 0x06, 0xFF, 0xD9, 0xFF, 0xD9});
  thumb.insert(thumb.end(), cut.begin() + 2, cut.end());
  EXPECT_FALSE(open(thumb).hasCompleteJPEGStream());
  thumb.insert(thumb.end(), {0xFF, 0xD9});
  EXPECT_TRUE(open(thumb).hasCompleteJPEGStream());  // fill bytes walked over
  // A segment length below 2 cannot even cover the length field. The walk has to stop there and
  // report an incomplete stream, although a scan header and an end marker follow.
  Bytes zeroLength = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9};
  EXPECT_FALSE(open(zeroLength).hasCompleteJPEGStream());
}

TEST(VisionImageMetadata, LimitsAndOrientation) {
  TempDir dir;
  ImageMetadataReader reader(VisionImageLimits::standard());
  // `verify` switches the check for a complete stream. Without it, a file whose header is whole
  // can still be read when its end is missing.
  auto read = [&](const Bytes& b, bool verify = true) {
    return reader.read(VisionImageSource(dir.file("m", b)).open(1 << 26), verify);
  };
  struct Refusal {
    Bytes file;
    VisionImageError::Kind kind;
    std::string text;
  };
  // Each row breaks one rule and expects both the kind and the exact text. 32769 × 1 has few
  // pixels and so isolates the side limit; 8000 × 7000 is 56 million pixels with legal sides; 7000
  // × 7000 passes both, but at 16 bits per sample takes 8 bytes per pixel, 392000000 in total.
  const Refusal refusals[] = {
      {tinyGIF(12), VisionImageError::Kind::unsupportedFrameCount, "image must contain one frame, found 12"},
      {Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '},
       VisionImageError::Kind::invalidMetadata, "invalid image metadata: unsupported image type org.webmproject.webp"},
      // Frames are counted before the type is looked at, in every container that can hold several.
      {webp(3), VisionImageError::Kind::unsupportedFrameCount, "image must contain one frame, found 3"},
      {webp(0), VisionImageError::Kind::invalidMetadata, "invalid image metadata: unsupported image type org.webmproject.webp"},
      {Bytes{0, 0, 0, 16, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0}, VisionImageError::Kind::invalidMetadata,
       "invalid image metadata: unsupported image type public.avif"},
      // Other image types: an icon file holds one frame per directory entry.
      {Bytes{0, 0, 1, 0, 2, 0, 16, 16}, VisionImageError::Kind::unsupportedFrameCount, "image must contain one frame, found 2"},
      {Bytes{0, 0, 1, 0, 1, 0, 16, 16}, VisionImageError::Kind::invalidMetadata,
       "invalid image metadata: unsupported image type com.microsoft.ico"},
      {Bytes{'8', 'B', 'P', 'S', 0, 1}, VisionImageError::Kind::invalidMetadata,
       "invalid image metadata: unsupported image type com.adobe.photoshop-image"},
      {Bytes{0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'}, VisionImageError::Kind::invalidMetadata,
       "invalid image metadata: unsupported image type public.jpeg-2000"},
      // Bytes of no image type hold no frame: the frame count refuses them before the type does.
      {Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, VisionImageError::Kind::unsupportedFrameCount,
       "image must contain one frame, found 0"},
      {headerOnlyPNG(32769, 1), VisionImageError::Kind::sideTooLarge,
       "image dimensions 32769x1 exceed the 32768-pixel per-side limit"},
      {headerOnlyPNG(8000, 7000), VisionImageError::Kind::dimensionsTooLarge,
       "image dimensions 8000x7000 exceed the 50000000-pixel limit"},
      {headerOnlyPNG(7000, 7000, 16), VisionImageError::Kind::decodedBytesTooLarge,
       "image 7000x7000 would decode to more than 200000000 bytes"},
      {headerOnlyPNG(0, 5), VisionImageError::Kind::invalidMetadata,
       "invalid image metadata: missing positive pixel dimensions"},
      {withExifOrientation(encodeJPEG(randomImage(8, 8, 4), 8, 8), 9), VisionImageError::Kind::invalidMetadata,
       "invalid image metadata: unsupported EXIF orientation 9"},
  };
  for (const auto& r : refusals) {
    // Cleared for each row, so that a kind left over from the previous one cannot satisfy the
    // comparison.
    VisionImageError::Kind kind{};
    EXPECT_EQ(errorText([&] { read(r.file); }, &kind), r.text);
    EXPECT_EQ(kind, r.kind) << r.text;
  }
  EXPECT_EQ(read(tinyGIF(1)).typeIdentifier, "com.compuserve.gif");
  // The accepted side of the limits: 32768 is allowed as a side, and 7000 × 7000 at 8 bits needs
  // 196000000 bytes, just under the 200000000 allowed.
  EXPECT_EQ(read(headerOnlyPNG(32768, 1)).encodedWidth, 32768);
  EXPECT_EQ(read(headerOnlyPNG(7000, 7000)).encodedHeight, 7000);
  EXPECT_EQ(*ImageMetadataReader::decodedByteEstimate(49000000, 16), 392000000);
  // An estimate too large for 64 bits comes back empty and not as a wrapped, small number that
  // would slip under the limit.
  EXPECT_FALSE(ImageMetadataReader::decodedByteEstimate(INT64_MAX / 2, 8).has_value());

  auto jpeg = withExifOrientation(encodeJPEG(randomImage(40, 30, 5), 40, 30), 6);
  auto m = read(jpeg);
  EXPECT_EQ(m.encodedWidth, 40);
  // Orientation 6 is a quarter turn, so the upright size swaps the encoded 40 × 30 to 30 × 40. The
  // encoded size is reported unchanged beside it.
  EXPECT_EQ(m.orientedWidth, 30);
  EXPECT_EQ(m.orientedHeight, 40);
  EXPECT_EQ(m.orientation, 6);
  EXPECT_EQ(m.colorModel, "RGB");
  EXPECT_EQ(m.typeIdentifier, "public.jpeg");
  // Cutting the last 40 bytes removes the end marker but leaves the headers, so the size can still
  // be read and only the verified read fails.
  Bytes cut(jpeg.begin(), jpeg.end() - 40);
  EXPECT_EQ(read(cut, false).orientedWidth, 30);
  EXPECT_EQ(errorText([&] { read(cut, true); }),
            "invalid image metadata: JPEG scan is not terminated: the file is truncated");
  auto png = encodePNG(randomImage(8, 8, 6), 8, 8);
  // An IEND chunk is 12 bytes: length, type and checksum with no data. Dropping them leaves the
  // image data whole and takes away just the end.
  EXPECT_EQ(errorText([&] { read(Bytes(png.begin(), png.end() - 12)); }),
            "invalid image metadata: PNG has no IEND chunk: the file is truncated");

  auto types = VisionImageLimits::standard().allowedContentTypes();
  EXPECT_EQ(types, (std::vector<std::string>{"com.compuserve.gif", "public.heic", "public.heics", "public.heif",
                                             "public.jpeg", "public.png", "public.tiff"}));
}

TEST(VisionImageDecoder, AppliesOrientationAndCompositesOverWhite) {
  TempDir dir;
  // 4 × 2 PNG: red top-left pixel, the rest half-transparent black.
  std::vector<uint8_t> px(4 * 2 * 4, 0);
  for (size_t i = 0; i < 8; ++i) px[i * 4 + 3] = 128;
  px[0] = 255, px[3] = 255;
  auto png = encodePNG(px, 4, 2);
  ImageMetadataReader reader(VisionImageLimits::standard());
  auto opened = VisionImageSource(dir.file("o.png", png)).open(1 << 20);
  auto m = reader.read(opened, true);
  std::vector<uint8_t> out(4 * 2 * 4);
  decodeUprightRGBA(opened, m, out.data());
  // Black at alpha 128 over white leaves 255 × (255 - 128) / 255 = 127, and the output alpha is
  // 255 since the result is opaque.
  EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 8)), (std::vector<uint8_t>{255, 0, 0, 255, 127, 127, 127, 255}));
  // The same pixels read as orientation 6 (turn clockwise): the red pixel lands top-right.
  m.orientation = 6;
  // The metadata is edited by hand, so the upright size has to be swapped along with the
  // orientation. The output is then 2 × 4 pixels in the same 32 bytes, and its top-right pixel
  // starts at byte 4.
  std::swap(m.orientedWidth, m.orientedHeight);
  decodeUprightRGBA(opened, m, out.data());
  EXPECT_EQ(out[4 + 0], 255);
  EXPECT_EQ(out[4 + 1], 0);
  EXPECT_EQ(out[0], 127);
  // A PNG whose image data is garbage is refused at decode.
  Bytes corrupt = headerOnlyPNG(4, 4);
  auto badOpened = VisionImageSource(dir.file("bad.png", corrupt)).open(1 << 20);
  auto badMeta = reader.read(badOpened, true);
  VisionImageError::Kind kind{};
  EXPECT_EQ(errorText([&] { decodeUprightRGBA(badOpened, badMeta, out.data()); }, &kind),
            "the image could not be decoded");
  EXPECT_EQ(kind, VisionImageError::Kind::decodeFailed);
  // A JPEG whose Huffman table declares 300 symbols (the decoder's arrays hold 256) is refused
  // before the decoder reads it.
  Bytes jpeg = encodeJPEG(randomImage(8, 8, 7), 8, 8);
  // The segment length 0x013F is 319: two bytes for itself, one for the table id, 16 code counts
  // and 300 symbols. The last two counts, 150 each, declare the 300, so the segment agrees with
  // itself and only the symbol total is out of range.
  Bytes dht{0xFF, 0xC4, 0x01, 0x3F, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 150, 150};
  dht.resize(dht.size() + 300, 0x01);
  // Placed directly after the two-byte start marker, so the oversized table comes before the
  // encoder's own segments.
  jpeg.insert(jpeg.begin() + 2, dht.begin(), dht.end());
  auto hostileOpened = VisionImageSource(dir.file("hostile.jpg", jpeg)).open(1 << 20);
  auto hostileMeta = reader.read(hostileOpened, true);
  // Still holds `decodeFailed` from the PNG above; without the reset the check below would pass
  // even if nothing were thrown.
  kind = {};
  std::vector<uint8_t> pixels(8 * 8 * 4);
  errorText([&] { decodeUprightRGBA(hostileOpened, hostileMeta, pixels.data()); }, &kind);
  EXPECT_EQ(kind, VisionImageError::Kind::decodeFailed);
}

TEST(VisionImageDecoder, HeifAndTiffThroughTheirLibraries) {
  TempDir dir;
  ImageMetadataReader reader(VisionImageLimits::standard());
  // Takes the same steps for each file: open, read with verification, size the buffer from the
  // upright dimensions, decode. Errors from any step reach the caller, and `metadata` is filled
  // before decoding begins.
  auto decode = [&](const std::string& name, const Bytes& bytes, VisionImageMetadata* metadata = nullptr) {
    auto opened = VisionImageSource(dir.file(name, bytes)).open(1 << 24);
    auto m = reader.read(opened, true);
    if (metadata) *metadata = m;
    std::vector<uint8_t> out(size_t(m.orientedWidth * m.orientedHeight * 4));
    decodeUprightRGBA(opened, m, out.data());
    return out;
  };

  // A TIFF stored half turned (orientation 3) comes out upright; a half-transparent pixel is
  // composited over white like the other formats.
  auto px = randomImage(24, 16, 9);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  px[3] = 128;
  VisionImageMetadata m;
  auto upright = decode("t.tiff", encodeTIFF(px, 24, 16, 3), &m);
  EXPECT_EQ(m.typeIdentifier, "public.tiff");
  EXPECT_EQ(m.orientation, 3);
  EXPECT_EQ(m.orientedWidth, 24);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) {
      // Orientation 3 is a half turn: output (x, y) comes from stored (23 - x, 15 - y). The stored
      // first pixel is skipped because it is the half-transparent one and is checked separately.
      const size_t at = size_t(y * 24 + x) * 4, from = size_t((15 - y) * 24 + (23 - x)) * 4;
      if (from == 0) continue;
      for (int c = 0; c < 3; ++c) ASSERT_EQ(upright[at + size_t(c)], px[from + size_t(c)]) << x << "," << y;
    }
  // The half turn carries the stored first pixel to the last position. At alpha 128 a channel of 0
  // should become 127 and one of 255 should stay 255; two levels are allowed for rounding.
  const size_t last = (16 * 24 - 1) * 4;
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(upright[last + size_t(c)], (px[size_t(c)] * 128 + 255 * 127) / 255, 2);

  // A HEIC of a smooth gradient decodes close to it (the encoding is lossy).
  std::vector<uint8_t> smooth(64 * 48 * 4, 255);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      // The factors keep the ramps inside a byte: x × 4 reaches 252 and y × 5 reaches 235, so
      // there is no wrap-round edge for the lossy encoder to smear.
      uint8_t* p = &smooth[size_t(y * 64 + x) * 4];
      p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 5), p[2] = uint8_t(128);
    }
  const Bytes heic = encodeHEIC(smooth, 64, 48);
  ASSERT_FALSE(heic.empty());
  auto decoded = decode("h.heic", heic, &m);
  EXPECT_EQ(m.typeIdentifier, "public.heic");
  EXPECT_EQ(m.encodedWidth, 64);
  EXPECT_EQ(m.encodedHeight, 48);
  double error = 0;
  // A mean over all four channels, so single pixels may be further off than the bound.
  for (size_t i = 0; i < decoded.size(); ++i) error += std::abs(int(decoded[i]) - int(smooth[i]));
  EXPECT_LT(error / double(decoded.size()), 6.0);

  // What the libraries cannot read is refused with the image errors: a HEIF container without a
  // readable image at the properties check, a cut TIFF before any pixel is used.
  Bytes container = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
  // The file type box is complete and names a HEIC brand, followed only by zeros. The type is
  // therefore recognised, and the refusal comes from the missing image properties.
  container.resize(200, 0);
  EXPECT_EQ(errorText([&] { decode("broken.heic", container); }), "invalid image metadata: missing frame properties");
  Bytes tiff = encodeTIFF(px, 24, 16);
  tiff.resize(tiff.size() / 2);
  // Only the refusal is required; the wording is left open.
  EXPECT_NE(errorText([&] { decode("cut.tiff", tiff); }), "<no error>");
}

TEST(VisionPreprocessor, PatchesPositionsAndDevicePathAgree) {
  // The table maps a byte to value / 255 as bfloat16, rounded to nearest. 1 / 255 is 0x3B808081 as
  // a 32-bit float, and its upper half rounds up to 0x3B81; plain truncation would give 0x3B80.
  EXPECT_EQ(unitBF16()[0], 0x0000);
  EXPECT_EQ(unitBF16()[1], 0x3B81);
  EXPECT_EQ(unitBF16()[127], 0x3EFF);
  EXPECT_EQ(unitBF16()[128], 0x3F01);
  EXPECT_EQ(unitBF16()[255], 0x3F80);

  TempDir dir;
  // 64 × 48 (4:3 → 912 × 672): the left half fully transparent, the right half random.
  auto px = randomImage(64, 48, 9);
  // Random colours stay in the transparent half, so the white expected below shows that alpha is
  // applied and hidden colours do not leak through.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 32; ++x) px[size_t(y * 64 + x) * 4 + 3] = 0;
  for (int y = 0; y < 48; ++y)
    for (int x = 32; x < 64; ++x) px[size_t(y * 64 + x) * 4 + 3] = 255;
  std::string path = dir.file("p.png", encodePNG(px, 64, 48));
  auto context = std::make_shared<MetalContext>();
  auto resize = std::make_shared<const VisionResize>(context);
  // Two preprocessors that differ only in the resizer: without one passed in, the resize runs on
  // the CPU. Their patches must be identical.
  Gemma4ImagePreprocessor cpu(context->device(), VisionConfig(), VisionImageLimits::standard());
  Gemma4ImagePreprocessor gpu(context->device(), VisionConfig(), VisionImageLimits::standard(), resize);
  auto a = cpu.preprocess(path);
  auto b = gpu.preprocess("file://" + path);
  EXPECT_EQ(a.geometry, Gemma4ImageGeometry(912, 672, VisionConfig()));
  // A patch has 16 × 16 pixels of three channels, 768 values of two bytes; a position is two
  // 32-bit integers.
  ASSERT_EQ(a.patchesBF16->length(), size_t(2394 * 768 * 2));
  ASSERT_EQ(a.positionsInt32x2->length(), size_t(2394 * 8));
  EXPECT_EQ(std::memcmp(a.patchesBF16->contents(), b.patchesBF16->contents(), a.patchesBF16->length()), 0);
  auto* pos = static_cast<const int32_t*>(a.positionsInt32x2->contents());
  // Positions are (column, row) and run along the rows of a 57-wide grid. Patch 56 ends the first
  // row at (56, 0), patch 57 starts the next at (0, 1), and 2393 is the last at (56, 41).
  for (int e : {0, 1, 56, 57, 2393}) {
    EXPECT_EQ(pos[2 * e], e % 57);
    EXPECT_EQ(pos[2 * e + 1], e / 57);
  }
  auto* values = static_cast<const uint16_t*>(a.patchesBF16->contents());
  for (int v = 0; v < 768; ++v) ASSERT_EQ(values[v], 0x3F80) << v;  // transparent drawn over white
  // Accounting: two source copies, destination, resize scratch, patches and positions.
  const int64_t src = 64 * 4 * 48, dst = 912 * 4 * 672;
  EXPECT_EQ(b.allocatedBytes, 2 * src + dst + VisionResize::scratchBytes(64, 48, 912, 672) + 2394 * 768 * 2 + 2394 * 8);
  // The CPU path counts just the 912 × 48 image between the passes, 175104 bytes. The device
  // path's figure also includes a destination-sized buffer.
  EXPECT_EQ(a.allocatedBytes, 2 * src + dst + 4 * 912 * 48 + 2394 * 768 * 2 + 2394 * 8);

  // A JPEG cut in its scan passes admission but not planning.
  auto jpeg = encodeJPEG(randomImage(96, 64, 10), 96, 64);
  std::string cut = dir.file("cut.jpg", Bytes(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(jpeg.size() / 2)));
  // Admission needs only the size from the header, so a cut file still gets its token count.
  // `plan` verifies the stream and refuses the same file.
  EXPECT_EQ(cpu.admissionGeometry(cut).softTokenCount, Gemma4ImageGeometry(96, 64, VisionConfig()).softTokenCount);
  EXPECT_EQ(errorText([&] { cpu.plan(cut); }),
            "invalid image metadata: JPEG scan is not terminated: the file is truncated");
  // A rotated photo is planned from its upright size.
  std::string turned = dir.file("turned.jpg", withExifOrientation(encodeJPEG(randomImage(40, 30, 11), 40, 30), 8));
  // Orientation 8 is a quarter turn, so the 40 × 30 file is planned as 30 × 40; using the encoded
  // size would swap the patch grid's sides.
  EXPECT_EQ(cpu.plan(turned).geometry, Gemma4ImageGeometry(30, 40, VisionConfig()));
}

TEST(VisionImageDecoder, TiffIsCheckedAtTheSizeLibtiffDecodes) {
  // A tag written twice is read by libtiff from its first entry. The limits must see that entry,
  // or a file whose second width is small gets past them and libtiff allocates for the first.
  TempDir dir;
  ImageMetadataReader reader(VisionImageLimits::standard());
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, uint32_t>> sizeTags;
    std::string error;  // empty: decodes as a 10 × 10 grey image
  };
  const Case cases[] = {
      {"the first width counts", {{256, 10}, {256, 20000}, {257, 10}, {278, 10}}, ""},
      {"the first height counts", {{256, 10}, {257, 10}, {257, 20000}, {278, 10}}, ""},
      {"a huge first width is refused by the limits",
       {{256, 4000000000u}, {256, 10}, {257, 10}, {278, 10}},
       "image dimensions 4000000000x10 exceed the 32768-pixel per-side limit"},
  };
  for (const auto& c : cases) {
    // The 100 strip bytes are exactly 10 × 10 grey pixels, so an accepted file has all the data
    // its first size entries call for.
    auto opened = VisionImageSource(dir.file("t.tiff", greyTIFF(c.sizeTags, 100))).open(1 << 24);
    if (!c.error.empty()) {
      EXPECT_EQ(errorText([&] { reader.read(opened, true); }), c.error) << c.name;
      continue;
    }
    const auto m = reader.read(opened, true);
    EXPECT_EQ(m.encodedWidth, 10) << c.name;
    EXPECT_EQ(m.encodedHeight, 10) << c.name;
    std::vector<uint8_t> out(10 * 10 * 4);
    EXPECT_EQ(errorText([&] { decodeUprightRGBA(opened, m, out.data()); }), "<no error>") << c.name;
    // The single grey sample must show up in the RGBA output at its own value.
    EXPECT_EQ(out[0], 0x80) << c.name;
  }
  // Whatever the header reader saw, the decoder takes no memory for another size than the one the
  // limits passed: a 4,000,000,000 × 10 file decoded as 10 × 10 is refused, not allocated for.
  auto huge = VisionImageSource(dir.file("h.tiff", greyTIFF({{256, 4000000000u}, {257, 10}, {278, 10}}, 100))).open(1 << 24);
  VisionImageError::Kind kind{};
  // Calls the TIFF decoder directly with the size 10 × 10, so the metadata reader's limits take no
  // part and the refusal is the decoder's own.
  EXPECT_EQ(errorText([&] { decodeTiffRGBA(huge, 10, 10, 1 << 26); }, &kind), "the image could not be decoded");
  EXPECT_EQ(kind, VisionImageError::Kind::decodeFailed);

  // The limits count four samples per pixel. A 256 × 256 image whose pixels declare 1025 samples
  // passes them, and its one strip of 67 MB deflates to a few kilobytes: libtiff may not inflate
  // it (at full size a 47 MB file of this kind needs 49 GB). The same image with two samples
  // decodes.
  for (int samples : {2, 1025}) {
    const Bytes file = deflatedGreyTIFF(256, 256, samples);
    auto opened = VisionImageSource(dir.file("s.tiff", file)).open(1 << 24);
    // Both files must be accepted here: the call is not wrapped in `errorText`, so a refusal by
    // the reader would end the test. The 1025-sample file has to be stopped by the decoder.
    const auto m = reader.read(opened, true);
    std::vector<uint8_t> out(256 * 256 * 4);
    EXPECT_EQ(errorText([&] { decodeUprightRGBA(opened, m, out.data()); }),
              samples == 2 ? "<no error>" : "the image could not be decoded")
        << samples << " samples, " << file.size() << " bytes";
  }
}

namespace {

// A Display P3 profile (P3 primaries, D65 white, the sRGB curve), as lcms2 writes it.
std::vector<uint8_t> displayP3Profile() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  // Parameters of the sRGB curve in the order lcms2 expects for type 4: exponent, slope and offset
  // of the power part, slope of the linear part, and the input value 0.04045 where the two meet.
  const cmsFloat64Number curve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* tone = cmsBuildParametricToneCurve(nullptr, 4, curve);
  cmsToneCurve* curves[3] = {tone, tone, tone};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  // One curve serves all three channels, so it is freed once. The profile is still used afterwards
  // and does not depend on it.
  cmsFreeToneCurve(tone);
  cmsUInt32Number size = 0;
  // The first call has no buffer and only reports the size needed; the second one writes the
  // bytes.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// A PNG with the profile in an "iCCP" chunk after its header.
Bytes pngWithProfile(const Bytes& png, const std::vector<uint8_t>& icc) {
  // `compressBound` gives the worst case for the buffer. `compress2` then sets `length` to the
  // bytes really written, and only those are copied into the chunk.
  uLongf length = compressBound(uLong(icc.size()));
  Bytes compressed(length);
  compress2(compressed.data(), &length, icc.data(), uLong(icc.size()), 9);
  // Chunk type, the profile name "P3" with its terminating zero, then compression method 0, which
  // is deflate.
  Bytes chunk{'i', 'C', 'C', 'P', 'P', '3', 0, 0};
  chunk.insert(chunk.end(), compressed.begin(), compressed.begin() + std::ptrdiff_t(length));
  auto be32 = [](uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
  // The first 33 bytes are the 8-byte signature and the 25-byte IHDR chunk. The profile has to
  // come before the image data, so it goes in right behind them.
  Bytes out(png.begin(), png.begin() + 33);
  // The stored length covers the data alone, hence minus the four type bytes; the checksum below
  // covers type and data.
  auto size = be32(uint32_t(chunk.size() - 4));
  out.insert(out.end(), size.begin(), size.end());
  out.insert(out.end(), chunk.begin(), chunk.end());
  auto crc = be32(uint32_t(crc32(0, chunk.data(), uInt(chunk.size()))));
  out.insert(out.end(), crc.begin(), crc.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

// RGBA pixels taken from the profile `icc` to sRGB by lcms2 itself.
Bytes matchedByLittleCMS(const Bytes& px, const std::vector<uint8_t>& icc) {
  cmsHPROFILE from = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM toSRGB = cmsCreateTransform(from, TYPE_RGBA_8, srgb, TYPE_RGBA_8, INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA);
  auto converted = px;
  // The last argument counts pixels, not bytes. The output starts as a copy of the input, and the
  // copy-alpha flag carries alpha through the conversion.
  cmsDoTransform(toSRGB, px.data(), converted.data(), cmsUInt32Number(px.size() / 4));
  cmsDeleteTransform(toSRGB);
  cmsCloseProfile(from);
  cmsCloseProfile(srgb);
  return converted;
}

} // namespace

// The preprocessor matches colours into sRGB: a photo tagged Display P3 gives the patches of the
// same photo converted to sRGB beforehand (by lcms2 itself), not those of its numbers read as sRGB.
TEST(VisionPreprocessor, AnEmbeddedProfileIsMatchedIntoSRGB) {
  auto px = randomImage(32, 24, 11);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  const auto icc = displayP3Profile();
  const auto converted = matchedByLittleCMS(px, icc);
  // Guards the comparisons that follow: if the conversion changed nothing, a preprocessor that
  // ignores profiles would pass too.
  ASSERT_NE(converted, px);

  TempDir dir;
  Gemma4ImagePreprocessor preprocessor(std::make_shared<MetalContext>()->device(), VisionConfig(),
                                       VisionImageLimits::standard());
  auto patches = [&](const std::string& name, const Bytes& file) {
    auto out = preprocessor.preprocess(dir.file(name, file));
    const auto* bytes = static_cast<const uint8_t*>(out.patchesBF16->contents());
    return Bytes(bytes, bytes + out.patchesBF16->length());
  };
  const Bytes tagged = patches("p3.png", pngWithProfile(encodePNG(px, 32, 24), icc));
  // PNG is lossless and the pixels are opaque, so the patches can be required to match exactly.
  // The comparison with the untagged file then shows that the profile made the difference.
  EXPECT_EQ(tagged, patches("srgb.png", encodePNG(converted, 32, 24)));
  EXPECT_NE(tagged, patches("untagged.png", encodePNG(px, 32, 24)));
}

// HEIF and TIFF files are matched into sRGB too: a TIFF's embedded ICC profile, a HEIF's ICC
// profile or, without one, the primaries of its "nclx" box give the pixels lcms2 makes of the
// same file untagged (the HEIF encoding is lossy: compared with the untagged file's decoding).
TEST(VisionImageDecoder, HeifAndTiffColoursAreMatchedIntoSRGB) {
  TempDir dir;
  ImageMetadataReader reader(VisionImageLimits::standard());
  auto decode = [&](const std::string& name, const Bytes& bytes) {
    auto opened = VisionImageSource(dir.file(name, bytes)).open(1 << 24);
    auto m = reader.read(opened, true);
    Bytes out(size_t(m.orientedWidth * m.orientedHeight * 4));
    decodeUprightRGBA(opened, m, out.data());
    return out;
  };
  auto px = randomImage(32, 24, 13);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  const auto icc = displayP3Profile();
  const Bytes tiff = decode("p3.tiff", encodeTIFF(px, 32, 24, 1, icc));
  // TIFF keeps the pixels exactly, so the decoder must give the very bytes lcms2 gives, and an
  // untagged file must come back unchanged.
  EXPECT_EQ(tiff, matchedByLittleCMS(px, icc));
  EXPECT_EQ(decode("plain.tiff", encodeTIFF(px, 32, 24)), px);

  const Bytes plain = decode("plain.heic", encodeHEIC(px, 32, 24));
  // The expected colours start from the decoded untagged file and not from `px`, so the encoding
  // loss is on both sides and only the colour conversion is compared.
  const Bytes expected = matchedByLittleCMS(plain, icc);
  ASSERT_NE(expected, plain);
  EXPECT_EQ(decode("p3.heic", encodeHEIC(px, 32, 24, icc)), expected);
  // Code 12 stands for the P3 primaries with a D65 white. No profile is embedded, so the decoder
  // has to derive the conversion from the code; one level of difference is allowed between that
  // and the profile written above.
  const Bytes nclx = decode("p3-nclx.heic", encodeHEIC(px, 32, 24, {}, 12));
  ASSERT_EQ(nclx.size(), expected.size());
  int worst = 0;
  for (size_t i = 0; i < nclx.size(); ++i) worst = std::max(worst, std::abs(int(nclx[i]) - int(expected[i])));
  EXPECT_LE(worst, 1) << "P3 primaries in an nclx box";
  // Code 1 is BT.709, whose primaries sRGB shares, so the pixels must come out exactly as in the
  // untagged file.
  EXPECT_EQ(decode("bt709.heic", encodeHEIC(px, 32, 24, {}, 1)), plain);
}

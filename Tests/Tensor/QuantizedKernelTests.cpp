// Kernel-level tests of the quantized formats: the packed layout, round trips within each mode's
// error bound, and the products against a float64 reference on every instruction set.
#include "RandomData.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/PanelGemm.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Tensor/kernels/quantized/QuantGemm.h"
#include "Tensor/kernels/quantized/QuantKernels.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace tensor;
using tensortest::isas;
using namespace tensor::qk;

namespace {

struct Format {
  Mode mode;
  int bits;
  int groupSize;
  ScaleType scaleType;
};

std::vector<Format> formats() {
  std::vector<Format> f;
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (int gs : {32, 64, 128}) f.push_back({Mode::affine, bits, gs, ScaleType::f32});
  f.push_back({Mode::affine, 4, 64, ScaleType::bf16});
  f.push_back({Mode::affine, 8, 32, ScaleType::f16});
  f.push_back({Mode::mxfp4, 4, 32, ScaleType::u8});
  f.push_back({Mode::mxfp8, 8, 32, ScaleType::u8});
  f.push_back({Mode::nvfp4, 4, 16, ScaleType::u8});
  return f;
}

struct Packed {
  std::vector<uint32_t> w;
  std::vector<uint8_t> scales, biases;
  QMatrix q;
};

size_t scaleBytes(ScaleType t) { return t == ScaleType::f32 ? 4 : t == ScaleType::u8 ? 1 : 2; }

Packed pack(const std::vector<float>& x, int64_t rows, int64_t cols, const Format& f, float gscale = 0) {
  Packed p;
  int64_t groups = cols / f.groupSize;
  p.w.resize(size_t(rows * cols * f.bits / 32));
  p.scales.resize(size_t(rows * groups) * scaleBytes(f.scaleType));
  p.biases.resize(p.scales.size());
  quantize(x.data(), rows, cols, f.mode, f.bits, f.groupSize, f.scaleType, gscale, p.w.data(),
           p.scales.data(), p.biases.data());
  p.q = QMatrix{p.w.data(), p.scales.data(), f.mode == Mode::affine ? p.biases.data() : nullptr,
                f.scaleType, f.mode, f.bits, f.groupSize, rows, cols,
                gscale > 0 ? gscale / kGlobalScaleDivisor : 1.f};
  return p;
}



// The integer kernels' paths: each instruction set the CPU has (AVX-512 included, whose variants
// take whole 512-bit units).
std::vector<Isa> int8Paths() {
  std::vector<Isa> v = isas();
  if (cpuFeatures().avx512) v.push_back(Isa::avx512);
  return v;
}

// The byte panel products of a prompt this CPU can run: AVX-512 VNNI's, AVX-VNNI's (AVX2 with
// the byte dot product) and AVX2's multiply-adds (the dot products turned off).
struct BytePath {
  Isa isa;
  bool dot;
  PromptBytes kind;
  const char* name;
  void use() const {
    setKernelIsa(isa);
    setByteDotProducts(dot);
    setPrefillBytes(true);
  }
};
std::vector<BytePath> bytePaths() {
  const CpuFeatures& f = cpuFeatures();
  std::vector<BytePath> v;
  if (f.avx512Vnni) v.push_back({Isa::avx512, true, PromptBytes::avx512Vnni, "avx512 vnni"});
  if (f.avxVnni) v.push_back({Isa::avx2, true, PromptBytes::avxVnni, "avx2 vnni"});
  if (f.avx2) v.push_back({Isa::avx2, false, PromptBytes::avx2, "avx2"});
  return v;
}

} // namespace

TEST(QuantizedKernels, PackedLayoutIsTheCheckpointOne) {
  // Codes run little-endian through each row's bit stream: 4-bit codes 0..7 make 0x76543210.
  std::vector<float> row(32);
  for (int i = 0; i < 32; ++i) row[i] = float(i % 8);
  row[31] = 15;  // the group spans 0..15 so the scale is exactly 1 and the bias 0
  Packed p = pack(row, 1, 32, {Mode::affine, 4, 32, ScaleType::f32});
  EXPECT_EQ(p.w[0], 0x76543210u);
  EXPECT_EQ(p.w[3] >> 28, 15u);
  // 3-bit codes straddle bytes and words: code i sits at bits [3i, 3i + 3).
  for (int i = 0; i < 32; ++i) row[i] = float(i % 8);
  Packed p3 = pack(row, 1, 32, {Mode::affine, 3, 32, ScaleType::f32});
  ASSERT_EQ(p3.w.size(), 3u);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(p3.w.data());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(readCode(bytes, i, 3), uint32_t(i % 8)) << i;
  EXPECT_EQ(p3.w[0] & 0x1ffu, 0u | (1u << 3) | (2u << 6));
  // E8M0 and E4M3 scale bytes, E2M1 codes.
  EXPECT_EQ(e8m0ToFloat(127), 1.f);
  EXPECT_EQ(e8m0ToFloat(0), std::ldexp(1.f, -127));
  EXPECT_EQ(e8m0ToFloat(254), std::ldexp(1.f, 127));
  EXPECT_EQ(e8m0ToFloat(255), std::numeric_limits<float>::infinity());  // 2^128, not NaN
  EXPECT_EQ(e4m3ToFloat(0x7e), 448.f);
  EXPECT_EQ(e4m3ToFloat(0x01), std::ldexp(1.f, -9));
  EXPECT_EQ(e4m3ToFloat(0xb8), -1.f);
  EXPECT_EQ(e2m1ToFloat(0x7), 6.f);
  EXPECT_EQ(e2m1ToFloat(0xb), -1.5f);
  for (int c = 0; c < 256; ++c) {
    if ((c & 0x7f) == 0x7f) continue;  // NaN
    EXPECT_EQ(floatToE4m3(e4m3ToFloat(uint8_t(c))) & 0xff, c == 0x80 ? 0 : c) << c;
  }
  for (uint16_t h : {0x3c00, 0x0001, 0x7bff, 0xc000, 0x0400}) {
    EXPECT_EQ(floatToHalf(halfToFloat(h)), h);
  }
}

TEST(QuantizedKernels, RoundTripsStayWithinTheModeBound) {
  const int64_t rows = 6, cols = 256;
  std::vector<float> x = tensortest::randn(rows * cols, 7);
  for (const Format& f : formats()) {
    for (float gscale : {0.f, 3.f}) {
      if (f.mode == Mode::affine && gscale > 0) continue;
      Packed p = pack(x, rows, cols, f, gscale);
      std::vector<float> back(size_t(rows * cols));
      dequantizeRows(p.q, 0, rows, back.data());
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t g = 0; g < cols / f.groupSize; ++g) {
          float lo = 1e30f, hi = -1e30f, amax = 0;
          for (int i = 0; i < f.groupSize; ++i) {
            float v = x[size_t(r * cols + g * f.groupSize + i)];
            lo = std::min(lo, v), hi = std::max(hi, v), amax = std::max(amax, std::fabs(v));
          }
          // Affine: half a step (plus the rounding of a 16-bit scale). E2M1: half the widest
          // gap (2 units of 6) relative to the group maximum; E4M3: 1/16 relative per value
          // plus the subnormal floor; the nvfp4 scale itself has 3 mantissa bits.
          double bound;
          switch (f.mode) {
          case Mode::affine: bound = (hi - lo) / ((1 << f.bits) - 1) * (f.scaleType == ScaleType::f32 ? 0.51 : 0.6) + 0.01 * std::fabs(lo) + 1e-6; break;
          case Mode::mxfp4: bound = amax / 6.0 * 2 * 1.0 + 1e-6; break;
          case Mode::nvfp4: bound = amax / 6.0 * 1.07 + amax * 0.07 + 1e-6; break;
          default: bound = amax * 0.07 + 1e-6; break;
          }
          for (int i = 0; i < f.groupSize; ++i) {
            size_t k = size_t(r * cols + g * f.groupSize + i);
            ASSERT_LE(std::fabs(back[k] - x[k]), bound)
                << int(f.mode) << " bits " << f.bits << " gs " << f.groupSize << " at " << k;
          }
        }
    }
  }
}

TEST(QuantizedKernels, ProductsMatchTheDequantizedReferenceOnEveryPath) {
  const int64_t rows = 40;
  std::vector<std::pair<Format, int64_t>> cases;
  for (const Format& f : formats()) cases.push_back({f, 256});
  cases.push_back({{Mode::nvfp4, 4, 16, ScaleType::u8}, 48});  // rows not a multiple of 32
  for (const auto& [f, cols] : cases) {
    std::vector<float> w = tensortest::randn(rows * cols, 11);
    Packed p = pack(w, rows, cols, f, f.mode == Mode::nvfp4 ? 2.f : 0.f);
    std::vector<float> dq(size_t(rows * cols));
    dequantizeRows(p.q, 0, rows, dq.data());
    for (int64_t m : {1, 3, 5, 20}) {
      std::vector<float> xt = tensortest::randn(m * cols, 3 + uint32_t(m)), xn = tensortest::randn(m * rows, 5);
      // Reference in float64 over the dequantized weight.
      std::vector<double> refT(size_t(m * rows), 0.0), refN(size_t(m * cols), 0.0);
      double scaleT = 0, scaleN = 0;
      for (int64_t j = 0; j < m; ++j) {
        for (int64_t r = 0; r < rows; ++r)
          for (int64_t c = 0; c < cols; ++c) {
            refT[j * rows + r] += double(xt[j * cols + c]) * dq[r * cols + c];
            refN[j * cols + c] += double(xn[j * rows + r]) * dq[r * cols + c];
          }
      }
      for (double v : refT) scaleT = std::max(scaleT, std::fabs(v));
      for (double v : refN) scaleN = std::max(scaleN, std::fabs(v));
      for (Isa isa : isas()) {
        setKernelIsa(isa);
        std::vector<float> yt(size_t(m * rows), -1.f), yn(size_t(m * cols), -1.f);
        qmmT(xt.data(), cols, m, p.q, yt.data(), rows);
        qmmN(xn.data(), rows, m, p.q, yn.data(), cols);
        const double tolT = 1e-4 * scaleT + 1e-5;
        for (size_t i = 0; i < yt.size(); ++i)
          ASSERT_NEAR(yt[i], refT[i], tolT)
              << isaName(isa) << " T mode " << int(f.mode) << " bits " << f.bits << " m " << m;
        for (size_t i = 0; i < yn.size(); ++i)
          ASSERT_NEAR(yn[i], refN[i], 1e-4 * scaleN + 1e-5)
              << isaName(isa) << " N mode " << int(f.mode) << " bits " << f.bits << " m " << m;
        // Bands of odd height over one input prepared for all of them, as the threads share it.
        const auto prepared = prepareT(xt.data(), cols, m, p.q);
        std::vector<float> yb(size_t(m * rows), -1.f);
        for (int64_t r0 = 0; r0 < rows; r0 += 7)
          qmmTRange(xt.data(), cols, m, p.q, yb.data(), rows, r0, std::min(rows, r0 + 7), prepared.get());
        for (size_t i = 0; i < yb.size(); ++i)
          ASSERT_NEAR(yb[i], refT[i], tolT)
              << isaName(isa) << " prepared bands mode " << int(f.mode) << " bits " << f.bits << " m " << m;
        // One input row (decode): a row's value does not depend on the band it falls in (rows are
        // taken in pairs, an odd band ends on a single row), so the bands give the whole product
        // bit for bit.
        if (m == 1) {
          for (size_t i = 0; i < yb.size(); ++i)
            ASSERT_EQ(yb[i], yt[i]) << isaName(isa) << " band-independent mode " << int(f.mode) << " bits "
                                    << f.bits << " at " << i;
        }
      }
      setKernelIsa(cpuFeatures().avx2 ? Isa::avx2 : Isa::portable);
    }
  }
  setKernelIsa(Isa::avx512);  // restores the CPU's best
}

// E4M3's two codes with every exponent and mantissa bit set (0x7f, 0xff) are NaN, as codes of
// an 8-bit float weight and as the group scales of 4-bit floats: the row they sit in is NaN on
// every path, the other rows keep their values.
TEST(QuantizedKernels, NanCodesOfEightBitFloatsReachTheOutputOnEveryPath) {
  const int64_t rows = 6, cols = 64;
  for (const Format& f : {Format{Mode::mxfp8, 8, 32, ScaleType::u8}, Format{Mode::nvfp4, 4, 16, ScaleType::u8}}) {
    for (uint8_t nanCode : {uint8_t(0x7f), uint8_t(0xff)}) {
      Packed p = pack(tensortest::randn(rows * cols, 71), rows, cols, f, f.mode == Mode::nvfp4 ? 2.f : 0.f);
      if (f.mode == Mode::mxfp8) reinterpret_cast<uint8_t*>(p.w.data())[3 * cols + 5] = nanCode;  // row 3's sixth code
      else p.scales[size_t(3 * (cols / f.groupSize) + 1)] = nanCode;                              // row 3's second group
      std::vector<float> dq(size_t(rows * cols));
      dequantizeRows(p.q, 0, rows, dq.data());
      EXPECT_TRUE(std::isnan(dq[size_t(3 * cols + (f.mode == Mode::mxfp8 ? 5 : 16))])) << int(f.mode);
      const std::vector<float> x = tensortest::randn(cols, 72);
      for (Isa isa : isas()) {
        setKernelIsa(isa);
        std::vector<float> y(size_t(rows), 0.f);
        qmmT(x.data(), cols, 1, p.q, y.data(), rows);
        for (int64_t r = 0; r < rows; ++r)
          EXPECT_EQ(std::isnan(y[size_t(r)]), r == 3) << isaName(isa) << " mode " << int(f.mode) << " row " << r;
      }
      setKernelIsa(Isa::avx512);
    }
  }
}

// Codes packed tightly (6 bits) are read a few bytes at a time past the chunk in hand: the
// matrix's last bytes sit against an unreadable page, so a read past them stops the test.
TEST(QuantizedKernels, ProductsReadNoByteAfterTheLastCode) {
  const long page = sysconf(_SC_PAGESIZE);
  for (const Format& f : {Format{Mode::affine, 6, 32, ScaleType::f32}, Format{Mode::affine, 6, 64, ScaleType::bf16},
                          Format{Mode::affine, 3, 32, ScaleType::f32}, Format{Mode::affine, 5, 32, ScaleType::f32}}) {
    for (int64_t rows : {int64_t(1), int64_t(7)}) {
      const int64_t cols = 2 * f.groupSize;
      const std::vector<float> w = tensortest::randn(rows * cols, 21);
      const Packed p = pack(w, rows, cols, f);
      const size_t bytes = size_t(rows * cols * f.bits / 8);
      const size_t span = (bytes + size_t(page) - 1) / size_t(page) * size_t(page);
      void* base = mmap(nullptr, span + size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(base, MAP_FAILED);
      ASSERT_EQ(mprotect(static_cast<uint8_t*>(base) + span, size_t(page), PROT_NONE), 0);
      uint8_t* codes = static_cast<uint8_t*>(base) + span - bytes;
      std::memcpy(codes, p.w.data(), bytes);
      QMatrix q = p.q;
      q.w = reinterpret_cast<const uint32_t*>(codes);
      std::vector<float> dq(size_t(rows * cols)), x = tensortest::randn(cols, 4);
      dequantizeRows(p.q, 0, rows, dq.data());
      std::vector<double> ref(size_t(rows), 0.0);
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) ref[size_t(r)] += double(x[size_t(c)]) * dq[size_t(r * cols + c)];
      for (Isa isa : isas()) {
        setKernelIsa(isa);
        for (int64_t m : {int64_t(1), int64_t(5)}) {
          std::vector<float> xs(size_t(m * cols)), y(size_t(m * rows));
          for (int64_t j = 0; j < m; ++j) std::copy(x.begin(), x.end(), xs.begin() + j * cols);
          for (bool rounded : {false, true}) {
            qmmT(xs.data(), cols, m, q, y.data(), rows, rounded);
            for (int64_t r = 0; r < rows; ++r)
              EXPECT_NEAR(y[size_t((m - 1) * rows + r)], ref[size_t(r)], rounded ? 0.5 : 1e-3)
                  << isaName(isa) << " bits " << f.bits << " rows " << rows << " m " << m << " rounded " << rounded;
          }
        }
      }
      setKernelIsa(Isa::avx512);
      munmap(base, span + size_t(page));
    }
  }
}

TEST(QuantizedKernels, NonFiniteInputsReachTheOutputOnEveryPath) {
  const int64_t rows = 8, cols = 64;
  std::vector<float> w = tensortest::randn(rows * cols, 21);
  for (const Format& f : {Format{Mode::affine, 4, 64, ScaleType::bf16}, Format{Mode::affine, 8, 32, ScaleType::f32},
                          Format{Mode::nvfp4, 4, 16, ScaleType::u8}}) {
    Packed p = pack(w, rows, cols, f);
    for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
      for (int64_t m : {1, 3}) {
        std::vector<float> x(size_t(m * cols), 0.5f);
        x[size_t((m - 1) * cols + 5)] = bad;  // in the last input row only
        for (Isa isa : isas())
          for (bool round : {false, true}) {
            setKernelIsa(isa);
            std::vector<float> y(size_t(m * rows));
            qmmT(x.data(), cols, m, p.q, y.data(), rows, round);
            for (int64_t i = 0; i < m * rows; ++i)
              EXPECT_EQ(std::isfinite(y[size_t(i)]), i < (m - 1) * rows)
                  << isaName(isa) << " mode " << int(f.mode) << " m " << m << " rounded " << round;
          }
      }
    }
  }
  setKernelIsa(Isa::avx512);
}

TEST(QuantizedKernels, TiledProductsMatchTheReferenceAtEveryTail) {
  // Many input rows take the panel products: 16 outputs per panel, 6 input rows per tile and
  // inner blocks of 256, with tails of all three, every width and mode, 16-bit scales, padded
  // row strides, both orientations of the weight. A gathered batch of long runs takes the same
  // panels.
  struct Case {
    Format f;
    int64_t m, rows, cols;
  };
  std::vector<Case> cases;
  for (int bits : {1, 2, 3, 4, 5, 6, 7, 8})
    cases.push_back({{Mode::affine, bits, 64, ScaleType::f32}, 16, 37, 128});
  for (int gs : {32, 128, 256}) cases.push_back({{Mode::affine, 4, gs, ScaleType::bf16}, 19, 16, 512});
  cases.push_back({{Mode::affine, 8, 256, ScaleType::f16}, 17, 33, 768});
  cases.push_back({{Mode::affine, 4, 64, ScaleType::f32}, 71, 50, 192});
  cases.push_back({{Mode::mxfp4, 4, 32, ScaleType::u8}, 18, 21, 96});
  cases.push_back({{Mode::mxfp8, 8, 32, ScaleType::u8}, 16, 40, 288});
  cases.push_back({{Mode::nvfp4, 4, 16, ScaleType::u8}, 22, 15, 80});
  uint32_t seed = 100;
  for (const Case& c : cases) {
    std::vector<float> w = tensortest::randn(c.rows * c.cols, ++seed);
    Packed p = pack(w, c.rows, c.cols, c.f, c.f.mode == Mode::nvfp4 ? 2.f : 0.f);
    std::vector<float> dq(size_t(c.rows * c.cols));
    dequantizeRows(p.q, 0, c.rows, dq.data());
    // Inputs with an offset, so the affine bias term matters, and a padded row stride.
    const int64_t ldx = c.cols + 3, ldy = c.rows + 5;
    std::vector<float> x = tensortest::randn(c.m * ldx, ++seed);
    for (float& v : x) v += 0.7f;
    std::vector<double> ref(size_t(c.m * c.rows), 0.0), refN(size_t(c.m * c.cols), 0.0);
    double scale = 0, scaleN = 0;
    for (int64_t j = 0; j < c.m; ++j)
      for (int64_t r = 0; r < c.rows; ++r) {
        for (int64_t k = 0; k < c.cols; ++k) {
          ref[size_t(j * c.rows + r)] += double(x[size_t(j * ldx + k)]) * dq[size_t(r * c.cols + k)];
          refN[size_t(j * c.cols + k)] += double(x[size_t(j * ldx + r)]) * dq[size_t(r * c.cols + k)];
        }
        scale = std::max(scale, std::fabs(ref[size_t(j * c.rows + r)]));
      }
    for (double v : refN) scaleN = std::max(scaleN, std::fabs(v));
    const std::string what = "bits " + std::to_string(c.f.bits) + " mode " + std::to_string(int(c.f.mode)) + " gs " +
                             std::to_string(c.f.groupSize) + " m " + std::to_string(c.m);
    for (Isa isa : isas()) {
      setKernelIsa(isa);
      std::vector<float> y(size_t(c.m * ldy), -7.f);
      qmmT(x.data(), ldx, c.m, p.q, y.data(), ldy);
      // Two gathered runs over the same weight: the second starts at an odd input row.
      std::vector<float> yr(size_t(c.m * ldy), -7.f);
      const int64_t split = c.m / 2 + 1;
      tensor::qk::Run runs[2] = {{x.data(), ldx, split, &p.q, yr.data(), ldy},
                     {x.data() + split * ldx, ldx, c.m - split, &p.q, yr.data() + split * ldy, ldy}};
      qmmRuns(runs, 2, true);
      for (int64_t j = 0; j < c.m; ++j) {
        for (int64_t r = 0; r < c.rows; ++r) {
          ASSERT_NEAR(y[size_t(j * ldy + r)], ref[size_t(j * c.rows + r)], 1e-4 * scale + 1e-5) << isaName(isa) << " " << what;
          ASSERT_NEAR(yr[size_t(j * ldy + r)], ref[size_t(j * c.rows + r)], 1e-4 * scale + 1e-5) << isaName(isa) << " runs " << what;
        }
        for (int64_t r = c.rows; r < ldy; ++r) ASSERT_EQ(y[size_t(j * ldy + r)], -7.f) << "wrote past the row: " << what;
      }
      // The weight's rows as the inputs (x's first `rows` columns).
      std::vector<float> yn(size_t(c.m * c.cols));
      qmmN(x.data(), ldx, c.m, p.q, yn.data(), c.cols);
      for (size_t i = 0; i < yn.size(); ++i)
        ASSERT_NEAR(yn[i], refN[i], 1e-4 * scaleN + 1e-5) << isaName(isa) << " N " << what;
    }
  }
  setKernelIsa(Isa::avx512);
}

TEST(QuantizedKernels, TiledProductsCarryNonFiniteValues) {
  // A NaN or infinity in an input row makes that row's outputs non-finite and leaves the others
  // alone; a NaN scale reaches every row through its output.
  const int64_t m = 20, rows = 18, cols = 128;
  std::vector<float> w = tensortest::randn(rows * cols, 41);
  Packed p = pack(w, rows, cols, {Mode::affine, 4, 64, ScaleType::f32});
  std::vector<float> x = tensortest::randn(m * cols, 42);
  x[size_t(3 * cols + 70)] = std::numeric_limits<float>::quiet_NaN();
  x[size_t(17 * cols + 1)] = std::numeric_limits<float>::infinity();
  for (Isa isa : isas()) {
    setKernelIsa(isa);
    std::vector<float> y(size_t(m * rows));
    qmmT(x.data(), cols, m, p.q, y.data(), rows);
    for (int64_t j = 0; j < m; ++j)
      for (int64_t r = 0; r < rows; ++r)
        EXPECT_EQ(std::isfinite(y[size_t(j * rows + r)]), j != 3 && j != 17) << isaName(isa) << " row " << j << " out " << r;
    float* scales = reinterpret_cast<float*>(p.scales.data());
    const float kept = scales[5 * 2 + 1];
    scales[5 * 2 + 1] = std::numeric_limits<float>::quiet_NaN();
    qmmT(x.data(), cols, m, p.q, y.data(), rows);
    for (int64_t j = 0; j < m; ++j) EXPECT_TRUE(std::isnan(y[size_t(j * rows + 5)])) << isaName(isa) << " row " << j;
    scales[5 * 2 + 1] = kept;
  }
  setKernelIsa(Isa::avx512);
}


// The integer decode kernels (products asked to round their input): the error against a float64
// product over the dequantized weight is that of the input's 16-bit rounding (at most a 32512th of
// its block's largest magnitude per element, times the weight's scaled code counted from the
// middle of the code range), on every path; and every path sums the same integers, so they agree
// with the portable one to float rounding. A prompt's products (kGemmRows rows and more, and
// from kBytePanelRows those the byte panels take) keep the 8-bit rounding of the byte panels:
// half a step of max|x|/127.
TEST(QuantizedKernels, RoundedInputProductsStayWithinTheInputRoundingBound) {
  struct Case { int bits, gs; ScaleType st; int64_t rows, cols; };
  std::vector<Case> cases;
  for (int bits : {4, 6, 8})
    for (ScaleType st : {ScaleType::f32, ScaleType::bf16, ScaleType::f16}) {
      cases.push_back({bits, 32, st, 13, 448});   // 14 groups: a tail after the first 8
      cases.push_back({bits, 64, st, 7, 448});    // 7 groups, 7 rows (not a multiple of 4)
      cases.push_back({bits, 128, st, 9, 384});
    }
  cases.push_back({8, 32, ScaleType::bf16, 5, 96});  // 8-bit rows narrower than a 4-bit chunk
  cases.push_back({6, 32, ScaleType::bf16, 5, 96});  // three chunks of 24 bytes: an odd one last
  // 34 groups: two whole blocks of 16 and two over; 8.5 spans of 128 (4-bit), 17 units of 64.
  for (int bits : {4, 6, 8}) cases.push_back({bits, 32, ScaleType::bf16, 6, 1088});
  for (const Case& c : cases) {
    const Format f{Mode::affine, c.bits, c.gs, c.st};
    std::vector<float> w = tensortest::randn(c.rows * c.cols, 31);
    Packed p = pack(w, c.rows, c.cols, f);
    ASSERT_TRUE(int8DecodeKernel(p.q));
    std::vector<float> dq(size_t(c.rows * c.cols));
    dequantizeRows(p.q, 0, c.rows, dq.data());
    // Fewer than kGemmRows rows take the decode kernels (from kBytePanelRows, the byte panels where
    // they take the weight); more (a prompt) take the integer kernels on a CPU with byte dot
    // products, in slices of 64 rows and blocks of four, with tails of each (65: a last slice of
    // one row).
    std::vector<int64_t> ms;
    for (int64_t m = 1; m < kGemmRows; ++m) ms.push_back(m);
    for (int64_t m : {kGemmRows, int64_t(21), int64_t(65), int64_t(70), int64_t(130)}) ms.push_back(m);
    for (int64_t m : ms) {
      std::vector<float> x = tensortest::randn(m * c.cols, 40 + uint32_t(m), 2.f);
      x[size_t(c.cols / 2)] = 30.f;  // an outlier widens one block's step
      std::vector<double> ref(size_t(m * c.rows), 0.0), bound(ref.size(), 0.0);
      const double centre = 1 << (c.bits - 1);
      for (int64_t j = 0; j < m; ++j)
        for (int64_t r = 0; r < c.rows; ++r)
          for (int64_t k = 0; k < c.cols; k += 32) {
            double amax = 0;
            for (int64_t e = k; e < k + 32; ++e) amax = std::max(amax, double(std::fabs(x[size_t(j * c.cols + e)])));
            const double s = std::fabs(loadScale(p.q.scales, c.st, r * (c.cols / c.gs) + k / c.gs, Mode::affine));
            for (int64_t e = k; e < k + 32; ++e) {
              ref[size_t(j * c.rows + r)] += double(x[size_t(j * c.cols + e)]) * dq[size_t(r * c.cols + e)];
              bound[size_t(j * c.rows + r)] += s * centre * amax / 254.0;
            }
          }
      std::vector<float> portable;
      for (Isa isa : int8Paths()) {
        setKernelIsa(isa);
        std::vector<float> y(size_t(m * c.rows), -1.f);
        qmmT(x.data(), c.cols, m, p.q, y.data(), c.rows, true);
        const bool prompt = m >= kGemmRows || takesPromptPanels(m, p.q, true);
        const double within = prompt ? 1.0 : 254.0 / 32512;  // one byte, or two
        for (size_t i = 0; i < y.size(); ++i)
          ASSERT_NEAR(y[i], ref[i], bound[i] * within * 1.001 + 1e-4)
              << isaName(isa) << " bits " << c.bits << " gs " << c.gs << " scales " << int(c.st) << " m " << m << " at " << i;
        if (isa == Isa::portable) portable = y;
        // The portable path keeps a prompt's input in float; the panels round it by group.
        if (prompt) continue;
        for (size_t i = 0; i < y.size(); ++i)
          ASSERT_NEAR(y[i], portable[i], 1e-5 * (std::fabs(ref[i]) + bound[i]) + 1e-4)
              << isaName(isa) << " against portable, bits " << c.bits << " gs " << c.gs << " m " << m << " at " << i;
      }
    }
  }
  setKernelIsa(Isa::avx512);
}

// A decode step's input as the integer kernels take it: each element as two bytes, 256·x̂ + x̌
// in steps of its block's largest magnitude over 32512, to within one step (half a step, but a
// remainder of exactly half a high step is 128 low steps, held as 127), the low byte within ±127.
// A prompt's rows (one byte) to within half a step of max/127. The vector preparation writes the
// portable bytes and scales, for 8-bit rows (in order) and 4-bit ones (nibble order). Blocks of
// one value, of values on exact half steps, of zeros, of huge beside tiny values, with a lone
// outlier.
TEST(QuantizedKernels, DecodeInputKeepsSixteenBitsOfEachElement) {
  const int64_t cols = 448;  // 3.5 spans of 128: a 4-bit row ends with a half span
  std::vector<float> x = tensortest::randn(cols, 81, 2.f);
  for (int i = 0; i < 32; ++i) {
    x[size_t(32 + i)] = 0.75f;
    x[size_t(64 + i)] = i % 2 ? 127.f : float(i - 16) + 0.5f;  // a step of exactly 1
    x[size_t(96 + i)] = 0.f;
    x[size_t(128 + i)] = i % 2 ? 3e30f : -1e-30f;
  }
  x[200] = 40.f;
  struct Case { int bits; bool two; double within; };  // `within`: steps of max|x| a block
  for (const Case& c : {Case{8, true, 1.0 / 32512}, Case{4, true, 0}, Case{8, false, 0.5 / 127}, Case{4, false, 0}}) {
    const Packed p = pack(tensortest::randn(cols, 82), 1, cols, {Mode::affine, c.bits, 64, ScaleType::bf16});
    const std::string what = std::to_string(c.bits) + "-bit rows, " + (c.two ? "two bytes" : "one byte");
    setKernelIsa(Isa::portable);
    Int8Input want;
    prepareInt8(x.data(), cols, 1, p.q, want, c.two);
    ASSERT_EQ(want.twoBytes, c.two);
    if (c.within > 0)  // (in order: 8-bit rows)
      for (int64_t e = 0; e < cols; ++e) {
        double amax = 0;
        for (int64_t i = e / 32 * 32; i < e / 32 * 32 + 32; ++i) amax = std::max(amax, std::fabs(double(x[size_t(i)])));
        const double low = c.two ? want.low[size_t(e)] : 0;
        const double kept = double(want.d[size_t(e / 32 * 8)]) * ((c.two ? 256.0 : 1.0) * want.q[size_t(e)] + low);
        ASSERT_LE(std::fabs(low), 127) << what << ", element " << e;
        ASSERT_LE(std::fabs(kept - x[size_t(e)]), amax * c.within * (1 + 1e-6)) << what << ", element " << e;
      }
    for (Isa isa : int8Paths()) {
      setKernelIsa(isa);
      Int8Input got;
      prepareInt8(x.data(), cols, 1, p.q, got, c.two);
      EXPECT_EQ(got.q, want.q) << isaName(isa) << ", " << what;
      EXPECT_EQ(got.low, want.low) << isaName(isa) << ", " << what;
      EXPECT_EQ(got.d, want.d) << isaName(isa) << ", " << what;
    }
  }
  setKernelIsa(Isa::avx512);
}

// q with its rows repacked into blocks of four (the storage lives until the next call).
static QMatrix packedRows(const QMatrix& q) {
  static std::vector<uint8_t> storage;
  storage.assign(size_t(RowBlocks(q).totalBytes()), 0xAB);
  packRowBlocks(q, storage.data(), 0, (q.rows + RowBlocks::kRows - 1) / RowBlocks::kRows);
  QMatrix p = q;
  p.packed = storage.data();
  return p;
}

// Panel blocks hold every code, scale and bias where their layout says (the contract of every
// kernel that reads them), padded rows zero, and a row viewed from them is the row as stored.
TEST(QuantizedKernels, PanelBlocksHoldEachCodeWhereTheLayoutSays) {
  const struct {
    int groupSize;
    ScaleType scaleType;
    int64_t rows, cols;
  } cases[] = {{32, ScaleType::f16, 21, 192}, {64, ScaleType::bf16, 16, 320}, {128, ScaleType::f32, 3, 256},
               {32, ScaleType::bf16, 18, 1088}};
  for (const auto& c : cases) {
    Packed p = pack(tensortest::randn(c.rows * c.cols, 31), c.rows, c.cols, {Mode::affine, 4, c.groupSize, c.scaleType});
    const PanelBlocks layout(p.q);
    std::vector<uint8_t> blocks(size_t(layout.totalBytes()), 0xAB);
    ASSERT_EQ(layout.totalBytes() % 64, 0);
    packPanelBlocks(p.q, blocks.data(), 0, (c.rows + 15) / 16);
    const int64_t ss = layout.scaleSize, G = layout.groups, gs = c.groupSize;
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols) + " g" + std::to_string(gs);
    for (int64_t r = 0; r < (c.rows + 15) / 16 * 16; ++r) {
      const bool live = r < c.rows;
      for (int64_t g = 0; g < G; ++g) {
        // Spans of 16 groups: their heads (16 rows' scales, then their biases), then their lines.
        const int64_t first = g / 16 * 16, span = std::min<int64_t>(16, G - first), head = 2 * 16 * ss;
        const uint8_t* spanAt = blocks.data() + r / 16 * G * (head + gs * 8) + first * (head + gs * 8);
        const uint8_t* at = spanAt + (g - first) * head;
        const uint8_t* lines = spanAt + span * head + (g - first) * gs * 8;
        const int64_t i = r % 16;
        for (int64_t k = 0; k < ss; ++k) {
          ASSERT_EQ(at[i * ss + k], live ? p.scales[size_t((r * G + g) * ss + k)] : 0) << what << " scale of row " << r;
          ASSERT_EQ(at[(16 + i) * ss + k], live ? p.biases[size_t((r * G + g) * ss + k)] : 0) << what << " bias of row " << r;
        }
        for (int64_t t = 0; t < gs / 8; ++t)
          for (int j = 0; j < 4; ++j) {
            const uint8_t byte = lines[t * 64 + 4 * i + j];
            const uint32_t lo = live ? readCode(p.q.rowCodes(r), g * gs + 8 * t + j, 4) : 0;
            const uint32_t hi = live ? readCode(p.q.rowCodes(r), g * gs + 8 * t + 4 + j, 4) : 0;
            ASSERT_EQ(byte, lo | hi << 4) << what << " row " << r << " group " << g << " line " << t << " byte " << j;
          }
      }
    }
    QMatrix q = p.q;
    q.packed = blocks.data();
    q.layout = PackedLayout::panelBlocks;
#if defined(__x86_64__)
    // The prompts' byte panels unpacked from them byte for byte as from the rows (on 512-bit
    // registers and on 256-bit ones), a last panel short of 32 rows or of 16 included.
    if (cpuFeatures().avx512Vnni)
      for (bool wide : {true, false}) {
        setPackPanelsWide(wide);
        for (int64_t n0 = 0; n0 < c.rows; n0 += 32) {
          const int n = int(std::min<int64_t>(32, c.rows - n0));
          EXPECT_EQ(bytePanelAvx512Vnni(q, n0, n), bytePanelAvx512Vnni(packedRows(p.q), n0, n)) << what << " panel " << n0;
        }
      }
    setPackPanelsWide(true);
#endif
    for (int64_t r = 0; r < c.rows; ++r) {
      const RowView v = rowView(q, r);
      for (int64_t e = 0; e < c.cols; ++e)
        ASSERT_EQ(readCode(v.codes + e / 128 * v.unitStride, e % 128, 4), readCode(p.q.rowCodes(r), e, 4)) << what << " row " << r;
      ASSERT_EQ(std::memcmp(v.scales, p.scales.data() + r * G * ss, size_t(G * ss)), 0) << what << " row " << r;
      ASSERT_EQ(std::memcmp(v.biases, p.biases.data() + r * G * ss, size_t(G * ss)), 0) << what << " row " << r;
    }
  }
}

// A prompt of 16-bit input on a CPU with bfloat16 dot products: the weight is decoded to bfloat16
// and the input taken as bfloat16, so the product is that of the rounded values up to float
// summation, far inside the input-rounding bound of the integer kernels (which it must not take).
// Rows past a panel of 32 and row counts past a tile of 12 leave tails; on 8 threads, the panels
// left over after whole rounds are split by input rows. Products of one input through qmmRuns
// (the second with its rows repacked into blocks of four) share that work and give the same values.
// Prompt-sized products of the panel kernels: formats, group sizes and scale types, widths that
// are not whole panels, and a 300-row weight whose panels are split over the threads.
struct PromptCase { int bits, gs; ScaleType st; int64_t rows, cols; };
constexpr PromptCase kPromptCases[] = {{4, 64, ScaleType::bf16, 45, 448}, {4, 32, ScaleType::f32, 32, 192},
                                       {4, 128, ScaleType::f16, 70, 256}, {8, 64, ScaleType::bf16, 33, 320},
                                       {8, 32, ScaleType::f16, 5, 96},    {4, 64, ScaleType::bf16, 300, 128}};

// One byte's step d = max|x| / 127 of each weight group of an input row of `cols`.
std::vector<double> byteSteps(const float* x, int64_t cols, int gs) {
  std::vector<double> d(size_t(cols / gs), 0.);
  for (int64_t k = 0; k < cols; ++k) d[size_t(k / gs)] = std::max(d[size_t(k / gs)], double(std::fabs(x[k])) / 127);
  return d;
}

// Weight row r of p (decoded: dq) against input row x: the float product, the sum of its terms'
// magnitudes, and Σ |s·(q − centre)|·d over the elements, d the byte step of their group: s·(q −
// centre) = w − b − centre·s is the part of the weight that multiplies the rounded input, so a
// byte product is off the float one by at most `spread` times the rounding in steps.
struct ProductCheck {
  double ref = 0, mag = 0, spread = 0;
};
ProductCheck productCheck(const Packed& p, const std::vector<float>& dq, const float* x, int64_t r,
                          const std::vector<double>& d) {
  const QMatrix& q = p.q;
  const int64_t groups = q.groups();
  ProductCheck c;
  for (int64_t k = 0; k < q.cols; ++k) {
    const double w = dq[size_t(r * q.cols + k)], xv = x[k];
    c.ref += w * xv;
    c.mag += std::fabs(w * xv);
    const double b = loadScale(q.biases, q.scaleType, r * groups + k / q.groupSize, q.mode),
                 s = loadScale(q.scales, q.scaleType, r * groups + k / q.groupSize, q.mode);
    c.spread += std::fabs(w - b - double(1 << (q.bits - 1)) * s) * d[size_t(k / q.groupSize)];
  }
  return c;
}

// qmmRuns of two products of one input, the second over the weight's repacked rows, gives y (the
// qmmT result) for both.
void expectRunsGive(const QMatrix& q, const std::vector<float>& x, int64_t m, const std::vector<float>& y,
                    const std::string& what) {
  const QMatrix repacked = packedRows(q);
  std::vector<float> ya(y.size(), -2.f), yb(y.size(), -3.f);
  tensor::qk::Run runs[2] = {{x.data(), q.cols, m, &q, ya.data(), q.rows, true},
                             {x.data(), q.cols, m, &repacked, yb.data(), q.rows, true}};
  qmmRuns(runs, 2, true);
  ASSERT_EQ(ya, y) << "runs, " << what;
  ASSERT_EQ(yb, y) << "runs with packed rows, " << what;
}

TEST(QuantizedKernels, PromptProductsOnBfloat16PanelsAreThoseOfTheDecodedWeights) {
  if (!cpuFeatures().avx512Bf16) GTEST_SKIP() << "no bfloat16 dot products on this CPU";
  tensortest::BestPathAtExit restore;
  setKernelIsa(Isa::avx512);
  setKernelBf16(true);
  setPrefillBytes(false);
  setThreadCount(8);
  const auto bf = [](double v) { return double(bfloat16ToFloat(floatToBfloat16(float(v)))); };
  for (const PromptCase& c : kPromptCases) {
    Packed p = pack(tensortest::randn(c.rows * c.cols, 61), c.rows, c.cols, {Mode::affine, c.bits, c.gs, c.st});
    std::vector<float> dq(size_t(c.rows * c.cols));
    dequantizeRows(p.q, 0, c.rows, dq.data());
    for (int64_t m : {kBf16PromptRows, int64_t(45), int64_t(46), int64_t(47), int64_t(100)}) {
      const std::string what = "bits " + std::to_string(c.bits) + " gs " + std::to_string(c.gs) + " scales " +
                               std::to_string(int(c.st)) + " m " + std::to_string(m) + " rows " + std::to_string(c.rows);
      std::vector<float> x = tensortest::randn(m * c.cols, 62 + uint32_t(m), 2.f);
      std::vector<float> y(size_t(m * c.rows), -1.f);
      qmmT(x.data(), c.cols, m, p.q, y.data(), c.rows, true);
      for (int64_t j = 0; j < m; ++j)
        for (int64_t r = 0; r < c.rows; ++r) {
          double ref = 0, mag = 0;
          for (int64_t k = 0; k < c.cols; ++k) {
            const double t = bf(x[size_t(j * c.cols + k)]) * bf(dq[size_t(r * c.cols + k)]);
            ref += t;
            mag += std::fabs(t);
          }
          ASSERT_NEAR(y[size_t(j * c.rows + r)], ref, 1e-5 * mag + 1e-6) << what << " row " << r;
        }
      expectRunsGive(p.q, x, m, y, what);
    }
  }
  setThreadCount(0);
}

// y = x·qᵀ for m rows of x on 8 threads, which one thread gives too, as does the first byte path
// that ran the same `shape` (kept in firstPath).
void promptProduct(const QMatrix& q, const std::vector<float>& x, int64_t m, const std::string& what,
                   const std::string& shape, std::map<std::string, std::vector<float>>& firstPath, std::vector<float>& y) {
  y.assign(size_t(m * q.rows), -1.f);
  std::vector<float> one(y.size(), -2.f);
  setThreadCount(8);
  qmmT(x.data(), q.cols, m, q, y.data(), q.rows, true);
  setThreadCount(1);
  qmmT(x.data(), q.cols, m, q, one.data(), q.rows, true);
  ASSERT_EQ(one, y) << "one thread, " << what;
  if (firstPath.count(shape)) {
    ASSERT_EQ(y, firstPath[shape]) << "against the first path, " << what;
  }
  firstPath.emplace(shape, y);
}

// Prompt products on byte panels: each input row is rounded to bytes per weight group (d = max|x|
// / 127) and the codes counted from the middle of their range, so every product is off the float
// product of the decoded weights by at most Σ |s·(q − centre)|·d / 2 (the bias part takes the
// exact sums). The split over threads changes no value, repacked rows read the same codes, and a
// non-finite input spoils its own row only. Every byte kernel, AVX-512 VNNI's dot products,
// AVX-VNNI's and AVX2's multiply-adds (8-bit codes in panels of c − 128), gives the same bits.
TEST(QuantizedKernels, PromptProductsOnBytePanelsStayWithinTheRoundingOfTheirInput) {
  if (!cpuFeatures().avx2) GTEST_SKIP() << "no byte kernels on this CPU";
  tensortest::BestPathAtExit restore;
  setPrefillBytes(true);
  std::map<std::string, std::vector<float>> firstPath;
  for (const BytePath& path : bytePaths()) {
    path.use();
    ASSERT_EQ(promptBytes(), path.kind) << path.name;
    for (const PromptCase& c : kPromptCases) {
      Packed p = pack(tensortest::randn(c.rows * c.cols, 71), c.rows, c.cols, {Mode::affine, c.bits, c.gs, c.st});
      std::vector<float> dq(size_t(c.rows * c.cols));
      dequantizeRows(p.q, 0, c.rows, dq.data());
      for (int64_t m : {kBytePanelRows, int64_t(15), kBf16PromptRows, int64_t(45), int64_t(46), int64_t(47), int64_t(100)}) {
        const std::string what = std::string(path.name) + " bits " + std::to_string(c.bits) + " gs " +
                                 std::to_string(c.gs) + " m " + std::to_string(m) + " rows " + std::to_string(c.rows);
        std::vector<float> x = tensortest::randn(m * c.cols, 72 + uint32_t(m), 2.f);
        std::vector<float> y;
        ASSERT_NO_FATAL_FAILURE(promptProduct(p.q, x, m, what, what.substr(what.find(' ')), firstPath, y));
        for (int64_t j = 0; j < m; ++j) {
          const std::vector<double> d = byteSteps(x.data() + j * c.cols, c.cols, c.gs);
          for (int64_t r = 0; r < c.rows; ++r) {
            const ProductCheck e = productCheck(p, dq, x.data() + j * c.cols, r, d);
            ASSERT_NEAR(y[size_t(j * c.rows + r)], e.ref, e.spread / 2 * 1.001 + 1e-5 * e.mag + 1e-5) << what << " row " << r;
          }
        }
        setThreadCount(8);
        expectRunsGive(p.q, x, m, y, what);
      }
    }
    // A NaN and an infinity in two rows: those rows come out non-finite, the others as before.
    for (int bits : {4, 8}) {
      Packed p = pack(tensortest::randn(64 * 128, 73), 64, 128, {Mode::affine, bits, 64, ScaleType::bf16});
      const int64_t m = kBf16PromptRows;
      std::vector<float> x = tensortest::randn(m * 128, 74), clean(size_t(m * 64)), spoiled(clean.size());
      qmmT(x.data(), 128, m, p.q, clean.data(), 64, true);
      x[size_t(3 * 128 + 5)] = std::numeric_limits<float>::quiet_NaN();
      x[size_t(7 * 128 + 70)] = std::numeric_limits<float>::infinity();
      qmmT(x.data(), 128, m, p.q, spoiled.data(), 64, true);
      for (int64_t j = 0; j < m; ++j)
        for (int64_t r = 0; r < 64; ++r) {
          const float v = spoiled[size_t(j * 64 + r)];
          if (j == 3 || j == 7) ASSERT_FALSE(std::isfinite(v)) << path.name << " bits " << bits << " row " << j;
          else ASSERT_EQ(v, clean[size_t(j * 64 + r)]) << path.name << " bits " << bits << " row " << j;
        }
    }
  }
  setThreadCount(0);
}

// A group whose largest element is over four times its next (a real model's massive activations,
// hundreds of times the rest of their group in a few channels) has that element taken out of its
// bytes and multiplied in floats: the others are rounded to the step of their own largest, so a
// product stays within Σ |s·(q − centre)|·d / 2 with that step, where the large element's step
// left them a few steps or none. The same bits on every byte path and thread count; groups whose
// largest comes twice, or is not four times the next, keep it.
TEST(QuantizedKernels, PromptBytesTakeAGroupsOneFarLargestElementOutOfItsStep) {
  if (!cpuFeatures().avx2) GTEST_SKIP() << "no byte kernels on this CPU";
  tensortest::BestPathAtExit restore;
  // The step each group's elements but a far largest one get.
  const auto restSteps = [](const float* x, int64_t cols, int gs) {
    std::vector<double> d(size_t(cols / gs));
    for (int64_t g = 0; g < cols / gs; ++g) {
      std::vector<double> a(static_cast<size_t>(gs));
      for (int i = 0; i < gs; ++i) a[size_t(i)] = std::fabs(x[g * gs + i]);
      std::sort(a.rbegin(), a.rend());
      d[size_t(g)] = (a[0] > 4 * a[1] ? a[1] : a[0]) / 127;
    }
    return d;
  };
  std::map<std::string, std::vector<float>> firstPath;
  for (const BytePath& path : bytePaths()) {
    path.use();
    for (const PromptCase& c : {kPromptCases[0], kPromptCases[4], kPromptCases[5]}) {
      Packed p = pack(tensortest::randn(c.rows * c.cols, 77), c.rows, c.cols, {Mode::affine, c.bits, c.gs, c.st});
      std::vector<float> dq(size_t(c.rows * c.cols));
      dequantizeRows(p.q, 0, c.rows, dq.data());
      for (int64_t m : {kBytePanelRows, int64_t(15), kBf16PromptRows, int64_t(47)}) {
        const std::string what = std::string(path.name) + " bits " + std::to_string(c.bits) + " gs " +
                                 std::to_string(c.gs) + " m " + std::to_string(m) + " rows " + std::to_string(c.rows);
        std::vector<float> x = tensortest::randn(m * c.cols, 78 + uint32_t(m));
        for (int64_t j = 0; j < m; ++j)
          for (int64_t g = 0; g < c.cols / c.gs; ++g) {
            float* xg = x.data() + j * c.cols + g * c.gs;
            const int kind = int((j + g) % 4);
            if (kind < 2) xg[(5 * j + g) % c.gs] = kind ? -400.f : 300.f;  // taken out
            if (kind == 2) xg[1] = xg[c.gs - 2] = 300.f;                    // twice: kept
          }
        std::vector<float> y;
        ASSERT_NO_FATAL_FAILURE(promptProduct(p.q, x, m, what, what.substr(what.find(" bits")), firstPath, y));
        for (int64_t j = 0; j < m; ++j) {
          const std::vector<double> d = restSteps(x.data() + j * c.cols, c.cols, c.gs);
          for (int64_t r = 0; r < c.rows; ++r) {
            const ProductCheck e = productCheck(p, dq, x.data() + j * c.cols, r, d);
            ASSERT_NEAR(y[size_t(j * c.rows + r)], e.ref, e.spread / 2 * 1.001 + 1e-5 * e.mag + 1e-5)
                << what << " row " << j << " out " << r;
          }
        }
        setThreadCount(8);
        expectRunsGive(p.q, x, m, y, what);
        // The first five rows alone as inputs of their own: on AVX2 the few-row products (4-bit
        // codes in groups of 64), in the bits of the panels.
        if (path.kind == PromptBytes::avx512Vnni) continue;
        std::vector<float> few(size_t(5 * c.rows), -4.f);
        const PromptInput in{x.data(), c.cols, 5};
        const kernels::bf16dot::QuantizedProduct product{&p.q, few.data(), c.rows};
        const int inputOf = 0;
        if (path.kind == PromptBytes::avxVnni) prefillBytesAvxVnniMany(&in, 1, &inputOf, &product, 1, nullptr);
        else prefillBytesAvx2Many(&in, 1, &inputOf, &product, 1, nullptr);
        ASSERT_TRUE(std::equal(few.begin(), few.end(), y.begin())) << "five rows of their own, " << what;
      }
    }
  }
  setThreadCount(0);
}

// A weight whose prompt products take a second input byte (a gated MLP's down projection): what
// the first leaves of each element in 256ths of its step, so a product is off the float product
// of the decoded weights by at most Σ |s·(q − centre)|·d·1.5 / 256 (the second byte's rounding,
// and its clamp to ±127), about a 85th of one byte's bound, even where one large element a group
// sets d. Every byte path gives the same bits (AVX-512 VNNI, AVX-VNNI and AVX2's multiply-adds,
// which take both bytes two rows at a time), on 1 and 8 threads, at tile tails of every length;
// in qmmRuns beside a product of the same input on one byte, each keeps the values it has alone.
TEST(QuantizedKernels, TwoBytePromptInputKeepsAboutFifteenBitsOnEveryBytePath) {
  if (!cpuFeatures().avx2) GTEST_SKIP() << "no byte kernels on this CPU";
  tensortest::BestPathAtExit restore;
  std::map<std::string, std::vector<float>> firstPath;
  for (const BytePath& path : bytePaths()) {
    path.use();
    for (const PromptCase& c : kPromptCases) {
      Packed p = pack(tensortest::randn(c.rows * c.cols, 75), c.rows, c.cols, {Mode::affine, c.bits, c.gs, c.st});
      QMatrix two = p.q;
      two.twoBytePromptInput = true;
      std::vector<float> dq(size_t(c.rows * c.cols));
      dequantizeRows(p.q, 0, c.rows, dq.data());
      const int64_t groups = c.cols / c.gs;
      for (int64_t m : {kBytePanelRows, int64_t(15), kBf16PromptRows, int64_t(47)}) {
        const std::string what = std::string(path.name) + " bits " + std::to_string(c.bits) + " gs " +
                                 std::to_string(c.gs) + " m " + std::to_string(m) + " rows " + std::to_string(c.rows);
        std::vector<float> x = tensortest::randn(m * c.cols, 76 + uint32_t(m), 2.f);
        for (int64_t j = 0; j < m; ++j)
          for (int64_t g = 0; g < groups; ++g) x[size_t(j * c.cols + g * c.gs + (3 * j + g) % c.gs)] = 60.f;
        std::vector<float> y(size_t(m * c.rows), -1.f), one(y.size(), -2.f), single(y.size(), -3.f);
        setThreadCount(8);
        qmmT(x.data(), c.cols, m, two, y.data(), c.rows, true);
        qmmT(x.data(), c.cols, m, p.q, single.data(), c.rows, true);
        setThreadCount(1);
        qmmT(x.data(), c.cols, m, two, one.data(), c.rows, true);
        ASSERT_EQ(one, y) << "one thread, " << what;
        const std::string shape = what.substr(what.find(" bits"));
        if (firstPath.count(shape)) {
          ASSERT_EQ(y, firstPath[shape]) << "against the first path, " << what;
        }
        firstPath.emplace(shape, y);
        double worstTwo = 0, worstOne = 0;
        for (int64_t j = 0; j < m; ++j) {
          const std::vector<double> d = byteSteps(x.data() + j * c.cols, c.cols, c.gs);
          for (int64_t r = 0; r < c.rows; ++r) {
            const ProductCheck e = productCheck(p, dq, x.data() + j * c.cols, r, d);
            const size_t at = size_t(j * c.rows + r);
            ASSERT_NEAR(y[at], e.ref, e.spread * 1.5 / 256 * 1.001 + 1e-5 * e.mag + 1e-5) << what << " row " << j << " out " << r;
            worstTwo = std::max(worstTwo, std::fabs(y[at] - e.ref));
            worstOne = std::max(worstOne, std::fabs(single[at] - e.ref));
          }
        }
        EXPECT_LT(worstTwo * 20, worstOne) << what;
        setThreadCount(8);
        std::vector<float> ya(y.size(), -4.f), yb(y.size(), -5.f);
        const tensor::qk::Run runs[2] = {{x.data(), c.cols, m, &p.q, ya.data(), c.rows, true},
                                         {x.data(), c.cols, m, &two, yb.data(), c.rows, true}};
        qmmRuns(runs, 2, true);
        ASSERT_EQ(ya, single) << "runs, " << what;
        ASSERT_EQ(yb, y) << "runs, " << what;
      }
    }
  }
  setThreadCount(0);
}

// A weight whose prompt products keep their input (the keys and values of attention, which the
// cache keeps): never one byte an element on any path, only bfloat16's rounding of input and
// weight on the bfloat16 panels of AVX-512 without byte dot products (2⁻⁹ of each term, twice),
// and on every other byte path, AVX-512 VNNI's with bfloat16 dot products too, the byte panels'
// two bytes an element (the bits of a twoBytePromptInput product, within a 256th of the terms'
// magnitudes), even where one large element per group would widen the byte step of the whole
// group. In qmmRuns beside a product of the same input that does round, each keeps its own
// values.
TEST(QuantizedKernels, ExactPromptInputTakesNoByteRoundingOnAnyPath) {
  tensortest::BestPathAtExit restore;
  struct Path { Isa isa; bool dot, bf16; };
  std::vector<Path> paths{{Isa::portable, false, false}};
  for (const BytePath& b : bytePaths())
    for (bool bf16 : {false, true}) paths.push_back({b.isa, b.dot, bf16});
  const int64_t rows = 40, cols = 256;
  for (int bits : {4, 8}) {
    Packed p = pack(tensortest::randn(rows * cols, 91), rows, cols, {Mode::affine, bits, 64, ScaleType::bf16});
    QMatrix exact = p.q, two = p.q;
    exact.exactPromptInput = true;
    two.twoBytePromptInput = true;
    std::vector<float> dq(size_t(rows * cols));
    dequantizeRows(p.q, 0, rows, dq.data());
    for (int64_t m : {kBytePanelRows, kGemmRows, kBf16PromptRows, int64_t(65)}) {
      std::vector<float> x = tensortest::randn(m * cols, 92 + uint32_t(m));
      for (int64_t j = 0; j < m; ++j)
        for (int64_t g = 0; g < cols; g += 64) x[size_t(j * cols + g + (j + g / 64) % 64)] = 100.f;
      for (const Path& path : paths) {
        setKernelIsa(path.isa);
        setByteDotProducts(path.dot);
        setKernelBf16(path.bf16);
        const std::string what = std::string(isaName(path.isa)) + (path.dot ? " dot" : "") + (path.bf16 ? " bf16" : "") +
                                 " bits " + std::to_string(bits) + " m " + std::to_string(m);
        std::vector<float> y(size_t(m * rows), -1.f), rounded(y.size(), -1.f);
        qmmT(x.data(), cols, m, exact, y.data(), rows, true);
        qmmT(x.data(), cols, m, p.q, rounded.data(), rows, true);
        if (path.isa != Isa::portable && !(kernelBf16() && !int8DotProductKernel())) {
          std::vector<float> twoBytes(y.size(), -4.f);
          qmmT(x.data(), cols, m, two, twoBytes.data(), rows, true);
          ASSERT_EQ(y, twoBytes) << "two bytes, " << what;
        }
        for (int64_t j = 0; j < m; ++j)
          for (int64_t r = 0; r < rows; ++r) {
            double ref = 0, mag = 0;
            for (int64_t k = 0; k < cols; ++k) {
              ref += double(x[size_t(j * cols + k)]) * dq[size_t(r * cols + k)];
              mag += std::fabs(double(x[size_t(j * cols + k)]) * dq[size_t(r * cols + k)]);
            }
            ASSERT_NEAR(y[size_t(j * rows + r)], ref, mag / 256 * 1.001 + 1e-5) << what << " row " << j << " out " << r;
          }
        std::vector<float> ya(y.size(), -2.f), yb(y.size(), -3.f);
        const tensor::qk::Run runs[2] = {{x.data(), cols, m, &p.q, ya.data(), rows, true},
                                         {x.data(), cols, m, &exact, yb.data(), rows, true}};
        qmmRuns(runs, 2, true);
        ASSERT_EQ(ya, rounded) << "runs, " << what;
        ASSERT_EQ(yb, y) << "runs, " << what;
      }
    }
  }
}

// The byte panels each CPU class takes: AVX-512 VNNI where the avx512 choice is in force and the
// CPU has it, AVX-VNNI's 256-bit dot products at the avx2 choice (Intel's 12th to 14th
// generations, or TENSOR_ISA=avx2 on a newer CPU), AVX2's multiply-adds wherever the dot
// products are missing or turned off, none below AVX2. The integer decode kernels take the dot
// products exactly where the panels do.
TEST(QuantizedKernels, PromptBytePanelsFollowTheCpuFeatures) {
  const CpuFeatures old{}, zen3{.avx2 = true}, alderLake{.avx2 = true, .avxVnni = true},
      skylakeX{.avx2 = true, .avx512 = true}, zen4{.avx2 = true, .avx512 = true, .avx512Vnni = true, .avx512Bf16 = true},
      zen5{.avx2 = true, .avx512 = true, .avxVnni = true, .avx512Vnni = true, .avx512Bf16 = true};
  struct Case { const char* cpu; const CpuFeatures& f; Isa isa; bool dot; PromptBytes want; };
  const Case kCases[] = {
      {"no AVX2", old, Isa::portable, true, PromptBytes::none},
      {"Zen 3", zen3, Isa::avx2, true, PromptBytes::avx2},
      {"Alder Lake", alderLake, Isa::avx2, true, PromptBytes::avxVnni},
      {"Alder Lake", alderLake, Isa::avx2, false, PromptBytes::avx2},
      {"Alder Lake", alderLake, Isa::portable, true, PromptBytes::none},
      {"Skylake-X", skylakeX, Isa::avx512, true, PromptBytes::avx2},
      {"Zen 4", zen4, Isa::avx512, true, PromptBytes::avx512Vnni},
      {"Zen 4", zen4, Isa::avx2, true, PromptBytes::avx2},  // no 256-bit dot product without AVX-512
      {"Zen 5", zen5, Isa::avx512, true, PromptBytes::avx512Vnni},
      {"Zen 5", zen5, Isa::avx512, false, PromptBytes::avx2},
      {"Zen 5", zen5, Isa::avx2, true, PromptBytes::avxVnni},
      {"Zen 5", zen5, Isa::avx2, false, PromptBytes::avx2},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(promptBytesFor(c.f, c.isa, c.dot), c.want)
        << c.cpu << " at " << isaName(c.isa) << (c.dot ? "" : " without dot products");
  // This CPU, on each of its paths and switches.
  tensortest::BestPathAtExit restore;
  for (Isa isa : int8Paths())
    for (bool dot : {true, false}) {
      setKernelIsa(isa);
      setByteDotProducts(dot);
      setPrefillBytes(true);
      const PromptBytes kind = promptBytes();
      EXPECT_EQ(kind, promptBytesFor(cpuFeatures(), isa, dot)) << isaName(isa) << " dot " << dot;
      EXPECT_EQ(int8DotProductKernel(), kind == PromptBytes::avx512Vnni || kind == PromptBytes::avxVnni)
          << isaName(isa) << " dot " << dot;
      setPrefillBytes(false);
      EXPECT_EQ(promptBytes(), PromptBytes::none) << isaName(isa) << " dot " << dot;
    }
}

// The byte panel variants differ only in how they form a group's integer sums, which are exact
// (AVX2's multiply-adds over 8-bit codes stored as c − 128, the others over the codes as they
// are, their sums started at −centre·Σx̂): every product comes out with the same bits on every
// path. A prompt alone (partial panels and tiles), and runs of a few rows of inputs of their own
// (below eight rows straight from the weight's rows on AVX2's panels).
TEST(QuantizedKernels, BytePanelVariantsGiveOneAnothersBits) {
  const std::vector<BytePath> paths = bytePaths();
  if (paths.size() < 2) GTEST_SKIP() << "one byte panel path on this CPU";
  tensortest::BestPathAtExit restore;
  const int64_t K = 256, N = 45;
  struct Lengths { int64_t first, m; };
  constexpr Lengths kRuns[] = {{0, 45}, {45, 3}, {48, 7}, {55, 9}, {64, 20}};
  const std::vector<float> x = tensortest::randn(84 * K, 41, 2.f);
  for (const Format& f : {Format{Mode::affine, 4, 64, ScaleType::bf16}, Format{Mode::affine, 4, 128, ScaleType::f32},
                          Format{Mode::affine, 8, 64, ScaleType::bf16}, Format{Mode::affine, 8, 32, ScaleType::f16}}) {
    Packed p = pack(tensortest::randn(N * K, 42), N, K, f);
    std::vector<float> first;
    const BytePath* firstPath = nullptr;
    for (const BytePath& path : paths) {
      path.use();
      setThreadCount(8);
      std::vector<float> y(size_t(84 * N), -9.f);
      qmmT(x.data(), K, kRuns[0].m, p.q, y.data(), N, true);
      std::vector<tensor::qk::Run> runs;
      for (const Lengths& r : kRuns)
        if (r.first > 0) runs.push_back({x.data() + r.first * K, K, r.m, &p.q, y.data() + r.first * N, N, true});
      qmmRunsRowwise(runs.data(), int64_t(runs.size()));
      if (!firstPath) {
        first = y, firstPath = &path;
        continue;
      }
      for (size_t i = 0; i < y.size(); ++i)
        ASSERT_EQ(y[i], first[i]) << path.name << " against " << firstPath->name << ", " << f.bits << "-bit, groups of "
                                  << f.groupSize << ", input row " << i / N << " weight row " << i % N;
    }
  }
  setThreadCount(0);
}

// A short prompt's products over the codes as stored give the bits of the byte panels they stand
// in for: 4- and 8-bit weights in groups of 32 (half a register of codes at a time), 64 and 128
// (a group in parts), scales of 16 and 32 bits, stored and packed rows, one input byte and two,
// weight rows that leave part of a block empty, row counts across the kernels' range and their
// tiles. They are taken on one thread only, and only when turned on.
TEST(QuantizedKernels, ShortPromptKernelsGiveTheBytePanelsBits) {
  setThreadCount(1);
  EXPECT_FALSE(shortPromptKernels(kBytePanelRows));
  setShortPromptKernels(true);
  EXPECT_FALSE(shortPromptKernels(kBytePanelRows - 1));
  EXPECT_TRUE(shortPromptKernels(kBytePanelRows));
  EXPECT_TRUE(shortPromptKernels(kShortPromptRows - 1));
  EXPECT_FALSE(shortPromptKernels(kShortPromptRows));
  setThreadCount(8);
  EXPECT_FALSE(shortPromptKernels(kBytePanelRows));
  setShortPromptKernels(false);
  setThreadCount(1);
  if (!cpuFeatures().avx512Vnni) GTEST_SKIP() << "no AVX-512 VNNI: the byte panels alone";
  tensortest::BestPathAtExit restore;
  bytePaths()[0].use();
  const int64_t K = 1024, N = 45;
  const std::vector<float> x = tensortest::randn(kShortPromptRows * K, 43, 2.f);
  for (const Format& f : {Format{Mode::affine, 4, 32, ScaleType::f16}, Format{Mode::affine, 4, 64, ScaleType::bf16},
                          Format{Mode::affine, 4, 128, ScaleType::f32}, Format{Mode::affine, 8, 32, ScaleType::bf16},
                          Format{Mode::affine, 8, 64, ScaleType::f16}, Format{Mode::affine, 8, 128, ScaleType::bf16}}) {
    Packed p = pack(tensortest::randn(N * K, 44), N, K, f);
    QMatrix two = p.q;
    two.twoBytePromptInput = true;
    for (const QMatrix& q : {p.q, packedRows(p.q), two})
      for (int64_t m = kBytePanelRows; m < kShortPromptRows; ++m) {
        ASSERT_TRUE(takesPromptPanels(m, q, true));
        std::vector<float> want(size_t(m * N), -9.f), got(size_t(m * N), -7.f);
        setShortPromptKernels(false);
        qmmT(x.data(), K, m, q, want.data(), N, true);
        setShortPromptKernels(true);
        qmmT(x.data(), K, m, q, got.data(), N, true);
        for (size_t i = 0; i < got.size(); ++i)
          ASSERT_EQ(got[i], want[i]) << f.bits << "-bit, groups of " << f.groupSize << (q.packed ? ", packed" : "")
                                     << (q.twoBytePromptInput ? ", two bytes" : "") << ", " << m
                                     << " rows: input row " << i / N << " weight row " << i % N;
      }
  }
  setShortPromptKernels(false);
  setThreadCount(0);
}

// A product that takes its last input row apart gives the rows before it the bits of a product
// of those rows alone and the last row those of a product of that row alone (a decoding step's),
// on every byte panel path and the integer kernels, on one thread and many: 4- and 8-bit weights,
// one input byte and two, a pair of weights of one input (joined in one piece of work) beside one
// that keeps its input exact (taken apart), row counts on each side of the kernels' limits. With
// the input written on demand (Run::fill, its buffer NaN until then) every row is written before
// it is read, once, and the values are the same.
TEST(QuantizedKernels, APromptsLastRowTakenApartGetsTheOneRowProductsBits) {
  tensortest::BestPathAtExit restore;
  const int64_t K = 256, N = 70, kMaxRows = 70;
  const std::vector<float> x = tensortest::randn(kMaxRows * K, 45, 2.f);
  Packed a = pack(tensortest::randn(N * K, 46), N, K, Format{Mode::affine, 4, 64, ScaleType::bf16});
  Packed b = pack(tensortest::randn(N * K, 47), N, K, Format{Mode::affine, 8, 32, ScaleType::f16});
  QMatrix twoBytes = a.q, exact = b.q;
  twoBytes.twoBytePromptInput = true;
  exact.exactPromptInput = true;
  struct Path {
    std::string name;
    std::function<void()> use;
  };
  std::vector<Path> paths{{"integer kernels", [] { setPrefillBytes(false); }}};
  for (const BytePath& p : bytePaths()) paths.push_back({p.name, [p] { p.use(); }});
  for (const Path& path : paths)
    for (int threads : {1, 8})
      for (const std::vector<const QMatrix*>& ws : std::vector<std::vector<const QMatrix*>>{
               {&a.q, &b.q}, {&twoBytes, &a.q, &exact}, {&exact}})
        for (int64_t m : {2, 5, 13, 16, 17, 33, 70}) {
          path.use();
          setThreadCount(threads);
          const std::string what = path.name + ", " + std::to_string(threads) + " threads, " +
                                   std::to_string(ws.size()) + " weights, " + std::to_string(m) + " rows";
          const size_t n = ws.size();
          std::vector<std::vector<float>> want(n, std::vector<float>(size_t(m * N), -9.f));
          for (size_t i = 0; i < n; ++i) {
            qmmT(x.data(), K, m - 1, *ws[i], want[i].data(), N, true);
            qmmT(x.data() + (m - 1) * K, K, 1, *ws[i], want[i].data() + (m - 1) * N, N, true);
          }
          for (bool onDemand : {false, true}) {
            std::vector<float> rows(size_t(m * K), std::numeric_limits<float>::quiet_NaN());
            std::vector<std::atomic<int>> writes(static_cast<size_t>(m));
            auto fill = [&](int64_t r0, int64_t r1) {
              for (int64_t r = r0; r < r1; ++r) writes[size_t(r)].fetch_add(1);
              std::copy(x.begin() + r0 * K, x.begin() + r1 * K, rows.begin() + r0 * K);
            };
            const RangeFn fillFn(fill);
            std::vector<std::vector<float>> got(n, std::vector<float>(size_t(m * N), -7.f));
            std::vector<tensor::qk::Run> runs;
            for (size_t i = 0; i < n; ++i)
              runs.push_back({onDemand ? rows.data() : x.data(), K, m, ws[i], got[i].data(), N, true, nullptr,
                              onDemand ? &fillFn : nullptr});
            qmmRunsLastRowApart(runs.data(), int64_t(n));
            for (int64_t r = 0; r < m && onDemand; ++r) ASSERT_EQ(writes[size_t(r)].load(), 1) << what << ", row " << r;
            for (size_t i = 0; i < n; ++i)
              for (size_t j = 0; j < got[i].size(); ++j)
                ASSERT_EQ(got[i][j], want[i][j]) << what << (onDemand ? ", written on demand" : "") << ": weight "
                                                 << i << ", input row " << j / N << " weight row " << j % N;
          }
        }
  setThreadCount(0);
}

// The byte panels unpacked on 512-bit registers hold the bytes of the 256-bit unpacking: the
// products come out with the same bits. 4- and 8-bit weights in groups of 64 and 128 (a group in
// steps), scales of 32 and 16 bits, stored and packed rows, one input byte and two, a last panel
// of 13 rows, and 20 groups a row (16 groups' scales at a time, then 4), on one thread and eight.
TEST(QuantizedKernels, WidePanelUnpackingGivesTheNarrowOnesBits) {
  if (!cpuFeatures().avx512Vnni) GTEST_SKIP() << "no AVX-512 VNNI: the 256-bit unpacking alone";
  tensortest::BestPathAtExit restore;
  bytePaths()[0].use();
  // (17 rows: the panels on one thread too, and a last tile of 5.)
  const int64_t N = 45, m = 17;
  for (const Format& f : {Format{Mode::affine, 4, 64, ScaleType::bf16}, Format{Mode::affine, 4, 128, ScaleType::f32},
                          Format{Mode::affine, 8, 64, ScaleType::f16}, Format{Mode::affine, 8, 128, ScaleType::bf16}}) {
    const int64_t K = 20 * f.groupSize;
    const std::vector<float> x = tensortest::randn(m * K, 45, 2.f);
    Packed p = pack(tensortest::randn(N * K, 46), N, K, f);
    QMatrix two = p.q;
    two.twoBytePromptInput = true;
    for (int threads : {1, 8})
      for (const QMatrix& q : {p.q, packedRows(p.q), two}) {
        setThreadCount(threads);
        std::vector<float> want(size_t(m * N), -9.f), got(size_t(m * N), -7.f);
        setPackPanelsWide(false);
        qmmT(x.data(), K, m, q, want.data(), N, true);
        setPackPanelsWide(true);
        qmmT(x.data(), K, m, q, got.data(), N, true);
        for (size_t i = 0; i < got.size(); ++i)
          ASSERT_EQ(got[i], want[i]) << f.bits << "-bit, groups of " << f.groupSize << (q.packed ? ", packed" : "")
                                     << (q.twoBytePromptInput ? ", two bytes" : "") << ", " << threads
                                     << " threads: input row " << i / N << " weight row " << i % N;
      }
  }
  setThreadCount(0);
}

// The extreme codes against the extreme bytes: weights of ±1 only (codes 0 and the top code,
// both neighbours of a pair alike) against inputs of ±A only (every byte ±127), signs mixed so
// that pairs of code 0 meet −127 twice: the largest sums the byte multiply-adds can be asked
// for. Rounding such an input is exact, so the product is the float one up to summation order; a
// 16-bit sum that saturated or wrapped would be off by thousands of times the scale. Weights of
// 4 and 8 bits, groups of 32, 64 and 128, weight rows that leave part of a panel empty, and input
// row counts that leave part of a tile, with and without splitting over threads. On two bytes
// the same weights against inputs whose both bytes are at their largest: each group's step
// exactly 2⁻⁴ (its first element ±127·2⁻⁴) and every other element (126 + 127/256)·2⁻⁴ (bytes
// ±126 and ±127), which two bytes hold exactly.
TEST(QuantizedKernels, BytePanelProductsHoldAtTheExtremeCodesAndInputs) {
  if (!cpuFeatures().avx2) GTEST_SKIP() << "no byte kernels on this CPU";
  tensortest::BestPathAtExit restore;
  setPrefillBytes(true);
  struct Shape { int bits, gs; int64_t rows, cols, m; };
  constexpr Shape kShapes[] = {{8, 32, 23, 96, 33}, {8, 64, 37, 192, 45}, {8, 128, 5, 256, 35},
                               {8, 64, 16, 128, 32}, {4, 64, 19, 128, 34}, {4, 32, 40, 64, 37}};
  for (const BytePath& path : bytePaths()) {
    path.use();
    ASSERT_EQ(promptBytes(), path.kind) << path.name;
    for (const Shape& c : kShapes) {
      std::vector<float> w(size_t(c.rows * c.cols)), x(size_t(c.m * c.cols)), x2(x.size());
      for (int64_t r = 0; r < c.rows; ++r)
        for (int64_t k = 0; k < c.cols; ++k) w[size_t(r * c.cols + k)] = (k / 2 + r) % 2 ? 1.f : -1.f;
      for (int64_t j = 0; j < c.m; ++j)
        for (int64_t k = 0; k < c.cols; ++k) {
          const float a = 0.5f * float(k / c.gs + 1);
          // Row 0 all −A: every pair of code 0 at its largest sum.
          const bool negative = j == 0 || (k / 2 + 3 * j + k / 7) % 3;
          x[size_t(j * c.cols + k)] = negative ? -a : a;
          x2[size_t(j * c.cols + k)] = (negative ? -1.f : 1.f) * (k % c.gs ? 126.f + 127.f / 256 : 127.f) / 16;
        }
      Packed p = pack(w, c.rows, c.cols, {Mode::affine, c.bits, c.gs, ScaleType::f32});
      QMatrix two = p.q;
      two.twoBytePromptInput = true;
      std::vector<float> dq(w.size());
      dequantizeRows(p.q, 0, c.rows, dq.data());
      const std::string what = std::string(path.name) + " bits " + std::to_string(c.bits) + " gs " +
                               std::to_string(c.gs) + " rows " + std::to_string(c.rows) + " m " + std::to_string(c.m);
      ASSERT_EQ(dq[0], -1.f) << what;  // code 0 decodes to the bias
      for (const auto& [q, in, form] : {std::tuple{&p.q, &x, "one byte"}, std::tuple{&two, &x2, "two bytes"}})
        for (int threads : {1, 8}) {
          setThreadCount(threads);
          std::vector<float> y(size_t(c.m * c.rows), -7.f);
          qmmT(in->data(), c.cols, c.m, *q, y.data(), c.rows, true);
          for (int64_t j = 0; j < c.m; ++j)
            for (int64_t r = 0; r < c.rows; ++r) {
              double ref = 0, mag = 0;
              for (int64_t k = 0; k < c.cols; ++k) {
                const double t = double(dq[size_t(r * c.cols + k)]) * (*in)[size_t(j * c.cols + k)];
                ref += t;
                mag += std::fabs(t);
              }
              ASSERT_NEAR(y[size_t(j * c.rows + r)], ref, 1e-5 * mag + 1e-5)
                  << what << ", " << form << ", threads " << threads << " input row " << j << " weight row " << r;
            }
        }
    }
  }
  setThreadCount(0);
}

// Weights that sit at the middle code of their group but for its two ends, against inputs with
// one large value a group (so each group's step is coarse): counted from the middle, the codes
// meet the rounding of the input in the two ends only, and the products stay within that bound
// (codes counted from 0 meet it everywhere, some thirty times the bound here). Every byte path,
// with the few-row products of 4-bit weights as well.
TEST(QuantizedKernels, BytePanelsMeetTheInputsRoundingOnlyWhereTheWeightLeavesItsMiddle) {
  if (!cpuFeatures().avx2) GTEST_SKIP() << "no byte kernels on this CPU";
  tensortest::BestPathAtExit restore;
  setPrefillBytes(true);
  const int64_t K = 256, N = 24, gs = 128;
  for (int bits : {4, 8}) {
    const float top = float((1 << bits) - 1), centre = float(1 << (bits - 1));
    std::vector<float> w(size_t(N * K));
    for (int64_t r = 0; r < N; ++r)
      for (int64_t k = 0; k < K; ++k)
        w[size_t(r * K + k)] = k % gs == 0 ? -1.f : k % gs == 1 ? 1.f : -1.f + 2.f * centre / top;
    Packed p = pack(w, N, K, {Mode::affine, bits, int(gs), ScaleType::f32});
    std::vector<float> dq(w.size());
    dequantizeRows(p.q, 0, N, dq.data());
    for (const BytePath& path : bytePaths()) {
      path.use();
      for (const int64_t m : {int64_t(40), int64_t(5)}) {
        std::vector<float> x = tensortest::randn(m * K, 91 + uint32_t(m), 1.f);
        for (int64_t j = 0; j < m; ++j)
          for (int64_t g = 0; g < K / gs; ++g) x[size_t(j * K + g * gs + 7)] = 60.f;
        std::vector<float> y(size_t(m * N), -1.f);
        // Five rows of their own go to the few-row products on AVX2 (the panels on AVX-512).
        const PromptInput in{x.data(), K, m};
        const kernels::bf16dot::QuantizedProduct product{&p.q, y.data(), N};
        const int inputOf = 0;
        if (path.kind == PromptBytes::avx512Vnni) prefillBytesAvx512Vnni(x.data(), K, m, &product, 1);
        else if (path.kind == PromptBytes::avxVnni) prefillBytesAvxVnniMany(&in, 1, &inputOf, &product, 1, nullptr);
        else prefillBytesAvx2Many(&in, 1, &inputOf, &product, 1, nullptr);
        for (int64_t j = 0; j < m; ++j)
          for (int64_t r = 0; r < N; ++r) {
            double ref = 0, bound = 0;
            for (int64_t k = 0; k < K; ++k) {
              const double xv = x[size_t(j * K + k)];
              double amax = 0;
              for (int64_t e = k / gs * gs; e < (k / gs + 1) * gs; ++e) amax = std::max(amax, double(std::fabs(x[size_t(j * K + e)])));
              const double s = loadScale(p.q.scales, p.q.scaleType, r * (K / gs) + k / gs, p.q.mode),
                           b = loadScale(p.q.biases, p.q.scaleType, r * (K / gs) + k / gs, p.q.mode);
              ref += xv * dq[size_t(r * K + k)];
              bound += std::fabs(dq[size_t(r * K + k)] - b - centre * s) * amax / 254;
            }
            ASSERT_NEAR(y[size_t(j * N + r)], ref, bound * 1.001 + 1e-4)
                << path.name << " bits " << bits << " m " << m << " input row " << j << " weight row " << r;
          }
      }
    }
  }
}

// Products of inputs of their own through qmmRuns (a mixture's experts, each over the rows routed
// to it) share one piece of work on AVX2's byte panels (with or without AVX-VNNI), those of
// kBytePanelRows rows and more (with AVX-512 VNNI each keeps its own). Each comes out bit for bit
// as qmmT gives it alone, fewer rows on the paths they take alone. Every output row is reported
// done exactly once, on 1 and 8 threads, for 4- and 8-bit weights mixed in one call and weight
// rows that leave panels part empty.
TEST(QuantizedKernels, ProductsOfInputsOfTheirOwnShareTheBytePanelsAndKeepTheirValues) {
  if (!cpuFeatures().avx2) GTEST_SKIP() << "no byte kernels on this CPU";
  tensortest::BestPathAtExit restore;
  setPrefillBytes(true);
  const int64_t K = 256;
  struct Expert { int bits; int64_t rows, m; };
  constexpr Expert kExperts[] = {{8, 40, 33}, {8, 40, 17}, {4, 23, 64}, {8, 70, 5}, {4, 40, 20}, {8, 16, 45}, {4, 40, 13}};
  constexpr int n = int(std::size(kExperts));
  std::vector<Packed> packed;
  std::vector<std::vector<float>> xs;
  for (int e = 0; e < n; ++e) {
    const Expert& c = kExperts[e];
    packed.push_back(pack(tensortest::randn(c.rows * K, 90 + uint32_t(e)), c.rows, K, {Mode::affine, c.bits, 64, ScaleType::bf16}));
    xs.push_back(tensortest::randn(c.m * K, 100 + uint32_t(e), 2.f));
  }
  for (const BytePath& path : bytePaths()) {
    path.use();
    for (int threads : {1, 8}) {
      setThreadCount(threads);
      const std::string what = std::string(path.name) + ", " + std::to_string(threads) + " threads";
      std::vector<std::vector<float>> ys(n);
      std::vector<tensor::qk::Run> runs;
      for (int e = 0; e < n; ++e) {
        ys[size_t(e)].assign(size_t(kExperts[e].m * kExperts[e].rows), -5.f);
        runs.push_back({xs[size_t(e)].data(), K, kExperts[e].m, &packed[size_t(e)].q, ys[size_t(e)].data(), kExperts[e].rows, true});
      }
      std::vector<std::atomic<int>> reported(size_t(n * 128));
      auto done = [&](int64_t run, int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) reported[size_t(run * 128 + r)].fetch_add(1);
      };
      const RunRangeFn doneFn(done);
      qmmRuns(runs.data(), n, true, &doneFn);
      for (int e = 0; e < n; ++e) {
        const Expert& c = kExperts[e];
        const std::string which = what + ", expert " + std::to_string(e);
        for (int64_t r = 0; r < c.rows; ++r) ASSERT_EQ(reported[size_t(e * 128 + r)].load(), 1) << which << " row " << r;
        std::vector<float> alone(ys[size_t(e)].size(), -6.f);
        qmmT(xs[size_t(e)].data(), K, c.m, packed[size_t(e)].q, alone.data(), c.rows, true);
        ASSERT_EQ(ys[size_t(e)], alone) << which;
      }
    }
  }
  setThreadCount(0);
}

// A prompt's products give each row the bits it has among any other number of rows, on every path
// (the panels and, for a few rows, the products straight from the weight's rows; the integer
// kernels where the panels are off; the float panels for float input), so chunks and expert runs of
// any length agree: a run alone, and runs of several weights (the second with its rows repacked
// into blocks of four) in one call.
TEST(QuantizedKernels, RowwiseProductsGiveARowTheSameBitsAmongAnyNumberOfRows) {
  tensortest::BestPathAtExit restore;
  const int64_t K = 256, M = 70, N = 40;
  const std::vector<float> x = tensortest::randn(M * K, 31, 2.f);
  struct Lengths { int64_t first, m; };
  constexpr Lengths kRuns[] = {{0, 1}, {1, 3}, {4, 15}, {19, 16}, {35, 31}, {30, 33}, {0, 70}};
  for (const Format& f : {Format{Mode::affine, 4, 64, ScaleType::bf16}, Format{Mode::affine, 4, 128, ScaleType::f16},
                          Format{Mode::affine, 6, 64, ScaleType::bf16}, Format{Mode::affine, 8, 64, ScaleType::bf16}}) {
    const int bits = f.bits;
    Packed a = pack(tensortest::randn(N * K, 32), N, K, f);
    Packed bRows = pack(tensortest::randn(N * K, 33), N, K, f);
    const QMatrix b = bits == 6 ? bRows.q : packedRows(bRows.q);  // (six-bit rows are not repacked)
    // Each instruction set, and AVX2 once more without the byte dot products where it has them.
    std::vector<std::pair<Isa, bool>> paths;
    for (Isa isa : isas()) paths.push_back({isa, true});
    if (cpuFeatures().avxVnni) paths.push_back({Isa::avx2, false});
    for (const auto& [isa, dot] : paths)
      for (bool panels : {true, false})
        for (bool round : {true, false}) {
          setKernelIsa(isa);
          setByteDotProducts(dot);
          setPrefillBytes(panels);
          const std::string what = std::string(isaName(isa)) + (dot ? "" : " without dot products") + ", " +
                                   std::to_string(bits) + "-bit, groups of " +
                                   std::to_string(f.groupSize) +
                                   (panels ? "" : ", no byte panels") + (round ? ", rounded" : ", float");
          std::vector<float> all(size_t(M * N)), allB(size_t(M * N));
          qmmTRowwise(x.data(), K, M, a.q, all.data(), N, round);
          qmmTRowwise(x.data(), K, M, b, allB.data(), N, round);
          std::vector<float> alone(size_t(M * N), -7.f), together(size_t(M * N), -7.f), togetherB(size_t(M * N), -7.f);
          std::vector<tensor::qk::Run> runs;
          for (const Lengths& r : kRuns) {
            const float* in = x.data() + r.first * K;
            qmmTRowwise(in, K, r.m, a.q, alone.data(), N, round);
            for (int64_t i = 0; i < r.m * N; ++i)
              ASSERT_EQ(alone[size_t(i)], all[size_t(r.first * N + i)]) << what << ", " << r.m << " rows at " << i;
            if (r.m == M) continue;
            runs.push_back({in, K, r.m, &a.q, together.data() + r.first * N, N, round});
            runs.push_back({in, K, r.m, &b, togetherB.data() + r.first * N, N, round});
          }
          // Runs that overlap write the same values; the last one a row falls in is checked.
          qmmRunsRowwise(runs.data(), int64_t(runs.size()));
          for (int64_t i = 0; i < 66 * N; ++i) {
            ASSERT_EQ(together[size_t(i)], all[size_t(i)]) << what << ", runs at " << i;
            ASSERT_EQ(togetherB[size_t(i)], allB[size_t(i)]) << what << ", second weight's runs at " << i;
          }
        }
  }
}

// Affine 8-bit quantization (a cache's every key and value) takes the vector path where the CPU
// has one: the same codes, scales and biases as the portable loop, for every scale type, with
// constant groups, values on half steps and wide ranges among random ones.
TEST(QuantizedKernels, EightBitQuantizationGivesThePortableBitsOnEveryPath) {
  const int64_t rows = 7, cols = 128;
  std::vector<float> x = tensortest::randn(rows * cols, 61, 3.f);
  for (int64_t i = 0; i < cols; ++i) {
    x[size_t(cols + i)] = 0.25f;                              // one value: scale 0
    x[size_t(2 * cols + i)] = float(i % 64) * 0.5f;           // half steps of a power-of-two scale
    x[size_t(3 * cols + i)] = (i % 2 ? 1e6f : -1e-3f) * float(i + 1);
  }
  for (ScaleType st : {ScaleType::f32, ScaleType::f16, ScaleType::bf16})
    for (int gs : {32, 64}) {
      const Format f{Mode::affine, 8, gs, st};
      setKernelIsa(Isa::portable);
      const Packed want = pack(x, rows, cols, f);
      for (Isa isa : isas()) {
        setKernelIsa(isa);
        const Packed got = pack(x, rows, cols, f);
        EXPECT_EQ(got.w, want.w) << isaName(isa) << " gs " << gs << " scale type " << int(st);
        EXPECT_EQ(got.scales, want.scales) << isaName(isa) << " gs " << gs;
        EXPECT_EQ(got.biases, want.biases) << isaName(isa) << " gs " << gs;
      }
    }
  setKernelIsa(Isa::avx512);
}

// Enough rows that the product is split over threads: every thread reads the input prepared once by
// the calling thread, so the result is the one-thread result bit for bit.
// Inputs of up to 8,192 values are made into integers by every thread for itself, wider ones once.
TEST(QuantizedKernels, DecodeProductsSplitOverThreadsGiveTheOneThreadResult) {
  struct Shape {
    int64_t rows, cols;
  };
  for (const Shape& shape : {Shape{4099, 256}, Shape{260, 8448}}) {
    const int64_t rows = shape.rows, cols = shape.cols;
    for (int bits : {4, 6, 8}) {
      Packed p = pack(tensortest::randn(rows * cols, 51), rows, cols, {Mode::affine, bits, 64, ScaleType::bf16});
      for (int64_t m : {1, 3}) {
        std::vector<float> x = tensortest::randn(m * cols, 52);
        std::vector<float> one(size_t(m * rows)), many(size_t(m * rows));
        setThreadCount(1);
        qmmT(x.data(), cols, m, p.q, one.data(), rows, true);
        setThreadCount(4);
        qmmT(x.data(), cols, m, p.q, many.data(), rows, true);
        setThreadCount(0);
        for (size_t i = 0; i < one.size(); ++i)
          ASSERT_EQ(one[i], many[i]) << cols << " columns, bits " << bits << " m " << m << " at " << i;
      }
    }
  }
}

#if defined(__x86_64__)
using Int8Variant = void (*)(const Int8Input&, const QMatrix&, float*, int64_t, int64_t, int64_t, float*);

// Each variant of the integer kernels this CPU can run, to be called directly.
static std::vector<std::pair<const char*, Int8Variant>> int8Variants() {
  const CpuFeatures& f = cpuFeatures();
  std::vector<std::pair<const char*, Int8Variant>> variants;
  if (f.avx2) variants.push_back({"avx2", qmmTInt8Avx2});
  if (f.avx2 && f.avxVnni) variants.push_back({"avx-vnni", qmmTInt8AvxVnni});
  if (f.avx512) variants.push_back({"avx512", qmmTInt8Avx512});
  if (f.avx512 && f.avx512Vnni) variants.push_back({"avx512-vnni", qmmTInt8Avx512Vnni});
  return variants;
}

// Each variant, called directly: a CPU without byte dot products takes the multiply-add ones,
// which a CPU with them would never pick, so they are checked here against the portable kernel
// (the same integer sums, so equal to float rounding).
TEST(QuantizedKernels, EveryIntegerKernelVariantMatchesThePortableOne) {
  const auto variants = int8Variants();
  if (variants.empty()) GTEST_SKIP() << "no x86 vector kernels on this CPU";
  struct Case {
    int bits, gs;
    int64_t rows, cols;
    ScaleType st = ScaleType::bf16;
  };
  // Scales and biases of each float type too, on rows of several blocks of four and a short one,
  // whose groups end past the last eight or four (a row's scale and bias terms taken one at a time).
  const Case cases[] = {{4, 32, 9, 1088}, {4, 64, 7, 448}, {4, 128, 5, 384}, {8, 32, 9, 1088}, {8, 64, 7, 448},
                        {8, 128, 6, 384}, {8, 32, 5, 96},   {6, 32, 9, 1088}, {6, 64, 7, 448}, {6, 128, 5, 384},
                        {6, 32, 5, 96},   {4, 64, 21, 832, ScaleType::f16}, {4, 32, 14, 704, ScaleType::f32},
                        {8, 64, 13, 576, ScaleType::f16}, {6, 64, 17, 320, ScaleType::f32}};
  for (const Case& c : cases) {
    Packed p = pack(tensortest::randn(c.rows * c.cols, 61), c.rows, c.cols, {Mode::affine, c.bits, c.gs, c.st});
    for (int64_t m : {1, 2, 3, 4, 5, 7, 18}) {
      std::vector<float> x = tensortest::randn(m * c.cols, 62 + uint32_t(m), 2.f);
      Int8Input in;
      prepareInt8(x.data(), c.cols, m, p.q, in);
      std::vector<float> want(size_t(m * c.rows)), scratch(size_t(4 * p.q.groups()));
      qmmTInt8Portable(in, p.q, want.data(), c.rows, 0, c.rows);
      for (const auto& [name, run] : variants) {
        std::vector<float> y(want.size(), -1.f), yp(want.size(), -2.f);
        run(in, p.q, y.data(), c.rows, 0, c.rows, scratch.data());
        for (size_t i = 0; i < y.size(); ++i)
          ASSERT_NEAR(y[i], want[i], 1e-5 * std::fabs(want[i]) + 1e-3)
              << name << " bits " << c.bits << " gs " << c.gs << " m " << m << " at " << i;
        if (m == 5) {
          // The fifth row, taken alone by the few-rows kernel, has the bits of a decode step's
          // one-row kernel (chunks summed in the same order, odd chunk counts included).
          Int8Input one;
          prepareInt8(x.data() + 4 * c.cols, c.cols, 1, p.q, one);
          std::vector<float> y1(size_t(c.rows), -4.f);
          run(one, p.q, y1.data(), c.rows, 0, c.rows, scratch.data());
          ASSERT_EQ(y1, std::vector<float>(y.begin() + 4 * c.rows, y.end())) << name << " bits " << c.bits << " gs " << c.gs;
        }
        // The rows repacked into blocks of four: the same sums in the same order. (Six-bit rows
        // are never repacked; their bands are checked where they lie.)
        const QMatrix packed = c.bits == 6 ? p.q : packedRows(p.q);
        run(in, packed, yp.data(), c.rows, 0, c.rows, scratch.data());
        ASSERT_EQ(yp, y) << name << " packed rows, bits " << c.bits << " gs " << c.gs << " m " << m;
        // Bands that start inside a block of four (rows taken four at a time across two blocks).
        // Decode-sized inputs only: with kGemmRows rows and more, rows are taken in pairs whose
        // sums are formed in another order than a single row's.
        for (int64_t split : {int64_t(1), int64_t(3)}) {
          if (m >= kGemmRows) break;
          std::vector<float> ys(want.size(), -3.f);
          run(in, packed, ys.data(), c.rows, 0, split, scratch.data());
          run(in, packed, ys.data(), c.rows, split, c.rows, scratch.data());
          ASSERT_EQ(ys, y) << name << " packed rows split at " << split << ", bits " << c.bits << " m " << m;
        }
      }
    }
    if (c.bits == 6) continue;
    // A prompt's float panels decoded from the packed rows are those of the rows as stored.
    std::vector<float> panel(size_t(c.cols * kernels::kPanelCols)), fromPacked(panel.size());
    ASSERT_TRUE(packPanelTAvx2(p.q, 0, int(std::min<int64_t>(c.rows, kernels::kPanelCols)), panel.data()));
    ASSERT_TRUE(packPanelTAvx2(packedRows(p.q), 0, int(std::min<int64_t>(c.rows, kernels::kPanelCols)), fromPacked.data()));
    EXPECT_EQ(fromPacked, panel) << "panel, bits " << c.bits << " gs " << c.gs;
  }
}

// A decode step's row over 4-bit weights on the kernels without byte dot products reads its input
// as 16-bit elements (Int8Input::wide): the bits of the same kernels over its two bytes, on rows
// as stored and packed, groups of 32 (two a chunk), 64 and 128, odd chunk counts, and inputs
// whose blocks hold both bytes' extremes.
TEST(QuantizedKernels, OneRowOverSixteenBitElementsGivesTheTwoBytesBits) {
  if (!cpuFeatures().avx2) GTEST_SKIP() << "no AVX2 on this CPU";
  const std::pair<const char*, Int8Variant> variants[] = {{"avx2", qmmTInt8Avx2}, {"avx512", qmmTInt8Avx512}};
  struct Case { int gs; int64_t rows, cols; };
  const Case cases[] = {{64, 45, 448}, {32, 23, 1088}, {128, 13, 384}, {64, 9, 64}};
  setByteDotProducts(false);
  for (const Case& c : cases) {
    Packed p = pack(tensortest::randn(c.rows * c.cols, 81), c.rows, c.cols, {Mode::affine, 4, c.gs, ScaleType::bf16});
    std::vector<float> x = tensortest::randn(c.cols, 82, 2.f);
    // A block of one large value and the rest about half a step of it: x̂ of −127 and 0, x̌ of ±127.
    for (int64_t i = 0; i < 32; ++i) x[size_t(i)] = i == 5 ? -254.f : (i & 1 ? 1.f : -0.9921f);
    Int8Input wide;
    prepareInt8(x.data(), c.cols, 1, p.q, wide);
    ASSERT_EQ(wide.wide.size(), size_t(c.cols)) << "gs " << c.gs;
    Int8Input bytes = wide;
    bytes.wide.clear();
    std::vector<float> scratch(size_t(4 * p.q.groups()));
    for (const auto& [name, run] : variants) {
      if (run == qmmTInt8Avx512 && !cpuFeatures().avx512) continue;
      for (const QMatrix& q : {p.q, packedRows(p.q)}) {
        std::vector<float> want(size_t(c.rows), -1.f), y(size_t(c.rows), -2.f);
        run(bytes, q, want.data(), c.rows, 0, c.rows, scratch.data());
        run(wide, q, y.data(), c.rows, 0, c.rows, scratch.data());
        ASSERT_EQ(y, want) << name << " gs " << c.gs << " cols " << c.cols << (q.packed ? " packed" : " as stored");
      }
    }
  }
  setByteDotProducts(true);
}

// A decode step's bands of 4-bit rows as stored, of any length and start (a band is read in
// quarters, a row of each at a time), give the bits of the same rows repacked into blocks of four
// (read four neighbouring rows at a time), and write no row outside the band.
TEST(QuantizedKernels, DecodeBandsOfStoredRowsGiveTheBitsOfPackedRows) {
  const auto variants = int8Variants();
  if (variants.empty()) GTEST_SKIP() << "no x86 vector kernels on this CPU";
  struct Case { int gs; int64_t rows, cols; };
  // Groups of 64 on an odd number of chunks; of 32 (two a chunk) on 8.5 units; of 128.
  const Case cases[] = {{64, 45, 448}, {32, 23, 1088}, {128, 13, 384}};
  // Bands [r0, rows − e): one row, a quarter of one row, quarters with rows left over, all rows.
  const std::pair<int64_t, int64_t> bands[] = {{0, 0}, {0, 44}, {2, 4}, {3, 0}, {5, 1}, {1, 2}, {7, 0}, {4, 5}};
  for (const Case& c : cases) {
    Packed p = pack(tensortest::randn(c.rows * c.cols, 71), c.rows, c.cols, {Mode::affine, 4, c.gs, ScaleType::bf16});
    const std::vector<float> x = tensortest::randn(c.cols, 72, 2.f);
    Int8Input in;
    prepareInt8(x.data(), c.cols, 1, p.q, in);
    std::vector<float> scratch(size_t(4 * p.q.groups()));
    const QMatrix packed = packedRows(p.q);
    for (const auto& [name, run] : variants) {
      std::vector<float> want(size_t(c.rows));
      run(in, packed, want.data(), c.rows, 0, c.rows, scratch.data());
      for (const auto& [r0, e] : bands) {
        const int64_t r1 = c.rows - e;
        if (r1 <= r0) continue;
        std::vector<float> y(size_t(c.rows), -7.f), expected(y);
        std::copy(want.begin() + r0, want.begin() + r1, expected.begin() + r0);
        run(in, p.q, y.data(), c.rows, r0, r1, scratch.data());
        ASSERT_EQ(y, expected) << name << " gs " << c.gs << " rows [" << r0 << ", " << r1 << ")";
      }
    }
  }
}

// q with its rows laid out in panel blocks of 16 (the storage lives until the next call).
static QMatrix panelRows(const QMatrix& q) {
  static std::vector<uint8_t> storage;
  const PanelBlocks layout(q);
  storage.assign(size_t(layout.totalBytes()), 0xAB);
  packPanelBlocks(q, storage.data(), 0, (q.rows + PanelBlocks::kRows - 1) / PanelBlocks::kRows);
  QMatrix p = q;
  p.packed = storage.data();
  p.layout = PackedLayout::panelBlocks;
  return p;
}

// 4-bit rows in panel blocks (a 64-byte line holds one octet of codes of 16 rows) give, on the
// kernels with AVX-512 VNNI, the bits of the same rows in blocks of four: a decode step's row (two
// bytes), a prompt's last slice (one byte) and a few rows; groups of 32 to 256 and each scale
// type; widths of whole units, with half a unit left, with 16 groups and a few more, of a half
// unit only; row counts not a multiple of 16; bands that cut a block (no row outside written); and
// an input prepared for a weight in row blocks, which lacks the input in element order.
TEST(QuantizedKernels, PanelBlocksGiveTheBitsOfRowBlocks) {
  if (!cpuFeatures().avx512Vnni) GTEST_SKIP() << "no AVX-512 VNNI on this CPU";
  struct Case { int gs; int64_t rows, cols; ScaleType st; };
  const Case cases[] = {{32, 40, 1088, ScaleType::bf16}, {64, 37, 448, ScaleType::f16},   {128, 16, 384, ScaleType::f32},
                        {256, 8, 1280, ScaleType::bf16}, {32, 1, 576, ScaleType::f32},    {64, 17, 64, ScaleType::bf16},
                        {128, 33, 2176, ScaleType::f16}, {64, 50, 2048, ScaleType::bf16}};
  struct Input { int64_t m; bool two; };
  const Input inputs[] = {{1, true}, {1, false}, {2, true}, {3, true}, {4, true}, {7, true}, {5, false}};
  std::vector<float> scratch(4096);
  for (const Case& c : cases) {
    Packed p = pack(tensortest::randn(c.rows * c.cols, 91), c.rows, c.cols, {Mode::affine, 4, c.gs, c.st});
    const QMatrix blocks = packedRows(p.q), panels = panelRows(p.q);
    for (const Input& in : inputs) {
      std::vector<float> x = tensortest::randn(in.m * c.cols, 92 + uint32_t(in.m), 2.f);
      // A block of one large value and the rest about half a step of it, and an outlier.
      for (int64_t i = 0; i < 32 && i < c.cols; ++i) x[size_t(i)] = i == 5 ? -254.f : (i & 1 ? 1.f : -0.9921f);
      x[size_t(c.cols / 2 + 3)] = 3e4f;
      const std::string what = "gs " + std::to_string(c.gs) + " rows " + std::to_string(c.rows) + " cols " +
                               std::to_string(c.cols) + " m " + std::to_string(in.m) + (in.two ? " two bytes" : " one byte");
      Int8Input forBlocks, forPanels;
      prepareInt8(x.data(), c.cols, in.m, blocks, forBlocks, in.two);
      prepareInt8(x.data(), c.cols, in.m, panels, forPanels, in.two);
      ASSERT_FALSE(forPanels.inOrder.empty()) << what;
      std::vector<float> want(size_t(in.m * c.rows), -1.f), y(want.size(), -2.f), other(want.size(), -3.f);
      qmmTInt8Avx512Vnni(forBlocks, blocks, want.data(), c.rows, 0, c.rows, scratch.data());
      qmmTInt8Avx512Vnni(forPanels, panels, y.data(), c.rows, 0, c.rows, scratch.data());
      ASSERT_EQ(y, want) << what;
      qmmTInt8Avx512Vnni(forBlocks, panels, other.data(), c.rows, 0, c.rows, scratch.data());
      ASSERT_EQ(other, want) << what << ", input prepared for row blocks";
      for (const auto& [r0, r1] : {std::pair<int64_t, int64_t>{0, 1}, {1, 16}, {16, 17}, {3, c.rows - 2}, {17, c.rows}}) {
        if (r1 <= r0 || r1 > c.rows) continue;
        std::vector<float> band(want.size(), -7.f), expected(band);
        for (int64_t j = 0; j < in.m; ++j)
          std::copy(want.begin() + j * c.rows + r0, want.begin() + j * c.rows + r1, expected.begin() + j * c.rows + r0);
        qmmTInt8Avx512Vnni(forPanels, panels, band.data(), c.rows, r0, r1, scratch.data());
        ASSERT_EQ(band, expected) << what << ", rows [" << r0 << ", " << r1 << ")";
      }
    }
  }
}
#endif

// Bodies of the vision resize kernels: the horizontal and vertical passes of the fixed-point
// bicubic resize over flat weight tables (per output index a start and `tapStride` weights).
// One logical thread per output pixel (horizontal) or output byte (vertical); 32-bit sums,
// arithmetic shift and saturation to 0…255.
#include "Compute/KernelRegistry.h"
#include "Tensor/ThreadPool.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace skerrow::kern {

namespace {

// Both passes read this struct whole from binding 4, so its field order and its 32 bytes must
// match what the encoding side writes.
struct ResizeParams {
  uint32_t inputWidth, inputHeight, outputWidth, outputHeight, inputRowBytes, outputRowBytes, tapStride;
  int32_t precision;
};

// The right shift rounds down, and the clamp catches overshoot from negative weights. At precision
// 8 a sum of 200 * 256 + 128 gives 200, 70000 gives 273 and becomes 255, and -300 gives -2 and
// becomes 0.
inline uint8_t saturate(int32_t acc, int32_t precision) {
  int32_t v = acc >> precision;
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

void checkParams(const Dispatch& d, const ResizeParams& p, bool horizontal) {
  if (p.precision < 0 || p.precision > 22) d.fail("vision resize: precision out of range");
  if (p.tapStride == 0) d.fail("vision resize: tap stride must be positive");
  // The vertical pass reads rows that already have the output width, so only the horizontal pass
  // measures its input row by inputWidth.
  const uint64_t inRow = horizontal ? uint64_t(p.inputWidth) * 4 : uint64_t(p.outputWidth) * 4;
  if (p.inputRowBytes < inRow || p.outputRowBytes < uint64_t(p.outputWidth) * 4)
    d.fail("vision resize: row bytes shorter than the rows");
}

void resizeHorizontal(const Dispatch& d) {
  const auto p = d.value<ResizeParams>(4);
  checkParams(d, p, true);
  const uint64_t h = p.outputHeight, w = p.outputWidth, taps = p.tapStride;
  if (h == 0 || w == 0) return;
  // The last row counts only its pixels, not its padding: 3 rows of 64 bytes with 10 pixels each
  // need 2 * 64 + 40 = 168 bytes.
  const auto* in = d.buffer<uint8_t>(0, (h - 1) * p.inputRowBytes + uint64_t(p.inputWidth) * 4);
  auto* out = d.buffer<uint8_t>(1, (h - 1) * p.outputRowBytes + w * 4);
  const auto* starts = d.buffer<int32_t>(2, w);
  const auto* weights = d.buffer<int16_t>(3, w * taps);
  // Half of the final divisor, which turns the rounding down in saturate into rounding to nearest.
  // Precision 0 has no fraction and would make the shift count negative.
  const int32_t bias = p.precision >= 1 ? int32_t(1) << (p.precision - 1) : 0;
  tensor::parallelFor(int64_t(h), 8, [&](int64_t begin, int64_t end) {
    for (int64_t y = begin; y < end; ++y) {
      const uint8_t* row = in + uint64_t(y) * p.inputRowBytes;
      uint8_t* o = out + uint64_t(y) * p.outputRowBytes;
      for (uint64_t x = 0; x < w; ++x) {
        int32_t acc[4] = {bias, bias, bias, bias};
        const int16_t* wx = weights + x * taps;
        for (uint64_t k = 0; k < taps; ++k) {
          const int64_t index = int64_t(starts[x]) + int64_t(k);
          // A tap outside the row adds nothing, and its weight is not spread over the others: with
          // start -1 the first tap is skipped and the second reads pixel 0.
          if (index < 0 || index >= int64_t(p.inputWidth)) continue;
          const uint8_t* px = row + index * 4;
          for (int c = 0; c < 4; ++c) acc[c] += int32_t(wx[k]) * px[c];
        }
        for (int c = 0; c < 4; ++c) o[x * 4 + uint64_t(c)] = saturate(acc[c], p.precision);
      }
    }
  });
}

void resizeVertical(const Dispatch& d) {
  const auto p = d.value<ResizeParams>(4);
  checkParams(d, p, false);
  const uint64_t h = p.outputHeight, bytes = uint64_t(p.outputWidth) * 4, taps = p.tapStride;
  // inputHeight is tested too, because the size below subtracts 1 from it as an unsigned number.
  if (h == 0 || bytes == 0 || p.inputHeight == 0) return;
  const auto* in = d.buffer<uint8_t>(0, (uint64_t(p.inputHeight) - 1) * p.inputRowBytes + bytes);
  auto* out = d.buffer<uint8_t>(1, (h - 1) * p.outputRowBytes + bytes);
  const auto* starts = d.buffer<int32_t>(2, h);
  const auto* weights = d.buffer<int16_t>(3, h * taps);
  const int32_t bias = p.precision >= 1 ? int32_t(1) << (p.precision - 1) : 0;
  tensor::parallelFor(int64_t(h), 4, [&](int64_t begin, int64_t end) {
    // One row of sums per chunk, shared with no other chunk and refilled with the bias for each
    // output row. With taps in the outer loop, whole source rows are added in turn.
    std::unique_ptr<int32_t[]> acc(new int32_t[bytes]);
    for (int64_t y = begin; y < end; ++y) {
      for (uint64_t x = 0; x < bytes; ++x) acc[x] = bias;
      const int16_t* wy = weights + uint64_t(y) * taps;
      for (uint64_t k = 0; k < taps; ++k) {
        const int64_t index = int64_t(starts[y]) + int64_t(k);
        if (index < 0 || index >= int64_t(p.inputHeight)) continue;
        const uint8_t* row = in + uint64_t(index) * p.inputRowBytes;
        const int32_t wk = wy[k];
        for (uint64_t x = 0; x < bytes; ++x) acc[x] += wk * row[x];
      }
      uint8_t* o = out + uint64_t(y) * p.outputRowBytes;
      for (uint64_t x = 0; x < bytes; ++x) o[x] = saturate(acc[x], p.precision);
    }
  });
}

} // namespace

void registerVisionResizeKernels(KernelRegistry& r) {
  r.add({"vision_resize", "vision_resize_horizontal", resizeHorizontal, {}, 1024});
  r.add({"vision_resize", "vision_resize_vertical", resizeVertical, {}, 1024});
}

} // namespace skerrow::kern

/*
 * Runs an image from its source to patch values and grid positions in device buffers. plan() opens
 * the source, reads its metadata and derives the geometry; preprocess() then decodes into an RGBA
 * buffer, resizes that and cuts it into patches. The overloads taking a path or a source funnel
 * into the one taking a plan. Size arithmetic goes through the checked helpers, so an overflow
 * throws before a buffer is requested with a wrapped size.
 */
#include "Skerrow/Vision/Gemma4ImagePreprocessor.h"

#include "Skerrow/Vision/TorchBicubicResize.h"
#include "Skerrow/Vision/VisionImageDecoder.h"
#include "Skerrow/Vision/VisionImageError.h"
#include "Skerrow/Vision/VisionResize.h"

#include <cstdlib>
#include <cstring>

namespace skerrow {

namespace {

int64_t checkedMul(int64_t a, int64_t b) {
  int64_t r = 0;
  // Negative factors are refused too, because the results are cast to size_t for allocation.
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r)) throw VisionImageError::invalidMetadata("buffer size overflow");
  return r;
}
int64_t checkedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) throw VisionImageError::invalidMetadata("buffer size overflow");
  return r;
}

// Memory from std::aligned_alloc has to go back through std::free, not delete.
struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<uint8_t, AlignedFree>;

AlignedBytes alignedBytes(int64_t bytes) {
  // The size given to aligned_alloc is kept a multiple of the alignment: 100 bytes become 128. The
  // minimum of 64 below keeps a zero-byte request from being an empty allocation.
  size_t rounded = (size_t(bytes) + 63) / 64 * 64;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, std::max<size_t>(rounded, 64)));
  if (!p) throw VisionImageError::allocationFailed();
  return AlignedBytes(p);
}

} // namespace

const std::array<uint16_t, 256>& unitBF16() {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    for (int v = 0; v < 256; ++v) {
      float f = float(v) / 255.0f;
      uint32_t bits = 0;
      std::memcpy(&bits, &f, 4);
      // The upper 16 bits of a float are its bfloat16 form. Adding 0x7FFF plus the lowest kept bit
      // carries when the dropped half is above 0x8000, or equals it with an odd kept half. 1 / 255
      // is 0x3B808081 and becomes 0x3B81; 1.0 is 0x3F800000 and stays 0x3F80.
      bits += 0x7FFFu + ((bits >> 16) & 1u);
      t[size_t(v)] = uint16_t(bits >> 16);
    }
    return t;
  }();
  return table;
}

Gemma4ImagePreprocessor::Gemma4ImagePreprocessor(DevicePtr device, VisionConfig config, VisionImageLimits limits,
                                                 std::shared_ptr<const VisionResize> gpuResize)
    : device_(std::move(device)), config_(config), metadataReader_(std::move(limits)),
      gpuResize_(std::move(gpuResize)) {}

VisionPixelBuffer Gemma4ImagePreprocessor::preprocess(const std::string& fileURL) const {
  return preprocess(VisionImageSource(fileURL));
}

VisionPixelBuffer Gemma4ImagePreprocessor::preprocess(const VisionImageSource& source) const {
  return preprocess(plan(source));
}

VisionImagePlan Gemma4ImagePreprocessor::plan(const std::string& fileURL) const {
  return plan(VisionImageSource(fileURL));
}

VisionImagePlan Gemma4ImagePreprocessor::plan(const VisionImageSource& source) const {
  VisionImagePlan p;
  // Taken before the file is opened, so wallNanoseconds covers planning and any wait between
  // plan() and preprocess().
  p.started = std::chrono::steady_clock::now();
  p.opened = source.open(metadataReader_.limits.maximumEncodedBytes);
  // Passing true also checks that JPEG and PNG streams are complete, so truncated files fail here,
  // before any decoding.
  p.metadata = metadataReader_.read(p.opened, true);
  p.geometry = Gemma4ImageGeometry(p.metadata.orientedWidth, p.metadata.orientedHeight, config_);
  return p;
}

Gemma4ImageGeometry Gemma4ImagePreprocessor::admissionGeometry(const std::string& fileURL) const {
  VisionImageSource source(fileURL);
  OpenedVisionImage opened = source.open(metadataReader_.limits.maximumEncodedBytes);
  // Without the completeness check, a truncated JPEG or PNG can be admitted here and still be
  // refused by plan().
  VisionImageMetadata metadata = metadataReader_.read(opened, false);
  return Gemma4ImageGeometry(metadata.orientedWidth, metadata.orientedHeight, config_);
}

VisionPixelBuffer Gemma4ImagePreprocessor::preprocess(const VisionImagePlan& plan) const {
  const auto& g = plan.geometry;
  const int64_t W = plan.metadata.orientedWidth, H = plan.metadata.orientedHeight;
  const int64_t w = g.processedWidth, h = g.processedHeight;
  // Source pixels: in a device buffer when the device resize will read them, else host memory.
  const int64_t sourceBytes = checkedMul(checkedMul(W, 4), H);
  BufferPtr sourceBuffer;
  AlignedBytes sourceHost;
  uint8_t* source = nullptr;
  if (gpuResize_) {
    sourceBuffer = device_->makeBuffer(size_t(sourceBytes));
    if (sourceBuffer) source = static_cast<uint8_t*>(sourceBuffer->contents());
  }
  // When the device provides no buffer, host memory takes its place and the CPU resize below is
  // used.
  if (!source) {
    sourceHost = alignedBytes(sourceBytes);
    source = sourceHost.get();
  }
  // The decode draws over this ground, so it has to be white and opaque beforehand.
  std::memset(source, 0xFF, size_t(sourceBytes));
  decodeUprightRGBA(plan.opened, plan.metadata, source);

  const int64_t destinationBytes = checkedMul(checkedMul(w, 4), h);
  AlignedBytes destination = alignedBytes(destinationBytes);
  int64_t resizeScratch = 0;
  if (gpuResize_ && sourceBuffer) {
    gpuResize_->resize(sourceBuffer, W, H, 4 * W, destination.get(), w, h, 4 * w);
    resizeScratch = VisionResize::scratchBytes(W, H, w, h);
  } else {
    resizeScratch = TorchBicubicResize::resize(source, W, H, 4 * W, destination.get(), w, h, 4 * w);
  }

  // The loop below writes 3 · p · p values per patch, which is 768 for p = 16, and steps by
  // patchDimension. The two must agree for the patches to lie back to back.
  const int64_t patchValues = checkedMul(g.patchCount, config_.patchDimension);
  const int64_t patchBytes = checkedMul(patchValues, 2);
  const int64_t positionBytes = checkedMul(g.patchCount, 8);
  BufferPtr patches = device_->makeBuffer(size_t(patchBytes));
  BufferPtr positions = device_->makeBuffer(size_t(positionBytes));
  if (!patches || !positions) throw VisionImageError::allocationFailed();
  const auto& table = unitBF16();
  auto* values = static_cast<uint16_t*>(patches->contents());
  auto* pos = static_cast<int32_t*>(positions->contents());
  const int64_t p = config_.patchSize;
  const uint8_t* pixels = destination.get();
  for (int64_t i = 0; i < g.patchGridHeight; ++i)
    for (int64_t j = 0; j < g.patchGridWidth; ++j) {
      // Patches are numbered row by row. On a grid 69 wide, row 2 and column 3 give e = 141, with
      // 3 stored at pos[282] and 2 at pos[283].
      const int64_t e = i * g.patchGridWidth + j;
      pos[2 * e] = int32_t(j);
      pos[2 * e + 1] = int32_t(i);
      uint16_t* out = values + e * config_.patchDimension;
      for (int64_t r = 0; r < p; ++r) {
        // Pixel rows are 4 · w bytes with no padding. For w = 1104, p = 16, i = 2, j = 3 and r = 5
        // this is row 37, byte 192.
        const uint8_t* row = pixels + (i * p + r) * 4 * w + j * p * 4;
        // Three of the four bytes of a pixel are copied, so alpha is dropped and the values lie
        // interleaved as R, G, B.
        for (int64_t c = 0; c < p; ++c)
          for (int k = 0; k < 3; ++k) out[(r * p + c) * 3 + k] = table[row[c * 4 + k]];
      }
    }

  VisionPixelBuffer result;
  result.patchesBF16 = std::move(patches);
  result.positionsInt32x2 = std::move(positions);
  result.metadata = plan.metadata;
  result.geometry = g;
  auto elapsed = std::chrono::steady_clock::now() - plan.started;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  result.wallNanoseconds = ns < 0 ? 0 : uint64_t(ns);
  int64_t total = checkedMul(2, sourceBytes);
  for (int64_t part : {destinationBytes, resizeScratch, patchBytes, positionBytes}) total = checkedAdd(total, part);
  result.allocatedBytes = total;
  return result;
}

} // namespace skerrow

#pragma once
// Image file to encoder input: open and check the file, compute the geometry, decode upright
// over white, resize with the fixed-point bicubic resize (device or CPU) and cut 16 × 16 patches
// of bfloat16 values in 0…1 with their grid positions. Planning (cheap: headers only) and
// preprocessing (decode, resize, patch) are separate steps, and a plan keeps the file open.
#include "Compute/Buffer.h"
#include "Skerrow/Vision/Gemma4ImageGeometry.h"
#include "Skerrow/Vision/ImageMetadataReader.h"
#include "Skerrow/Vision/VisionConfig.h"
#include "Skerrow/Vision/VisionImageSource.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

namespace skerrow {

class VisionResize;

struct VisionImagePlan {
  VisionImageMetadata metadata;
  Gemma4ImageGeometry geometry;
  OpenedVisionImage opened;
  std::chrono::steady_clock::time_point started;
};

struct VisionPixelBuffer {
  BufferPtr patchesBF16;       // patchCount × patchDimension bfloat16
  BufferPtr positionsInt32x2;  // patchCount pairs (column, row)
  VisionImageMetadata metadata;
  Gemma4ImageGeometry geometry;
  uint64_t wallNanoseconds = 0;
  int64_t allocatedBytes = 0;
};

struct VisionPreprocessingReport {
  VisionImageMetadata metadata;
  Gemma4ImageGeometry geometry;
  uint64_t wallNanoseconds = 0;
  int64_t allocatedBytes = 0;

  static VisionPreprocessingReport of(const VisionPixelBuffer& b) {
    return {b.metadata, b.geometry, b.wallNanoseconds, b.allocatedBytes};
  }
  bool operator==(const VisionPreprocessingReport&) const = default;
};

/// Entry v is v / 255 as bfloat16 (round to nearest, ties to even).
const std::array<uint16_t, 256>& unitBF16();

class Gemma4ImagePreprocessor {
public:
  Gemma4ImagePreprocessor(DevicePtr device, VisionConfig config, VisionImageLimits limits,
                          std::shared_ptr<const VisionResize> gpuResize = nullptr);

  VisionPixelBuffer preprocess(const std::string& fileURL) const;
  VisionPixelBuffer preprocess(const VisionImageSource& source) const;
  VisionPixelBuffer preprocess(const VisionImagePlan& plan) const;
  VisionImagePlan plan(const std::string& fileURL) const;
  VisionImagePlan plan(const VisionImageSource& source) const;
  /// Whether an image passes the header checks (scan data not read) and its geometry.
  Gemma4ImageGeometry admissionGeometry(const std::string& fileURL) const;

  const VisionConfig& config() const { return config_; }
  const ImageMetadataReader& metadataReader() const { return metadataReader_; }

private:
  DevicePtr device_;
  VisionConfig config_;
  ImageMetadataReader metadataReader_;
  std::shared_ptr<const VisionResize> gpuResize_;
};

} // namespace skerrow

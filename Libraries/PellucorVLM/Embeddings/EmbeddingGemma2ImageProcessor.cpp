/*
 * Loads and checks the image settings, then renders and resizes one image for the vision tower.
 * Both constructors end in the same check, so a finished object holds only settings whose pixel
 * budget fits. A request runs from its source through prepared, which refuses unusable sizes, to
 * the static pixels overload, which calls resized only when a size differs. Resizing works on
 * plain float planes, one pass per axis, with weights from bicubicRows. The methods only read the
 * configuration, and the static steps need no object, which lets the video processor apply them to
 * frames.
 */
#include "PellucorVLM/Embeddings/EmbeddingGemma2ImageProcessor.h"

#include "PellucorVLM/Embeddings/EmbeddingInput.h"
#include "PellucorVLM/MediaProcessing.h"

#include "PellucorCommon/Extensions/PlainJson.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/UserInput/Bitmap.h"
#include "Tensor/Ops.h"
#include "Tensor/ThreadPool.h"

#include <cmath>
#include <filesystem>
#include <vector>

namespace pellucor {

using tensor::Array;

namespace {

/// The non-zero window of one output position: weights of input positions first … first + n − 1.
struct WeightRow {
  int64_t first = 0;
  std::vector<float> weights;
};

// Each output position takes the input samples within two kernel units of its centre. Shrinking
// widens the unit to the scale, so that no sample is skipped; enlarging keeps it at one sample.
// For input 4 and output 2 the scale is 2 and the support 4: position 0 has its centre at 1 and
// reads samples 0 to 3 with weights of about 0.459, 0.459, 0.120 and -0.037.
std::vector<WeightRow> bicubicRows(int64_t input, int64_t output) {
  const double scale = double(input) / double(output);
  const double d = std::max(scale, 1.0);
  const double support = 2.0 * d;
  // Cubic convolution with a = -0.5: 1 at distance 0, 0 at distance 1 and from 2 on, and negative
  // in between, which is why results can overshoot the input range. It expects a distance of zero
  // or more.
  auto cubic = [](double t) {
    if (t < 1) return 1.5 * t * t * t - 2.5 * t * t + 1;
    if (t < 2) return -0.5 * (t * t * t - 5 * t * t + 8 * t - 4);
    return 0.0;
  };
  std::vector<WeightRow> rows(static_cast<size_t>(output));
  for (int64_t i = 0; i < output; ++i) {
    // Input sample j has its middle at j + 0.5, so the middle of the output position is mapped
    // into those same coordinates.
    const double center = scale * (double(i) + 0.5);
    const int64_t first = std::max<int64_t>(0, int64_t(std::trunc(center - support + 0.5)));
    const int64_t last = std::min<int64_t>(input, int64_t(std::trunc(center + support + 0.5)));
    std::vector<double> raw;
    double sum = 0;
    for (int64_t j = first; j < last; ++j) {
      raw.push_back(cubic(std::abs((double(j) - center + 0.5) / d)));
      sum += raw.back();
    }
    WeightRow& row = rows[size_t(i)];
    row.first = first;
    row.weights.assign(raw.size(), 0.0f);
    // Dividing by the sum makes a window cut off at the image edge add up to 1 as well, so a flat
    // area keeps its value there. A zero sum leaves zero weights instead of dividing by zero.
    if (sum != 0)
      for (size_t k = 0; k < raw.size(); ++k) row.weights[k] = float(raw[k] / sum);
  }
  return rows;
}

/// One separable pass over planes of inH × inW floats along the height (vertical) or width.
std::vector<float> resamplePass(const std::vector<float>& in, int64_t planes, int64_t inH, int64_t inW, int64_t length,
                                bool vertical) {
  const int64_t outH = vertical ? length : inH, outW = vertical ? inW : length;
  const std::vector<WeightRow> rows = bicubicRows(vertical ? inH : inW, length);
  std::vector<float> out(size_t(planes * outH * outW));
  // The rows of all planes form one index range: with outH 224, r = 230 is row 6 of plane 1. Each
  // r writes only its own output row, so rows need no lock between them.
  tensor::parallelFor(planes * outH, 4, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const int64_t p = r / outH, y = r % outH;
      float* dst = out.data() + (p * outH + y) * outW;
      const float* plane = in.data() + p * inH * inW;
      if (vertical) {
        const WeightRow& row = rows[size_t(y)];
        for (int64_t x = 0; x < outW; ++x) dst[x] = 0;
        // Adds up whole source rows scaled by their weights, which reads memory along rows instead
        // of down columns.
        for (size_t k = 0; k < row.weights.size(); ++k) {
          const float w = row.weights[k];
          const float* src = plane + (row.first + int64_t(k)) * inW;
          for (int64_t x = 0; x < outW; ++x) dst[x] += src[x] * w;
        }
      } else {
        const float* src = plane + y * inW;
        for (int64_t x = 0; x < outW; ++x) {
          const WeightRow& row = rows[size_t(x)];
          float sum = 0;
          for (size_t k = 0; k < row.weights.size(); ++k) sum += src[row.first + int64_t(k)] * row.weights[k];
          dst[x] = sum;
        }
      }
    }
  });
  return out;
}

DecodingError unsupported() {
  return DecodingError(DecodingError::Kind::dataCorrupted, "", "Unsupported image processor configuration.");
}

} // namespace

EmbeddingGemma2ImageProcessor::EmbeddingGemma2ImageProcessor(const std::string& directory)
    : EmbeddingGemma2ImageProcessor(
          readConfiguration((std::filesystem::path(directory) / "processor_config.json").string())) {}

Gemma4ProcessorConfiguration EmbeddingGemma2ImageProcessor::readConfiguration(const std::string& path) {
  const nlohmann::json file = parsePlainJSONFile(path);
  try {
    return Gemma4ProcessorConfiguration::decode(file);
  } catch (const DecodingError& error) {
    // The Gemma 4 reader bounds the sizes it reads; a size outside its range is one this
    // processor cannot use either, and is refused as any other unusable setting is.
    const std::string& key = error.codingPath();
    // Only a dataCorrupted error on these three keys is replaced; a type mismatch or a missing key
    // passes on with its own kind and path.
    if (error.kind() == DecodingError::Kind::dataCorrupted &&
        (key == "patch_size" || key == "pooling_kernel_size" || key == "max_soft_tokens"))
      throw unsupported();
    throw;
  }
}

EmbeddingGemma2ImageProcessor::EmbeddingGemma2ImageProcessor(Gemma4ProcessorConfiguration configuration)
    : configuration_(std::move(configuration)) {
  // Checks the member, because the parameter has already been moved from.
  check(configuration_);
}

void EmbeddingGemma2ImageProcessor::check(const Gemma4ProcessorConfiguration& c) {
  if (c.doNormalize || c.patchSize < 1 || c.poolingKernelSize < 1 || c.maxSoftTokens < 1) throw unsupported();
  // The pixel budget (soft tokens × kernel² × patch²) must stay within what an image may hold.
  int64_t unit = 0, budget = 0;
  // Each product is tested for overflow before it is used, since a wrapped budget could slip under
  // the limit. With patch 16, kernel 3 and 280 tokens, the unit is 48 and the budget 48 × 48 × 280
  // = 645120 pixels.
  if (__builtin_mul_overflow(c.patchSize, c.poolingKernelSize, &unit) || __builtin_mul_overflow(unit, unit, &budget) ||
      __builtin_mul_overflow(budget, c.maxSoftTokens, &budget) || budget > Bitmap::maximumPixels)
    throw unsupported();
}

EmbeddingGemma2ImageProcessor::Pixels EmbeddingGemma2ImageProcessor::pixels(const UserInputImage& image) const {
  // A file is read upright: its EXIF orientation turns it before its size is measured.
  const auto* path = std::get_if<std::filesystem::path>(&image.source);
  const MediaImage ready =
      prepared(path ? MediaImage::fromBitmap(Bitmap::loadUpright(*path)) : MediaProcessing::asMediaImage(image));
  const MediaSize target = configuration_.aspectPreservingTargetSize(ready.extent());
  const int64_t height = int64_t(target.height), width = int64_t(target.width);
  // The token count is taken from the target size, the same height and width the pixels get, so
  // the two describe the same picture.
  return {pixels(ready, height, width), configuration_.softTokenCount(height, width)};
}

MediaImage EmbeddingGemma2ImageProcessor::prepared(const MediaImage& image) {
  const MediaSize extent = image.extent();
  // The negated comparisons refuse NaN as well as zero and negative sizes.
  if (!(extent.width > 0) || !(extent.height > 0) || !std::isfinite(extent.width) || !std::isfinite(extent.height))
    throw EmbeddingGemma2EmbeddingError::invalidMedia();
  return MediaProcessing::inSRGBToneCurveSpace(image);
}

Array EmbeddingGemma2ImageProcessor::pixels(const MediaImage& image, int64_t height, int64_t width) {
  Array rendered = tensor::asType(MediaProcessing::asMLXArray(image), tensor::float16);
  // An image already at the target size keeps its half-precision values; clamping and rounding to
  // steps of 1/255 happen only in resized.
  if (rendered.shape(2) == height && rendered.shape(3) == width) return tensor::asType(rendered, tensor::float32);
  return resized(rendered, height, width);
}

Array EmbeddingGemma2ImageProcessor::resized(const Array& input, int64_t height, int64_t width) {
  if (input.ndim() != 4) throw tensor::Error("resized", "Expected pixels [N, C, H, W]");
  const int64_t planes = input.shape(0) * input.shape(1);
  int64_t h = input.shape(2), w = input.shape(3);
  std::vector<float> data = tensor::asType(input, tensor::float32).toVector<float>();
  if (h != height) {
    // After this pass h must be the new height, because the width pass uses it to find the rows
    // and planes in data.
    data = resamplePass(data, planes, h, w, height, true);
    h = height;
  }
  if (w != width) {
    data = resamplePass(data, planes, h, w, width, false);
    w = width;
  }
  // Negative weights can push values below 0 or above 1, so they are clamped once both passes are
  // done. Rounding then puts them on 8-bit steps: 0.25 becomes 63.75, then 64, then about 0.251.
  for (float& v : data) v = std::nearbyint(std::clamp(v * 255.0f, 0.0f, 255.0f)) / 255.0f;
  return Array(data, {input.shape(0), input.shape(1), h, w}, tensor::float32);
}

// Spreads the windows of bicubicRows into a dense matrix that is zero outside each window, so it
// holds the same weights that resized applies.
Array EmbeddingGemma2ImageProcessor::bicubicWeights(int64_t input, int64_t output) {
  std::vector<float> matrix(size_t(output * input), 0.0f);
  const std::vector<WeightRow> rows = bicubicRows(input, output);
  for (int64_t i = 0; i < output; ++i)
    for (size_t k = 0; k < rows[size_t(i)].weights.size(); ++k)
      matrix[size_t(i * input + rows[size_t(i)].first + int64_t(k))] = rows[size_t(i)].weights[k];
  return Array(matrix, {output, input}, tensor::float32);
}

} // namespace pellucor

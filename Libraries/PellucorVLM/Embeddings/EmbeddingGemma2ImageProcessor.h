#pragma once
// Turns one image of an embedding request into the pixel tensor of the vision tower and tells how
// many soft tokens it will occupy. The image is taken as sRGB-encoded values, rendered once at
// its own size in half precision, and resized with a separable antialiased bicubic filter to the
// Gemma 4 aspect-preserving size for the configured soft-token budget.
#include "PellucorVLM/MediaImage.h"
#include "PellucorVLM/Models/Gemma4Processor.h"

#include "PellucorCommon/UserInput/UserInput.h"
#include "Tensor/Array.h"

#include <cstdint>
#include <string>

namespace pellucor {

class EmbeddingGemma2ImageProcessor {
public:
  /// Reads "processor_config.json" of the model directory and checks it; read and decoding
  /// errors pass on, an unsupported configuration is a data-corrupted DecodingError
  /// "Unsupported image processor configuration.".
  explicit EmbeddingGemma2ImageProcessor(const std::string& directory);
  /// The same check on a decoded configuration.
  explicit EmbeddingGemma2ImageProcessor(Gemma4ProcessorConfiguration configuration);

  const Gemma4ProcessorConfiguration& configuration() const { return configuration_; }

  struct Pixels {
    tensor::Array pixels; // float32 [1, 3, H, W]
    int64_t tokens = 0;
  };
  /// The image's pixel tensor at the target size, and its soft-token count.
  Pixels pixels(const UserInputImage& image) const;

  /// "processor_config.json" at `path` decoded; read and decoding errors pass on.
  static Gemma4ProcessorConfiguration readConfiguration(const std::string& path);
  /// Refuses normalisation and sizes below 1, or so large that the pixel budget passes the
  /// decoder's pixel limit.
  static void check(const Gemma4ProcessorConfiguration& configuration);
  /// The image as sRGB-encoded values; EmbeddingGemma2EmbeddingError::invalidMedia for an empty
  /// image.
  static MediaImage prepared(const MediaImage& image);
  /// Rendered at its own size in half precision; resized when that is not height × width.
  static tensor::Array pixels(const MediaImage& image, int64_t height, int64_t width);
  /// [N, C, H, W] (any float type) → float32 [N, C, height, width], each value a multiple of
  /// 1/255 in [0, 1]. An axis already at its length is not resampled.
  static tensor::Array resized(const tensor::Array& pixels, int64_t height, int64_t width);
  /// [output, input] float32: row i holds the weights of output position i.
  static tensor::Array bicubicWeights(int64_t input, int64_t output);

private:
  Gemma4ProcessorConfiguration configuration_;
};

} // namespace pellucor

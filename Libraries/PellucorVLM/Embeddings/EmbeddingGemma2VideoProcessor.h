#pragma once
// Turns one video of an embedding request into a stack of frame tensors for the vision tower:
// frames sampled evenly in time at the configured rate under a cap (or thinned from a given frame
// list), each prepared like an image, all rendered at the size chosen for the first frame under
// the per-frame soft-token budget.
#include "PellucorVLM/Embeddings/EmbeddingGemma2ImageProcessor.h"

#include "PellucorCommon/UserInput/UserInput.h"
#include "Tensor/Array.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

class EmbeddingGemma2VideoProcessor {
public:
  /// Reads the "video_processor" section and the image settings of "processor_config.json";
  /// read and decoding errors pass on; unsupported sampling is a data-corrupted DecodingError
  /// "Unsupported video sampling.", unsupported image settings "Unsupported image processor
  /// configuration.".
  explicit EmbeddingGemma2VideoProcessor(const std::string& directory);

  /// Evaluated float32 [F, 3, H, W], frames in time order. EmbeddingGemma2EmbeddingError::
  /// invalidMedia for a video without frames or a usable frame rate.
  tensor::Array frames(const UserInputVideo& video) const;

  /// Frame indices sampled at framesPerSecond from frameCount frames at frameRate (every frame
  /// when the rate is unknown), thinned uniformly to at most maximumFrames.
  static std::vector<int64_t> sampledIndices(int64_t frameCount, std::optional<double> frameRate,
                                             double framesPerSecond, int64_t maximumFrames);
  /// Positions of `m` items picked evenly from `c` (0 < m < c), first and last included.
  static std::vector<int64_t> uniformThinning(int64_t c, int64_t m);

  double framesPerSecond = 0;
  int64_t maximumFrames = 0;
  int64_t budget = 0;
  EmbeddingGemma2ImageProcessor images;

private:
  /// The sampled frames in time order, not yet converted.
  std::vector<UserInputImage> sampledFrames(const UserInputVideo& video) const;
};

} // namespace pellucor

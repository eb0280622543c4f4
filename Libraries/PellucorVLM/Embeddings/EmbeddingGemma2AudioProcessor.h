#pragma once
// Turns one audio clip of an embedding request into log-mel features for the audio tower: the
// clip decoded to mono at the model's rate, its first 480,000 samples framed with a periodic Hann
// window, the magnitudes of each frame's real DFT projected on a triangular mel filter bank, plus
// a floor, in natural logarithm. Only feature-extractor settings without pre-emphasis, input
// scaling or per-bin normalisation are accepted.
#include "PellucorCommon/UserInput/UserInput.h"
#include "Tensor/Array.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pellucor {

class EmbeddingGemma2AudioProcessor {
public:
  /// At most this many samples of a clip are analysed.
  static constexpr int64_t maximumSampleCount = 480000;

  /// Reads the "feature_extractor" section of "processor_config.json"; read and decoding errors
  /// pass on, settings outside the accepted values are a data-corrupted DecodingError
  /// "Unsupported audio feature extractor.".
  explicit EmbeddingGemma2AudioProcessor(const std::string& directory);

  /// Evaluated float32 [frames, featureSize] (zero rows for a clip too short for one frame).
  /// EmbeddingGemma2EmbeddingError::invalidMedia for samples that are not one-dimensional.
  tensor::Array features(const UserInputAudio& audio) const;
  /// The same from one-dimensional samples, not evaluated.
  tensor::Array features(const tensor::Array& samples) const;

  /// bins × mels weights, position j × mels + b for bin j and band b; not normalised.
  static std::vector<float> melFilters(int64_t bins, int64_t mels, double minFrequency, double maxFrequency,
                                       int64_t sampleRate);

  int64_t sampleRate = 0;
  int64_t frameLength = 0;
  int64_t hopLength = 0;
  int64_t fftLength = 0;
  int64_t featureSize = 0;
  float melFloor = 0;
  std::vector<float> window;
  std::vector<float> filters; // melFilters of the settings

private:
  tensor::Array basis_;   // [frameLength, 2·bins]: windowed cosines, then windowed negative sines
  tensor::Array melBank_; // [bins, featureSize]
};

} // namespace pellucor

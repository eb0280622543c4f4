#pragma once
// The input processor of the unified Gemma 4 model ("Gemma4UnifiedProcessor"): every image is
// sized (aspect kept) to whole soft-token cells and cut into a fixed number of flattened patches,
// one per soft token, with each patch's (column, row) position (−1 for padding). The prompt is
// rendered as for Gemma 4 and each image placeholder expanded into begin, soft and end tokens.
// Videos and audio are ignored.
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaProcessing.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct Gemma4UnifiedProcessorConfiguration {
  struct ImageSize {
    int64_t height = 0, width = 0;
  };
  std::string processorClass = "Gemma4UnifiedProcessor";
  bool doResize = true, doRescale = true;
  double rescaleFactor = 1.0 / 255.0;
  bool doNormalize = false;
  // The published processors' defaults: normalising without lists leaves the values as they are.
  std::vector<double> imageMean{0.0, 0.0, 0.0}, imageStd{1.0, 1.0, 1.0};
  int64_t imageSeqLength = 280, audioSeqLength = 750, audioMsPerToken = 40;
  int64_t patchSize = 16, poolingKernelSize = 3, modelPatchSize = 48, maxSoftTokens = 280;
  std::optional<ImageSize> size;
  int64_t imageTokenId = 258880, audioTokenId = 258881;
  std::optional<int64_t> videoTokenId = 258884;
  int64_t boiTokenId = 255999;
  std::optional<int64_t> eoiTokenId = 258882;

  /// No key is required; top-level keys win over "image_processor". DecodingError also for
  /// sizes outside what the processor can work with (patch sizes 1…1024, budget 1…65536,
  /// normalisation lists of other than three finite values, a zero deviation).
  static Gemma4UnifiedProcessorConfiguration decode(const nlohmann::json& json);
  /// Side max(⌊√maxSoftTokens⌋, 1) · patchSize · poolingKernelSize.
  MediaSize fixedSize() const;
  /// Aspect kept, whole cells, at most maxSoftTokens of them. Throws VLMError for an image
  /// too small to give a single cell along both sides.
  MediaSize aspectRatioPreservingSize(MediaSize size) const;
};

class Gemma4UnifiedProcessor : public UserInputProcessor {
public:
  struct Patches {
    tensor::Array pixels;    // [N, maxSoftTokens, modelPatchSize² · 3]
    tensor::Array positions; // [N, maxSoftTokens, 2] int32
    std::vector<int64_t> softTokens;
    std::vector<THW> sizes;
  };

  Gemma4UnifiedProcessor(Gemma4UnifiedProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer)
      : config(std::move(config)), tokenizer(std::move(tokenizer)) {}

  LMInput prepare(const UserInput& input) const override;
  Patches preprocess(const std::vector<MediaImage>& images, const std::optional<UserInputProcessing>& processing) const;
  /// One image [1, 3, H, W] as patch rows, positions, the real patch count and (1, H, W).
  std::tuple<tensor::Array, tensor::Array, int64_t, THW> patchify(const tensor::Array& image) const;

  Gemma4UnifiedProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
};

} // namespace pellucor

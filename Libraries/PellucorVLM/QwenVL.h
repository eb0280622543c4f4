#pragma once
// What the Qwen-style vision-language families share: the smart resize that picks an image's
// target size, cutting images into flattened 3-D patches, expanding the vision placeholder into
// one pad token per merged patch, splitting a prepared input after a cached prompt prefix, and
// two vision-tower blocks (rotary table, 3-D patch embedding).
#include "PellucorCommon/Generation/LMInput.h"
#include "PellucorCommon/Tokenizer.h"

#include "Tensor/Array.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Module.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellucor::QwenVL {

/// The (height, width) an image is resized to: multiples of `factor` near the input's shape,
/// within [minPixels, maxPixels] pixels. Throws VLMError::imageProcessingFailure for a side
/// below the factor, an aspect ratio above 200 or sizes out of range.
std::pair<std::int64_t, std::int64_t> targetSize(std::int64_t height, std::int64_t width, std::int64_t factor,
                                                 std::int64_t minPixels, std::int64_t maxPixels,
                                                 bool scaleUpSmallSides = false);

/// Frames [1, C, H, W] (one image, or the frames of one video) → patch rows
/// [gridT·gridH·gridW, C·temporalPatchSize·patchSize²] and the grid. The frame count is padded to
/// a multiple of temporalPatchSize with copies of the last frame. Throws
/// VLMError::imageProcessingFailure for no frames, frames of different sizes, or sides that are
/// not multiples of patchSize × mergeSize.
std::pair<tensor::Array, THW> patchify(const std::vector<tensor::Array>& images, std::int64_t mergeSize,
                                       std::int64_t patchSize, std::int64_t temporalPatchSize);

/// Replaces the i-th "<|vision_start|>" + pad + "<|vision_end|>" of the prompt by the pad repeated
/// t·h·w / mergeSize² times. Throws VLMError::processing when the placeholders and frames differ
/// in number.
std::vector<TokenId> replacePaddingTokens(const std::vector<TokenId>& promptTokens, const std::vector<THW>& frames,
                                          const std::string& paddingToken, std::int64_t mergeSize,
                                          const Tokenizer& tokenizer);

/// Qwen3-VL's video placeholders: the i-th "<|vision_start|><|video_pad|><|vision_end|>" becomes,
/// for every temporal group of the i-th grid, "<t seconds>" (t the mean time of the group's first
/// and last frame, one decimal) followed by "<|vision_start|>", the pad once per merged patch of
/// one group and "<|vision_end|>". `frameSeconds` holds each video's frame times before padding.
std::vector<TokenId> replaceVideoPaddingWithTimestamps(const std::vector<TokenId>& promptTokens,
                                                       const std::vector<THW>& grids,
                                                       const std::vector<std::vector<double>>& frameSeconds,
                                                       std::int64_t temporalPatchSize, std::int64_t mergeSize,
                                                       const Tokenizer& tokenizer);

/// The pixel rows and frames of the images that lie after the first `prefixTokenCount` tokens, or
/// nothing when the cut does not fall cleanly between two images.
std::optional<std::pair<tensor::Array, std::vector<THW>>> splitVisionPayload(
    const tensor::Array& pixels, const std::optional<tensor::Array>& positionIds,
    const std::optional<std::vector<THW>>& frames, const std::vector<std::int64_t>& ids,
    std::int64_t prefixTokenCount, std::int64_t padTokenId, std::int64_t mergeSize);

/// The part of a prepared input after its first `droppingFirst` tokens, or nothing when it cannot
/// be split cleanly (videos, audio, batches, masked tokens, a cut inside an image).
std::optional<LMInput> splitPreparedInput(const LMInput& input, std::int64_t droppingFirst, std::int64_t imageTokenId,
                                          std::int64_t videoTokenId, std::int64_t mergeSize);

/// The concatenation of −x2 and x1 along the last axis (x1, x2 the halves).
tensor::Array rotateHalf(const tensor::Array& x);

/// The vision towers' rotary table (no weights).
class VisionRotaryEmbedding {
public:
  VisionRotaryEmbedding(std::int64_t dimensions, float theta = 10000.0f);
  /// [sequenceLength, ⌈dimensions / 2⌉]: row p holds p × inverseFreq.
  tensor::Array operator()(std::int64_t sequenceLength) const;
  std::int64_t dimensions;
  float theta;
  tensor::Array inverseFreq;
};

/// The 3-D patch embedding: patch rows → [rows, outputDimensions] through a convolution whose
/// kernel and stride are (temporalPatchSize, patchSize, patchSize). Child key `proj`.
class PatchEmbed : public tensor::nn::Module {
public:
  PatchEmbed(std::int64_t patchSize, std::int64_t temporalPatchSize, std::int64_t inChannels,
             std::int64_t outputDimensions, bool bias = false);
  const char* kind() const override { return "PatchEmbed"; }
  tensor::Array operator()(const tensor::Array& patches) const;
  std::shared_ptr<tensor::nn::Conv3d> proj;
  std::int64_t patchSize, temporalPatchSize, inChannels, outputDimensions;
};

/// Frame boundaries of a grid list in pixel rows: [0, then one per temporal slice of each grid].
std::vector<std::int64_t> visionCuSeqlens(const std::vector<THW>& grids);

/// The (row, column) rotary frequencies [N, headDim / 2] of the grids' pixel rows, with merge
/// groups of `spatialMergeSize` kept together as the patch order has them.
tensor::Array visionRotaryPositions(const VisionRotaryEmbedding& rotary, const std::vector<THW>& grids,
                                    std::int64_t spatialMergeSize);

/// x [L, heads, headDim] rotated by frequencies [L, headDim / 2] (half-split form).
tensor::Array applyVisionRotary(const tensor::Array& x, const tensor::Array& frequencies);

/// Channels-first 3-D patch-embedding weights ([out, C, t, p, p]) turned channels-last; keys
/// naming "position_id" dropped.
std::map<std::string, tensor::Array> sanitizeVisionWeights(std::map<std::string, tensor::Array> weights);

/// The temporal, height and width position streams of one prompt row (unshifted, one entry per
/// token): text counts up; each image or video pad span, taken in order of appearance, gets its
/// grid's (t, h / m, w / m) positions after the text before it, and what follows starts past the
/// largest. A video's time positions step by its entry of `videoTimeIntervals` (1 when it has
/// none), truncated to whole positions. Throws VLMError::processing when a grid runs past the row.
std::array<std::vector<std::int64_t>, 3> multimodalPositionStreams(const std::vector<std::int64_t>& row,
                                                                   const std::optional<std::vector<THW>>& imageGridTHW,
                                                                   const std::optional<std::vector<THW>>& videoGridTHW,
                                                                   std::int64_t spatialMergeSize, std::int64_t imageTokenId,
                                                                   std::int64_t videoTokenId,
                                                                   const std::vector<double>& videoTimeIntervals = {});

} // namespace pellucor::QwenVL

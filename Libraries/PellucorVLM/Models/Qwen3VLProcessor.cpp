/*
 * Reads the image processor JSON into a pixel budget and patch layout, and fits the Qwen2-VL
 * pipeline to them. A configuration is either decoded and checked or built from a vision tower,
 * then asQwen2VL translates it into the record the base class runs on. The overrides change only
 * the prompt's token shape, the message generator, the video frame budget and the expansion of
 * video placeholders. Budget fallbacks live in the two accessors, so validation and translation
 * see the same resolved numbers.
 */
#include "PellucorVLM/Models/Qwen3VLProcessor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/QwenVL.h"
#include "PellucorVLM/VLMError.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace pellucor {

using nlohmann::json;
using tensor::Array;
using namespace decoderconfig;

// A size object with only "longest_edge" 1000000 yields 1000000; one that holds neither upper key
// still ends at the constant.
std::int64_t Qwen3VLProcessorConfiguration::maxPixels() const {
  if (_maxPixels) return *_maxPixels;
  if (_size) return _size->maxPixels.value_or(_size->longestEdge.value_or(12845056));
  return 12845056;
}

std::int64_t Qwen3VLProcessorConfiguration::minPixels() const {
  if (_minPixels) return *_minPixels;
  if (_size) return _size->minPixels.value_or(_size->shortestEdge.value_or(3136));
  return 3136;
}

// Both budget fields are set and _size stays empty, so the accessors return 65536 and 16777216 and
// never reach their own fallbacks.
Qwen3VLProcessorConfiguration::Qwen3VLProcessorConfiguration(const Qwen3VLConfiguration::VisionConfiguration& v)
    : imageMean{0.5, 0.5, 0.5}, imageStd{0.5, 0.5, 0.5}, _minPixels(65536), _maxPixels(16777216),
      mergeSize(v.spatialMergeSize), patchSize(v.patchSize), temporalPatchSize(v.temporalPatchSize),
      imageProcessorType("Qwen2VLImageProcessorFast") {}

Qwen3VLProcessorConfiguration Qwen3VLProcessorConfiguration::decode(const json& whole) {
  const json& j = qwen2vl::imageProcessorSection(whole);
  // Mean, deviation and patch sizes are read and checked as the Qwen2-VL record reads them; the
  // size object may carry its budget under either pair of names.
  json shared = j;
  // Erased from the copy only: the Qwen2-VL decoder must not interpret this object, while j still
  // holds it for the read below.
  shared.erase("size");
  const Qwen2VLProcessorConfiguration common = Qwen2VLProcessorConfiguration::decode(shared);
  Qwen3VLProcessorConfiguration c;
  c.imageMean = common.imageMean;
  c.imageStd = common.imageStd;
  c.mergeSize = common.mergeSize;
  c.patchSize = common.patchSize;
  c.temporalPatchSize = common.temporalPatchSize;
  c._minPixels = readOptionalInt(j, "min_pixels");
  c._maxPixels = readOptionalInt(j, "max_pixels");
  if (const json* size = find(j, "size")) {
    try {
      requireObject(*size);
      c._size = SizeBudget{readOptionalInt(*size, "max_pixels"), readOptionalInt(*size, "min_pixels"),
                           readOptionalInt(*size, "longest_edge"), readOptionalInt(*size, "shortest_edge")};
    } catch (const DecodingError& e) {
      // Rethrown with the outer key in front, so a mistyped inner value is reported as
      // "size.max_pixels"; an error without a path becomes plain "size".
      throw DecodingError(e.kind(), "size" + (e.codingPath().empty() ? "" : "." + e.codingPath()), e.description());
    }
  }
  c.imageProcessorType = readString(j, "image_processor_type");
  // Checks the resolved budget, not the raw keys: a section with only "max_pixels" 3000 is
  // rejected, because the minimum falls back to 3136.
  if (c.minPixels() < 1 || c.maxPixels() < c.minPixels())
    throw DecodingError("max_pixels", "the pixel budget must be positive with max_pixels at least min_pixels");
  return c;
}

json Qwen3VLProcessorConfiguration::encode() const {
  json j = json::object();
  j["image_mean"] = imageMean;
  j["image_std"] = imageStd;
  // Only budgets that were given are written, so a fallback value never turns into an explicit
  // setting on a round trip.
  if (_minPixels) j["min_pixels"] = *_minPixels;
  if (_maxPixels) j["max_pixels"] = *_maxPixels;
  if (_size) {
    json s = json::object();
    if (_size->maxPixels) s["max_pixels"] = *_size->maxPixels;
    if (_size->minPixels) s["min_pixels"] = *_size->minPixels;
    if (_size->longestEdge) s["longest_edge"] = *_size->longestEdge;
    if (_size->shortestEdge) s["shortest_edge"] = *_size->shortestEdge;
    j["size"] = s;
  }
  j["merge_size"] = mergeSize;
  j["patch_size"] = patchSize;
  j["temporal_patch_size"] = temporalPatchSize;
  j["image_processor_type"] = imageProcessorType;
  return j;
}

namespace {

Qwen2VLProcessorConfiguration asQwen2VL(const Qwen3VLProcessorConfiguration& c) {
  Qwen2VLProcessorConfiguration out;
  out.imageMean = c.imageMean;
  out.imageStd = c.imageStd;
  out.mergeSize = c.mergeSize;
  out.patchSize = c.patchSize;
  out.temporalPatchSize = c.temporalPatchSize;
  // The base record gets the accessors' results, which folds the size object into two plain
  // numbers.
  out.minPixelsValue = c.minPixels();
  out.maxPixelsValue = c.maxPixels();
  return out;
}

} // namespace

// Two records result: the inherited code and the overrides below use the translated one, so
// changing qwen3Config afterwards does not alter the budget in effect.
Qwen3VLProcessor::Qwen3VLProcessor(const Qwen3VLProcessorConfiguration& config, std::shared_ptr<const Tokenizer> tokenizer)
    : Qwen2VLProcessor(asQwen2VL(config), std::move(tokenizer)), qwen3Config(config) {}

LMInput Qwen3VLProcessor::prepare(const UserInput& input) const {
  LMInput prepared = Qwen2VLProcessor::prepare(input);
  if (prepared.text.tokens.ndim() == 1) prepared.text.tokens = tensor::expandDims(prepared.text.tokens, 0);
  return prepared;
}

std::pair<Array, THW> Qwen3VLProcessor::preprocess(const std::vector<MediaImage>& images,
                                                   const std::optional<UserInputProcessing>& processing) const {
  if (images.empty()) throw VLMError::imageProcessingFailure("No image provided");
  return Qwen2VLProcessor::preprocess(images, processing);
}

const MessageGenerator& Qwen3VLProcessor::messageGenerator() const {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const Qwen3VLMessageGenerator generator;
  return generator;
}

std::pair<std::int64_t, std::int64_t> Qwen3VLProcessor::videoPixelBounds(
    const std::optional<UserInputProcessing>& processing) const {
  // The frames of a video follow the same budget as an image.
  const std::int64_t factor = config.factor();
  const std::int64_t minPixels = processing && processing->minPixels ? *processing->minPixels : config.minPixels();
  // A maximum from the request is taken as given; only the default is capped by the configuration.
  // With a factor of 32 the default is 1280 * 32 * 32 = 1310720, unless the configured maximum is
  // lower.
  const std::int64_t maxPixels =
      processing && processing->maxPixels ? *processing->maxPixels : std::min(1280 * factor * factor, config.maxPixels());
  return {minPixels, maxPixels};
}

std::vector<TokenId> Qwen3VLProcessor::expandVideoPlaceholders(const std::vector<TokenId>& ids,
                                                               const std::vector<THW>& grids,
                                                               const std::vector<std::vector<double>>& frameSeconds) const {
  return QwenVL::replaceVideoPaddingWithTimestamps(ids, grids, frameSeconds, config.temporalPatchSize, config.mergeSize,
                                                   *tokenizer);
}

} // namespace pellucor

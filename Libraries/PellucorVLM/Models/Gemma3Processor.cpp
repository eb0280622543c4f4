/*
 * Turns a chat with images into the token ids and pixel batch that a Gemma 3 model takes, and
 * reads and writes the JSON record that steers this. The decoded record fixes the pixel
 * normalisation, the square side and the number of soft tokens, and its range checks run before
 * those values size any buffer here. For a request, the chat is rendered to ids first; without
 * images those ids are the result. Otherwise each image becomes one normalised square, and each
 * image marker among the ids is widened into a run of soft tokens, whose embeddings the model
 * later replaces with image features.
 */
#include "PellucorVLM/Models/Gemma3Processor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
#include "PellucorVLM/Models/Qwen2VLProcessor.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
using namespace decoderconfig;

namespace {

/// Far more soft tokens than any image needs; a larger count would only exhaust memory.
constexpr std::int64_t maximumSoftTokens = std::int64_t(1) << 16;
/// The largest square side a processor record may ask for.
constexpr std::int64_t maximumSideGemma3 = 8192;

// Integers pass as well as fractions, and an empty list comes back empty, so length checks are
// left to the caller.
std::vector<double> readNumbers(const json& j, const char* key) {
  const json* value = find(j, key);
  if (!value) throw DecodingError(DecodingError::Kind::keyNotFound, key, std::string("No value associated with key ") + key + ".");
  if (!value->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a list of numbers");
  std::vector<double> out;
  for (const auto& entry : *value) {
    if (!entry.is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a list of numbers");
    out.push_back(entry.get<double>());
  }
  return out;
}

} // namespace

// Both outputs are assigned before their entries are checked, so after a throw they may hold
// rejected values. Entries past the third are kept but not checked, as the tuple accessors read
// only the first three.
void siglip::decodeImageNormalization(const json& j, std::vector<double>& imageMean, std::vector<double>& imageStd) {
  imageMean = readNumbers(j, "image_mean");
  imageStd = readNumbers(j, "image_std");
  for (const auto* list : {&imageMean, &imageStd}) {
    // The list's address tells which key to name in the error.
    const char* key = list == &imageMean ? "image_mean" : "image_std";
    if (list->size() < 3) throw DecodingError(key, "needs an entry for each of red, green and blue");
    for (size_t c = 0; c < 3; ++c)
      if (!std::isfinite((*list)[c]) || (list == &imageStd && (*list)[c] == 0.0))
        throw DecodingError(key, "entries must be finite numbers, deviations non-zero");
  }
}

Gemma3ProcessorConfiguration Gemma3ProcessorConfiguration::decode(const json& j) {
  requireObject(j);
  Gemma3ProcessorConfiguration c;
  c.processorClass = readString(j, "processor_class");
  c.imageProcessorType = readString(j, "image_processor_type");
  c.doNormalize = readBool(j, "do_normalize");
  c.doRescale = readBool(j, "do_rescale");
  c.doResize = readBool(j, "do_resize");
  siglip::decodeImageNormalization(j, c.imageMean, c.imageStd);
  c.imageSeqLength = readInt(j, "image_seq_length");
  c.resample = readInt(j, "resample");
  c.rescaleFactor = readFloat(j, "rescale_factor");
  const json* size = find(j, "size");
  if (!size) throw DecodingError(DecodingError::Kind::keyNotFound, "size", "No value associated with key size.");
  // The nested reads know only their own key, so the path is rebuilt here: a failure at "height"
  // is reported as "size.height".
  try {
    requireObject(*size);
    c.size = ImageSize{readInt(*size, "height"), readInt(*size, "width")};
  } catch (const DecodingError& e) {
    throw DecodingError(e.kind(), "size." + e.codingPath(), e.description());
  }
  // Absent optional keys stay unset, which lets encode leave them out again instead of writing a
  // default.
  c.doConvertRgb = vlmconfig::optionalBool(j, "do_convert_rgb");
  c.doPanAndScan = vlmconfig::optionalBool(j, "do_pan_and_scan");
  c.panAndScanMaxNumCrops = readOptionalInt(j, "pan_and_scan_max_num_crops");
  c.panAndScanMinCropSize = readOptionalInt(j, "pan_and_scan_min_crop_size");
  c.panAndScanMinRatioToActivate = vlmconfig::optionalFloat(j, "pan_and_scan_min_ratio_to_activate");
  // Zero is accepted and gives a marker sequence without soft tokens. A negative count must not
  // get through, because prepare casts it to size_t, where it would turn into a huge length.
  if (c.imageSeqLength < 0 || c.imageSeqLength > maximumSoftTokens)
    throw DecodingError("image_seq_length", "must be between 0 and " + std::to_string(maximumSoftTokens));
  // The height alone is bounded because preprocess takes both sides of its square from it.
  if (c.size.height < 1 || c.size.height > maximumSideGemma3)
    throw DecodingError("size.height", "must be between 1 and " + std::to_string(maximumSideGemma3));
  return c;
}

json Gemma3ProcessorConfiguration::encode() const {
  json j{{"processor_class", processorClass},
         {"image_processor_type", imageProcessorType},
         {"do_normalize", doNormalize},
         {"do_rescale", doRescale},
         {"do_resize", doResize},
         {"image_mean", imageMean},
         {"image_std", imageStd},
         {"image_seq_length", imageSeqLength},
         {"resample", resample},
         {"rescale_factor", rescaleFactor},
         {"size", {{"height", size.height}, {"width", size.width}}}};
  if (doConvertRgb) j["do_convert_rgb"] = *doConvertRgb;
  if (doPanAndScan) j["do_pan_and_scan"] = *doPanAndScan;
  if (panAndScanMaxNumCrops) j["pan_and_scan_max_num_crops"] = *panAndScanMaxNumCrops;
  if (panAndScanMinCropSize) j["pan_and_scan_min_crop_size"] = *panAndScanMinCropSize;
  if (panAndScanMinRatioToActivate) j["pan_and_scan_min_ratio_to_activate"] = *panAndScanMinRatioToActivate;
  return j;
}

std::pair<Array, THW> Gemma3Processor::preprocess(const std::vector<MediaImage>& images,
                                                  const std::optional<UserInputProcessing>&) const {
  if (images.empty()) throw VLMError::imageRequired();
  const double side = double(config.size.height);
  std::vector<Array> arrays;
  for (const auto& image : images) {
    const MediaSize extent = image.extent();
    // Written as a negated conjunction so that a NaN extent is refused too; it also keeps the
    // divisions below away from zero.
    if (!(extent.width > 0 && extent.height > 0)) throw VLMError::imageProcessingFailure("The image is empty.");
    // Longer side to S first (lazy: only the extent changes), then a non-uniform resample to
    // S × S with the antialiased bilinear filter the published processor uses ("resample" 2).
    const double scale = std::min(side / extent.height, side / extent.width);
    // With S = 896, a 1000 × 500 image gets scale min(1.792, 0.896) = 0.896 and an extent of 896 ×
    // 448; the resample then stretches the height to 896.
    MediaImage out = image.withExtent({extent.width * scale, extent.height * scale});
    // The tone curve comes before the resample, so the filter averages curve-encoded values, and
    // the mean and deviation are applied to those as well. Reordering these calls changes the
    // pixels.
    out = MediaProcessing::inSRGBToneCurveSpace(out);
    out = MediaProcessing::resampleBilinear(out, {side, side});
    out = MediaProcessing::normalize(out, config.imageMeanTuple(), config.imageStdTuple());
    arrays.push_back(MediaProcessing::asMLXArray(out));
  }
  const auto n = std::int64_t(arrays.size());
  // Every array has the same S × S size whatever the source image, which is what allows joining
  // along the first axis.
  return {n == 1 ? arrays[0] : tensor::concatenate(arrays, 0), THW(n, config.size.height, config.size.height)};
}

LMInput Gemma3Processor::prepare(const UserInput& input) const {
  // Labels are removed before the template runs, since a marker spelled out in a message could
  // otherwise be expanded below with no image behind it.
  const UserInput cleaned = input.removingSpecialTokenLabels(*tokenizer);
  const std::vector<json> messages = Qwen2VLMessageGenerator().generate(cleaned);
  // Kept in a local so that the pointer handed to the template stays valid during the call.
  std::optional<json> tools;
  if (input.tools) tools = json(*input.tools);
  const json* context = input.additionalContext ? &*input.additionalContext : nullptr;
  const std::vector<TokenId> ids = tokenizer->applyChatTemplate(json(messages), tools ? &*tools : nullptr, context);
  // A text-only prompt carries no mask, and its ids stay as the template produced them.
  if (input.images.empty())
    return LMInput(LMInput::Text{Array(ids, {1, std::int64_t(ids.size())}, tensor::int32), std::nullopt});

  std::vector<Array> pixels;
  std::vector<THW> frames;
  for (const auto& item : input.images) {
    // Images go through one at a time so that frames gets an entry (1, S, S) for each; a single
    // call with all of them would return one combined entry.
    auto [array, grid] = preprocess({MediaProcessing::asMediaImage(item)}, input.processing);
    pixels.push_back(array);
    frames.push_back(grid);
  }
  // Each marker becomes the published image sequence: a blank line, the marker, the image's soft
  // tokens, the end-of-image token and a blank line.
  std::vector<std::int32_t> sequence;
  const std::vector<TokenId> blankLine = tokenizer->encode("\n\n", false);
  sequence.insert(sequence.end(), blankLine.begin(), blankLine.end());
  sequence.push_back(std::int32_t(imageMarkerId));
  // The soft tokens of all images together must match the features the model's projector yields,
  // or Gemma3::inputEmbeddings throws Gemma3Error.
  sequence.insert(sequence.end(), size_t(config.imageSeqLength), std::int32_t(config.imageTokenId));
  // A tokenizer without this token simply leaves it out of the sequence.
  if (const auto end = tokenizer->convertTokenToId("<end_of_image>")) sequence.push_back(std::int32_t(*end));
  sequence.insert(sequence.end(), blankLine.begin(), blankLine.end());
  std::vector<std::int32_t> expanded;
  expanded.reserve(ids.size());
  // With 256 soft tokens, a one-token blank line and an end token, a marker grows to 1 + 1 + 256 +
  // 1 + 1 = 260 ids, so 20 ids with one marker become 279. The marker is kept ahead of its soft
  // tokens, so even adjacent images form separate runs, which Gemma3::imageRuns relies on to tell
  // them apart.
  for (TokenId id : ids) {
    if (std::int64_t(id) == imageMarkerId) expanded.insert(expanded.end(), sequence.begin(), sequence.end());
    else expanded.push_back(std::int32_t(id));
  }
  Array tokens(expanded, {1, std::int64_t(expanded.size())}, tensor::int32);
  LMInput::ProcessedImage image{pixels.size() == 1 ? pixels[0] : tensor::concatenate(pixels, 0), std::nullopt, frames};
  // The mask is all ones because the batch holds a single prompt without padding.
  return LMInput(LMInput::Text{tokens, tensor::ones(tokens.shape(), tensor::int8)}, std::move(image));
}

} // namespace pellucor

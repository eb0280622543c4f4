/*
 * Turns a chat request into model input: the messages are rendered through the chat template and,
 * when a picture is attached, its pixels are added and the token ids are rebuilt around the image
 * id. prepare drives the work and calls preprocess for the single permitted image, which takes the
 * crop size, means and deviations from the configuration. decode refuses unusable values when the
 * configuration is read, because the image steps use them without checks of their own.
 */
#include "PellucorVLM/Models/FastVLMProcessor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/FastVLM.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
using namespace decoderconfig;

namespace {

// Only the first three entries are checked. Further ones are returned as read and written back by
// encode, while the tuple accessors look at indices 0 to 2.
std::vector<double> readTriple(const json& j, const char* key, bool deviation) {
  auto values = optionalFloats(j, key);
  if (!values) throw DecodingError(DecodingError::Kind::keyNotFound, key, std::string("No value associated with key ") + key + ".");
  if (values->size() < 3) throw DecodingError(key, "three values (red, green, blue) are needed");
  for (size_t i = 0; i < 3; ++i)
    if (!std::isfinite((*values)[i]) || (deviation && (*values)[i] == 0))
      throw DecodingError(key, deviation ? "the deviations must be finite and non-zero" : "the means must be finite");
  return std::vector<double>(values->begin(), values->end());
}

} // namespace

FastVLMProcessorConfiguration FastVLMProcessorConfiguration::decode(const json& j) {
  requireObject(j);
  FastVLMProcessorConfiguration c;
  c.imageMean = readTriple(j, "image_mean", false);
  c.imageStd = readTriple(j, "image_std", true);
  const json* crop = find(j, "crop_size");
  if (!crop) throw DecodingError(DecodingError::Kind::keyNotFound, "crop_size", "No value associated with key crop_size.");
  try {
    requireObject(*crop);
    c.cropWidth = readInt(*crop, "width");
    c.cropHeight = readInt(*crop, "height");
  } catch (const DecodingError& e) {
    // Rethrown with the outer key in front, so a failure at "width" is reported as
    // "crop_size.width"; the kind of the error is kept.
    throw DecodingError(e.kind(), "crop_size." + e.codingPath(), e.description());
  }
  for (auto [side, key] : {std::pair{c.cropWidth, "crop_size.width"}, std::pair{c.cropHeight, "crop_size.height"}})
    if (side < 1 || side > 8192) throw DecodingError(key, "the crop side must be between 1 and 8192 pixels");
  return c;
}

json FastVLMProcessorConfiguration::encode() const {
  return json{{"image_mean", imageMean}, {"image_std", imageStd}, {"crop_size", {{"width", cropWidth}, {"height", cropHeight}}}};
}

Array FastVLMProcessor::preprocess(const MediaImage& image) const {
  // As the published image processor: tone-mapped, padded to a square, resized as bytes, then
  // rescaled. Black stays black through the tone curve, so a picture at its own pixel size is padded
  // first and tone-mapped row by row as it is resized, never whole at its full size.
  const MediaSize crop{double(config.cropWidth), double(config.cropHeight)};
  MediaImage out =
      image.extent() == MediaSize{double(image.pixelWidth()), double(image.pixelHeight())}
          ? MediaProcessing::inSRGBToneCurveSpaceResampledBicubicInBytes(
                MediaProcessing::padToSquare(image, MediaColor{0, 0, 0}), crop)
          : MediaProcessing::resampleBicubicInBytes(
                MediaProcessing::padToSquare(MediaProcessing::inSRGBToneCurveSpace(image), MediaColor{0, 0, 0}), crop);
  // Means and deviations are applied after the byte resize, so rounding to bytes happens on plain
  // colour values and not on normalised ones.
  out = MediaProcessing::normalize(out, config.imageMeanTuple(), config.imageStdTuple());
  return MediaProcessing::asMLXArray(out);
}

LMInput FastVLMProcessor::prepare(const UserInput& input) const {
  const UserInput cleaned = input.removingSpecialTokenLabels(*tokenizer);
  const std::vector<json> messages = FastVLMMessageGenerator().generate(cleaned);
  // Refused here because the code below reads only the first image.
  if (input.images.size() > 1) throw VLMError::singleImageAllowed();
  std::optional<json> tools;
  if (input.tools) tools = json(*input.tools);
  const json* context = input.additionalContext ? &*input.additionalContext : nullptr;
  const std::vector<TokenId> ids = tokenizer->applyChatTemplate(json(messages), tools ? &*tools : nullptr, context);
  // Without an image the template's ids are used as they are, with no mask and no round trip
  // through text.
  if (input.images.empty())
    return LMInput(LMInput::Text{Array(ids, {1, std::int64_t(ids.size())}, tensor::int32), std::nullopt});

  // The marker is searched for as a string, so the rendered ids are first turned back into text.
  const std::string text = tokenizer->decode(ids, false);
  std::vector<std::string> pieces;
  const std::string marker = imageToken;
  for (size_t from = 0;;) {
    const size_t at = text.find(marker, from);
    std::string piece = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
    // Empty pieces are dropped, so adjacent markers act as one cut: "a<image><image>b" gives "a"
    // and "b".
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (at == std::string::npos) break;
    from = at + marker.size();
  }
  std::vector<TokenId> joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The id goes between pieces, so n pieces give n - 1 image ids. It is inserted directly, since
    // a negative number is not something the tokenizer is asked to produce.
    if (i > 0) joined.push_back(imageTokenIndex);
    const auto encoded = tokenizer->encode(pieces[i], true);
    joined.insert(joined.end(), encoded.begin(), encoded.end());
  }
  Array pixels = preprocess(MediaProcessing::asMediaImage(input.images.front()));
  Array tokens(joined, {1, std::int64_t(joined.size())}, tensor::int32);
  // The mask is all ones in the shape of the ids: a single row with nothing padded.
  return LMInput(LMInput::Text{tokens, tensor::ones(tokens.shape(), tokens.dtype())},
                 LMInput::ProcessedImage{pixels, std::nullopt, std::nullopt});
}

} // namespace pellucor

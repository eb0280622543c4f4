/*
 * Checks and writes the PaliGemma processor settings, and turns one user request into token ids, a
 * mask and pixels. decode runs first and bounds the sizes that prepare later allocates by. prepare
 * joins placeholders and promptText into one string and encodes it, then sends the single image
 * through preprocess. Both halves draw on the same configuration: the sequence length sets the
 * number of placeholders, and the size sets the pixel extent.
 */
#include "PellucorVLM/Models/PaliGemmaProcessor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/Gemma3Processor.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
using namespace decoderconfig;

namespace {

// Keeps the placeholder text that prepare builds within 7 * 65536 = 458752 bytes.
constexpr std::int64_t maximumPlaceholders = std::int64_t(1) << 16;
constexpr std::int64_t maximumSidePaliGemma = 8192;

} // namespace

PaliGemmaProcessorConfiguration PaliGemmaProcessorConfiguration::decode(const json& j) {
  requireObject(j);
  PaliGemmaProcessorConfiguration c;
  siglip::decodeImageNormalization(j, c.imageMean, c.imageStd);
  const json* size = find(j, "size");
  if (!size) throw DecodingError(DecodingError::Kind::keyNotFound, "size", "No value associated with key size.");
  try {
    requireObject(*size);
    c.size = Size{readInt(*size, "width"), readInt(*size, "height")};
    // Both sides become the target extent of the resize in preprocess, so zero and negative values
    // stop here. A width of 0 leaves decode as an error at size.width, because the catch below
    // puts the parent key in front.
    for (const auto& [key, value] : {std::pair{"width", c.size.width}, std::pair{"height", c.size.height}})
      if (value < 1 || value > maximumSidePaliGemma) throw DecodingError(key, "must be between 1 and " + std::to_string(maximumSidePaliGemma));
  } catch (const DecodingError& e) {
    throw DecodingError(e.kind(), "size." + e.codingPath(), e.description());
  }
  c.imageSequenceLength = readInt(j, "image_seq_length");
  if (c.imageSequenceLength < 0 || c.imageSequenceLength > maximumPlaceholders)
    throw DecodingError("image_seq_length", "must be between 0 and " + std::to_string(maximumPlaceholders));
  return c;
}

json PaliGemmaProcessorConfiguration::encode() const {
  return json{{"image_mean", imageMean},
              {"image_std", imageStd},
              {"size", {{"width", size.width}, {"height", size.height}}},
              {"image_seq_length", imageSequenceLength}};
}

std::string PaliGemmaProcessor::promptText(const UserInput& input) {
  const auto& prompt = input.prompt();
  switch (prompt.kind) {
  case UserInput::Prompt::Kind::text:
    return prompt.text;
  case UserInput::Prompt::Kind::messages: {
    // back() is undefined on an empty container, so an empty list gives empty text before it is
    // reached.
    if (prompt.messages.empty()) return "";
    const json& last = prompt.messages.back();
    const json* content = last.is_object() ? find(last, "content") : nullptr;
    // Content that is missing or is not a string, such as a list of parts, gives empty text and no
    // error.
    return content && content->is_string() ? content->get<std::string>() : "";
  }
  case UserInput::Prompt::Kind::chat:
    return prompt.chat.empty() ? "" : prompt.chat.back().content;
  }
  return "";
}

Array PaliGemmaProcessor::preprocess(const MediaImage& image, const std::optional<UserInputProcessing>& processing) const {
  // As the published image processor: tone-mapped, resized as bytes, then rescaled (tone-mapped row
  // by row as it is resized; a requested resize only changes the extent the resize starts from).
  MediaImage out = MediaProcessing::inSRGBToneCurveSpaceResampledBicubicInBytes(
      MediaProcessing::apply(image, processing), {double(config.size.width), double(config.size.height)});
  // The two tuples index entries 0 to 2 without a check, so a configuration filled in by hand must
  // hold at least three of each.
  out = MediaProcessing::normalize(out, config.imageMeanTuple(), config.imageStdTuple());
  return MediaProcessing::asMLXArray(out);
}

LMInput PaliGemmaProcessor::prepare(const UserInput& input) const {
  if (input.images.empty()) throw VLMError::imageRequired();
  if (input.images.size() > 1) throw VLMError::singleImageAllowed();
  std::string text;
  // Seven is the length of the placeholder and 64 is room for the rest; 256 placeholders reserve
  // 1856 bytes. A longer prompt only makes the string grow again.
  text.reserve(size_t(config.imageSequenceLength) * 7 + 64);
  for (std::int64_t i = 0; i < config.imageSequenceLength; ++i) text += "<image>";
  text += tokenizer->bosToken().value_or("");
  text += promptText(input);
  text += "\n";
  // The string already holds the beginning-of-sequence text after the placeholders: the
  // tokenizer adds none of its own in front, as the published processor turns it off.
  const std::vector<TokenId> ids = tokenizer->encode(text, false);
  // Adds the batch axis, so 300 ids take the shape [1, 300]. The mask below copies that shape and
  // is all ones, since a single sequence has no padding.
  Array tokens(ids, {1, std::int64_t(ids.size())}, tensor::int32);
  Array pixels = preprocess(MediaProcessing::asMediaImage(input.images.front()), input.processing);
  return LMInput(LMInput::Text{tokens, tensor::ones(tokens.shape(), tensor::int8)},
                 LMInput::ProcessedImage{pixels, std::nullopt, std::nullopt});
}

} // namespace pellucor

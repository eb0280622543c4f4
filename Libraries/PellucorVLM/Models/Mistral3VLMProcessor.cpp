/*
 * Builds model input from a chat with at most one image. prepare renders the messages through the
 * chat template; without an image the ids are returned as they are, otherwise the placeholder in
 * the prompt gives way to the token run that preprocessImage makes along with the pixels. Both
 * come from one grid, so token count and pixel size stay in step. decode checks the configuration
 * before the constructor resolves token ids from it.
 */
#include "PellucorVLM/Models/Mistral3VLMProcessor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/PixtralVision.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <tuple>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
using namespace decoderconfig;

json Mistral3MessageGenerator::generate(const Chat::Message& message) const {
  json map = json::object();
  map["role"] = std::string(rawValue(message.role));
  map["content"] = contentParts(message, MessageContentLayout::imagesThenText);
  addToolMetadata(map, message);
  return map;
}

Mistral3VLMProcessorConfiguration Mistral3VLMProcessorConfiguration::decode(const json& record) {
  requireObject(record);
  const json j = PixtralImages::withImageSection(record);
  Mistral3VLMProcessorConfiguration c;
  PixtralVision::decodeSection(j, "image_processor", [&](const json& image) {
    c.imageProcessor = ImageProcessorConfig::decode(image);
  });
  c.imageToken = readString(j, "image_token");
  c.imageBreakToken = readOptionalString(j, "image_break_token");
  c.imageEndToken = readOptionalString(j, "image_end_token");
  c.patchSize = PixtralImages::patchSize(j);
  c.spatialMergeSizeValue = readOptionalInt(j, "spatial_merge_size");
  // The getter supplies 2 when the key is absent, so the check covers the default too; 1 and 64
  // both pass. The optional itself stays empty, and encode then leaves the key out.
  requireAtLeast(c.spatialMergeSize(), 1, "spatial_merge_size");
  if (c.spatialMergeSize() > 64) throw DecodingError("spatial_merge_size", "the merge size is larger than any vision tower uses");
  return c;
}

json Mistral3VLMProcessorConfiguration::encode() const {
  json j{{"image_processor", imageProcessor.encode()}, {"image_token", imageToken}};
  if (imageBreakToken) j["image_break_token"] = *imageBreakToken;
  if (imageEndToken) j["image_end_token"] = *imageEndToken;
  j["patch_size"] = patchSize;
  if (spatialMergeSizeValue) j["spatial_merge_size"] = *spatialMergeSizeValue;
  return j;
}

Mistral3VLMProcessor::Mistral3VLMProcessor(Mistral3VLMProcessorConfiguration c, std::shared_ptr<const Tokenizer> t)
    : config(std::move(c)), tokenizer(std::move(t)), imageToken(config.imageToken) {
  // A token the tokenizer does not know gets id 10 here rather than an error.
  imageTokenId = tokenizer->convertTokenToId(imageToken).value_or(10);
  std::tie(imageBreakTokenId, imageEndTokenId) =
      PixtralImages::breakAndEndIds(*tokenizer, config.imageBreakToken, config.imageEndToken);
}

Mistral3VLMProcessor::PreprocessedImage Mistral3VLMProcessor::preprocessImage(
    const MediaImage& image, const std::optional<UserInputProcessing>& processing, std::int64_t p, std::int64_t m,
    const MediaSize& bounds) const {
  // As the published processor sizes it: within the configuration's box, whole merged blocks of
  // patches.
  const MediaImage fitted = MediaProcessing::apply(image, processing);
  // A patch of 14 with a merge size of 2 gives blocks of 28 pixels. The rendered size, the frame
  // and the token rows must all use this one grid, or tokens and merged blocks would differ in
  // number.
  const PixtralImages::Grid grid = PixtralImages::fit(fitted.extent(), bounds, p * m);
  Array pixels = PixtralImages::render(fitted, grid.width, grid.height, config.imageProcessor);
  return PreprocessedImage{pixels, THW(1, grid.height, grid.width),
                           PixtralImages::imageTokens(grid, imageTokenId, imageBreakTokenId, imageEndTokenId)};
}

LMInput Mistral3VLMProcessor::prepare(const UserInput& input) const {
  if (input.images.size() > 1) throw VLMError::singleImageAllowed();
  const UserInput cleaned = input.removingSpecialTokenLabels(*tokenizer);
  const std::vector<json> messages = Mistral3MessageGenerator().generate(cleaned);
  std::optional<json> tools;
  if (input.tools) tools = json(*input.tools);
  const json* context = input.additionalContext ? &*input.additionalContext : nullptr;
  std::vector<TokenId> ids = tokenizer->applyChatTemplate(json(messages), tools ? &*tools : nullptr, context);
  if (input.images.empty()) return LMInput(LMInput::Text{Array(ids, {1, std::int64_t(ids.size())}, tensor::int32), std::nullopt});

  // The ids go back to text because a string search finds the placeholder even where it was split
  // into several tokens.
  const std::string text = tokenizer->decode(ids, false);
  const PreprocessedImage image =
      preprocessImage(MediaProcessing::asMediaImage(input.images.front()), input.processing,
                      config.patchSize, config.spatialMergeSize(), config.imageProcessor.bounds(1024));
  const std::vector<TokenId>& run = image.imageTokens;
  std::vector<TokenId> expanded;
  if (!imageToken.empty() && text.find(imageToken) != std::string::npos) {
    // The pieces are tokenized as the published processor tokenizes the whole expanded prompt:
    // special tokens only when the template did not already begin it with "<s>", and only at the
    // front (none after the image).
    const std::optional<std::string> bos = tokenizer->bosToken();
    const bool addSpecialTokens = !(bos && !bos->empty() && text.starts_with(*bos));
    size_t start = 0;
    // With "[IMG]" as the token, "<s>A[IMG]B" is cut into "<s>A" and "B", each encoded on its own,
    // with the run placed between them.
    for (;;) {
      const size_t at = text.find(imageToken, start);
      const std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
      const bool front = start == 0;
      // An empty piece adds nothing, except at the front when special tokens are wanted: a prompt
      // that opens with the placeholder still needs them before the run.
      if (!piece.empty() || (front && addSpecialTokens)) {
        const auto encoded = tokenizer->encode(piece, front && addSpecialTokens);
        expanded.insert(expanded.end(), encoded.begin(), encoded.end());
      }
      if (at == std::string::npos) break;
      expanded.insert(expanded.end(), run.begin(), run.end());
      start = at + imageToken.size();
    }
  } else {
    // When the text lacks the placeholder, its id is looked for instead, and just the first match
    // is replaced.
    auto first = std::find(ids.begin(), ids.end(), imageTokenId);
    if (first != ids.end()) {
      expanded.assign(ids.begin(), first);
      expanded.insert(expanded.end(), run.begin(), run.end());
      expanded.insert(expanded.end(), first + 1, ids.end());
    } else {
      expanded = ids;
      // With no placeholder at all the run goes first, but behind a leading id 1: {1, 5, 6}
      // becomes {1, run, 5, 6}, while {5, 6} becomes {run, 5, 6}.
      expanded.insert(expanded.begin() + (!ids.empty() && ids.front() == 1 ? 1 : 0), run.begin(), run.end());
    }
  }
  Array tokens(expanded, {1, std::int64_t(expanded.size())}, tensor::int32);
  return LMInput(LMInput::Text{tokens, tensor::onesLike(tokens)},
                 LMInput::ProcessedImage{image.pixels, std::nullopt, std::vector<THW>{image.frame}});
}

} // namespace pellucor

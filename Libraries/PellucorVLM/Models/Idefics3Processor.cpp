/*
 * Reads the processor's settings from JSON and turns a request into token ids with a mask and,
 * when there is an image, one normalised pixel array. decode checks the settings once, so prepare
 * and preprocess use them without further tests. prepare encodes the prompt, puts the run of image
 * tokens into it and calls preprocess for the pixels. The helpers in idefics3processing keep no
 * state, and their errors name the JSON key at fault.
 */
#include "PellucorVLM/Models/Idefics3Processor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/PaliGemmaProcessor.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
using namespace decoderconfig;
using namespace idefics3processing;

namespace {

/// The longest run of image tokens one view may ask for.
constexpr std::int64_t maximumSequenceLength = std::int64_t(1) << 16;

} // namespace

namespace idefics3processing {

// Entries past the third are kept in the result, so encode writes them back, but only the first
// three are checked and used.
std::vector<double> readNormalization(const json& j, const char* key) {
  auto values = optionalFloats(j, key);
  if (!values) throw DecodingError(DecodingError::Kind::keyNotFound, key, std::string("No value associated with key ") + key + ".");
  if (values->size() < 3) throw DecodingError(key, "three values (red, green, blue) are needed");
  std::vector<double> out(values->begin(), values->end());
  // Only the deviations are tested, because normalising divides by them; a mean of zero is valid.
  // NaN passes the comparison with zero and is caught by isfinite.
  if (std::string(key) == "image_std")
    for (size_t i = 0; i < 3; ++i)
      if (!(out[i] != 0) || !std::isfinite(out[i])) throw DecodingError(key, "the deviations must be finite and non-zero");
  return out;
}

std::int64_t readLongestEdge(const json& j, const char* key) {
  const json* size = find(j, key);
  if (!size) throw DecodingError(DecodingError::Kind::keyNotFound, key, std::string("No value associated with key ") + key + ".");
  try {
    requireObject(*size);
    return readInt(*size, "longest_edge");
  } catch (const DecodingError& e) {
    // The outer key is put before the inner path, so a failure at "longest_edge" under "size" is
    // reported as "size.longest_edge".
    throw DecodingError(e.kind(), std::string(key) + "." + e.codingPath(), e.description());
  }
}

// An absent length stays absent and prepare picks the default. 65536 is accepted and 65537
// refused. The lower bound matters because prepare converts the number to size_t, where a negative
// one would become a huge insertion count.
std::optional<std::int64_t> checkedSequenceLength(std::optional<std::int64_t> n) {
  if (!n) return n;
  if (*n <= 0)
    throw DecodingError(DecodingError::Kind::dataCorrupted, "image_seq_len", "image sequence length must be positive");
  if (*n > maximumSequenceLength) throw DecodingError("image_seq_len", "image sequence length is too large");
  return n;
}

std::vector<TokenId> chatTemplateIds(const Tokenizer& tokenizer, const std::vector<json>& messages, const UserInput& input) {
  // The tools are copied into a local value so that the pointer handed to the template stays valid
  // for the whole call.
  std::optional<json> tools;
  if (input.tools) tools = json(*input.tools);
  const json* context = input.additionalContext ? &*input.additionalContext : nullptr;
  return tokenizer.applyChatTemplate(json(messages), tools ? &*tools : nullptr, context);
}

LMInput::Text maskedText(const std::vector<TokenId>& ids) {
  Array tokens(ids, {1, std::int64_t(ids.size())}, tensor::int32);
  return LMInput::Text{tokens, tensor::ones(tokens.shape(), tokens.dtype())};
}

} // namespace idefics3processing

// ---- Idefics3 processor --------------------------------------------------------------------------

Idefics3ProcessorConfiguration Idefics3ProcessorConfiguration::decode(const json& j) {
  requireObject(j);
  Idefics3ProcessorConfiguration c;
  c.imageMean = readNormalization(j, "image_mean");
  c.imageStd = readNormalization(j, "image_std");
  c.longestEdge = readLongestEdge(j, "size");
  c.imageSequenceLength = checkedSequenceLength(readOptionalInt(j, "image_seq_len"));
  return c;
}

json Idefics3ProcessorConfiguration::encode() const {
  json j{{"image_mean", imageMean}, {"image_std", imageStd}, {"size", {{"longest_edge", longestEdge}}}};
  // The key is written only when it was given, so the default run length does not turn into a
  // stated one after a round trip.
  if (imageSequenceLength) j["image_seq_len"] = *imageSequenceLength;
  return j;
}

Array Idefics3Processor::preprocess(const MediaImage& image, const std::optional<UserInputProcessing>& processing) const {
  // Tone-mapped row by row as it is resized, never whole at its full size.
  MediaImage out = MediaProcessing::inSRGBToneCurveSpaceResampledBicubic(MediaProcessing::apply(image, processing),
                                                                          {double(fixedImageSize), double(fixedImageSize)});
  out = MediaProcessing::normalize(out, config.imageMeanTuple(), config.imageStdTuple());
  Array pixels = MediaProcessing::asMLXArray(out);
  // Only a channels-first array is turned, [1, 3, 384, 384] becoming [1, 384, 384, 3]. One that is
  // channels-last already has 384 on axis 1 and passes through unchanged.
  if (pixels.shape(1) == 3 && pixels.shape(2) == fixedImageSize && pixels.shape(3) == fixedImageSize)
    pixels = tensor::transpose(pixels, {0, 2, 3, 1});
  return pixels;
}

LMInput Idefics3Processor::prepare(const UserInput& input) const {
  // The plain prompt text is PaliGemma's: one reading for both processors.
  const std::string prompt = PaliGemmaProcessor::promptText(input);
  // Tested before any encoding or pixel work, so a request with several images fails early.
  if (input.images.size() > 1) throw VLMError::singleImageAllowed();
  std::vector<TokenId> ids = tokenizer->encode(prompt, true);
  if (input.images.empty()) return LMInput(maskedText(ids));
  // The model replaces image tokens only in complete runs of its feature rows per image, which
  // "image_seq_len" states (the published processor's 169 when the configuration gives none); the
  // run goes in the middle of the prompt.
  const std::int64_t run = config.imageSequenceLength.value_or(publishedImageSequenceLength);
  // The middle is counted in encoded ids and rounded down: with 7 ids and a run of 169, three ids
  // stay in front, four follow, and the total is 176. The mask is built after this insertion, so
  // it covers the image tokens too.
  ids.insert(ids.begin() + std::ptrdiff_t(ids.size() / 2), size_t(run), imageTokenId);
  Array pixels = preprocess(MediaProcessing::asMediaImage(input.images.front()), input.processing);
  return LMInput(maskedText(ids), LMInput::ProcessedImage{pixels, std::nullopt, std::nullopt});
}

} // namespace pellucor

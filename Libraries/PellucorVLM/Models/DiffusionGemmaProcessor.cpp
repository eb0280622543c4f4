/*
 * Turns chat input with images and videos into the token ids, token types and pixel arrays that
 * the block-diffusion Gemma model takes. The configuration is read from JSON and range-checked
 * first, because the sizing arithmetic divides by its values. Each picture or frame is then
 * resized to a soft-token budget, and its final pixel size decides how many prompt positions it
 * gets. The templated prompt is widened to hold those positions, and the pixels are padded onto
 * shared canvases. Token runs and pixel rows are matched purely by order, so both must list the
 * media in the same sequence.
 */
#include "PellucorVLM/Models/DiffusionGemmaProcessor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorVLM/Models/DiffusionGemma.h"
#include "PellucorVLM/Models/Gemma4Processor.h"
#include "PellucorVLM/VLMError.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace pellucor {

using tensor::Array;
using nlohmann::json;

namespace {

// Folds three cases into a null pointer: the value is not an object, the key is missing, or the
// key holds an explicit null. Callers therefore fall back to defaults for "key": null just as for
// an absent key.
const json* present(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// A null object counts as an absent key, so callers can pass a nested section that was not there.
// The path prefix puts the section into the error, for example "image_processor.patch_size".
template <typename T> std::optional<T> read(const json* object, const char* key, const std::string& path) {
  if (!object) return std::nullopt;
  const json* v = present(*object, key);
  if (!v) return std::nullopt;
  try {
    // The bool test has to come before the integral one, because bool is itself an integral type.
    // The explicit integer check matters since the library's own conversion would quietly truncate
    // 16.5 to 16.
    if constexpr (std::is_same_v<T, bool>) {
      if (!v->is_boolean()) throw DecodingError(path + key, "expected a boolean");
    } else if constexpr (std::is_integral_v<T>) {
      if (!v->is_number_integer()) throw DecodingError(path + key, "expected an integer");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v->is_string()) throw DecodingError(path + key, "expected a string");
    }
    return v->get<T>();
  } catch (const json::exception&) {
    throw DecodingError(path + key, "has the wrong type");
  }
}

// The list is built before the call, so every candidate has been read and type-checked even when
// an earlier one wins.
template <typename T> T first(std::initializer_list<std::optional<T>> options, T fallback) {
  for (const auto& o : options)
    if (o) return *o;
  return fallback;
}

} // namespace

DiffusionGemma4ProcessorConfiguration DiffusionGemma4ProcessorConfiguration::decode(const json& j) {
  if (!j.is_object()) throw DecodingError("", "expected an object");
  const json* top = &j;
  const json* image = present(j, "image_processor");
  const json* video = present(j, "video_processor");
  // Without these two checks a section given as, say, a string would look like one with no keys,
  // and the defaults would silently apply.
  if (image && !image->is_object()) throw DecodingError("image_processor", "expected an object");
  if (video && !video->is_object()) throw DecodingError("video_processor", "expected an object");
  const std::string ip = "image_processor.", vp = "video_processor.";
  using Floats = std::vector<double>;
  // Both nested objects are the same record: every key it knows must have its type, also the
  // keys this configuration does not take from that object.
  for (const auto& [object, path] : {std::pair{image, ip}, std::pair{video, vp}}) {
    (void)read<bool>(object, "do_normalize", path);
    for (const char* key : {"image_mean", "image_std"}) (void)read<Floats>(object, key, path);
    for (const char* key : {"image_seq_length", "max_soft_tokens", "patch_size", "pooling_kernel_size", "num_frames"})
      (void)read<int64_t>(object, key, path);
  }
  DiffusionGemma4ProcessorConfiguration c;
  c.processorClass = first<std::string>({read<std::string>(top, "processor_class", "")}, c.processorClass);
  c.doNormalize = first<bool>({read<bool>(image, "do_normalize", ip), read<bool>(top, "do_normalize", "")}, false);
  c.imageMean = first<Floats>({read<Floats>(image, "image_mean", ip), read<Floats>(top, "image_mean", "")}, c.imageMean);
  c.imageStd = first<Floats>({read<Floats>(image, "image_std", ip), read<Floats>(top, "image_std", "")}, c.imageStd);
  // Precedence example: with 560 under image_processor and 280 at the top level, the budget is
  // 560. Inside the section, image_seq_length wins over max_soft_tokens.
  c.imageSeqLength = first<int64_t>({read<int64_t>(image, "image_seq_length", ip), read<int64_t>(image, "max_soft_tokens", ip),
                                     read<int64_t>(top, "image_seq_length", "")},
                                    280);
  // Here max_soft_tokens is tried first, the reverse of the image budget, and a top-level
  // image_seq_length has no influence on videos.
  c.videoSeqLength =
      first<int64_t>({read<int64_t>(video, "max_soft_tokens", vp), read<int64_t>(video, "image_seq_length", vp)}, 70);
  c.imageTokenId = first<int64_t>({read<int64_t>(top, "image_token_id", "")}, c.imageTokenId);
  c.boiTokenId = first<int64_t>({read<int64_t>(top, "boi_token_id", "")}, c.boiTokenId);
  // After decoding, the end token is set in every case, since a missing or null key gives 258882.
  // An empty value arises only when the record is filled in by other means.
  c.eoiTokenId = first<int64_t>({read<int64_t>(top, "eoi_token_id", "")}, 258882);
  c.patchSize = first<int64_t>({read<int64_t>(image, "patch_size", ip), read<int64_t>(top, "patch_size", "")}, 16);
  c.poolingKernelSize =
      first<int64_t>({read<int64_t>(image, "pooling_kernel_size", ip), read<int64_t>(top, "pooling_kernel_size", "")}, 3);
  c.videoFrameLimit = first<int64_t>({read<int64_t>(video, "num_frames", vp)}, 32);

  // Sizes the arithmetic below divides by or allocates from.
  auto positive = [](const char* key, int64_t v, int64_t upper) {
    if (v < 1 || v > upper) throw DecodingError(DecodingError::Kind::dataCorrupted, key, "must lie between 1 and " + std::to_string(upper));
  };
  positive("patch_size", c.patchSize, 4096);
  positive("pooling_kernel_size", c.poolingKernelSize, 64);
  positive("image_seq_length", c.imageSeqLength, 1 << 20);
  positive("max_soft_tokens", c.videoSeqLength, 1 << 20);
  positive("num_frames", c.videoFrameLimit, 4096);
  // The length check must precede the loop below and the indexing in sized, which both read
  // entries 0 to 2. Longer lists pass, and their extra entries are ignored.
  if (c.doNormalize && (c.imageMean.size() < 3 || c.imageStd.size() < 3))
    throw DecodingError(DecodingError::Kind::dataCorrupted, "image_std", "normalisation needs three means and deviations");
  // Normalisation divides by these values, so zero, infinity and NaN are rejected. With
  // normalisation off, the lists are not examined beyond their type.
  if (c.doNormalize)
    for (size_t i = 0; i < 3; ++i)
      if (!(std::isfinite(c.imageStd[i]) && c.imageStd[i] != 0))
        throw DecodingError(DecodingError::Kind::dataCorrupted, "image_std", "deviations must be finite and non-zero");
  return c;
}

nlohmann::ordered_json DiffusionGemma4ProcessorConfiguration::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["processor_class"] = processorClass;
  j["do_normalize"] = doNormalize;
  j["image_mean"] = imageMean;
  j["image_std"] = imageStd;
  j["image_seq_length"] = imageSeqLength;
  j["image_token_id"] = imageTokenId;
  j["boi_token_id"] = boiTokenId;
  if (eoiTokenId) j["eoi_token_id"] = *eoiTokenId;
  j["patch_size"] = patchSize;
  j["pooling_kernel_size"] = poolingKernelSize;
  j["num_frames"] = videoFrameLimit;
  return j;
}

// Uses the Gemma 4 sizing rule with this record's patch and pooling sizes, so the result fits the
// count computed by softTokenCount.
MediaSize DiffusionGemma4ProcessorConfiguration::targetSize(MediaSize size, int64_t maxSoftTokens) const {
  return Gemma4ProcessorConfiguration::aspectPreservingTargetSize(size, maxSoftTokens, patchSize, poolingKernelSize);
}

// Takes pixel sizes. With patch 16 and pooling 3, a 480 by 672 picture has 30 * 42 = 1260 patches,
// and 1260 / 9 = 140 soft tokens. The count is meaningful for sides that are multiples of patch
// times pooling, here 48; for other sizes the integer divisions drop remainders. Both divisors
// must be non-zero, which decode ensures.
int64_t DiffusionGemma4ProcessorConfiguration::softTokenCount(int64_t height, int64_t width) const {
  return (height / patchSize) * (width / patchSize) / (poolingKernelSize * poolingKernelSize);
}

DiffusionGemma4Processor::DiffusionGemma4Processor(DiffusionGemma4ProcessorConfiguration c,
                                                   std::shared_ptr<const Tokenizer> t)
    : config(std::move(c)), tokenizer(std::move(t)) {
  // A null tokenizer is tolerated here and just leaves videoTokenId empty, but prepare
  // dereferences it and so needs a real one.
  if (tokenizer)
    if (auto id = tokenizer->convertTokenToId("<|video|>")) videoTokenId = int64_t(*id);
}

MediaImage DiffusionGemma4Processor::sized(const MediaImage& linear, int64_t maxSoftTokens) const {
  const MediaSize target = config.targetSize(linear.extent(), maxSoftTokens);
  // As Gemma 4's published image and video processors: tone-mapped, resized as bytes, then rescaled
  // (tone-mapped row by row as it is resized, never whole at its full size).
  MediaImage picture = linear.extent() == target
                           ? MediaProcessing::inSRGBToneCurveSpace(linear)
                           : MediaProcessing::inSRGBToneCurveSpaceResampledBicubicInBytes(linear, target);
  // Comes last because the means and deviations apply to the tone-mapped, resized values, not to
  // linear light.
  if (config.doNormalize)
    picture = MediaProcessing::normalize(picture, {config.imageMean[0], config.imageMean[1], config.imageMean[2]},
                                         {config.imageStd[0], config.imageStd[1], config.imageStd[2]});
  return picture;
}

// The caller's own processing runs before the budgeted resize, so whatever size it yields, the
// final size still follows the soft-token budget.
Array DiffusionGemma4Processor::preprocess(const MediaImage& image, const std::optional<UserInputProcessing>& processing,
                                           int64_t maxSoftTokens) const {
  return MediaProcessing::asMLXArray(sized(MediaProcessing::apply(image, processing), maxSoftTokens));
}

// The first pass records each picture's own size and finds the largest sides; the second pads to
// them, since joining along the batch axis needs equal shapes. Pictures of 480 by 672 and 672 by
// 480 give a [2, 3, 672, 672] canvas, with frames (1, 480, 672) and (1, 672, 480) telling real
// pixels from padding. The list must not be empty.
std::pair<Array, std::vector<THW>> DiffusionGemma4Processor::canvas(const std::vector<Array>& pictures) {
  std::vector<THW> frames;
  int64_t height = 0, width = 0;
  for (const auto& p : pictures) {
    frames.emplace_back(1, p.shape(2), p.shape(3));
    height = std::max(height, p.shape(2));
    width = std::max(width, p.shape(3));
  }
  std::vector<Array> padded;
  for (const auto& p : pictures)
    padded.push_back(p.shape(2) == height && p.shape(3) == width
                         ? p
                         : tensor::pad(p, {2, 3}, {0, 0}, {height - p.shape(2), width - p.shape(3)}, Array(0.0f)));
  return {padded.size() == 1 ? padded.front() : tensor::concatenate(padded, 0), frames};
}

// With one image placeholder of length 2, ids [5, 258880, 6] become [5, 255999, 258880, 258880,
// 258882, 6] with types [0, 0, 1, 1, 0, 0]. Ids and types grow in step and must stay equally long.
std::pair<std::vector<TokenId>, std::vector<int32_t>> DiffusionGemma4Processor::expandPromptTokens(
    const std::vector<TokenId>& ids, const std::vector<VisualPlaceholder>& placeholders) const {
  // Each token id has its own queue and counter, so images and videos may interleave in the prompt
  // without taking each other's entries. The pointers refer into the caller's vector, which
  // outlives this call.
  std::map<int64_t, std::vector<const VisualPlaceholder*>> groups;
  for (const auto& p : placeholders) groups[p.tokenId].push_back(&p);
  std::map<int64_t, size_t> used;
  std::vector<TokenId> out;
  std::vector<int32_t> types;
  for (TokenId id : ids) {
    auto group = groups.find(int64_t(id));
    // Ordinary text, and media tokens beyond the supplied placeholders, pass through unchanged as
    // type 0. Unused placeholders are not reported here; the model's prepareDiffusion is
    // documented to throw when feature and position counts differ.
    if (group == groups.end() || used[int64_t(id)] >= group->second.size()) {
      out.push_back(id);
      types.push_back(0);
      continue;
    }
    const VisualPlaceholder& p = *group->second[used[int64_t(id)]++];
    // The type 0 frame tokens separate neighbouring blocks, so each video frame forms its own run
    // of non-zero types. A block count of 0, from a video without frames, removes the token from
    // the prompt.
    for (int64_t b = 0; b < p.blockCount; ++b) {
      out.push_back(TokenId(config.boiTokenId));
      types.push_back(0);
      out.insert(out.end(), size_t(p.sequenceLength), TokenId(p.tokenId));
      types.insert(types.end(), size_t(p.sequenceLength), p.tokenType);
      if (config.eoiTokenId) {
        out.push_back(TokenId(*config.eoiTokenId));
        types.push_back(0);
      }
    }
  }
  return {out, types};
}

LMInput DiffusionGemma4Processor::prepare(const UserInput& input) const {
  // Unsupported media is refused before any templating or pixel work. The second check also
  // guarantees that videoTokenId can be dereferenced further down.
  if (!input.audios.empty()) throw DiffusionGemmaVLMError::audioUnsupported();
  if (!input.videos.empty() && !videoTokenId) throw DiffusionGemmaVLMError::videoTokenUnavailable();

  static const Gemma4MessageGenerator generator;
  const std::vector<json> messages = generator.generate(input.removingSpecialTokenLabels(*tokenizer));
  std::optional<json> tools;
  if (input.tools) tools = json(*input.tools);
  const json* context = input.additionalContext ? &*input.additionalContext : nullptr;
  std::vector<TokenId> ids = tokenizer->applyChatTemplate(json(messages), tools ? &*tools : nullptr, context);

  std::vector<VisualPlaceholder> placeholders;
  std::vector<Array> images;
  for (const auto& item : input.images) {
    Array pixels = preprocess(MediaProcessing::asMediaImage(item), input.processing, config.imageSeqLength);
    // The run length comes from the resized pixels rather than from the budget, which is only a
    // ceiling; the positions have to match what the picture really covers.
    placeholders.push_back({config.imageTokenId, 1, 1, config.softTokenCount(pixels.shape(2), pixels.shape(3))});
    images.push_back(pixels);
  }
  std::vector<Array> frames;
  for (const auto& video : input.videos) {
    // Frames are sized with the video budget, 70 by default, instead of the image budget of 280.
    auto step = [&](const MediaProcessing::MediaFrame& frame) {
      return MediaProcessing::MediaFrame{sized(MediaProcessing::apply(frame.image, input.processing), config.videoSeqLength),
                                         frame.timeStamp};
    };
    const ProcessedFrames sampled = MediaProcessing::asProcessedSequence(
        video, UserInputProcessing(), [](const MediaTime&) { return 1.0; }, config.videoFrameLimit, step);
    // The first frame sets the length for all blocks of the video, which relies on its frames
    // sharing one size. Eight frames of 384 by 384 give 64 tokens each, so with both frame tokens
    // the video takes 8 * 66 = 528 positions.
    const int64_t length = sampled.frames.empty()
                               ? 0
                               : config.softTokenCount(sampled.frames.front().shape(2), sampled.frames.front().shape(3));
    placeholders.push_back({*videoTokenId, 2, int64_t(sampled.frames.size()), length});
    frames.insert(frames.end(), sampled.frames.begin(), sampled.frames.end());
  }
  // Images first, then videos, each in order.
  std::stable_partition(placeholders.begin(), placeholders.end(), [](const VisualPlaceholder& p) { return p.tokenType == 1; });

  auto [expanded, types] = expandPromptTokens(ids, placeholders);
  const auto n = int64_t(expanded.size());
  // The length is taken after expansion. This is a batch of one prompt without padding, hence the
  // all-ones second array.
  LMInput result(LMInput::Text{Array(expanded, {1, n}, tensor::int32), tensor::ones({1, n}, tensor::int8)});
  if (!images.empty()) {
    auto [pixels, sizes] = canvas(images);
    result.image = LMInput::ProcessedImage{pixels, std::nullopt, sizes};
  }
  // Frames of all videos share one canvas, in the order their placeholders were added.
  if (!frames.empty()) {
    auto [pixels, sizes] = canvas(frames);
    result.video = LMInput::ProcessedVideo{pixels, std::nullopt, sizes};
  }
  // Set for text-only prompts too, where it is all zeros.
  result.multimodalTokenTypes = Array(types, {1, n}, tensor::int32);
  return result;
}

} // namespace pellucor

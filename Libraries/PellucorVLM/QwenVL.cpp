/*
 * Carries images and video frames from pixels to model input: targetSize picks the size, patchify
 * cuts patch rows and returns a THW grid, and that grid then drives the pad tokens, the rotary
 * angles and the position streams. Row order is the contract between them: patchify and
 * visionRotaryPositions both go by temporal slice, then merge block, then patch inside the block,
 * so row k means the same patch in both. PatchEmbed in turn relies on the channel, time, y, x
 * order inside a row. The pad count written for a grid and the span multimodalPositionStreams
 * skips both come from the grid divided by the merge size. Unusable input mostly throws VLMError,
 * while the two split functions return nothing when a cut is not possible.
 */
#include "PellucorVLM/QwenVL.h"
#include "PellucorCommon/Models/RoPE.h"

#include "PellucorCommon/UserInput/Bitmap.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <functional>

namespace pellucor::QwenVL {

using tensor::Array;

namespace {

std::string str(std::int64_t v) { return std::to_string(v); }

/// Nearest integer, ties to even (2.5 → 2, 3.5 → 4).
double roundHalfEven(double v) {
  // std::round sends ties away from zero, so a tie is redone on half the value: 2.5 gives
  // round(1.25) = 1, doubled to 2, and 3.5 gives round(1.75) = 2, doubled to 4.
  const double r = std::round(v);
  if (std::fabs(v - std::trunc(v)) == 0.5) return 2.0 * std::round(v / 2.0);
  return r;
}

// Signed overflow is undefined in C++, so the builtin computes the product and reports whether it
// fitted; an oversized product throws instead of reaching the modulo checks in patchify.
std::int64_t checkedMultiply(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw VLMError::imageProcessingFailure("The image size is out of range.");
  return r;
}

} // namespace

// Works in three steps: optional enlargement of small sides, rounding to the nearest multiples of
// the factor, then a rescale if the pixel count falls outside the bounds. For the result to pass
// patchify, the factor has to be a multiple of patchSize × mergeSize.
std::pair<std::int64_t, std::int64_t> targetSize(std::int64_t height, std::int64_t width, std::int64_t factor,
                                                 std::int64_t minPixels, std::int64_t maxPixels,
                                                 bool scaleUpSmallSides) {
  if (factor < 1) throw VLMError::imageProcessingFailure("The resize factor must be positive.");
  // The larger of the two ratios is used for both sides, which keeps the shape and lifts the
  // shorter side to the factor. With factor 28, a 7 × 70 image gets s = 4 and becomes 28 × 280.
  // The positive-side test comes first because the sides are divisors here.
  if (scaleUpSmallSides && height > 0 && width > 0 && (height < factor || width < factor)) {
    const double s = std::max(double(factor) / double(height), double(factor) / double(width));
    const double h = std::trunc(double(height) * s), w = std::trunc(double(width) * s);
    // Written as a negated comparison so that NaN is refused too; the limit lies below the int64
    // maximum, which keeps the casts that follow defined.
    if (!(h < 9e18) || !(w < 9e18)) throw VLMError::imageProcessingFailure("The image size is out of range.");
    height = std::int64_t(h);
    width = std::int64_t(w);
  }
  // A side shorter than the factor is rounded and brought to the pixel minimum like any other, as
  // the published processors do; only a side without pixels cannot be.
  if (height < 1) throw VLMError::imageProcessingFailure("Height: " + str(height) + " must be larger than factor: " + str(factor));
  if (width < 1) throw VLMError::imageProcessingFailure("Width: " + str(width) + " must be larger than factor: " + str(factor));
  // The division is done in doubles so that a ratio such as 200.5 is not truncated to 200; exactly
  // 200 passes. Both sides are at least 1 by now, so the divisor is not zero.
  if (double(std::max(height, width)) / double(std::min(height, width)) > 200)
    throw VLMError::imageProcessingFailure("Absolute aspect ratio must be smaller than 200: " + str(width) +
                                           " \u00d7 " + str(height));
  const double f = double(factor), h = double(height), w = double(width);
  // With factor 28, a side of 70 is 2.5 factors and becomes 56, while 98 is 3.5 factors and
  // becomes 112. A side of at most half the factor rounds to 0, which makes the product 0 and
  // leads to the enlarging branch whenever minPixels is positive.
  double hBar = f * roundHalfEven(h / f);
  double wBar = f * roundHalfEven(w / f);
  if (hBar * wBar > double(maxPixels)) {
    // Scaling starts again from the unrounded sides, and flooring keeps the product under the
    // maximum. For 1000 × 1000 with factor 28 and a maximum of 500000, beta is about 1.414, each
    // side shrinks to about 707 and floors to 25 factors, giving 700 × 700 = 490000. The lower
    // bound of one factor stops a thin side from flooring to 0, and in that case the product may
    // stay above maxPixels.
    const double beta = std::sqrt(h * w / double(maxPixels));
    hBar = std::max(f, f * std::floor(h / beta / f));
    wBar = std::max(f, f * std::floor(w / beta / f));
  } else if (hBar * wBar < double(minPixels)) {
    // The mirror case rounds up so that the product reaches the minimum. For 40 × 40 with factor
    // 28 and a minimum of 3000, beta is about 1.369, each side grows to about 54.8 and is raised
    // to 2 factors, giving 56 × 56 = 3136.
    const double beta = std::sqrt(double(minPixels) / (h * w));
    hBar = f * std::ceil(h * beta / f);
    wBar = f * std::ceil(w * beta / f);
  }
  // Sizes from a configuration's pixel bounds are capped where decoded images are.
  if (!std::isfinite(hBar) || !std::isfinite(wBar) || hBar * wBar > double(Bitmap::maximumPixels))
    throw VLMError::imageProcessingFailure("The target size of the image is out of range.");
  const std::int64_t hOut = factor * (std::int64_t(hBar) / factor);
  const std::int64_t wOut = factor * (std::int64_t(wBar) / factor);
  // A side can still be 0 here, for instance when it rounded to 0 and minPixels is 0, so that
  // neither rescaling branch ran.
  if (hOut >= 1 && wOut >= 1) return {hOut, wOut};
  throw VLMError::imageProcessingFailure("Invalid target dimensions: " + str(wOut) + " \u00d7 " + str(hOut));
}

// Builds the rows purely by reshape and transpose. A single 56 × 56 RGB image with patch size 14,
// merge size 2 and temporal patch size 2 is doubled to two frames and yields the grid (1, 4, 4):
// 16 rows of 3 · 2 · 14 · 14 = 1176 values.
std::pair<Array, THW> patchify(const std::vector<Array>& images, std::int64_t mergeSize, std::int64_t patchSize,
                               std::int64_t temporalPatchSize) {
  // Has to come before images.front(), which is undefined on an empty vector.
  if (images.empty()) throw VLMError::imageProcessingFailure("No images in video sequence");
  if (mergeSize < 1 || patchSize < 1 || temporalPatchSize < 1)
    throw VLMError::imageProcessingFailure("The patch sizes must be positive.");
  const Array& first = images.front();
  // The leading 1 matters because axis 0 becomes the frame axis when the arrays are concatenated,
  // so that its length equals the number of images.
  if (first.ndim() != 4 || first.shape(0) != 1)
    throw VLMError::imageProcessingFailure("An image array must have the shape [1, channels, height, width].");
  for (const auto& image : images)
    if (image.shape() != first.shape())
      throw VLMError::imageProcessingFailure("The frames of one sequence must share one size.");
  const std::int64_t c = first.shape(1), height = first.shape(2), width = first.shape(3);
  const std::int64_t unit = checkedMultiply(patchSize, mergeSize);
  // Divisibility by the product, not just by the patch size, is what lets the reshape split the
  // patch grid into whole merge blocks.
  if (height % unit != 0 || width % unit != 0)
    throw VLMError::imageProcessingFailure("The image sides must be multiples of the patch size times the merge size.");
  Array patches = images.size() == 1 ? first : tensor::concatenate(images, 0);
  std::int64_t n = patches.shape(0);
  // Five frames with a temporal patch size of 2 leave a remainder of 1, so one copy of the last
  // frame is added and n becomes 6. The slice keeps the frame axis, which the tiling and
  // concatenation need.
  if (n % temporalPatchSize != 0) {
    const std::int64_t missing = temporalPatchSize - n % temporalPatchSize;
    Array last = tensor::slice(patches, 0, n - 1, n);
    patches = tensor::concatenate({patches, tensor::tile(last, {missing, 1, 1, 1})}, 0);
    n += missing;
  }
  const std::int64_t gridT = n / temporalPatchSize, gridH = height / patchSize, gridW = width / patchSize;
  // Splits the axes without moving data: 0 temporal group, 1 frame in the group, 2 channel, 3
  // block row, 4 patch row in the block, 5 pixel row, 6 block column, 7 patch column in the block,
  // 8 pixel column.
  Array x = tensor::reshape(patches, {gridT, temporalPatchSize, c, gridH / mergeSize, mergeSize, patchSize,
                                      gridW / mergeSize, mergeSize, patchSize});
  // Brings the five axes that name a patch to the front and leaves channel, frame, pixel row and
  // pixel column behind. The patches of one merge block become neighbours: with merge size 2 the
  // order starts (0,0), (0,1), (1,0), (1,1), (0,2). Changing this order requires the same change
  // in visionRotaryPositions and PatchEmbed.
  x = tensor::transpose(x, {0, 3, 6, 4, 7, 2, 1, 5, 8});
  x = tensor::reshape(x, {gridT * gridH * gridW, c * temporalPatchSize * patchSize * patchSize});
  return {x, THW(gridT, gridH, gridW)};
}

namespace {

/// Replaces the i-th "<|vision_start|>" + pad + "<|vision_end|>" of the prompt by the tokens of
/// `text(i)`; the placeholders must number `count`.
std::vector<TokenId> replacePlaceholders(const std::vector<TokenId>& promptTokens, size_t count,
                                         const std::string& paddingToken, const Tokenizer& tokenizer,
                                         const std::function<std::string(size_t)>& text) {
  // The search compares token ids rather than text, so a placeholder is found where the prompt
  // holds exactly the ids that the tokenizer gives for this string.
  const std::vector<TokenId> placeholder =
      tokenizer.encode("<|vision_start|>" + paddingToken + "<|vision_end|>", true);
  std::vector<size_t> starts;
  // An empty pattern would match at position 0 and advance by nothing, looping forever, so the
  // search is skipped and the count check decides.
  if (!placeholder.empty())
    for (size_t i = 0; i + placeholder.size() <= promptTokens.size();) {
      if (std::equal(placeholder.begin(), placeholder.end(), promptTokens.begin() + std::ptrdiff_t(i))) {
        starts.push_back(i);
        // Jumping past the match keeps the found ranges from overlapping, which the copying below
        // relies on when it moves the cursor.
        i += placeholder.size();
      } else {
        ++i;
      }
    }
  // Checked before text(i) is called, because the callers' lambdas index their grid vectors with i
  // and have no bounds check of their own.
  if (starts.size() != count) throw VLMError::processing("Number of placeholder tokens does not match number of frames");
  std::vector<TokenId> result;
  size_t cursor = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    // Copies the untouched tokens between the previous placeholder and this one. The result is
    // built separately, so the recorded start positions stay valid although the replacements
    // differ in length.
    result.insert(result.end(), promptTokens.begin() + std::ptrdiff_t(cursor),
                  promptTokens.begin() + std::ptrdiff_t(starts[i]));
    const auto replacement = tokenizer.encode(text(i), true);
    result.insert(result.end(), replacement.begin(), replacement.end());
    cursor = starts[i] + placeholder.size();
  }
  // The tail after the last placeholder; with no placeholders the cursor is still 0 and this
  // copies the whole prompt.
  result.insert(result.end(), promptTokens.begin() + std::ptrdiff_t(cursor), promptTokens.end());
  return result;
}

/// "<|vision_start|>" + the pad once per merged patch of `grid` + "<|vision_end|>".
std::string paddedRun(const THW& grid, const std::string& paddingToken, std::int64_t mergeSize) {
  // A merge block of mergeSize × mergeSize patches becomes one token: a grid of 1 × 16 × 24 with
  // merge size 2 gives 384 / 4 = 96 pads.
  const std::int64_t mergeLength = mergeSize * mergeSize;
  if (mergeLength < 1) throw VLMError::processing("The merge size must be positive.");
  std::int64_t count = 0;
  // An overflow in the product is turned into a VLMError, so callers meet the same error type as
  // for the other refusals here.
  try {
    count = grid.product() / mergeLength;
  } catch (const std::overflow_error&) {
    throw VLMError::processing("The image grid is too large.");
  }
  // One pad per merged patch; more than any prompt can hold is refused before the text is built.
  if (count > (std::int64_t(1) << 24)) throw VLMError::processing("The image grid is too large.");
  std::string text = "<|vision_start|>";
  text.reserve(text.size() + size_t(count) * paddingToken.size() + 16);
  for (std::int64_t k = 0; k < count; ++k) text += paddingToken;
  return text + "<|vision_end|>";
}

} // namespace

std::vector<TokenId> replacePaddingTokens(const std::vector<TokenId>& promptTokens, const std::vector<THW>& frames,
                                          const std::string& paddingToken, std::int64_t mergeSize,
                                          const Tokenizer& tokenizer) {
  // The lambda captures by reference, which is fine because replacePlaceholders calls it before
  // returning and does not keep it.
  return replacePlaceholders(promptTokens, frames.size(), paddingToken, tokenizer,
                             [&](size_t i) { return paddedRun(frames[i], paddingToken, mergeSize); });
}

std::vector<TokenId> replaceVideoPaddingWithTimestamps(const std::vector<TokenId>& promptTokens,
                                                       const std::vector<THW>& grids,
                                                       const std::vector<std::vector<double>>& frameSeconds,
                                                       std::int64_t temporalPatchSize, std::int64_t mergeSize,
                                                       const Tokenizer& tokenizer) {
  // The sizes must agree because one index i is used for both vectors, and a temporal patch size
  // below 1 would break the frame indices computed for each group.
  if (frameSeconds.size() != grids.size() || temporalPatchSize < 1)
    throw VLMError::processing("Every video needs the times of its frames.");
  return replacePlaceholders(promptTokens, grids.size(), "<|video_pad|>", tokenizer, [&](size_t i) {
    const THW& grid = grids[i];
    // The frames were padded to whole groups by repeating the last one; a group's time is the
    // mean of its first and last frame's.
    std::vector<double> seconds = frameSeconds[i];
    // The padding loop below reads back(), which is undefined on an empty vector, so a video
    // without times counts as starting at 0.
    if (seconds.empty()) seconds.push_back(0.0);
    while (std::int64_t(seconds.size()) < grid.t * temporalPatchSize) seconds.push_back(seconds.back());
    std::string text;
    for (std::int64_t g = 0; g < grid.t; ++g) {
      // Times 0, 1 and 2 with two frames per group are padded to 0, 1, 2, 2; the groups average to
      // 0.5 and 2.0 and are written as "<0.5 seconds>" and "<2.0 seconds>".
      const double time = (seconds[size_t(g * temporalPatchSize)] + seconds[size_t((g + 1) * temporalPatchSize - 1)]) / 2;
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "<%.1f seconds>", time);
      // The temporal size is passed as 1 because the run covers a single group; passing the whole
      // grid would repeat the pads of the entire video after each stamp.
      text += stamp + paddedRun(THW(1, grid.h, grid.w), "<|video_pad|>", mergeSize);
    }
    return text;
  });
}

// Counts the pads before the cut and walks whole images until they are used up. Take two images of
// 4 and 6 pads with merge size 2, so 16 and 24 rows: 4 pads in the prefix leave rows 16 to 40 and
// the second image, while 5 pads mean the cut lies inside the second image and nothing is
// returned.
std::optional<std::pair<Array, std::vector<THW>>> splitVisionPayload(
    const Array& pixels, const std::optional<Array>& positionIds, const std::optional<std::vector<THW>>& frames,
    const std::vector<std::int64_t>& ids, std::int64_t prefixTokenCount, std::int64_t padTokenId,
    std::int64_t mergeSize) {
  if (positionIds || !frames || frames->empty() || mergeSize < 1) return std::nullopt;
  const std::int64_t unit = mergeSize * mergeSize;
  std::int64_t totalPads = 0, prefixPads = 0;
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == padTokenId) {
      ++totalPads;
      if (std::int64_t(i) < prefixTokenCount) ++prefixPads;
    }
  std::vector<std::int64_t> tokens, rows;
  std::int64_t tokenSum = 0, rowSum = 0;
  for (const THW& f : *frames) {
    // With t fixed at 1 an image has exactly h · w rows. The bound is tested by division so that
    // the product is not formed until it is known to stay within 2^30.
    if (f.t != 1 || f.h < 1 || f.w < 1 || f.h > (std::int64_t(1) << 30) / f.w) return std::nullopt;
    const std::int64_t area = f.h * f.w;
    if (area % unit != 0) return std::nullopt;
    tokens.push_back(area / unit);
    rows.push_back(area);
    tokenSum += area / unit;
    rowSum += area;
  }
  // Pads, grids and pixel rows must describe the same images; otherwise the row offset computed
  // below would cut at the wrong place.
  if (tokenSum != totalPads || pixels.ndim() != 2 || pixels.shape(0) != rowSum) return std::nullopt;
  size_t walked = 0;
  std::int64_t tokensWalked = 0, rowsWalked = 0;
  if (prefixPads > 0) {
    while (walked < frames->size() && tokensWalked < prefixPads) {
      tokensWalked += tokens[walked];
      rowsWalked += rows[walked];
      ++walked;
    }
    // The walk stops at the first total that reaches or passes prefixPads; passing it means the
    // prefix ends within an image.
    if (tokensWalked != prefixPads) return std::nullopt;
  }
  // Nothing is also returned when the prefix already covers every image, so splitPreparedInput
  // declines such a cut instead of building an input with an empty image part.
  if (walked >= frames->size()) return std::nullopt;
  std::vector<THW> remaining(frames->begin() + std::ptrdiff_t(walked), frames->end());
  return std::make_pair(tensor::slice(pixels, 0, rowsWalked, rowSum), std::move(remaining));
}

std::optional<LMInput> splitPreparedInput(const LMInput& input, std::int64_t n, std::int64_t imageTokenId,
                                          std::int64_t videoTokenId, std::int64_t mergeSize) {
  if (input.video || input.audio) return std::nullopt;
  const Array& tokens = input.text.tokens;
  if (!tokens.valid() || tokens.ndim() != 2 || tokens.shape(0) != 1) return std::nullopt;
  const std::vector<std::int64_t> ids = tokens.toVector<std::int64_t>();
  const auto count = std::int64_t(ids.size());
  // Both parts must be non-empty: n = 0 drops nothing, and n = count would leave no tokens to run.
  if (n < 1 || n >= count) return std::nullopt;
  // A mask is accepted only if it is all ones and as long as the tokens, which is why the mask of
  // the remainder can later be rebuilt as ones instead of being sliced.
  if (input.text.mask) {
    if (input.text.mask->size() != count) return std::nullopt;
    for (std::int32_t v : input.text.mask->toVector<std::int32_t>())
      if (v != 1) return std::nullopt;
  }
  std::optional<LMInput::ProcessedImage> image;
  if (input.image) {
    auto split = splitVisionPayload(input.image->pixels, input.image->positionIds, input.image->frames, ids, n,
                                    imageTokenId, mergeSize);
    if (!split) return std::nullopt;
    // The position ids are empty by necessity, since splitVisionPayload refuses an input that has
    // them.
    image = LMInput::ProcessedImage{split->first, std::nullopt, split->second};
  }
  // A video pad anywhere in the row, before or after the cut, prevents the split even though the
  // input carries no video data.
  if (std::find(ids.begin(), ids.end(), videoTokenId) != ids.end()) return std::nullopt;
  std::vector<std::int64_t> rest(ids.begin() + n, ids.end());
  LMInput::Text text{Array(rest, {1, count - n}, tensor::int64), std::nullopt};
  // The dtype of the original mask is restored, so the remainder looks the same to the model as
  // the full input did.
  if (input.text.mask) text.mask = tensor::asType(tensor::ones({1, count - n}, tensor::float32), input.text.mask->dtype());
  return LMInput(std::move(text), std::move(image));
}

// For a last axis of [1, 2, 3, 4] the result is [-3, -4, 1, 2]. Together with a cosine and sine
// factor this rotates the pairs (1, 3) and (2, 4), which is the pairing applyVisionRotary depends
// on.
Array rotateHalf(const Array& x) {
  const std::int64_t half = x.shape(-1) / 2;
  const int last = x.ndim() - 1;
  Array x1 = tensor::slice(x, last, 0, half);
  Array x2 = tensor::slice(x, last, half, x.shape(-1));
  return tensor::concatenate({tensor::negative(x2), x1}, last);
}

VisionRotaryEmbedding::VisionRotaryEmbedding(std::int64_t dimensions, float theta)
    : dimensions(dimensions), theta(theta) {
  std::vector<float> freq;
  // Entry e / 2 is theta to the power −e / dimensions. With 4 dimensions and theta 10000 the table
  // is [1, 0.01], so later entries turn more slowly with position.
  for (std::int64_t e = 0; e < dimensions; e += 2)
    freq.push_back(1.0f / std::pow(checkedRotaryBase(theta), float(e) / float(dimensions)));
  inverseFreq = Array(freq, {std::int64_t(freq.size())}, tensor::float32);
}

Array VisionRotaryEmbedding::operator()(std::int64_t sequenceLength) const {
  Array positions = tensor::arange(0.0, double(sequenceLength), 1.0, inverseFreq.dtype());
  return tensor::outer(positions, inverseFreq);
}

PatchEmbed::PatchEmbed(std::int64_t patchSize, std::int64_t temporalPatchSize, std::int64_t inChannels,
                       std::int64_t outputDimensions, bool bias)
    : patchSize(patchSize), temporalPatchSize(temporalPatchSize), inChannels(inChannels),
      outputDimensions(outputDimensions) {
  // The same triple serves as kernel and stride, and each reshaped row is exactly one kernel in
  // size, so the convolution yields a single output vector per row.
  const tensor::IntOrTriple kernel(temporalPatchSize, patchSize, patchSize);
  proj = std::make_shared<tensor::nn::Conv3d>(inChannels, outputDimensions, kernel, kernel, 0, 1, 1, bias);
  registerModule("proj", proj);
}

Array PatchEmbed::operator()(const Array& patches) const {
  // Rows cut with other patch sizes than the tower's (a processor configuration that does not
  // match the model's) would be read as other patches or fail deep in the tower.
  const std::int64_t width = inChannels * temporalPatchSize * patchSize * patchSize;
  if (patches.ndim() != 2 || patches.shape(1) != width)
    throw VLMError::processing("The pixel rows are " + (patches.ndim() == 2 ? str(patches.shape(1)) : std::string("not")) +
                               " values wide, but the vision tower reads rows of " + str(width) +
                               " (the processor's patch sizes are not the model's).");
  // Undoes the flattening of patchify, whose rows run channel, frame, pixel row, pixel column. The
  // channel axis then moves to the end, matching the channels-last weights that
  // sanitizeVisionWeights produces.
  Array x = tensor::reshape(patches, {-1, inChannels, temporalPatchSize, patchSize, patchSize});
  x = tensor::moveAxis(x, 1, 4);
  return tensor::reshape((*proj)(x), {-1, outputDimensions});
}

// The grids (2, 4, 4) and (1, 2, 2) give [0, 16, 32, 36]: a video contributes one boundary per
// temporal slice, not one for the whole clip. Sizes are in unmerged patches.
std::vector<std::int64_t> visionCuSeqlens(const std::vector<THW>& grids) {
  std::vector<std::int64_t> bounds{0};
  for (const THW& g : grids)
    for (std::int64_t t = 0; t < g.t; ++t) bounds.push_back(bounds.back() + g.h * g.w);
  return bounds;
}

// Records a row and a column index per patch and looks both up in one shared table. The sides
// should be multiples of s, as patchify ensures for its merge size, because the divisions drop a
// remainder.
Array visionRotaryPositions(const VisionRotaryEmbedding& rotary, const std::vector<THW>& grids,
                            std::int64_t s) {
  std::vector<std::int32_t> rowIds, colIds;
  std::int64_t maxGrid = 0;
  for (const THW& g : grids) {
    maxGrid = std::max({maxGrid, g.h, g.w});
    // The temporal index enters no id, so the slices of a video repeat the same angles. For a 4 ×
    // 4 grid with s = 2 the row ids start 0, 0, 1, 1, 0, 0, 1, 1 and the column ids 0, 1, 0, 1, 2,
    // 3, 2, 3.
    for (std::int64_t t = 0; t < g.t; ++t)
      for (std::int64_t bh = 0; bh < g.h / s; ++bh)
        for (std::int64_t bw = 0; bw < g.w / s; ++bw)
          for (std::int64_t r = 0; r < s; ++r)
            for (std::int64_t c = 0; c < s; ++c) {
              rowIds.push_back(std::int32_t(bh * s + r));
              colIds.push_back(std::int32_t(bw * s + c));
            }
  }
  // One table as long as the largest side covers the row and column ids of all the grids.
  Array table = rotary(maxGrid);
  const auto n = std::int64_t(rowIds.size());
  Array rows = tensor::take(table, Array(rowIds, {n}, tensor::int32), 0);
  Array cols = tensor::take(table, Array(colIds, {n}, tensor::int32), 0);
  return tensor::concatenate({rows, cols}, 1);
}

Array applyVisionRotary(const Array& x, const Array& frequencies) {
  // The frequencies cover half the head dimension, so they are repeated for both halves; the
  // inserted axis of size 1 broadcasts over the heads.
  Array cos = tensor::tile(tensor::expandDims(tensor::cos(frequencies), 1), {1, 1, 2});
  Array sin = tensor::tile(tensor::expandDims(tensor::sin(frequencies), 1), {1, 1, 2});
  // The rotation runs in float32 and the result returns to the input's dtype, so a lower-precision
  // input does not lose accuracy in the products.
  Array xf = tensor::asType(x, tensor::float32);
  Array out = tensor::add(tensor::multiply(xf, cos), tensor::multiply(rotateHalf(xf), sin));
  return tensor::asType(out, x.dtype());
}

std::map<std::string, Array> sanitizeVisionWeights(std::map<std::string, Array> weights) {
  std::map<std::string, Array> out;
  for (auto& [key, value] : weights) {
    if (key.find("position_id") != std::string::npos) continue;
    if (key.find("patch_embed.proj.weight") != std::string::npos) {
      const auto& sh = value.shape();
      // The layout is judged from the shape alone: a last axis of 3, or two equal middle axes no
      // larger than axis 1, counts as channels-last. The shape [1152, 3, 2, 14, 14] fails both
      // tests and becomes [1152, 2, 14, 14, 3], which a second pass leaves unchanged. The size
      // test comes first because the indices reach up to 3.
      const bool channelsLast =
          (sh.size() == 4 || sh.size() == 5) &&
          (sh.back() == 3 || (sh[1] >= sh[2] && sh[2] >= sh[3] && sh[2] == sh[3]));
      if (!channelsLast && sh.size() == 5) {
        out[key] = tensor::transpose(value, {0, 2, 3, 4, 1});
        continue;
      }
    }
    out[key] = value;
  }
  return out;
}

// Take three text tokens, an image grid (1, 4, 4) with m = 2, then one text token. The text gets
// 0, 1, 2 in all streams; the four pads get time 3, 3, 3, 3, height 3, 3, 4, 4 and width 3, 4, 3,
// 4; the last token gets 5, one past the largest position used.
std::array<std::vector<std::int64_t>, 3> multimodalPositionStreams(const std::vector<std::int64_t>& row,
                                                                   const std::optional<std::vector<THW>>& imageGridTHW,
                                                                   const std::optional<std::vector<THW>>& videoGridTHW,
                                                                   std::int64_t m, std::int64_t imageTokenId,
                                                                   std::int64_t videoTokenId,
                                                                   const std::vector<double>& videoTimeIntervals) {
  const auto l = std::int64_t(row.size());
  // These count pad tokens, not images, so they are upper bounds for the rounds; the loop normally
  // ends by a break once the grids are used up.
  std::int64_t imagesLeft = std::count(row.begin(), row.end(), imageTokenId);
  std::int64_t videosLeft = std::count(row.begin(), row.end(), videoTokenId);
  size_t imageIndex = 0, videoIndex = 0;
  std::int64_t st = 0, next = 0;
  std::array<std::vector<std::int64_t>, 3> streams;
  auto find = [&](std::int64_t token, std::int64_t left) {
    // The sentinel l + 1 lies past every valid index, so a missing token loses the comparison with
    // a found one and fails the ed > l test if it is ever used.
    if (left < 1) return l + 1;
    for (std::int64_t j = st; j < l; ++j)
      if (row[size_t(j)] == token) return j;
    return l + 1;
  };
  const std::int64_t rounds = imagesLeft + videosLeft;
  for (std::int64_t r = 0; r < rounds; ++r) {
    const std::int64_t edImage = find(imageTokenId, imagesLeft), edVideo = find(videoTokenId, videosLeft);
    THW grid;
    std::int64_t ed = 0;
    double interval = 1.0;
    if (edImage < edVideo) {
      if (!imageGridTHW || imageIndex >= imageGridTHW->size()) break;
      grid = (*imageGridTHW)[imageIndex++];
      --imagesLeft;
      ed = edImage;
    } else {
      if (!videoGridTHW || videoIndex >= videoGridTHW->size()) break;
      if (videoIndex < videoTimeIntervals.size()) interval = videoTimeIntervals[videoIndex];
      grid = (*videoGridTHW)[videoIndex++];
      --videosLeft;
      ed = edVideo;
    }
    const std::int64_t gt = grid.t, gh = grid.h / m, gw = grid.w / m;
    // Tested before anything is appended, so st cannot move past the row and the streams keep one
    // entry per token.
    if (gt < 0 || gh < 0 || gw < 0 || ed > l || (gt * gh * gw) > l - ed)
      throw VLMError::processing("The image pad tokens do not match the image grids.");
    const std::int64_t textLen = ed - st;
    for (std::int64_t j = 0; j < textLen; ++j)
      for (auto& stream : streams) stream.push_back(next + j);
    // Starting from next − 1 when there is no text makes an empty grid leave next unchanged.
    std::int64_t largest = textLen > 0 ? next + textLen - 1 : next - 1;
    const std::int64_t base = next + textLen;
    // The negated comparison also refuses NaN, and the upper limit keeps the time product small
    // enough for the integer cast with ordinary frame counts.
    if (!(interval >= 0) || interval > 1e6) throw VLMError::processing("A video's time step is not a usable number.");
    for (std::int64_t ti = 0; ti < gt; ++ti) {
      // Truncation can give neighbouring groups the same time: an interval of 0.5 yields offsets
      // 0, 0, 1, 1.
      const std::int64_t time = base + std::int64_t(double(ti) * interval);
      for (std::int64_t hi = 0; hi < gh; ++hi)
        for (std::int64_t wi = 0; wi < gw; ++wi) {
          streams[0].push_back(time);
          streams[1].push_back(base + hi);
          streams[2].push_back(base + wi);
          largest = std::max({largest, time, base + hi, base + wi});
        }
    }
    next = largest + 1;
    st = ed + gt * gh * gw;
  }
  // Covers the text after the last image or video, or the entire row when there was none.
  for (std::int64_t j = 0; j < l - st; ++j)
    for (auto& stream : streams) stream.push_back(next + j);
  return streams;
}

} // namespace pellucor::QwenVL

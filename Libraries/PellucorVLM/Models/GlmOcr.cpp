/*
 * Loads, checks and runs a vision-language model: a vision tower turns patch rows into features,
 * which replace the embeddings of image tokens before a text decoder produces logits.
 * GlmOcr::prepare takes the prompt, merges the features, computes three-stream rotary positions
 * and fills the caches, in one pass or in chunks. Images take up fewer positions than tokens, so
 * prepare leaves a position delta in the output state, and later forward calls need that state to
 * continue at the right position. The configuration is checked in decode, before constructors
 * divide by its sizes or allocate from them.
 */
#include "PellucorVLM/Models/GlmOcr.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "PellucorCommon/Models/RoPE.h"

#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
#include "PellucorVLM/Models/Qwen25VL.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include "Tensor/Primitive.h"

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

namespace {

// The keys under which prepare leaves its results in the output state and LanguageModel finds them
// again: position ids shaped [3, 1, L] for a prompt with images, and a single integer to add to
// the cache offset.
constexpr const char* positionsKey = "glmocr.precomputedPositionIds";
constexpr const char* deltasKey = "glmocr.ropeDeltas";

using vlmconfig::optionalBool;
using vlmconfig::optionalFloat;

using vlmconfig::nested;

// The first layer's cache speaks for all layers. No list, an empty list or a null first entry
// counts as nothing cached.
std::int64_t firstOffsetGlmOcr(const std::vector<KVCachePtr>* caches) {
  return caches && !caches->empty() && caches->front() ? caches->front()->offset() : 0;
}

} // namespace

// ---- Configuration -------------------------------------------------------------------------------

std::int64_t GlmOcrConfiguration::TextConfiguration::rotaryDimensions() const {
  // The product is cut to an integer: a head of 64 with a factor of 0.5 rotates 32 channels and
  // leaves the other 32 as they are.
  return std::int64_t(float(headDim) * ropeParameters.partialRotaryFactor());
}

// Works in three steps: read both records with their defaults, settle the tied head, then check
// sizes. A top-level tie_word_embeddings of true overrides the text record; false or absent leaves
// the text record's value standing.
GlmOcrConfiguration GlmOcrConfiguration::decode(const json& j) {
  requireObject(j);
  GlmOcrConfiguration c;
  // Absent records, and keys absent from them, take GlmOcrConfig's defaults; the sizes written
  // null are refused, as the types it checks refuse them.
  c.textConfiguration = nested(j, "text_config", [](const json& t) {
    TextConfiguration r;
    r.hiddenSize = readIntNotNull(t, "hidden_size", 1024);
    r.hiddenLayers = readIntNotNull(t, "num_hidden_layers", 16);
    r.intermediateSize = readIntNotNull(t, "intermediate_size", 4096);
    r.attentionHeads = readIntNotNull(t, "num_attention_heads", 16);
    r.kvHeads = readIntNotNull(t, "num_key_value_heads", 8);
    // Without head_dim the published model splits the width evenly among the heads.
    r.headDim = readOptionalInt(t, "head_dim").value_or(r.attentionHeads > 0 ? r.hiddenSize / r.attentionHeads : 0);
    // The text record's own, as the published model sizes its embedding and head (a top-level
    // "vocab_size" does not count).
    r.vocabularySize = readIntNotNull(t, "vocab_size", 59392);
    r.ropeParameters = nested(t, "rope_parameters", [](const json& p) {
      RopeParameters rp;
      // The default sections add up to 32, the number of frequencies for a fully rotated head of
      // 1024 / 16 = 64 channels.
      rp.mropeSection = optionalInts(p, "mrope_section").value_or(std::vector<std::int64_t>{8, 12, 12});
      rp.partialRotaryFactorValue = optionalFloat(p, "partial_rotary_factor");
      rp.ropeThetaValue = optionalFloat(p, "rope_theta");
      return rp;
    }, true);
    r.rmsNormEpsValue = optionalFloat(t, "rms_norm_eps");
    r.tieWordEmbeddingsValue = optionalBool(t, "tie_word_embeddings");
    r.hiddenActValue = readOptionalString(t, "hidden_act");
    // The result is dropped. The lookup is made so that a name it refuses fails while decoding,
    // not later when the layers are built.
    if (r.hiddenActValue) PixtralVision::FeedForward::activationAt(*r.hiddenActValue, "hidden_act");
    return r;
  }, true);
  c.visionConfiguration = nested(j, "vision_config", [](const json& v) {
    VisionConfiguration r;
    r.depth = readIntNotNull(v, "depth", 24);
    r.hiddenSize = readIntNotNull(v, "hidden_size", 1024);
    r.intermediateSize = readIntNotNull(v, "intermediate_size", 4096);
    r.numHeads = readIntNotNull(v, "num_heads", 16);
    r.patchSize = readIntNotNull(v, "patch_size", 14);
    r.outHiddenSize = readIntNotNull(v, "out_hidden_size", 1536);
    r.spatialMergeSize = readIntNotNull(v, "spatial_merge_size", 2);
    r.temporalPatchSize = readIntNotNull(v, "temporal_patch_size", 2);
    r.inChannelsValue = readOptionalInt(v, "in_channels");
    r.rmsNormEpsValue = optionalFloat(v, "rms_norm_eps");
    r.hiddenActValue = readOptionalString(v, "hidden_act");
    if (r.hiddenActValue) PixtralVision::FeedForward::activationAt(*r.hiddenActValue, "hidden_act");
    r.attentionBiasValue = optionalBool(v, "attention_bias");
    return r;
  }, true);
  // The head is tied by the top level, or by a true that saves before transformers 5 kept in
  // text_config.
  if (optionalBool(j, "tie_word_embeddings").value_or(false)) c.textConfiguration.tieWordEmbeddingsValue = true;
  auto& b = c.baseConfiguration;
  b.modelType = readString(j, "model_type", "glm_ocr");
  b.vocabularySizeValue = readOptionalInt(j, "vocab_size");
  b.imageTokenIdValue = readOptionalInt(j, "image_token_id");
  b.videoTokenIdValue = readOptionalInt(j, "video_token_id");
  b.imageStartTokenIdValue = readOptionalInt(j, "image_start_token_id");
  b.hiddenSizeValue = readOptionalInt(j, "hidden_size");

  // Sizes the model is built and run with, refused before anything is allocated.
  const auto& t = c.textConfiguration;
  checkDecoderSizes(t.hiddenSize, t.hiddenLayers, t.intermediateSize, t.attentionHeads, t.kvHeads, t.headDim,
                    t.vocabularySize);
  // The product is tested as a double first, so rotaryDimensions converts to an integer only after
  // the value is known to be finite and within the head. The integer must be even because channels
  // are rotated in pairs: 64 · 0.05 = 3.2 is cut to 3 and refused.
  const double rotary = double(t.headDim) * double(t.ropeParameters.partialRotaryFactor());
  if (!std::isfinite(rotary) || rotary < 2 || rotary > double(t.headDim) || t.rotaryDimensions() % 2 != 0)
    throw DecodingError("text_config.rope_parameters.partial_rotary_factor",
                        "head_dim × partial_rotary_factor must give an even number of rotated channels within the head");
  std::int64_t split = 0;
  // The last section is left out of the sum, since RotaryEmbedding uses only the earlier ones as
  // split points and gives the last stretch whatever remains. For 8, 12, 12 the sum is 20, which
  // must not exceed half the rotated channels.
  for (size_t i = 0; i + 1 < t.ropeParameters.mropeSection.size(); ++i) {
    if (t.ropeParameters.mropeSection[i] < 0)
      throw DecodingError("text_config.rope_parameters.mrope_section", "the sections must not be negative");
    split += t.ropeParameters.mropeSection[i];
  }
  if (t.ropeParameters.mropeSection.empty() || split > t.rotaryDimensions() / 2)
    throw DecodingError("text_config.rope_parameters.mrope_section",
                        "the sections must fit within the rotary frequencies");
  const auto& v = c.visionConfiguration;
  requireLayerCount(v.depth, "vision_config.depth");
  // These must be at least 1 before the remainder and division tests that follow, which divide by
  // num_heads.
  for (auto [value, key] : {std::pair{v.hiddenSize, "vision_config.hidden_size"},
                            std::pair{v.intermediateSize, "vision_config.intermediate_size"},
                            std::pair{v.numHeads, "vision_config.num_heads"},
                            std::pair{v.patchSize, "vision_config.patch_size"},
                            std::pair{v.outHiddenSize, "vision_config.out_hidden_size"},
                            std::pair{v.spatialMergeSize, "vision_config.spatial_merge_size"},
                            std::pair{v.temporalPatchSize, "vision_config.temporal_patch_size"},
                            std::pair{v.inChannels(), "vision_config.in_channels"}})
    requireAtLeast(value, 1, key);
  // The tower's rotary embedding is built over half the head width, and rotary channels come in
  // pairs, so the width must divide by 4. 1024 / 16 = 64 passes; 1024 / 512 = 2 does not.
  if (v.hiddenSize % v.numHeads != 0 || (v.hiddenSize / v.numHeads) % 4 != 0)
    throw DecodingError("vision_config.num_heads", "the head width of the vision tower must be a multiple of 4");
  // Each list gives the dimensions of a weight the tower allocates: the downsampling kernel, the
  // merger's gate and up projections, the block MLP projections and the patch kernel.
  checkedElements({v.outHiddenSize, v.spatialMergeSize, v.spatialMergeSize, v.hiddenSize}, "vision_config.out_hidden_size");
  checkedElements({v.outHiddenSize, v.inChannels(), v.outHiddenSize}, "vision_config.in_channels");
  checkedElements({v.hiddenSize, v.intermediateSize}, "vision_config.intermediate_size");
  checkedElements({v.hiddenSize, v.temporalPatchSize, v.patchSize, v.patchSize, v.inChannels()}, "vision_config.patch_size");
  return c;
}

// Optional values are written only when they were set, so a default stays absent and is chosen
// again on decoding. Values resolved in decode, such as head_dim and mrope_section, are written
// out. The tied head needs no top-level key, as decode has already moved a true into the text
// record.
json GlmOcrConfiguration::encode() const {
  const auto& t = textConfiguration;
  json rope{{"mrope_section", t.ropeParameters.mropeSection}};
  if (t.ropeParameters.partialRotaryFactorValue) rope["partial_rotary_factor"] = *t.ropeParameters.partialRotaryFactorValue;
  if (t.ropeParameters.ropeThetaValue) rope["rope_theta"] = *t.ropeParameters.ropeThetaValue;
  json text{{"hidden_size", t.hiddenSize}, {"num_hidden_layers", t.hiddenLayers}, {"intermediate_size", t.intermediateSize},
            {"num_attention_heads", t.attentionHeads}, {"num_key_value_heads", t.kvHeads}, {"head_dim", t.headDim},
            {"vocab_size", t.vocabularySize}, {"rope_parameters", rope}};
  if (t.rmsNormEpsValue) text["rms_norm_eps"] = *t.rmsNormEpsValue;
  if (t.tieWordEmbeddingsValue) text["tie_word_embeddings"] = *t.tieWordEmbeddingsValue;
  if (t.hiddenActValue) text["hidden_act"] = *t.hiddenActValue;
  const auto& v = visionConfiguration;
  json vision{{"depth", v.depth}, {"hidden_size", v.hiddenSize}, {"intermediate_size", v.intermediateSize},
              {"num_heads", v.numHeads}, {"patch_size", v.patchSize}, {"out_hidden_size", v.outHiddenSize},
              {"spatial_merge_size", v.spatialMergeSize}, {"temporal_patch_size", v.temporalPatchSize}};
  if (v.inChannelsValue) vision["in_channels"] = *v.inChannelsValue;
  if (v.rmsNormEpsValue) vision["rms_norm_eps"] = *v.rmsNormEpsValue;
  if (v.hiddenActValue) vision["hidden_act"] = *v.hiddenActValue;
  if (v.attentionBiasValue) vision["attention_bias"] = *v.attentionBiasValue;
  json out{{"text_config", text}, {"vision_config", vision}, {"model_type", baseConfiguration.modelType}};
  const auto& b = baseConfiguration;
  if (b.vocabularySizeValue) out["vocab_size"] = *b.vocabularySizeValue;
  if (b.imageTokenIdValue) out["image_token_id"] = *b.imageTokenIdValue;
  if (b.videoTokenIdValue) out["video_token_id"] = *b.videoTokenIdValue;
  if (b.imageStartTokenIdValue) out["image_start_token_id"] = *b.imageStartTokenIdValue;
  if (b.hiddenSizeValue) out["hidden_size"] = *b.hiddenSizeValue;
  return out;
}

namespace glmocr {

// ---- Vision tower ----------------------------------------------------------------------------------

VisionAttention::VisionAttention(std::int64_t dimensions, std::int64_t heads, float eps, bool bias)
    : numHeads(heads), headDim(dimensions / heads) {
  // The usual attention scale 1/√headDim; a head of 64 gives 0.125.
  scale = std::pow(float(headDim), -0.5f);
  qkv = std::make_shared<tn::Linear>(dimensions, 3 * dimensions, bias);
  proj = std::make_shared<tn::Linear>(dimensions, dimensions, bias);
  qNorm = std::make_shared<tn::RMSNorm>(headDim, eps);
  kNorm = std::make_shared<tn::RMSNorm>(headDim, eps);
  // Registered names have to match the checkpoint keys as they stand after GlmOcr::sanitize;
  // renaming one here leaves its weight unmatched.
  registerModule("qkv", qkv);
  registerModule("proj", proj);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

// Works on [S, D] without a batch axis, where S runs over the patches of all images. The
// boundaries come from the image grids and are passed on so that attention is split into segments
// along them.
Array VisionAttention::operator()(const Array& x, const std::vector<std::int64_t>& boundaries, const Array& rotary) const {
  const std::int64_t s = x.shape(0);
  // One projection yields all three parts. The reshape and transpose give [3, S, heads, headDim],
  // from which indices 0, 1 and 2 are taken as queries, keys and values.
  Array all = tensor::transpose(tensor::reshape((*qkv)(x), {s, 3, numHeads, headDim}), {1, 0, 2, 3});
  // Queries and keys are normalised per head, so this must follow the split into heads, and it
  // comes before the rotation. Values are neither normalised nor rotated.
  Array q = (*qNorm)(tensor::squeeze(tensor::slice(all, 0, 0, 1), 0));
  Array k = (*kNorm)(tensor::squeeze(tensor::slice(all, 0, 1, 2), 0));
  Array v = tensor::squeeze(tensor::slice(all, 0, 2, 3), 0);
  q = QwenVL::applyVisionRotary(q, rotary);
  k = QwenVL::applyVisionRotary(k, rotary);
  return (*proj)(qwen2vl::segmentedVisionAttention(q, k, v, scale, boundaries));
}

VisionBlock::VisionBlock(const GlmOcrConfiguration::VisionConfiguration& c) {
  norm1 = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps());
  norm2 = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps());
  // attention_bias governs the MLP's projections as well as the attention's.
  attention = std::make_shared<VisionAttention>(c.hiddenSize, c.numHeads, c.rmsNormEps(), c.attentionBias());
  mlp = std::make_shared<qwen25vl::VisionMLP>(
      c.hiddenSize, c.intermediateSize, PixtralVision::FeedForward::activationAt(c.hiddenAct(), "vision_config.hidden_act"),
      c.attentionBias());
  registerModule("norm1", norm1);
  registerModule("norm2", norm2);
  registerModule("attn", attention);
  registerModule("mlp", mlp);
}

// Each half normalises its input and adds its output to the unnormalised stream; the second half
// reads the result of the first.
Array VisionBlock::operator()(const Array& x, const std::vector<std::int64_t>& boundaries, const Array& rotary) const {
  Array h = tensor::add(x, (*attention)((*norm1)(x), boundaries, rotary));
  return tensor::add(h, (*mlp)((*norm2)(h)));
}

PatchMerger::PatchMerger(std::int64_t dimensions, std::int64_t context, PixtralVision::FeedForward::Activation activation)
    : activation(activation) {
  proj = std::make_shared<tn::Linear>(dimensions, dimensions, false);
  // This epsilon is fixed, unlike those of the RMS norms, which come from the configuration.
  postProjectionNorm = std::make_shared<tn::LayerNorm>(dimensions, 1e-5f);
  gate = std::make_shared<tn::Linear>(dimensions, context, false);
  up = std::make_shared<tn::Linear>(dimensions, context, false);
  down = std::make_shared<tn::Linear>(context, dimensions, false);
  registerModule("proj", proj);
  registerModule("post_projection_norm", postProjectionNorm);
  registerModule("gate_proj", gate);
  registerModule("up_proj", up);
  registerModule("down_proj", down);
}

// A projection at constant width, normalised and passed through GELU, is followed by a gated
// feed-forward: the activated gate multiplies the up projection before the way back down. GELU is
// fixed here; the configured activation applies to the gate alone.
Array PatchMerger::operator()(const Array& x) const {
  Array y = tn::gelu((*postProjectionNorm)((*proj)(x)));
  return (*down)(tensor::multiply(PixtralVision::FeedForward::apply(activation, (*gate)(y)), (*up)(y)));
}

VisionModel::VisionModel(const GlmOcrConfiguration::VisionConfiguration& c)
    : rotaryPosEmb((c.hiddenSize / c.numHeads) / 2, 10000.0f), spatialMergeSize(c.spatialMergeSize) {
  patchEmbed = std::make_shared<QwenVL::PatchEmbed>(c.patchSize, c.temporalPatchSize, c.inChannels(), c.hiddenSize, true);
  for (std::int64_t i = 0; i < c.depth; ++i) blocks.push_back(std::make_shared<VisionBlock>(c));
  // Kernel and stride both equal the merge size, so each block of m × m patches becomes one
  // feature without overlap. With the defaults, 2 × 2 patches of width 1024 give one vector of
  // width 1536.
  downsample = std::make_shared<tn::Conv2d>(c.hiddenSize, c.outHiddenSize, c.spatialMergeSize, c.spatialMergeSize, 0, 1,
                                            1, true);
  merger = std::make_shared<PatchMerger>(c.outHiddenSize, c.outHiddenSize * c.inChannels(),
                                         PixtralVision::FeedForward::activationAt(c.hiddenAct(), "vision_config.hidden_act"));
  postLayernorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps());
  registerModule("patch_embed", patchEmbed);
  registerModules("blocks", blocks);
  registerModule("downsample", downsample);
  registerModule("merger", merger);
  registerModule("post_layernorm", postLayernorm);
}

// Returns one row per merged block, all images in sequence. At a merge size of 2, a grid of t = 1,
// h = 4, w = 6 takes 24 pixel rows and gives 6 features.
Array VisionModel::operator()(const Array& pixels, const std::vector<THW>& grids) const {
  const tensor::TwoBytePromptInput twoBytes; // the tower's products keep a prompt's input on two bytes
  std::int64_t rows = 0;
  for (const THW& g : grids) {
    if (g.t < 0 || g.h < 0 || g.w < 0 || g.h % spatialMergeSize != 0 || g.w % spatialMergeSize != 0)
      throw VLMError::processing("An image grid does not fit the vision tower's patch merging.");
    rows += g.product();
  }
  // Checked before any layer runs, because the rotary positions and segment boundaries are derived
  // from the grids and must cover exactly these rows.
  if (pixels.ndim() != 2 || pixels.shape(0) != rows)
    throw VLMError::processing("The pixel rows do not match the image grids.");
  Array h = (*patchEmbed)(pixels);
  Array rope = QwenVL::visionRotaryPositions(rotaryPosEmb, grids, spatialMergeSize);
  const std::vector<std::int64_t> bounds = QwenVL::visionCuSeqlens(grids);
  for (const auto& block : blocks) h = (*block)(h, bounds, rope);
  h = (*postLayernorm)(h);
  const std::int64_t m = spatialMergeSize;
  // The reshape takes m · m consecutive rows as one square block, so the patches must arrive
  // ordered block by block, not line by line across the image. The convolution expects channels
  // last.
  h = (*downsample)(tensor::reshape(h, {-1, m, m, h.shape(-1)}));
  // The convolution leaves one cell per block. Axis 0 of its weight is the output width, so this
  // flattens to [blocks, outHiddenSize].
  h = tensor::reshape(h, {-1, downsample->weight.shape(0)});
  return (*merger)(h);
}

// Drops stored position ids and moves the channel axis of the two convolution kernels to the end,
// where the layers expect it. Kernels already in that layout are recognised by shape and left
// alone, so converted checkpoints load too.
tn::ArrayMap VisionModel::sanitize(tn::ArrayMap weights) {
  tn::ArrayMap out;
  for (auto& [key, value] : weights) {
    if (key.find("position_id") != std::string::npos) continue;
    if (key.find("patch_embed.proj.weight") != std::string::npos || key.find("downsample.weight") != std::string::npos) {
      const auto& s = value.shape();
      // Channels-last shows as equal axes 1 and 2, neither larger than axis 0. [1536, 1024, 2, 2]
      // fails the test and becomes [1536, 2, 2, 1024], which would pass it.
      if (s.size() == 4 && !(s[0] >= s[1] && s[0] >= s[2] && s[1] == s[2])) {
        out[key] = tensor::transpose(value, {0, 2, 3, 1});
        continue;
      }
      // The same test with a temporal axis in front of the two spatial ones: [1024, 3, 2, 14, 14]
      // becomes [1024, 2, 14, 14, 3].
      if (s.size() == 5 && !(s[0] >= s[2] && s[0] >= s[3] && s[2] == s[3])) {
        out[key] = tensor::transpose(value, {0, 2, 3, 4, 1});
        continue;
      }
    }
    out[key] = value;
  }
  return out;
}

// ---- Language model --------------------------------------------------------------------------------

Array rotateHalfInterleaved(const Array& x) {
  // Treats neighbouring channels as pairs and turns each by a quarter: [a, b, c, d] becomes [−b,
  // a, −d, c]. The last axis must be even, which decode ensures for the rotated channels.
  const int last = x.ndim() - 1;
  const std::int64_t d = x.shape(-1);
  Array x1 = tensor::slice(x, last, 0, d, 2);
  Array x2 = tensor::slice(x, last, 1, d, 2);
  return tensor::reshape(tensor::stack({tensor::negative(x2), x1}, last + 1), x.shape());
}

// Repeats each element in place, so [1, 2] with two repeats becomes [1, 1, 2, 2]. A tile along the
// original axis would give [1, 2, 1, 2], so the copies are made on a new axis right behind it and
// then folded in.
Array repeatInterleave(const Array& x, std::int64_t repeats, int axis) {
  if (axis < 0) axis += x.ndim();
  Array expanded = tensor::expandDims(x, axis + 1);
  tensor::Shape reps(size_t(expanded.ndim()), 1);
  reps[size_t(axis + 1)] = repeats;
  tensor::Shape shape = x.shape();
  shape[size_t(axis)] *= repeats;
  return tensor::reshape(tensor::tile(expanded, reps), shape);
}

RotaryEmbedding::RotaryEmbedding(const GlmOcrConfiguration::TextConfiguration& c) {
  const auto& sections = c.ropeParameters.mropeSection;
  std::int64_t sum = 0;
  // Stores running sums of all sections but the last: 8, 12, 12 gives the split points 8 and 20.
  for (size_t i = 0; i + 1 < sections.size(); ++i) mropeSplitIndices.push_back(sum += sections[i]);
  const std::int64_t r = c.rotaryDimensions();
  std::vector<float> freq;
  // The exponents run over the rotated channels, not the whole head, so a partial factor changes
  // the spacing of the frequencies as well as their number. 64 rotated channels give 32
  // frequencies.
  for (std::int64_t e = 0; e < r; e += 2) freq.push_back(1.0f / std::pow(checkedRotaryBase(c.ropeTheta()), float(e) / float(r)));
  invFreq = Array(freq, {std::int64_t(freq.size())}, tensor::float32);
}

// Takes positions shaped [3, B, L], with time, height and width as the three streams, and returns
// cosine and sine shaped [B, L, R]. The angles are computed in float32 and only the results are
// cast to the model's type, which keeps large positions exact enough.
std::pair<Array, Array> RotaryEmbedding::operator()(tensor::Dtype dtype, const Array& positionIds) const {
  // [3, B, L, 1] × [R/2] → [3, B, L, R/2]
  Array freqs = tensor::multiply(tensor::expandDims(tensor::asType(positionIds, tensor::float32), 3), invFreq);
  const std::int64_t half = invFreq.shape(0);
  std::vector<Array> pieces;
  std::int64_t start = 0;
  // Each stretch of frequencies takes its angles from one stream. With split points 8 and 20 and
  // 32 frequencies, 0–7 follow time, 8–19 height and 20–31 width. Further sections start again at
  // the first stream, and a section of zero width adds no piece.
  for (size_t k = 0; k <= mropeSplitIndices.size(); ++k) {
    const std::int64_t end = k < mropeSplitIndices.size() ? mropeSplitIndices[k] : half;
    const std::int64_t stream = std::int64_t(k % 3);
    if (end > start)
      pieces.push_back(tensor::slice(tensor::squeeze(tensor::slice(freqs, 0, stream, stream + 1), 0), 2, start, end));
    start = end;
  }
  Array f = pieces.size() == 1 ? pieces[0] : tensor::concatenate(pieces, -1);
  // Doubles the angles to the full rotated width; applyRotaryPosEmb takes the first half back and
  // repeats it in its own order.
  Array emb = tensor::concatenate({f, f}, -1);
  return {tensor::asType(tensor::cos(emb), dtype), tensor::asType(tensor::sin(emb), dtype)};
}

// Rotates the first R channels of each head and passes the rest through unchanged. The added axis
// 1 lets one table serve all heads.
std::pair<Array, Array> applyRotaryPosEmb(const Array& q, const Array& k, const Array& cosIn, const Array& sinIn) {
  const std::int64_t r = cosIn.shape(-1);
  // Each angle is repeated next to itself, θ0, θ0, θ1, θ1, to line up with the neighbouring pairs
  // that rotateHalfInterleaved forms. Using the doubled table as it comes would pair channels with
  // the wrong angles.
  Array cos = repeatInterleave(tensor::slice(tensor::expandDims(cosIn, 1), 3, 0, r / 2), 2, -1);
  Array sin = repeatInterleave(tensor::slice(tensor::expandDims(sinIn, 1), 3, 0, r / 2), 2, -1);
  auto rotate = [&](const Array& x) {
    const std::int64_t d = x.shape(-1);
    Array rot = tensor::slice(x, 3, 0, r);
    Array embedded = tensor::add(tensor::multiply(rot, cos), tensor::multiply(rotateHalfInterleaved(rot), sin));
    if (r == d) return embedded;
    return tensor::concatenate({embedded, tensor::slice(x, 3, r, d)}, -1);
  };
  return {rotate(q), rotate(k)};
}

Attention::Attention(const GlmOcrConfiguration::TextConfiguration& c)
    : heads(c.attentionHeads), kvHeads(c.kvHeads), headDim(c.headDim) {
  scale = std::pow(float(headDim), -0.5f);
  // Projection widths follow heads · headDim, which may differ from hiddenSize when head_dim is
  // configured on its own; the output projection returns to hiddenSize.
  wq = std::make_shared<tn::Linear>(c.hiddenSize, heads * headDim, false);
  wk = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, false);
  wv = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, false);
  wo = std::make_shared<tn::Linear>(heads * headDim, c.hiddenSize, false);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
}

Array Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache,
                            const std::pair<Array, Array>& cosSin) const {
  const std::int64_t b = x.shape(0), l = x.shape(1);
  auto heads4 = [&](const Array& a, std::int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
  };
  // Queries and keys are rotated before the cache update, so the cache holds keys already turned
  // to their positions. A wrong position in one call therefore stays in the cache for the calls
  // after it.
  auto [q, k] = applyRotaryPosEmb(heads4((*wq)(x), heads), heads4(tn::applyKept(x, *wk), kvHeads), cosSin.first, cosSin.second);
  Array out = attentionWithCacheUpdate(q, k, heads4(tn::applyKept(x, *wv), kvHeads), cache, scale, mask);
  return (*wo)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

MLP::MLP(std::int64_t dimensions, std::int64_t hidden, PixtralVision::FeedForward::Activation activation)
    : activation(activation) {
  gateUpProj = std::make_shared<tn::Linear>(dimensions, 2 * hidden, false);
  down = std::make_shared<tn::Linear>(hidden, dimensions, false);
  registerModule("gate_up_proj", gateUpProj);
  registerModule("down_proj", down);
}

Array MLP::operator()(const Array& x) const {
  // One matrix holds both projections. The first half of its output is the gate and goes through
  // the activation, the second half is the plain factor; swapping them would misread the
  // checkpoint.
  std::vector<Array> parts = tensor::split((*gateUpProj)(x), 2, -1);
  return (*down)(tensor::multiply(PixtralVision::FeedForward::apply(activation, parts[0]), parts[1]));
}

// Four norms per layer, two around each half. By use, post_self_attn_layernorm acts on the
// attention's output, while post_attention_layernorm acts on the MLP's input.
DecoderLayer::DecoderLayer(const GlmOcrConfiguration::TextConfiguration& c) {
  attention = std::make_shared<Attention>(c);
  mlp = std::make_shared<MLP>(c.hiddenSize, c.intermediateSize,
                              PixtralVision::FeedForward::activationAt(c.hiddenAct(), "text_config.hidden_act"));
  inputLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps());
  postSelfAttnLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps());
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps());
  postMlpLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps());
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_self_attn_layernorm", postSelfAttnLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("post_mlp_layernorm", postMlpLayerNorm);
}

Array DecoderLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache,
                               const std::pair<Array, Array>& cosSin) const {
  // The output of each half is normalised before it is added, so the residual stream itself passes
  // through no norm inside the layer.
  Array h = tensor::add(x, (*postSelfAttnLayerNorm)((*attention)((*inputLayerNorm)(x), mask, cache, cosSin)));
  return tensor::add(h, (*postMlpLayerNorm)((*mlp)((*postAttentionLayerNorm)(h))));
}

TextModel::TextModel(const GlmOcrConfiguration::TextConfiguration& c) : rotaryEmb(c) {
  embedTokens = std::make_shared<tn::Embedding>(c.vocabularySize, c.hiddenSize);
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<DecoderLayer>(c));
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps());
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array TextModel::operator()(const std::optional<Array>& ids, const std::vector<KVCachePtr>* caches,
                            const std::optional<Array>& embeddings, std::optional<Array> positionIds) const {
  if (!ids && !embeddings) throw std::logic_error("one of inputs or inputEmbedding must be non-nil");
  // Embeddings win when both are given; the ids are then not looked up.
  Array h = embeddings ? *embeddings : (*embedTokens)(*ids);
  caches = checkedCaches(caches, layers.size(), "GlmOcr");
  // Without positions the tokens count on from the cache, the same in all three streams: offset 10
  // with three tokens gives 10, 11, 12. The batch axis of 1 broadcasts. This is right only where
  // no image came before, as it applies no delta.
  if (!positionIds) {
    const std::int64_t offset = firstOffsetGlmOcr(caches), l = h.shape(-2);
    std::vector<std::int32_t> pos(static_cast<size_t>(l));
    for (std::int64_t j = 0; j < l; ++j) pos[size_t(j)] = std::int32_t(offset + j);
    Array one(pos, {1, 1, l}, tensor::int32);
    positionIds = tensor::concatenate({one, one, one}, 0);
  }
  // The rotary tables and the mask are made once and shared by all layers. Both must exist before
  // the loop, because the layers add to the caches whose offset they were based on.
  const auto cosSin = rotaryEmb(h.dtype(), *positionIds);
  MaskMode mask = createAttentionMask(h, caches, false);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, layerCache(caches, i), cosSin);
  return (*norm)(h);
}

LanguageModel::LanguageModel(const GlmOcrConfiguration::TextConfiguration& c)
    : kvHeads(size_t(c.hiddenLayers), c.kvHeads) {
  model = std::make_shared<TextModel>(c);
  registerModule("model", model);
  // With tied embeddings there is no head of its own, and the pointer stays null; the call
  // operator tests it to choose the embedding matrix instead.
  if (!c.tieWordEmbeddings()) lmHead = std::make_shared<tn::Linear>(c.hiddenSize, c.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

// Positions are settled in this order: those passed in, a slice of the precomputed ones, the cache
// offset plus the stored delta, and lastly the plain count in TextModel. The state is handed on in
// the output so that the next call can do the same.
LMOutput LanguageModel::operator()(const std::optional<Array>& ids, const std::vector<KVCachePtr>* caches,
                                   std::optional<LMOutputState> given, const std::optional<Array>& embeddings,
                                   std::optional<Array> positionIds) const {
  LMOutputState state = given ? std::move(*given) : LMOutputState();
  const std::int64_t offset = firstOffsetGlmOcr(caches);
  const std::int64_t l = embeddings ? embeddings->shape(-2) : (ids ? ids->shape(-1) : 0);
  if (!positionIds) {
    auto precomputed = state.get(LMOutputKey<Array>(positionsKey));
    auto delta = state.get(LMOutputKey<Array>(deltasKey));
    // Precomputed positions serve only while they cover the whole request. After a prompt of 10
    // tokens, the next token asks for 10 + 1 = 11 and falls through to the delta.
    if (precomputed && precomputed->shape(2) >= offset + l) {
      positionIds = tensor::slice(*precomputed, 2, offset, offset + l);
    } else if (delta) {
      const std::int64_t b = embeddings ? embeddings->shape(0) : (ids ? ids->shape(0) : 1);
      const std::int64_t d = tensor::asType(*delta, tensor::int64).toVector<std::int64_t>().at(0);
      std::vector<std::int32_t> pos(static_cast<size_t>(l));
      // With 10 tokens cached and a delta of −3, the next token gets position 7 in all three
      // streams. The first delta value is used for the whole batch.
      for (std::int64_t j = 0; j < l; ++j) pos[size_t(j)] = std::int32_t(offset + j + d);
      positionIds = tensor::broadcastTo(Array(pos, {1, 1, l}, tensor::int32), {3, b, l});
    }
  }
  Array h = (*model)(ids, caches, embeddings, positionIds);
  Array logits = lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
  return LMOutput(logits, std::move(state));
}

} // namespace glmocr

// ---- Model ----------------------------------------------------------------------------------------

GlmOcr::GlmOcr(GlmOcrConfiguration configuration) : config(std::move(configuration)) {
  visionModel = std::make_shared<glmocr::VisionModel>(config.visionConfiguration);
  languageModel = std::make_shared<glmocr::LanguageModel>(config.textConfiguration);
  // These two names are the prefixes that sanitize renames checkpoint keys to.
  registerModule("vision_tower", visionModel);
  registerModule("language_model", languageModel);
}

// Only the text decoder's layers are offered; the vision tower is left out.
std::vector<tn::ModulePtr> GlmOcr::loraLayers() {
  std::vector<tn::ModulePtr> layers;
  for (const auto& layer : languageModel->model->layers) layers.push_back(layer);
  return layers;
}

// Pixels and at least one frame must both be there, otherwise the prompt is handled as text. The
// cast brings the pixels to the type of the tower's first weight.
std::optional<std::pair<Array, std::vector<THW>>> GlmOcr::visionInputs(const LMInput& input) const {
  if (!input.image || !input.image->frames || input.image->frames->empty() || !input.image->pixels.valid())
    return std::nullopt;
  return std::make_pair(tensor::asType(input.image->pixels, visionModel->patchEmbed->proj->weight.dtype()),
                        *input.image->frames);
}

// Places image features in the token sequence by a single gather instead of writing into the
// embeddings. Feature rows are used in order, one for each image or video token, and the counts
// must agree exactly. Token ids are read back to the host for this.
Array GlmOcr::mergedVisionEmbeds(const Array& ids, const Array& pixels, const std::vector<THW>& frames,
                                 const PrefillParameters* encoding) const {
  Array features = (*visionModel)(pixels, frames);
  Array embeddings = (*languageModel->model->embedTokens)(ids);
  if (embeddings.ndim() == 2) embeddings = tensor::expandDims(embeddings, 0);
  const std::int64_t rows = features.shape(0), hidden = embeddings.shape(-1);
  if (features.shape(-1) != hidden)
    throw VLMError::processing("The vision tower's output width does not match the language model.");
  if (encoding) encoding->encodeImages({features});
  const std::vector<std::int64_t> flat = tensor::asType(ids, tensor::int64).toVector<std::int64_t>();
  const auto total = std::int64_t(flat.size());
  std::vector<std::int32_t> source(static_cast<size_t>(total));
  std::int64_t k = 0;
  for (std::int64_t p = 0; p < total; ++p) {
    const std::int64_t id = flat[size_t(p)];
    if (id == config.baseConfiguration.imageTokenId() || id == config.baseConfiguration.videoTokenId()) {
      if (k >= rows) throw VLMError::processing("The prompt holds more image tokens than the images give features.");
      // Indices from total upwards point at the feature rows appended to the table below. Five
      // tokens with images at places 1 and 2 give the sources 0, 5, 6, 3, 4.
      source[size_t(p)] = std::int32_t(total + k++);
    } else {
      source[size_t(p)] = std::int32_t(p);
    }
  }
  // Too many tokens were refused inside the loop; this catches features left over.
  if (k != rows) throw VLMError::processing("The prompt holds fewer image tokens than the images give features.");
  Array table = tensor::concatenate(
      {tensor::reshape(embeddings, {total, hidden}), tensor::asType(features, embeddings.dtype())}, 0);
  return tensor::reshape(tensor::take(table, Array(source, {total}, tensor::int32), 0), embeddings.shape());
}

// Gives each token a time, height and width position, starting at o, and returns them with the
// delta: the next free position minus the length. Two text tokens, a grid of t = 1, h = 4, w = 6
// merged by 2, and two more text tokens make 10 tokens. The text gets 0 and 1, the image starts at
// 2, the tail gets 5 and 6, and the delta is 7 − 10 = −3.
std::pair<Array, std::int64_t> GlmOcr::getRopeIndex(const Array& inputIds, const std::optional<std::vector<THW>>& frames,
                                                    std::int64_t o) const {
  const std::int64_t b = inputIds.shape(0), l = inputIds.shape(-1);
  // Text alone advances one position per token, so the delta is simply the start.
  if (!frames || frames->empty()) {
    std::vector<std::int32_t> pos(static_cast<size_t>(l));
    for (std::int64_t j = 0; j < l; ++j) pos[size_t(j)] = std::int32_t(o + j);
    return {tensor::broadcastTo(Array(pos, {1, 1, l}, tensor::int32), {3, b, l}), o};
  }
  if (b != 1) throw VLMError::processing("Images are supported for one sequence at a time.");
  const std::int64_t m = visionModel->spatialMergeSize, imageTok = config.baseConfiguration.imageTokenId();
  const std::vector<std::int64_t> tokens = tensor::asType(inputIds, tensor::int64).toVector<std::int64_t>();
  std::vector<std::int32_t> tl, hl, wl;
  // last is the highest position given so far, and st the first token not yet placed. Starting at
  // o − 1 makes the first token land on o.
  std::int64_t st = 0, last = o - 1;
  for (size_t k = 0; k < frames->size(); ++k) {
    std::int64_t ed = -1;
    // Only the first token of an image is searched for; the t · gh · gw tokens from there on are
    // taken to be its features, so they must be contiguous.
    for (std::int64_t j = st; j < l; ++j)
      if (tokens[size_t(j)] == imageTok) {
        ed = j;
        break;
      }
    if (ed < 0) break;
    // The text between the previous image and this one counts up equally in all streams.
    for (std::int64_t j = 1; j <= ed - st; ++j) {
      tl.push_back(std::int32_t(last + j));
      hl.push_back(std::int32_t(last + j));
      wl.push_back(std::int32_t(last + j));
    }
    last += ed - st;
    const THW& f = (*frames)[k];
    const std::int64_t gh = f.h / m, gw = f.w / m, s0 = last + 1;
    for (std::int64_t tt = 0; tt < f.t; ++tt)
      for (std::int64_t hh = 0; hh < gh; ++hh)
        for (std::int64_t ww = 0; ww < gw; ++ww) {
          // All cells start from the same s0 and move along their own axis. For the 2 × 3 block
          // above, time stays 2, height runs over 2 and 3, width over 2 to 4.
          tl.push_back(std::int32_t(s0 + tt));
          hl.push_back(std::int32_t(s0 + hh));
          wl.push_back(std::int32_t(s0 + ww));
        }
    // The next text starts after the largest extent, not after the number of tokens: here 3
    // positions for 6 tokens. That gap is what the delta records.
    last += std::max({f.t, gh, gw});
    st = ed + f.t * gh * gw;
  }
  for (std::int64_t j = 1; j <= l - st; ++j) {
    tl.push_back(std::int32_t(last + j));
    hl.push_back(std::int32_t(last + j));
    wl.push_back(std::int32_t(last + j));
  }
  if (l - st > 0) last += l - st;
  // A grid that claims more tokens than the prompt has left makes the lists longer than the prompt
  // and is refused.
  if (std::int64_t(tl.size()) != l) throw VLMError::processing("The image tokens do not match the image grids.");
  // The order time, height, width must match the stream numbers RotaryEmbedding picks from.
  std::vector<std::int32_t> all(tl);
  all.insert(all.end(), hl.begin(), hl.end());
  all.insert(all.end(), wl.begin(), wl.end());
  return {Array(all, {3, 1, l}, tensor::int32), last + 1 - l};
}

// Runs the prompt and leaves the caches and the position delta ready for generation. Short prompts
// and batches go through in one pass; longer ones, and those that continue a filled cache, go
// through in chunks.
PrepareResult GlmOcr::prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                              const std::optional<LMOutputState>& state, const PrefillParameters& prefill) {
  Array ids = input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0) : input.text.tokens;
  const std::int64_t b = ids.shape(0), l = ids.shape(-1);
  const std::vector<KVCachePtr>* cacheList = caches.empty() ? nullptr : &caches;
  const std::int64_t d = firstOffsetGlmOcr(cacheList);
  std::int64_t positionOffset = 0;
  bool continuation = false;
  // With tokens already cached, the positions depend on images seen earlier, and only the state
  // knows about them. Without a delta the call is refused, as a guess would put the new tokens at
  // wrong positions. With 10 cached and a delta of −3, the new tokens start at 7.
  if (d > 0) {
    if (b != 1) throw ContinuationStateError::unsupportedBatchContinuation("GlmOcr");
    auto delta = state ? state->get(LMOutputKey<Array>(deltasKey)) : std::nullopt;
    if (!delta || delta->size() < 1) throw ContinuationStateError::missingState("GlmOcr", deltasKey);
    positionOffset = d + tensor::asType(*delta, tensor::int64).toVector<std::int64_t>().at(0);
    continuation = true;
  }
  const std::int64_t step = std::max<std::int64_t>(prefill.stepSize.value_or(512), 1);
  auto vision = visionInputs(input);
  // A batch takes this branch whatever its length; the chunked branch below therefore sees exactly
  // one sequence. With the default step, a fresh prompt of up to 512 tokens comes here too.
  if (b != 1 || l < 1 || (!continuation && step >= l)) {
    LMOutputState fresh;
    Array embeddings = (*languageModel->model->embedTokens)(ids);
    std::int64_t delta = 0;
    if (vision) {
      embeddings = mergedVisionEmbeds(ids, vision->first, vision->second, &prefill);
      auto [positions, ropeDelta] = getRopeIndex(ids, vision->second, 0);
      // Positions are stored only for prompts with images; a text prompt gets a delta of 0 and is
      // counted from the cache offset.
      fresh.set(LMOutputKey<Array>(positionsKey), positions);
      delta = ropeDelta;
    }
    fresh.set(LMOutputKey<Array>(deltasKey), Array(std::int32_t(delta), tensor::int32));
    // No positions are passed, so the language model takes them from the fresh state, which also
    // travels back in the output for later calls.
    LMOutput out = (*languageModel)(std::nullopt, cacheList, std::move(fresh), embeddings, std::nullopt);
    prefill.finishPrompt({out.logits}, 0, l);
    return PrepareResult{std::nullopt, std::move(out)};
  }
  std::optional<Array> embeddings;
  // Features are merged for the whole prompt before it is cut, so a chunk may end in the middle of
  // an image and the tower runs only once.
  if (vision) embeddings = mergedVisionEmbeds(ids, vision->first, vision->second, &prefill);
  const auto rope =
      getRopeIndex(ids, vision ? std::optional<std::vector<THW>>(vision->second) : std::nullopt, positionOffset);
  const Array& positions = rope.first;
  const std::int64_t delta = rope.second;
  auto forwardRange = [&](std::int64_t s, std::int64_t e) {
    std::optional<Array> chunkIds, chunkEmb;
    if (embeddings) chunkEmb = tensor::slice(*embeddings, 1, s, e);
    else chunkIds = tensor::slice(ids, 1, s, e);
    // The positions are sliced over the same range as the tokens and passed explicitly, so the
    // chunks need no state.
    return (*languageModel)(chunkIds, cacheList, std::nullopt, chunkEmb, tensor::slice(positions, 2, s, e));
  };
  LMOutput out = prefillInChunks(l, caches, prefill, forwardRange);
  LMOutputState next;
  // getRopeIndex measured its delta against this prompt alone, while later calls add it to the
  // full cache offset, hence the subtraction of d. After 10 cached tokens at delta −3, four text
  // tokens return 7, stored as −3; the next token gets 14 − 3 = 11.
  next.set(LMOutputKey<Array>(deltasKey), Array(std::int32_t(delta - d), tensor::int32));
  out.state = std::move(next);
  return PrepareResult{std::nullopt, std::move(out)};
}

// Without a state the positions follow the cache offset alone. After a prompt with images, the
// overload taking the state has to be used.
LMOutput GlmOcr::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return forward(input, caches, std::nullopt);
}

LMOutput GlmOcr::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                         const std::optional<LMOutputState>& state) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  const std::vector<KVCachePtr>* cacheList = caches.empty() ? nullptr : &caches;
  return (*languageModel)(ids, cacheList, state, std::nullopt, std::nullopt);
}

// Brings checkpoint keys to the registered module names, settles the output head, and finally
// fixes the kernel layouts. Keys already in the target form pass through unchanged.
tn::ArrayMap GlmOcr::sanitize(tn::ArrayMap weights) const {
  auto replaceAll = [](std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text. Resuming at the same place would never end for
    // lm_head, whose replacement contains lm_head again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  // Layers are numbered from 0, so with 16 layers this matches "layers.16.", and the closing dot
  // keeps it from matching 160. The tower's keys say "blocks." and are not touched.
  const std::string pastLast = "layers." + std::to_string(config.textConfiguration.hiddenLayers) + ".";
  tn::ArrayMap renamed;
  for (auto& [key, value] : weights) {
    std::string k = key;
    // For example "model.visual.blocks.0" becomes "vision_tower.blocks.0".
    if (k.find("visual") != std::string::npos && k.find("vision_tower") == std::string::npos) {
      replaceAll(k, "model.", "");
      replaceAll(k, "visual", "vision_tower");
    }
    // For example "model.language_model.layers.0" becomes "language_model.model.layers.0", and
    // below a bare "lm_head" gains the "language_model." prefix unless the key already starts with
    // it.
    if (k.find("model.language_model") != std::string::npos) replaceAll(k, "model.language_model", "language_model.model");
    if (k.find("lm_head") != std::string::npos && k.rfind("language_model", 0) != 0)
      replaceAll(k, "lm_head", "language_model.lm_head");
    if (k.find(pastLast) != std::string::npos) continue; // the next-token prediction layer the model does not run
    // Two source names may end up as the same key after renaming. That is refused, since keeping
    // either one would depend on the order of the map.
    if (!renamed.emplace(k, value).second)
      throw VLMError::processing("The checkpoint holds two tensors for \u201c" + k + "\u201d.");
  }
  const auto& t = config.textConfiguration;
  renamed = sanitizeNestedOutputHead(std::move(renamed), "language_model.", t.tieWordEmbeddings(), languageModel->lmHead,
                                     t.hiddenSize, t.vocabularySize, kind(), true, "model.embed_tokens.");
  return glmocr::VisionModel::sanitize(std::move(renamed));
}

} // namespace pellucor

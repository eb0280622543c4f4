/*
 * Reads and checks the configuration of Qwen2.5-VL, builds its vision tower and joins both to the
 * shared QwenVLModel base. Decoding settles defaults and rejects sizes that do not fit together,
 * so the tower's constructors and its window arithmetic can divide without checking again. In the
 * tower, pixel rows become patch embeddings, are reordered so that each attention window is
 * contiguous, pass through the blocks, are merged group by group and are finally put back in grid
 * order. The patch states, the rotary angles and the boundary lists must describe the same row
 * order throughout. Qwen25VL owns the tower and hands it pixels through visionFeatures.
 */
#include "PellucorVLM/Models/Qwen25VL.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include "Tensor/Primitive.h"

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

namespace {

constexpr const char* mropeContext = "Qwen25VLConfiguration.text_config.rope_scaling";

using vlmconfig::optionalBool;
using vlmconfig::optionalFloat;

} // namespace

// ---- Configuration -------------------------------------------------------------------------------

Qwen25VLConfiguration::TextConfiguration Qwen25VLConfiguration::TextConfiguration::decode(const json& j) {
  // The inherited part is assigned first, through a base reference. That assignment replaces every
  // inherited field, so a value set before it would be lost.
  TextConfiguration c;
  static_cast<Qwen2VLConfiguration::TextConfiguration&>(c) = Qwen2VLConfiguration::TextConfiguration::decode(j);
  c.modelType = readString(j, "model_type", "qwen2_5_vl");
  c.slidingWindowValue = readIntOrNull(j, "sliding_window", 4096);
  c.useSlidingWindowValue = optionalBool(j, "use_sliding_window");
  return c;
}

json Qwen25VLConfiguration::TextConfiguration::encode() const {
  json j = Qwen2VLConfiguration::TextConfiguration::encode();
  // Written even when there is no value: leaving the key out would make the next decode take its
  // default of 4096.
  j["sliding_window"] = intOrNull(slidingWindowValue);
  if (useSlidingWindowValue) j["use_sliding_window"] = *useSlidingWindowValue;
  return j;
}

// Looks at one key at a time. How the sizes relate to each other is checked in
// Qwen25VLConfiguration::decode.
Qwen25VLConfiguration::VisionConfiguration Qwen25VLConfiguration::VisionConfiguration::decode(const json& j) {
  requireObject(j);
  VisionConfiguration c;
  // Absent keys take Qwen2_5_VLVisionConfig's defaults (the 7B model's tower).
  c.depth = readIntNotNull(j, "depth", 32);
  c.hiddenSize = readIntNotNull(j, "hidden_size", 3584);
  c.intermediateSize = readIntNotNull(j, "intermediate_size", 3420);
  c.outHiddenSize = readIntNotNull(j, "out_hidden_size", 3584);
  c.numHeads = readIntNotNull(j, "num_heads", 16);
  // Must be read before spatial_patch_size, which falls back to it.
  c.patchSize = readIntNotNull(j, "patch_size", 14);
  // transformers reads "in_channels" (and writes it); hub checkpoints spell it "in_chans".
  c.inChansValue = readOptionalInt(j, "in_channels");
  if (!c.inChansValue) c.inChansValue = readOptionalInt(j, "in_chans");
  c.layerNormEpsValue = optionalFloat(j, "layer_norm_eps");
  // Nothing reads it, and transformers 5 no longer writes it.
  c.spatialPatchSize = readOptionalInt(j, "spatial_patch_size").value_or(c.patchSize);
  c.spatialMergeSize = readIntNotNull(j, "spatial_merge_size", 2);
  c.temporalPatchSize = readIntNotNull(j, "temporal_patch_size", 2);
  c.windowSize = readIntNotNull(j, "window_size", 112);
  // An explicit null is refused here, so the default list below stands in for an absent key alone.
  vlmconfig::refuseNull(j, {"fullatt_block_indexes"});
  // An empty list is a value and is kept; every block then attends within windows.
  c.fullattBlockIndexes = optionalInts(j, "fullatt_block_indexes").value_or(std::vector<std::int64_t>{7, 15, 23, 31});
  c.tokensPerSecond = readIntNotNull(j, "tokens_per_second", 4);
  c.skipVisionValue = optionalBool(j, "skip_vision");
  c.hiddenActValue = readOptionalString(j, "hidden_act");
  // The result is dropped on purpose: the call is made for its DecodingError, so an unknown
  // activation name fails here and not while the blocks are being built.
  if (c.hiddenActValue) PixtralVision::FeedForward::activationAt(*c.hiddenActValue, "hidden_act");
  return c;
}

json Qwen25VLConfiguration::VisionConfiguration::encode() const {
  json j = json::object();
  j["depth"] = depth;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["out_hidden_size"] = outHiddenSize;
  j["num_heads"] = numHeads;
  j["patch_size"] = patchSize;
  // Saved as "in_chans" whichever spelling was read; decode accepts both, and "in_channels" wins
  // when both are present.
  if (inChansValue) j["in_chans"] = *inChansValue;
  if (layerNormEpsValue) j["layer_norm_eps"] = *layerNormEpsValue;
  j["spatial_patch_size"] = spatialPatchSize;
  j["spatial_merge_size"] = spatialMergeSize;
  j["temporal_patch_size"] = temporalPatchSize;
  j["window_size"] = windowSize;
  j["fullatt_block_indexes"] = fullattBlockIndexes;
  j["tokens_per_second"] = tokensPerSecond;
  if (skipVisionValue) j["skip_vision"] = *skipVisionValue;
  if (hiddenActValue) j["hidden_act"] = *hiddenActValue;
  return j;
}

Qwen25VLConfiguration::BaseConfiguration Qwen25VLConfiguration::BaseConfiguration::decode(const json& j) {
  BaseConfiguration c;
  // Qwen2_5_VLConfig's token ids and its text configuration's sizes when absent. The model reads
  // none of the window keys, and transformers 5 saves no vision_token_id.
  c.modelType = readString(j, "model_type", "qwen2_5_vl");
  c.vocabularySize = readIntNotNull(j, "vocab_size", 152064);
  c.imageTokenId = readIntNotNull(j, "image_token_id", 151655);
  c.videoTokenId = readIntNotNull(j, "video_token_id", 151656);
  c.visionStartTokenId = readIntNotNull(j, "vision_start_token_id", 151652);
  c.visionEndTokenId = readIntNotNull(j, "vision_end_token_id", 151653);
  c.visionTokenId = readOptionalInt(j, "vision_token_id");
  c.hiddenSize = readIntNotNull(j, "hidden_size", 8192);
  c.numAttentionHeads = readIntNotNull(j, "num_attention_heads", 64);
  c.numHiddenLayers = readIntNotNull(j, "num_hidden_layers", 80);
  c.intermediateSize = readIntNotNull(j, "intermediate_size", 29568);
  // Takes the attention head count as an argument, so it has to follow the read of
  // "num_attention_heads".
  c.numKeyValueHeads = readKeyValueHeads(j, 8, c.numAttentionHeads);
  c.slidingWindow = readIntOrNull(j, "sliding_window", 4096);
  c.useSlidingWindow = readBool(j, "use_sliding_window", false);
  c.maxWindowLayers = readIntOrNull(j, "max_window_layers", 80);
  return c;
}

Qwen25VLConfiguration Qwen25VLConfiguration::decode(const json& config) {
  const json j = Qwen2VLConfiguration::languageKeys(config);
  Qwen25VLConfiguration c;
  c.visionConfiguration = vlmconfig::nested(j, "vision_config", VisionConfiguration::decode, true);
  // The text and base configurations are read from the same object, the one languageKeys returns,
  // and each picks out its own keys.
  c.textConfiguration = TextConfiguration::decode(j);
  c.baseConfiguration = BaseConfiguration::decode(j);

  const auto& t = c.textConfiguration;
  const std::int64_t headDim = checkDecoderSizes(t.hiddenSize, t.hiddenLayers, t.intermediateSize, t.attentionHeads,
                                                 t.kvHeads, std::nullopt, t.vocabularySize);
  // Rotary positions turn channels in pairs, so an odd head width would leave one channel without
  // a partner.
  requireEvenHeadWidth(headDim);
  const auto& v = c.visionConfiguration;
  requireLayerCount(v.depth, "vision_config.depth");
  // These checks must stay ahead of the arithmetic below, which divides by the head count, the
  // merge size and the patch size.
  for (auto [value, key] : {std::pair{v.hiddenSize, "vision_config.hidden_size"},
                            std::pair{v.intermediateSize, "vision_config.intermediate_size"},
                            std::pair{v.outHiddenSize, "vision_config.out_hidden_size"},
                            std::pair{v.numHeads, "vision_config.num_heads"},
                            std::pair{v.patchSize, "vision_config.patch_size"},
                            std::pair{v.temporalPatchSize, "vision_config.temporal_patch_size"},
                            std::pair{v.spatialMergeSize, "vision_config.spatial_merge_size"},
                            std::pair{v.inChans(), "vision_config.in_chans"}})
    requireAtLeast(value, 1, key);
  // Half of the head width goes to the rotary embedding, which serves rows and columns with an
  // equal share of angles, and each angle turns two channels. With the defaults 3584 / 16 = 224:
  // the rotary width is 112, giving 56 angles per axis, and 2 · 56 · 2 = 224 channels.
  if (v.hiddenSize % v.numHeads != 0 || (v.hiddenSize / v.numHeads) % 4 != 0)
    throw DecodingError("vision_config.num_heads", "the head width of the vision tower must be a multiple of 4");
  // This quotient is the window side in merged groups, by which getWindowIndex divides. 112 / 2 /
  // 14 = 4 passes; a window size of 27 gives 27 / 2 = 13, then 13 / 14 = 0, and is refused.
  if (v.windowSize / v.spatialMergeSize / v.patchSize < 1)
    throw DecodingError("vision_config.window_size", "a window must hold at least one merged patch group");
  const std::int64_t unit = checkedProduct(v.spatialMergeSize, v.spatialMergeSize, "vision_config.spatial_merge_size");
  // Element counts of the tower's large weights, bounded before any is allocated: the merger's
  // square layer, its output layer, the feed-forward projections and the patch convolution. With
  // the defaults the first is (3584 · 4)² = 205,520,896.
  checkedElements({v.hiddenSize, unit, v.hiddenSize, unit}, "vision_config.hidden_size");
  checkedElements({v.hiddenSize, unit, v.outHiddenSize}, "vision_config.out_hidden_size");
  checkedElements({v.hiddenSize, v.intermediateSize}, "vision_config.intermediate_size");
  checkedElements({v.hiddenSize, v.temporalPatchSize, v.patchSize, v.patchSize, v.inChans()}, "vision_config.patch_size");
  return c;
}

json Qwen25VLConfiguration::encode() const { return json{{"vision_config", visionConfiguration.encode()}}; }

void Qwen25VLConfiguration::validateModelConfiguration() const {
  // Has to come first: the lines below dereference ropeScaling and its section list without
  // testing them.
  validateMROPESection(textConfiguration.ropeScaling, mropeContext);
  std::int64_t total = 0;
  const auto sections = textConfiguration.ropeScaling->at("mrope_section").asInts();
  for (auto s : *sections) total += s;
  // Each section counts angles and an angle turns two channels, so the sum may reach half the head
  // width but not pass it. Sections 16, 24, 24 add up to 64, which just fits a head width of 2048
  // / 16 = 128.
  if (total > textConfiguration.hiddenSize / textConfiguration.attentionHeads / 2)
    throw ModelFactoryError::invalidConfiguration(std::string(mropeContext) +
                                                  ": mrope_section must not add up to more than half the head width");
}

// ---- Vision tower ----------------------------------------------------------------------------------

namespace qwen25vl {

VisionMLP::VisionMLP(std::int64_t dimensions, std::int64_t hidden, PixtralVision::FeedForward::Activation activation,
                     bool bias)
    : activation(activation) {
  gate = std::make_shared<tn::Linear>(dimensions, hidden, bias);
  up = std::make_shared<tn::Linear>(dimensions, hidden, bias);
  down = std::make_shared<tn::Linear>(hidden, dimensions, bias);
  // The strings, not the member names, form the parameter paths, so they must agree with the keys
  // of the weights.
  registerModule("gate_proj", gate);
  registerModule("up_proj", up);
  registerModule("down_proj", down);
}

// Only the gate branch goes through the activation; it then scales the up branch element by
// element. The result has the width of x again, which lets VisionBlock add it to its input.
Array VisionMLP::operator()(const Array& x) const {
  return (*down)(tensor::multiply(PixtralVision::FeedForward::apply(activation, (*gate)(x)), (*up)(x)));
}

VisionBlock::VisionBlock(const Qwen25VLConfiguration::VisionConfiguration& c) {
  // The epsilon is fixed here and in PatchMerger; layer_norm_eps plays no part in either.
  norm1 = std::make_shared<tn::RMSNorm>(c.hiddenSize, 1e-6f);
  norm2 = std::make_shared<tn::RMSNorm>(c.hiddenSize, 1e-6f);
  attention = std::make_shared<qwen2vl::VisionAttention>(c.hiddenSize, c.numHeads);
  mlp = std::make_shared<VisionMLP>(c.hiddenSize, c.intermediateSize,
                                    PixtralVision::FeedForward::activationAt(c.hiddenAct(), "vision_config.hidden_act"));
  registerModule("norm1", norm1);
  registerModule("norm2", norm2);
  registerModule("attn", attention);
  registerModule("mlp", mlp);
}

// Pre-norm residual block. `boundaries` holds cumulative row offsets, and rows attend only within
// one pair of neighbours: {0, 64, 96} means rows 0–63 and rows 64–95.
Array VisionBlock::operator()(const Array& x, const std::vector<std::int64_t>& boundaries, const Array& rotary) const {
  Array h = tensor::add(x, (*attention)((*norm1)(x), boundaries, rotary));
  return tensor::add(h, (*mlp)((*norm2)(h)));
}

PatchMerger::PatchMerger(std::int64_t dimensions, std::int64_t contextDimensions, std::int64_t spatialMergeSize)
    : hiddenSize(contextDimensions * spatialMergeSize * spatialMergeSize) {
  layerNormQ = std::make_shared<tn::RMSNorm>(contextDimensions, 1e-6f);
  mlp = std::make_shared<qwen2vl::MergerMLP>(hiddenSize, dimensions);
  registerModule("ln_q", layerNormQ);
  registerModule("mlp", mlp);
}

// Normalises each patch on its own, then folds every spatialMergeSize² consecutive rows into one.
// With a width of 1280 and a merge size of 2, 96 rows become 24 rows of 5120. The patches of a
// group must therefore be adjacent on entry.
Array PatchMerger::operator()(const Array& x) const {
  return (*mlp)(tensor::reshape((*layerNormQ)(x), {-1, hiddenSize}));
}

VisionModel::VisionModel(const Qwen25VLConfiguration::VisionConfiguration& c)
    : rotary((c.hiddenSize / c.numHeads) / 2, 10000.0f), spatialMergeSize(c.spatialMergeSize), windowSize(c.windowSize),
      patchSize(c.patchSize), spatialMergeUnit(c.spatialMergeSize * c.spatialMergeSize),
      fullattBlockIndexes(c.fullattBlockIndexes) {
  patchEmbed = std::make_shared<QwenVL::PatchEmbed>(c.patchSize, c.temporalPatchSize, c.inChans(), c.hiddenSize);
  // A block's position in this list is the number that fullattBlockIndexes refers to.
  for (std::int64_t i = 0; i < c.depth; ++i) blocks.push_back(std::make_shared<VisionBlock>(c));
  patchMerger = std::make_shared<PatchMerger>(c.outHiddenSize, c.hiddenSize, c.spatialMergeSize);
  registerModule("patch_embed", patchEmbed);
  registerModules("blocks", blocks);
  registerModule("merger", patchMerger);
}

// Returns the window order and the window boundaries. Entry k of the first list is the grid-order
// number of the merged group that moves to place k; the second list counts patches, not groups.
// For a 1 × 8 × 12 grid with merge size 2 and a window side of 4 there are 4 × 6 groups: the first
// window takes 0–3, 6–9, 12–15 and 18–21, the second 4, 5, 10, 11, 16, 17, 22 and 23, and the
// boundaries are {0, 64, 96}.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> VisionModel::getWindowIndex(
    const std::vector<THW>& grids) const {
  const std::int64_t s = spatialMergeSize, vit = windowSize / s / patchSize;
  std::vector<std::int64_t> windowIndex, bounds{0};
  std::int64_t offset = 0;
  for (const THW& g : grids) {
    const std::int64_t gh = g.h / s, gw = g.w / s;
    // Rounds up, and gives an exact multiple one window more: with a side of 4, 6 groups make 8 /
    // 4 = 2 windows and 4 groups also make 2. The surplus window covers no group, so the count
    // test below drops it.
    const std::int64_t nh = (gh + vit - gh % vit) / vit, nw = (gw + vit - gw % vit) / vit;
    for (std::int64_t t = 0; t < g.t; ++t)
      for (std::int64_t wy = 0; wy < nh; ++wy)
        for (std::int64_t wx = 0; wx < nw; ++wx) {
          std::int64_t count = 0;
          for (std::int64_t y = wy * vit; y < (wy + 1) * vit; ++y)
            for (std::int64_t x = wx * vit; x < (wx + 1) * vit; ++x)
              if (y < gh && x < gw) {
                windowIndex.push_back(offset + t * gh * gw + y * gw + x);
                ++count;
              }
          // Empty (padding) windows repeat the last boundary and are left out.
          if (count > 0) bounds.push_back(bounds.back() + count * spatialMergeUnit);
        }
    // Advances by merged groups, the unit of windowIndex, so the groups of the next grid follow
    // on.
    offset += g.t * gh * gw;
  }
  return {windowIndex, bounds};
}

Array VisionModel::operator()(const Array& pixels, const std::vector<THW>& grids) const {
  const tensor::TwoBytePromptInput twoBytes; // the tower's products keep a prompt's input on two bytes
  std::int64_t rows = 0;
  for (const THW& g : grids) {
    // Sides that are not multiples of the merge size would be cut short by the divisions in
    // getWindowIndex, and the groups would no longer add up to the pixel rows in the reshapes
    // below.
    if (g.t < 0 || g.h < 0 || g.w < 0 || g.h % spatialMergeSize != 0 || g.w % spatialMergeSize != 0)
      throw VLMError::processing("An image grid does not fit the vision tower's patch merging.");
    rows += g.product();
  }
  if (pixels.ndim() != 2 || pixels.shape(0) != rows)
    throw VLMError::processing("The pixel rows do not match the image grids.");
  Array x = (*patchEmbed)(pixels);
  Array rope = QwenVL::visionRotaryPositions(rotary, grids, spatialMergeSize);
  auto [windowIndex, windowBounds] = getWindowIndex(grids);
  // These frame boundaries stay valid after the reordering, because getWindowIndex finishes all
  // windows of a frame before starting the next: rows move within their frame's span and never out
  // of it.
  const std::vector<std::int64_t> frameBounds = QwenVL::visionCuSeqlens(grids);
  const std::int64_t unit = spatialMergeUnit, hidden = x.shape(-1);
  const auto groups = std::int64_t(windowIndex.size());
  Array order(std::vector<std::int32_t>(windowIndex.begin(), windowIndex.end()), {groups}, tensor::int32);
  // Moves whole groups, not single patches, so the rows that the merger folds together stay side
  // by side.
  x = tensor::reshape(tensor::take(tensor::reshape(x, {groups, unit, hidden}), order, 0), {rows, hidden});
  // The angles take the same permutation as the patches; otherwise each patch would be rotated by
  // another one's position.
  rope = tensor::reshape(tensor::take(tensor::reshape(rope, {groups, unit, -1}), order, 0), {rows, -1});
  // Windows and frames are block-diagonal attention patterns, contiguous in window order: each
  // runs as its own fused attention, with no [L, L] mask.
  for (size_t i = 0; i < blocks.size(); ++i) {
    // An index at or beyond the block count matches nothing and has no effect.
    const bool full = std::find(fullattBlockIndexes.begin(), fullattBlockIndexes.end(), std::int64_t(i)) !=
                      fullattBlockIndexes.end();
    x = (*blocks[i])(x, full ? frameBounds : windowBounds, rope);
  }
  x = (*patchMerger)(x);
  // Builds the inverse permutation: a window order of {0, 2, 3, 1} gives {0, 3, 1, 2}. It is
  // applied after the merger, when each group is a single row, so it indexes the rows directly.
  std::vector<std::int32_t> restore(windowIndex.size());
  for (size_t k = 0; k < windowIndex.size(); ++k) restore[size_t(windowIndex[k])] = std::int32_t(k);
  return tensor::take(x, Array(restore, {groups}, tensor::int32), 0);
}

} // namespace qwen25vl

// ---- Model ----------------------------------------------------------------------------------------

Qwen25VL::Qwen25VL(Qwen25VLConfiguration configuration)
    : QwenVLModel(qwen2vl::languageSettings(configuration.textConfiguration), "qwen25vl",
                  qwen2vl::modelTokens(configuration)),
      config(std::move(configuration)) {
  // Reads the member `config`, since the parameter has been moved from by now. The base class
  // could still use the parameter, because bases are initialised before members.
  videoTokensPerSecond = double(config.visionConfiguration.tokensPerSecond);
  visionModel = std::make_shared<qwen25vl::VisionModel>(config.visionConfiguration);
  registerModule("vision_tower", visionModel);
}

std::optional<LMInput> Qwen25VL::splitPreparedInput(const LMInput& input, std::int64_t count) const {
  return QwenVL::splitPreparedInput(input, count, tokens().imageTokenId, tokens().videoTokenId, tokens().spatialMergeSize);
}

// Gives one row per merged group, in grid order across all frames: a 1 × 8 × 12 grid with merge
// size 2 yields 24 rows.
Array Qwen25VL::visionFeatures(const Array& pixels, const std::vector<THW>& frames) const {
  return (*visionModel)(pixels, frames);
}

// Taken from the patch projection's weight at each call, so it follows the type the weights
// currently have.
tensor::Dtype Qwen25VL::visionDtype() const { return visionModel->patchEmbed->proj->weight.dtype(); }

} // namespace pellucor

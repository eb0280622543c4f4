/*
 * Turns "config.json" into checked settings and runs the Qwen2-VL vision tower built from them.
 * Decoding lays a nested text record over the top level, reads three records from the result and
 * refuses sizes that cannot be built; the rotary sections are checked separately by
 * validateModelConfiguration. At run time VisionModel matches grids to pixel rows, embeds the
 * patches, sends them through the blocks with one shared set of frame boundaries and rotary
 * features, and merges neighbouring patches into output rows. Qwen2VL joins the halves by giving
 * languageSettings to the shared QwenVLModel and supplying the image features.
 */
#include "PellucorVLM/Models/Qwen2VL.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include "Tensor/Primitive.h"

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

// ---- Configuration -------------------------------------------------------------------------------

namespace {

using vlmconfig::optionalBool;
using vlmconfig::optionalFloat;

// Shared by the two section checks in validateModelConfiguration, so that both refer to the
// setting by the same path.
constexpr const char* mropeContext = "Qwen2VLConfiguration.text_config.rope_scaling";

} // namespace

// Filled by position, so the order must follow the Defaults struct. The sections fit these sizes
// exactly: 8192 / 64 gives a head width of 128, half of it is 64, and 16 + 24 + 24 = 64.
const Qwen2VLConfiguration::TextConfiguration::Defaults Qwen2VLConfiguration::TextConfiguration::qwen2VL{
    "qwen2_vl", 8192, 80, 29568, 64, 8, 152064, {16, 24, 24}};
// The empty section list keeps decode from adding "mrope_section", so a scaling map without one
// stays as it was read.
const Qwen2VLConfiguration::TextConfiguration::Defaults Qwen2VLConfiguration::TextConfiguration::qwen2{
    "qwen2", 4096, 32, 22016, 32, 32, 151936, {}};

Qwen2VLConfiguration::TextConfiguration Qwen2VLConfiguration::TextConfiguration::decode(const json& record,
                                                                                          const Defaults& defaults) {
  // transformers 5 writes the rotary base and scaling inside "rope_parameters".
  const json j = decoderconfig::withRopeParameters(record);
  requireObject(j);
  TextConfiguration c;
  // Absent keys take the published defaults; the types the published configurations check refuse
  // a null, except for the key-value heads, which are then the query heads.
  c.modelType = readString(j, "model_type", defaults.modelType);
  c.hiddenSize = readIntNotNull(j, "hidden_size", defaults.hiddenSize);
  c.hiddenLayers = readIntNotNull(j, "num_hidden_layers", defaults.hiddenLayers);
  c.intermediateSize = readIntNotNull(j, "intermediate_size", defaults.intermediateSize);
  c.attentionHeads = readIntNotNull(j, "num_attention_heads", defaults.attentionHeads);
  c.rmsNormEpsValue = optionalFloat(j, "rms_norm_eps");
  c.vocabularySize = readIntNotNull(j, "vocab_size", defaults.vocabularySize);
  // Needs attentionHeads to be read first, because a written null falls back to it. With the
  // qwen2VL defaults an absent key gives 8 heads and a null gives 64.
  c.kvHeads = readKeyValueHeads(j, defaults.kvHeads, c.attentionHeads);
  c.maxPositionEmbeddingsValue = readOptionalInt(j, "max_position_embeddings");
  c.ropeThetaValue = optionalFloat(j, "rope_theta");
  c.ropeTraditionalValue = optionalBool(j, "rope_traditional");
  // If the map is missing, the step below creates one just to carry the sections; an existing map
  // keeps its other entries. Without sections languageSettings would throw later.
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  // The decoder splits the rotary features in the published sections when the map names none.
  if (!defaults.mropeSection.empty() && (!c.ropeScaling || !c.ropeScaling->contains("mrope_section")))
    (c.ropeScaling ? *c.ropeScaling : c.ropeScaling.emplace())["mrope_section"] = StringOrNumber(defaults.mropeSection);
  c.tieWordEmbeddingsValue = optionalBool(j, "tie_word_embeddings");
  c.hiddenActValue = readOptionalString(j, "hidden_act");
  // The result is dropped: the call only puts the name through the lookup while the configuration
  // is being read. languageSettings repeats it when the model is built.
  if (c.hiddenActValue) PixtralVision::FeedForward::activationAt(*c.hiddenActValue, "hidden_act");
  return c;
}

// Optional values are written only when set, so the fallbacks supplied by the accessors do not
// become explicit settings. Sections that decode filled in are part of ropeScaling by now and are
// written out.
json Qwen2VLConfiguration::TextConfiguration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  if (rmsNormEpsValue) j["rms_norm_eps"] = *rmsNormEpsValue;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddingsValue) j["max_position_embeddings"] = *maxPositionEmbeddingsValue;
  if (ropeThetaValue) j["rope_theta"] = *ropeThetaValue;
  if (ropeTraditionalValue) j["rope_traditional"] = *ropeTraditionalValue;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (tieWordEmbeddingsValue) j["tie_word_embeddings"] = *tieWordEmbeddingsValue;
  if (hiddenActValue) j["hidden_act"] = *hiddenActValue;
  return j;
}

// Truncates toward zero: 4.0 × 1280 gives 5120, and a product of 4300.8 gives 4300. The cast is
// defined only for a product that fits the integer, which Qwen2VLConfiguration::decode ensures by
// bounding it first.
std::int64_t Qwen2VLConfiguration::VisionConfiguration::mlpHiddenSize() const {
  return std::int64_t(mlpRatio * double(embedDimensions));
}

Qwen2VLConfiguration::VisionConfiguration Qwen2VLConfiguration::VisionConfiguration::decode(const json& j) {
  requireObject(j);
  VisionConfiguration c;
  // Absent keys take Qwen2VLVisionConfig's defaults (the 7B model's tower).
  c.depth = readIntNotNull(j, "depth", 32);
  c.embedDimensions = readIntNotNull(j, "embed_dim", 1280);
  c.hiddenSize = readIntNotNull(j, "hidden_size", 3584);
  c.numHeads = readIntNotNull(j, "num_heads", 16);
  c.patchSize = readIntNotNull(j, "patch_size", 14);
  const json* ratio = find(j, "mlp_ratio");
  // A JSON number is taken straight as a double because the product with embed_dim is truncated
  // later. Passed through a float, 4.1 × 1280 would land just below 5248 and become 5247. Other
  // cases, such as an absent key, go through readFloat with its default of 4.
  c.mlpRatio = ratio && ratio->is_number() ? ratio->get<double>() : double(readFloat(j, "mlp_ratio", 4.0f));
  c.inChannelsValue = readOptionalInt(j, "in_channels");
  c.layerNormEpsValue = optionalFloat(j, "layer_norm_eps");
  c.hiddenActValue = readOptionalString(j, "hidden_act");
  if (c.hiddenActValue) PixtralVision::FeedForward::activationAt(*c.hiddenActValue, "hidden_act");
  // Nothing reads it, and transformers 5 no longer writes it.
  c.spatialPatchSize = readOptionalInt(j, "spatial_patch_size").value_or(c.patchSize);
  c.spatialMergeSize = readIntNotNull(j, "spatial_merge_size", 2);
  c.temporalPatchSize = readIntNotNull(j, "temporal_patch_size", 2);
  return c;
}

json Qwen2VLConfiguration::VisionConfiguration::encode() const {
  json j = json::object();
  j["depth"] = depth;
  j["embed_dim"] = embedDimensions;
  j["hidden_size"] = hiddenSize;
  j["num_heads"] = numHeads;
  j["patch_size"] = patchSize;
  j["mlp_ratio"] = mlpRatio;
  if (inChannelsValue) j["in_channels"] = *inChannelsValue;
  if (layerNormEpsValue) j["layer_norm_eps"] = *layerNormEpsValue;
  if (hiddenActValue) j["hidden_act"] = *hiddenActValue;
  j["spatial_patch_size"] = spatialPatchSize;
  j["spatial_merge_size"] = spatialMergeSize;
  j["temporal_patch_size"] = temporalPatchSize;
  return j;
}

// Reads the same merged object as the text record, so the fallbacks for vocab_size and hidden_size
// repeat those of qwen2VL. Keep them equal: modelTokens takes the vocabulary size from this
// record, while languageSettings takes it from the text record.
Qwen2VLConfiguration::BaseConfiguration Qwen2VLConfiguration::BaseConfiguration::decode(const json& j) {
  requireObject(j);
  BaseConfiguration c;
  c.modelType = readString(j, "model_type", "qwen2_vl");
  c.vocabularySize = readIntNotNull(j, "vocab_size", 152064);
  c.imageTokenId = readIntNotNull(j, "image_token_id", 151655);
  c.videoTokenId = readIntNotNull(j, "video_token_id", 151656);
  c.hiddenSize = readIntNotNull(j, "hidden_size", 8192);
  return c;
}

json Qwen2VLConfiguration::BaseConfiguration::encode() const {
  return json{{"model_type", modelType}, {"vocab_size", vocabularySize}, {"image_token_id", imageTokenId},
              {"video_token_id", videoTokenId}, {"hidden_size", hiddenSize}};
}

json Qwen2VLConfiguration::languageKeys(const json& j) {
  requireObject(j);
  // Edits go to this copy. The original stays untouched so that the tie_word_embeddings rule below
  // can still tell a top-level value from one laid over it.
  json keys = j;
  const json* nested = find(j, "text_config");
  if (nested) {
    if (!nested->is_object())
      throw DecodingError(DecodingError::Kind::typeMismatch, "text_config", "expected a configuration object");
    // A nested entry replaces its top-level namesake, so a hidden_size of 1536 inside beats 8192
    // outside. Only "model_type" is held back, which leaves the outer model's name in place for
    // the records read later.
    for (const auto& [key, value] : nested->items())
      if (key != "model_type") keys[key] = value;
  }
  // Writing the value into the object makes the key present for TextConfiguration::decode, so the
  // 1e-6 fallback of rmsNormEps() does not come into play.
  if (!find(keys, "rms_norm_eps")) keys["rms_norm_eps"] = 1e-5;
  // Checkpoints saved before transformers 5 keep a true inside "text_config"; it ties the head as
  // one at the top level does.
  const json* top = find(j, "tie_word_embeddings");
  const json* inner = nested ? find(*nested, "tie_word_embeddings") : nullptr;
  // A true at either level wins, even over a false at the other. Failing that, a missing key
  // becomes an explicit false, since tieWordEmbeddings() would otherwise fall back to true, and a
  // top-level value takes back its place from the nested one: false outside with null inside gives
  // false.
  if ((top && *top == true) || (inner && *inner == true)) keys["tie_word_embeddings"] = true;
  else if (!find(keys, "tie_word_embeddings")) keys["tie_word_embeddings"] = false;
  else if (top) keys["tie_word_embeddings"] = *top;
  return keys;
}

Qwen2VLConfiguration Qwen2VLConfiguration::decode(const json& config) {
  // All three records are read from the merged object, never from the raw input, so that they
  // agree on nested settings.
  const json j = languageKeys(config);
  Qwen2VLConfiguration c;
  c.visionConfiguration = vlmconfig::nested(j, "vision_config", VisionConfiguration::decode, true);
  c.textConfiguration = TextConfiguration::decode(j);
  c.baseConfiguration = BaseConfiguration::decode(j);

  // Sizes the model is built from, refused before anything is allocated.
  const auto& t = c.textConfiguration;
  // The empty optional stands for a head width that is not configured separately; the returned one
  // is then tested for evenness, as rotary positions turn features in pairs.
  const std::int64_t headDim = checkDecoderSizes(t.hiddenSize, t.hiddenLayers, t.intermediateSize, t.attentionHeads,
                                                 t.kvHeads, std::nullopt, t.vocabularySize);
  requireEvenHeadWidth(headDim);
  const auto& v = c.visionConfiguration;
  requireLayerCount(v.depth, "vision_config.depth");
  requireAtLeast(v.embedDimensions, 1, "vision_config.embed_dim");
  requireAtLeast(v.hiddenSize, 1, "vision_config.hidden_size");
  requireAtLeast(v.numHeads, 1, "vision_config.num_heads");
  requireAtLeast(v.patchSize, 1, "vision_config.patch_size");
  requireAtLeast(v.temporalPatchSize, 1, "vision_config.temporal_patch_size");
  requireAtLeast(v.spatialMergeSize, 1, "vision_config.spatial_merge_size");
  requireAtLeast(v.inChannels(), 1, "vision_config.in_channels");
  // Relies on the check above that numHeads is at least 1, as the remainder would otherwise divide
  // by zero. With the defaults, 1280 / 16 = 80; VisionModel halves this to 40 for its rotary
  // embedding, and a multiple of 4 keeps that half even.
  if (v.embedDimensions % v.numHeads != 0 || (v.embedDimensions / v.numHeads) % 4 != 0)
    throw DecodingError("vision_config.num_heads", "the head width of the vision tower must be a multiple of 4");
  // The same product that mlpHiddenSize() truncates, tested while still a double so that its cast
  // stays in range. Infinity and NaN fail isfinite, 0.5 would truncate to a layer of width zero,
  // and the upper limit is 2147483648.
  const double mlp = v.mlpRatio * double(v.embedDimensions);
  if (!std::isfinite(mlp) || mlp < 1 || mlp > double(std::int64_t(1) << 31))
    throw DecodingError("vision_config.mlp_ratio", "mlp_ratio × embed_dim must be a positive size");
  // The checks that follow bound the element counts of the largest weights, which come from
  // products of several settings that may each look harmless. With the defaults the unit is 2 × 2
  // = 4, the merger's first layer has 5120 × 5120 = 26214400 weights and its last 5120 × 3584 =
  // 18350080.
  const std::int64_t unit = checkedProduct(v.spatialMergeSize, v.spatialMergeSize, "vision_config.spatial_merge_size");
  checkedElements({v.embedDimensions, unit, v.embedDimensions, unit}, "vision_config.spatial_merge_size");
  checkedElements({v.embedDimensions, v.temporalPatchSize, v.patchSize, v.patchSize, v.inChannels()},
                  "vision_config.patch_size");
  checkedElements({v.embedDimensions, unit, v.hiddenSize}, "vision_config.hidden_size");
  return c;
}

json Qwen2VLConfiguration::encode() const { return json{{"vision_config", visionConfiguration.encode()}}; }

void Qwen2VLConfiguration::validateModelConfiguration() const {
  // Has to come first: the lines below dereference the map, look up its entry and dereference the
  // integer list without testing them.
  validateMROPESection(textConfiguration.ropeScaling, mropeContext);
  const auto sections = textConfiguration.ropeScaling->at("mrope_section").asInts();
  std::int64_t total = 0;
  for (auto s : *sections) total += s;
  // A hidden size of 1536 with 12 heads gives 128 per head and a half of 64. Sections 16, 24, 24
  // add up to 64 and pass, 16, 24, 25 make 65 and are refused; a smaller sum is accepted here.
  const std::int64_t half = textConfiguration.hiddenSize / textConfiguration.attentionHeads / 2;
  if (total > half)
    throw ModelFactoryError::invalidConfiguration(std::string(mropeContext) +
                                                  ": mrope_section must not add up to more than half the head width");
}

// ---- Vision tower ----------------------------------------------------------------------------------

namespace qwen2vl {

// Patches attend only to patches between the same two boundaries, and the results are joined in
// the original row order as [L, heads × d]. For 10 rows, boundaries 0, 4, 4, 10 give one pass over
// rows 0 to 3 and one over rows 4 to 9; the repeated 4 adds nothing.
Array segmentedVisionAttention(const Array& q, const Array& k, const Array& v, float scale,
                               const std::vector<std::int64_t>& boundaries) {
  // Starting at 0, ending at the row count and, by the test in the loop, never decreasing, the
  // segments cover each row exactly once. The empty() test stands first because front() and back()
  // need an element.
  if (boundaries.empty() || boundaries.front() != 0 || boundaries.back() != q.shape(0))
    throw VLMError::processing("The vision frame boundaries do not match the patch rows.");
  std::vector<Array> outputs;
  for (size_t i = 1; i < boundaries.size(); ++i) {
    const std::int64_t start = boundaries[i - 1], end = boundaries[i];
    if (end < start) throw VLMError::processing("The vision frame boundaries do not match the patch rows.");
    if (end == start) continue;
    // Turns [n, heads, d] into [1, heads, n, d]: a batch axis is added and the heads move ahead of
    // the rows, so that attention runs over the rows of each head.
    auto frame = [&](const Array& a) {
      return tensor::transpose(tensor::expandDims(tensor::slice(a, 0, start, end), 0), {0, 2, 1, 3});
    };
    Array o = tensor::fast::scaledDotProductAttention(frame(q), frame(k), frame(v), scale);
    // Undoes that layout and joins the heads, the -1 working out to heads × d.
    outputs.push_back(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {end - start, -1}));
  }
  return outputs.size() == 1 ? outputs[0] : tensor::concatenate(outputs, 0);
}

VisionAttention::VisionAttention(std::int64_t dimensions, std::int64_t heads) : numHeads(heads) {
  // One over the square root of the head width, about 0.112 for 1280 / 16 = 80. The integer
  // division relies on the heads dividing the width, which the configuration's decode has checked.
  scale = std::pow(float(dimensions / heads), -0.5f);
  qkv = std::make_shared<tn::Linear>(dimensions, 3 * dimensions, true);
  proj = std::make_shared<tn::Linear>(dimensions, dimensions, true);
  registerModule("qkv", qkv);
  registerModule("proj", proj);
}

Array VisionAttention::operator()(const Array& x, const std::vector<std::int64_t>& boundaries,
                                  const Array& rotary) const {
  const std::int64_t l = x.shape(0);
  // One projection yields query, key and value side by side: a width of 3840 splits into three of
  // 1280, each then viewed as 16 heads of 80.
  std::vector<Array> parts = tensor::split((*qkv)(x), 3, -1);
  Array q = tensor::reshape(parts[0], {l, numHeads, -1});
  Array k = tensor::reshape(parts[1], {l, numHeads, -1});
  Array v = tensor::reshape(parts[2], {l, numHeads, -1});
  // Only queries and keys are rotated, so position affects which patches attend to each other but
  // not the values passed on. This happens on the [L, heads, d] layout, before the rows are cut
  // into segments, so row i of the rotary features must belong to row i of x.
  q = QwenVL::applyVisionRotary(q, rotary);
  k = QwenVL::applyVisionRotary(k, rotary);
  return (*proj)(segmentedVisionAttention(q, k, v, scale, boundaries));
}

VisionMLP::VisionMLP(std::int64_t dimensions, std::int64_t hidden, PixtralVision::FeedForward::Activation activation)
    : activation(activation) {
  fc1 = std::make_shared<tn::Linear>(dimensions, hidden, true);
  fc2 = std::make_shared<tn::Linear>(hidden, dimensions, true);
  registerModule("fc1", fc1);
  registerModule("fc2", fc2);
}

Array VisionMLP::operator()(const Array& x) const {
  return (*fc2)(PixtralVision::FeedForward::apply(activation, (*fc1)(x)));
}

VisionBlock::VisionBlock(const Qwen2VLConfiguration::VisionConfiguration& c) {
  norm1 = std::make_shared<tn::LayerNorm>(c.embedDimensions, 1e-6f);
  norm2 = std::make_shared<tn::LayerNorm>(c.embedDimensions, 1e-6f);
  attention = std::make_shared<VisionAttention>(c.embedDimensions, c.numHeads);
  mlp = std::make_shared<VisionMLP>(c.embedDimensions, c.mlpHiddenSize(),
                                    PixtralVision::FeedForward::activationAt(c.hiddenAct(), "vision_config.hidden_act"));
  // These names, not the member names, form the parameter keys, so renaming "attn" would stop
  // checkpoint weights from matching.
  registerModule("norm1", norm1);
  registerModule("norm2", norm2);
  registerModule("attn", attention);
  registerModule("mlp", mlp);
}

Array VisionBlock::operator()(const Array& x, const std::vector<std::int64_t>& boundaries, const Array& rotary) const {
  // The norm feeds only the attention branch, while x itself is added back unnormalised. The
  // second step does the same starting from h, so the MLP sees the attention's result.
  Array h = tensor::add(x, (*attention)((*norm1)(x), boundaries, rotary));
  return tensor::add(h, (*mlp)((*norm2)(h)));
}

MergerMLP::MergerMLP(std::int64_t input, std::int64_t output) {
  first = std::make_shared<tn::Linear>(input, input, true);
  last = std::make_shared<tn::Linear>(input, output, true);
  registerModule("0", first);
  registerModule("2", last);
}

Array MergerMLP::operator()(const Array& x) const { return (*last)(tn::gelu((*first)(x))); }

// The first argument is the output width and the second the width of the incoming patches; both
// are plain integers, so swapping them compiles. For patches of 1280 and a merge size of 2,
// hiddenSize is 1280 × 2 × 2 = 5120.
PatchMerger::PatchMerger(std::int64_t dimensions, std::int64_t contextDimensions, std::int64_t spatialMergeSize)
    : hiddenSize(contextDimensions * spatialMergeSize * spatialMergeSize) {
  layerNormQ = std::make_shared<tn::LayerNorm>(contextDimensions, 1e-6f);
  mlp = std::make_shared<MergerMLP>(hiddenSize, dimensions);
  registerModule("ln_q", layerNormQ);
  registerModule("mlp", mlp);
}

Array PatchMerger::operator()(const Array& x) const {
  // Normalises each patch at its own width, then folds consecutive rows together: [16, 1280]
  // becomes [4, 5120] and leaves the MLP as [4, dimensions]. Only adjacent rows are joined, so the
  // patches of one merge square must already lie next to each other in the input.
  return (*mlp)(tensor::reshape((*layerNormQ)(x), {-1, hiddenSize}));
}

VisionModel::VisionModel(const Qwen2VLConfiguration::VisionConfiguration& c)
    : rotary((c.embedDimensions / c.numHeads) / 2, 10000.0f), spatialMergeSize(c.spatialMergeSize) {
  patchEmbed = std::make_shared<QwenVL::PatchEmbed>(c.patchSize, c.temporalPatchSize, c.inChannels(), c.embedDimensions);
  // Each block is built separately and owns its weights; sharing one pointer would tie the layers
  // together.
  for (std::int64_t i = 0; i < c.depth; ++i) blocks.push_back(std::make_shared<VisionBlock>(c));
  patchMerger = std::make_shared<PatchMerger>(c.hiddenSize, c.embedDimensions, c.spatialMergeSize);
  registerModule("patch_embed", patchEmbed);
  registerModules("blocks", blocks);
  registerModule("merger", patchMerger);
}

Array VisionModel::rotaryPositionEmbedding(const std::vector<THW>& grids) const {
  return QwenVL::visionRotaryPositions(rotary, grids, spatialMergeSize);
}

Array VisionModel::operator()(const Array& pixels, const std::vector<THW>& grids) const {
  // Must be a named local, so that it lives until the merger has returned; an unnamed temporary
  // would be destroyed at the end of this statement.
  const tensor::TwoBytePromptInput twoBytes; // the tower's products keep a prompt's input on two bytes
  std::int64_t rows = 0;
  // Sides divisible by the merge size give each frame a whole number of merge squares, so the
  // merger's reshape cannot join patches of two frames. With a merge size of 2 a height of 5 is
  // refused, while a 1 × 4 × 6 grid counts 24 rows and leaves the tower as 6.
  for (const THW& g : grids) {
    if (g.t < 0 || g.h < 0 || g.w < 0 || g.h % spatialMergeSize != 0 || g.w % spatialMergeSize != 0)
      throw VLMError::processing("An image grid does not fit the vision tower's patch merging.");
    rows += g.product();
  }
  // The dimension count is tested before the row count is compared, so input of another rank is
  // refused by the first half of the condition.
  if (pixels.ndim() != 2 || pixels.shape(0) != rows)
    throw VLMError::processing("The pixel rows do not match the image grids.");
  Array x = (*patchEmbed)(pixels);
  Array rope = rotaryPositionEmbedding(grids);
  // Computed once, since the blocks change neither the number nor the order of rows. A grid of 2
  // frames of 4 × 6 patches is cut at 0, 24 and 48, so its frames do not attend to each other.
  const std::vector<std::int64_t> boundaries = QwenVL::visionCuSeqlens(grids);
  for (const auto& block : blocks) x = (*block)(x, boundaries, rope);
  return (*patchMerger)(x);
}

// Reads optional settings through their accessors, so the fallbacks are settled here and the
// decoder receives plain values.
qwenvl::LanguageSettings languageSettings(const Qwen2VLConfiguration::TextConfiguration& t) {
  qwenvl::LanguageSettings s;
  s.hiddenSize = t.hiddenSize;
  s.hiddenLayers = t.hiddenLayers;
  s.intermediateSize = t.intermediateSize;
  s.attentionHeads = t.attentionHeads;
  s.kvHeads = t.kvHeads;
  s.vocabularySize = t.vocabularySize;
  s.rmsNormEps = t.rmsNormEps();
  s.ropeTheta = t.ropeTheta();
  s.ropeTraditional = t.ropeTraditional();
  s.tieWordEmbeddings = t.tieWordEmbeddings();
  s.activation = PixtralVision::FeedForward::activationAt(t.hiddenAct(), "hidden_act");
  // A missing map, a missing entry and an entry that is not a list of integers all leave this
  // empty and end in the same exception, ahead of the dereference below. As the result is an
  // argument to the base constructor, a failure comes before the tower is built.
  std::optional<std::vector<std::int64_t>> sections;
  if (t.ropeScaling)
    if (auto it = t.ropeScaling->find("mrope_section"); it != t.ropeScaling->end()) sections = it->second.asInts();
  if (!sections) throw std::logic_error("rope_scaling['mrope_section'] must be an array of integers");
  s.mropeSection = *sections;
  return s;
}

} // namespace qwen2vl

// ---- Model ----------------------------------------------------------------------------------------

Qwen2VL::Qwen2VL(Qwen2VLConfiguration configuration)
    : QwenVLModel(qwen2vl::languageSettings(configuration.textConfiguration), "qwen2vl",
                  qwen2vl::modelTokens(configuration)),
      config(std::move(configuration)) {
  // The base class is initialised before the members, so its arguments could still read the
  // parameter; it has since been moved into config, and the body must use config alone.
  visionModel = std::make_shared<qwen2vl::VisionModel>(config.visionConfiguration);
  registerModule("vision_tower", visionModel);
}

Array Qwen2VL::visionFeatures(const Array& pixels, const std::vector<THW>& frames) const {
  return (*visionModel)(pixels, frames);
}

// Taken from the patch projection's current weight and not from a stored setting, so the answer
// follows whatever type that weight holds when asked.
tensor::Dtype Qwen2VL::visionDtype() const { return visionModel->patchEmbed->proj->weight.dtype(); }

} // namespace pellucor

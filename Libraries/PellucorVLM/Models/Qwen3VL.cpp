/*
 * Implements the Qwen3-VL model: decoding its configuration, a vision tower that turns image and
 * video patches into token features, and a text decoder with three-stream rotary positions.
 * encodeVision runs the tower and puts its features in place of the placeholder embeddings; the
 * decoder then adds the deep-stack features after its first layers. getRopeIndex gives positions
 * for mixed text and vision, plus a delta between token count and position. That delta travels in
 * LMOutputState and has to accompany the caches, because later calls place new tokens at cache
 * offset plus delta. sanitize renames and reorders checkpoint tensors to fit the modules
 * registered here.
 */
#include "PellucorVLM/Models/Qwen3VL.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "PellucorCommon/Models/RoPE.h"

#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorCommon/Utilities/StringReplace.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorCommon/Generation/ContinuationStateError.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
#include "PellucorVLM/Models/Qwen2VL.h" // segmented vision attention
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

// ---- Configuration -------------------------------------------------------------------------------

namespace {

// A missing key gives no value and anything but a number is refused. Whole numbers pass too, so
// 10000 reads as 10000.0.
std::optional<double> optionalDouble(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a number");
  return v->get<double>();
}

using vlmconfig::optionalBool;

using vlmconfig::nestedRecord;

} // namespace

// Each field stays empty when its key is missing, and encode() writes only the fields that are
// set.
Qwen3VLConfiguration::RoPEScaling Qwen3VLConfiguration::RoPEScaling::decode(const json& j) {
  requireObject(j);
  RoPEScaling r;
  r.type = readOptionalString(j, "type");
  r.mropeInterleaved = optionalBool(j, "mrope_interleaved");
  r.mropeSection = optionalInts(j, "mrope_section");
  return r;
}

nlohmann::ordered_json Qwen3VLConfiguration::RoPEScaling::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (type) j["type"] = *type;
  if (mropeInterleaved) j["mrope_interleaved"] = *mropeInterleaved;
  if (mropeSection) j["mrope_section"] = *mropeSection;
  return j;
}

// Reads the text record. The fields with a leading underscore remember whether the key was
// present, so encode() can leave it out again, while the accessors of the same name supply the
// value to compute with.
Qwen3VLConfiguration::TextConfiguration Qwen3VLConfiguration::TextConfiguration::decode(const json& record) {
  // transformers 5 writes the rotary base and scaling inside "rope_parameters".
  const json j = decoderconfig::withRopeParameters(record);
  requireObject(j);
  TextConfiguration c;
  // Absent keys take Qwen3VLTextConfig's defaults; the types it checks refuse a null, except for
  // the key-value heads, which are then the query heads.
  c.modelType = readString(j, "model_type", "qwen3_vl_text");
  c.hiddenSize = readIntNotNull(j, "hidden_size", 4096);
  c.intermediateSize = readIntNotNull(j, "intermediate_size", 22016);
  c.numHiddenLayers = readIntNotNull(j, "num_hidden_layers", 32);
  c.numAttentionHeads = readIntNotNull(j, "num_attention_heads", 32);
  c._numKeyValueHeads = readKeyValueHeads(j, 32, c.numAttentionHeads);
  c.headDim = readIntNotNull(j, "head_dim", 128);
  c._ropeTheta = optionalDouble(j, "rope_theta");
  c.maxPositionEmbeddings = readIntNotNull(j, "max_position_embeddings", 128000);
  c._rmsNormEps = optionalDouble(j, "rms_norm_eps");
  if (find(j, "rope_scaling")) c._ropeScaling = nestedRecord<RoPEScaling>(j, "rope_scaling");
  c._normTopKProb = optionalBool(j, "norm_topk_prob");
  c._tieWordEmbeddings = optionalBool(j, "tie_word_embeddings");
  c._attentionBias = optionalBool(j, "attention_bias");
  c._hiddenAct = readOptionalString(j, "hidden_act");
  c.vocabSize = readIntNotNull(j, "vocab_size", 151936);

  // The accessor is used for the key-value heads so that the value the layers will be built with
  // is the one checked.
  checkDecoderSizes(c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads, c.numKeyValueHeads(),
                    c.headDim, c.vocabSize);
  // The rotary table has one frequency per pair of channels and is then doubled. A width of 5
  // would give 3 frequencies and 6 angles, which no longer fit the head.
  if (c.headDim % 2 != 0) throw DecodingError("head_dim", "the head width must be even for rotary positions");
  // Tests the accessor, so a default is checked as well. isfinite also refuses NaN, which would
  // slip past the comparison.
  if (!std::isfinite(c.ropeTheta()) || c.ropeTheta() <= 0) throw DecodingError("rope_theta", "expected a positive base");
  if (!std::isfinite(c.rmsNormEps()) || c.rmsNormEps() < 0) throw DecodingError("rms_norm_eps", "expected a non-negative epsilon");
  return c;
}

// Writes an optional key only when it is set, so decoding the result keeps the difference between
// an absent key and one that equals its default.
nlohmann::ordered_json Qwen3VLConfiguration::TextConfiguration::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  if (_numKeyValueHeads) j["num_key_value_heads"] = *_numKeyValueHeads;
  j["head_dim"] = headDim;
  if (_ropeTheta) j["rope_theta"] = *_ropeTheta;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  if (_rmsNormEps) j["rms_norm_eps"] = *_rmsNormEps;
  if (_ropeScaling) j["rope_scaling"] = _ropeScaling->encode();
  if (_normTopKProb) j["norm_topk_prob"] = *_normTopKProb;
  if (_tieWordEmbeddings) j["tie_word_embeddings"] = *_tieWordEmbeddings;
  if (_attentionBias) j["attention_bias"] = *_attentionBias;
  if (_hiddenAct) j["hidden_act"] = *_hiddenAct;
  j["vocab_size"] = vocabSize;
  return j;
}

// Reads the vision record and refuses sizes the tower cannot be built from. The lower bounds come
// first because later checks divide by these values, and the products come last because they
// assume positive factors.
Qwen3VLConfiguration::VisionConfiguration Qwen3VLConfiguration::VisionConfiguration::decode(const json& j) {
  requireObject(j);
  VisionConfiguration c;
  // Absent keys take Qwen3VLVisionConfig's defaults (the expert model's are the same).
  c.modelType = readString(j, "model_type", "qwen3_vl_vision");
  c.depth = readIntNotNull(j, "depth", 27);
  c.hiddenSize = readIntNotNull(j, "hidden_size", 1152);
  c.intermediateSize = readIntNotNull(j, "intermediate_size", 4304);
  c.outHiddenSize = readIntNotNull(j, "out_hidden_size", 3584);
  c.numHeads = readIntNotNull(j, "num_heads", 16);
  c.patchSize = readIntNotNull(j, "patch_size", 16);
  c.spatialMergeSize = readIntNotNull(j, "spatial_merge_size", 2);
  c.temporalPatchSize = readIntNotNull(j, "temporal_patch_size", 2);
  c.numPositionEmbeddings = readIntNotNull(j, "num_position_embeddings", 2304);
  c._inChannels = readOptionalInt(j, "in_channels");
  c._hiddenAct = readOptionalString(j, "hidden_act");
  // The published tower runs the activation of that name: one it does not have is refused
  // rather than run as another.
  if (c._hiddenAct) PixtralVision::FeedForward::activationAt(*c._hiddenAct, "hidden_act");
  // An explicit null is refused here, so only a missing key leaves the list unset.
  vlmconfig::refuseNull(j, {"deepstack_visual_indexes"});
  c._deepstackVisualIndexes = optionalInts(j, "deepstack_visual_indexes");

  // Sizes the tower is built from, refused before anything is allocated.
  requireLayerCount(c.depth, "depth");
  requireAtLeast(c.hiddenSize, 1, "hidden_size");
  requireAtLeast(c.intermediateSize, 1, "intermediate_size");
  requireAtLeast(c.outHiddenSize, 1, "out_hidden_size");
  // Has to precede the head-width test below, which divides by the number of heads.
  requireAtLeast(c.numHeads, 1, "num_heads");
  requireAtLeast(c.patchSize, 1, "patch_size");
  requireAtLeast(c.spatialMergeSize, 1, "spatial_merge_size");
  requireAtLeast(c.temporalPatchSize, 1, "temporal_patch_size");
  requireAtLeast(c.numPositionEmbeddings, 1, "num_position_embeddings");
  requireAtLeast(c.inChannels(), 1, "in_channels");
  if (c.spatialMergeSize > 64 || c.patchSize > 1024 || c.temporalPatchSize > 64)
    throw DecodingError("patch_size", "the patch sizes are larger than any vision tower uses");
  // Rows and columns each rotate a quarter of the head.
  if (c.hiddenSize % c.numHeads != 0 || (c.hiddenSize / c.numHeads) % 4 != 0)
    throw DecodingError("num_heads", "the head width of the vision tower must be a multiple of 4");
  // The merger joins a window of patches into one row: 1152 channels and a merge size of 2 give
  // 1152 * 2 * 2 = 4608.
  const std::int64_t merged = checkedElements({c.hiddenSize, c.spatialMergeSize, c.spatialMergeSize}, "hidden_size");
  // The merger's first projection is square in that width, here 4608 * 4608 weights.
  checkedElements({merged, merged}, "hidden_size");
  checkedElements({merged, c.outHiddenSize}, "out_hidden_size");
  checkedElements({c.hiddenSize, c.intermediateSize}, "intermediate_size");
  checkedElements({c.numPositionEmbeddings, c.hiddenSize}, "num_position_embeddings");
  // The element count of the patch-embedding kernel, with one axis for time, two for the patch and
  // one for the channels.
  checkedElements({c.hiddenSize, c.temporalPatchSize, c.patchSize, c.patchSize, c.inChannels()}, "patch_size");
  // Each listed layer brings a merger of its own, so the length of the list decides how much is
  // allocated.
  if (c._deepstackVisualIndexes && std::int64_t(c._deepstackVisualIndexes->size()) > maximumLayerCount)
    throw DecodingError("deepstack_visual_indexes", "too many deep-stack layers");
  return c;
}

nlohmann::ordered_json Qwen3VLConfiguration::VisionConfiguration::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model_type"] = modelType;
  j["depth"] = depth;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["out_hidden_size"] = outHiddenSize;
  j["num_heads"] = numHeads;
  j["patch_size"] = patchSize;
  j["spatial_merge_size"] = spatialMergeSize;
  j["temporal_patch_size"] = temporalPatchSize;
  j["num_position_embeddings"] = numPositionEmbeddings;
  if (_inChannels) j["in_channels"] = *_inChannels;
  if (_hiddenAct) j["hidden_act"] = *_hiddenAct;
  if (_deepstackVisualIndexes) j["deepstack_visual_indexes"] = *_deepstackVisualIndexes;
  return j;
}

// Decodes the two nested records first, then the top-level keys. The order matters for the tie
// flag below, which overwrites what the text record said.
Qwen3VLConfiguration Qwen3VLConfiguration::decode(const json& j) {
  requireObject(j);
  Qwen3VLConfiguration c;
  c.textConfiguration = nestedRecord<TextConfiguration>(j, "text_config", true);
  c.visionConfiguration = nestedRecord<VisionConfiguration>(j, "vision_config", true);
  // The published model ties its head as the top level says; the text record's key counts only
  // without it.
  if (find(j, "tie_word_embeddings")) c.textConfiguration._tieWordEmbeddings = readBool(j, "tie_word_embeddings", true);
  c.modelType = readString(j, "model_type", "qwen3_vl");
  c._ignoreIndex = readOptionalInt(j, "ignore_index");
  // The "_id" and "_index" spellings are stored separately, so encode() writes back the one that
  // was found.
  c._imageTokenId = readOptionalInt(j, "image_token_id");
  c._videoTokenId = readOptionalInt(j, "video_token_id");
  c._imageTokenIndex = readOptionalInt(j, "image_token_index");
  c._videoTokenIndex = readOptionalInt(j, "video_token_index");
  c._visionStartTokenId = readOptionalInt(j, "vision_start_token_id");
  c._visionEndTokenId = readOptionalInt(j, "vision_end_token_id");
  c._visionTokenId = readOptionalInt(j, "vision_token_id");
  c._vocabSize = readOptionalInt(j, "vocab_size");
  c._eosTokenId = optionalInts(j, "eos_token_id");
  if (c._vocabSize) requireAtLeast(*c._vocabSize, 1, "vocab_size");
  return c;
}

nlohmann::ordered_json Qwen3VLConfiguration::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["text_config"] = textConfiguration.encode();
  j["vision_config"] = visionConfiguration.encode();
  j["model_type"] = modelType;
  // Leaves unset values out of the record rather than writing them as null.
  auto put = [&](const char* key, const std::optional<std::int64_t>& v) {
    if (v) j[key] = *v;
  };
  put("ignore_index", _ignoreIndex);
  put("image_token_id", _imageTokenId);
  put("video_token_id", _videoTokenId);
  put("image_token_index", _imageTokenIndex);
  put("video_token_index", _videoTokenIndex);
  put("vision_start_token_id", _visionStartTokenId);
  put("vision_end_token_id", _visionEndTokenId);
  put("vision_token_id", _visionTokenId);
  put("vocab_size", _vocabSize);
  if (_eosTokenId) j["eos_token_id"] = *_eosTokenId;
  return j;
}

// A missing section is accepted, because the rotary embedding then uses its own default. A section
// that is present needs at least three entries, as the second and third are read by index.
void Qwen3VLConfiguration::validateModelConfiguration() const {
  const auto& scaling = textConfiguration.ropeScaling();
  if (scaling && scaling->mropeSection) {
    const auto& section = *scaling->mropeSection;
    if (section.size() < 3 || std::any_of(section.begin(), section.end(), [](std::int64_t s) { return s < 0; }))
      throw ModelFactoryError::invalidConfiguration(
          "Qwen3VLConfiguration.text_config.rope_scaling: mrope_section must contain three non-negative integers");
  }
}

// ---- Vision tower ----------------------------------------------------------------------------------

namespace qwen3vl {

// dimensions has to divide evenly by heads; decoding the vision record enforces this. The scale is
// one over the square root of the head width, about 0.118 for 1152 channels over 16 heads.
VisionAttention::VisionAttention(std::int64_t dimensions, std::int64_t heads)
    : numHeads(heads), headDim(dimensions / heads) {
  scale = std::pow(float(headDim), -0.5f);
  qkv = std::make_shared<tn::Linear>(dimensions, 3 * dimensions, true);
  proj = std::make_shared<tn::Linear>(dimensions, dimensions, true);
  registerModule("qkv", qkv);
  registerModule("proj", proj);
}

// x is [L, channels] without a batch axis: the patches of the images and frames lie end to end.
// cuSeqlens gives the segments, and attention does not cross from one to the next.
Array VisionAttention::operator()(const Array& x, const std::vector<std::int64_t>& cuSeqlens, const Array& rotary) const {
  const std::int64_t l = x.shape(0);
  // [L, 3, heads, d] → three [L, heads, d]
  Array packed = tensor::reshape((*qkv)(x), {l, 3, numHeads, headDim});
  // Cuts one of the three out of axis 1 and drops that axis. The order is query, key, value.
  auto part = [&](std::int64_t i) { return tensor::squeeze(tensor::slice(packed, 1, i, i + 1), 1); };
  // Only queries and keys are rotated; the values carry no position.
  Array q = QwenVL::applyVisionRotary(part(0), rotary);
  Array k = QwenVL::applyVisionRotary(part(1), rotary);
  Array v = part(2);
  // Full attention inside each frame; the fused kernel serves every head width here, so no
  // padding of the head is needed.
  return (*proj)(qwen2vl::segmentedVisionAttention(q, k, v, scale, cuSeqlens));
}

VisionMLP::VisionMLP(std::int64_t dimensions, std::int64_t hidden, PixtralVision::FeedForward::Activation a)
    : activation(a) {
  linear1 = std::make_shared<tn::Linear>(dimensions, hidden, true);
  linear2 = std::make_shared<tn::Linear>(hidden, dimensions, true);
  registerModule("linear_fc1", linear1);
  registerModule("linear_fc2", linear2);
}

Array VisionMLP::operator()(const Array& x) const {
  return (*linear2)(PixtralVision::FeedForward::apply(activation, (*linear1)(x)));
}

// The activation name comes from the accessor, so a record without one still resolves to the
// default.
VisionBlock::VisionBlock(const Qwen3VLConfiguration::VisionConfiguration& c) {
  norm1 = std::make_shared<tn::LayerNorm>(c.hiddenSize, 1e-6f);
  norm2 = std::make_shared<tn::LayerNorm>(c.hiddenSize, 1e-6f);
  attention = std::make_shared<VisionAttention>(c.hiddenSize, c.numHeads);
  mlp = std::make_shared<VisionMLP>(c.hiddenSize, c.intermediateSize,
                                    PixtralVision::FeedForward::activationAt(c.hiddenAct(), "vision_config.hidden_act"));
  registerModule("norm1", norm1);
  registerModule("norm2", norm2);
  registerModule("attn", attention);
  registerModule("mlp", mlp);
}

Array VisionBlock::operator()(const Array& x, const std::vector<std::int64_t>& cuSeqlens, const Array& rotary) const {
  // Normalisation comes before each sublayer and the input is added back unnormalised.
  Array h = tensor::add(x, (*attention)((*norm1)(x), cuSeqlens, rotary));
  return tensor::add(h, (*mlp)((*norm2)(h)));
}

// Joins m × m neighbouring patches into one row of hiddenSize channels. postShuffle decides
// whether the norm spans the joined row or a single patch: with 1152 channels and m = 2 that is
// 4608 against 1152. The norm's weights have that width, so the flag has to match the checkpoint.
PatchMerger::PatchMerger(std::int64_t outputDimensions, std::int64_t contextDimensions, std::int64_t m, bool postShuffle)
    : hiddenSize(contextDimensions * m * m), usePostShuffleNorm(postShuffle) {
  norm = std::make_shared<tn::LayerNorm>(postShuffle ? hiddenSize : contextDimensions, 1e-6f);
  linear1 = std::make_shared<tn::Linear>(hiddenSize, hiddenSize, true);
  linear2 = std::make_shared<tn::Linear>(hiddenSize, outputDimensions, true);
  registerModule("norm", norm);
  registerModule("linear_fc1", linear1);
  registerModule("linear_fc2", linear2);
}

// The reshape takes consecutive rows as one window, so it depends on the patches arriving window
// by window. With m = 2, 16 rows of 1152 become 4 rows of 4608 and then 4 rows of the output
// width.
Array PatchMerger::operator()(const Array& x) const {
  // Joins before the norm only in the post-shuffle form; otherwise the reshape after the norm does
  // the joining.
  Array h = usePostShuffleNorm ? tensor::reshape(x, {-1, hiddenSize}) : x;
  h = tensor::reshape((*norm)(h), {-1, hiddenSize});
  return (*linear2)(tn::gelu((*linear1)(h)));
}

// The position table is read as a square grid: 2304 entries give a side of 48. The root is cut to
// a whole number, so 2300 entries would give 47. The rotary embedding covers half of each head's
// width, as rows and columns share the head between them.
VisionModel::VisionModel(const Qwen3VLConfiguration::VisionConfiguration& c)
    : config(c), spatialMergeSize(c.spatialMergeSize),
      numGridPerSide(std::int64_t(std::sqrt(double(c.numPositionEmbeddings)))),
      rotaryEmbedding((c.hiddenSize / c.numHeads) / 2, 10000.0f),
      deepstackVisualIndexes(c.deepstackVisualIndexes()) {
  patchEmbed = std::make_shared<QwenVL::PatchEmbed>(c.patchSize, c.temporalPatchSize, c.inChannels(), c.hiddenSize, true);
  posEmbed = std::make_shared<tn::Embedding>(c.numPositionEmbeddings, c.hiddenSize);
  for (std::int64_t i = 0; i < c.depth; ++i) blocks.push_back(std::make_shared<VisionBlock>(c));
  merger = std::make_shared<PatchMerger>(c.outHiddenSize, c.hiddenSize, c.spatialMergeSize, false);
  // Merger i belongs to entry i of deepstackVisualIndexes; operator() relies on the two lists
  // running in parallel.
  for (size_t i = 0; i < deepstackVisualIndexes.size(); ++i)
    deepstackMergers.push_back(std::make_shared<PatchMerger>(c.outHiddenSize, c.hiddenSize, c.spatialMergeSize, true));
  registerModule("patch_embed", patchEmbed);
  registerModule("pos_embed", posEmbed);
  registerModules("blocks", blocks);
  registerModule("merger", merger);
  registerModules("deepstack_merger_list", deepstackMergers);
}

Array VisionModel::positionalEmbeddings(const std::vector<THW>& grids) const {
  // Bilinear resize of the N × N table to each grid, the four corners gathered directly in the
  // processor's patch order (frame, merged row, merged column, row in window, column in window).
  const std::int64_t n = numGridPerSide, m = spatialMergeSize;
  std::vector<std::int32_t> corner[4];
  std::vector<float> weight[4];
  for (const THW& g : grids) {
    // Spreads side points over 0 to n - 1 with both ends met. For side 4 and n 48 they are 0,
    // 15.67, 31.33 and 47. Taking at least 2 for the side avoids dividing by zero when it is 1,
    // which then maps to 0.
    auto coords = [&](std::int64_t side) {
      std::vector<float> idx(static_cast<size_t>(side));
      for (std::int64_t i = 0; i < side; ++i) idx[size_t(i)] = float(i) * float(n - 1) / float(std::max<std::int64_t>(side, 2) - 1);
      return idx;
    };
    const std::vector<float> hIdx = coords(g.h), wIdx = coords(g.w);
    // The frame number does not enter the index, so each frame of a video gets the same spatial
    // embeddings.
    for (std::int64_t t = 0; t < g.t; ++t)
      for (std::int64_t bh = 0; bh < g.h / m; ++bh)
        for (std::int64_t bw = 0; bw < g.w / m; ++bw)
          for (std::int64_t r = 0; r < m; ++r)
            for (std::int64_t c = 0; c < m; ++c) {
              const float hv = hIdx[size_t(bh * m + r)], wv = wIdx[size_t(bw * m + c)];
              const auto hf = std::int64_t(hv), wf = std::int64_t(wv);
              // At the far edge hv is 47 and the next row would be 48, outside a table of side 48.
              // Clamping repeats the last row, and its weight dh is 0 there anyway.
              const std::int64_t hc = std::min(hf + 1, n - 1), wc = std::min(wf + 1, n - 1);
              const float dh = hv - float(hf), dw = wv - float(wf);
              // Row-major index into the table: row 2, column 5 with side 48 is 2 * 48 + 5 = 101.
              corner[0].push_back(std::int32_t(hf * n + wf));
              corner[1].push_back(std::int32_t(hf * n + wc));
              corner[2].push_back(std::int32_t(hc * n + wf));
              corner[3].push_back(std::int32_t(hc * n + wc));
              // The four weights add up to 1. For dh = 0.25 and dw = 0.5 they are 0.375, 0.375,
              // 0.125 and 0.125, in the same order as the corners.
              weight[0].push_back((1 - dh) * (1 - dw));
              weight[1].push_back((1 - dh) * dw);
              weight[2].push_back(dh * (1 - dw));
              weight[3].push_back(dh * dw);
            }
  }
  const auto count = std::int64_t(corner[0].size());
  const tensor::Dtype dtype = posEmbed->weight.dtype();
  // Without patches there is nothing to gather, so an empty array of the right width is returned.
  if (count == 0) return tensor::zeros({0, config.hiddenSize}, dtype);
  // The corners are weighed and summed in float32 and rounded to the table's dtype once, as the
  // published tower sums them (its weights are float32).
  Array acc = tensor::zeros({count, config.hiddenSize}, tensor::float32);
  for (int k = 0; k < 4; ++k) {
    Array rows = tensor::asType(tensor::take(posEmbed->weight, Array(corner[k], {count}, tensor::int32), 0), tensor::float32);
    acc = tensor::add(acc, tensor::multiply(rows, Array(weight[k], {count, 1}, tensor::float32)));
  }
  return tensor::asType(acc, dtype);
}

Array VisionModel::rotaryPositionEmbedding(const std::vector<THW>& grids) const {
  return QwenVL::visionRotaryPositions(rotaryEmbedding, grids, spatialMergeSize);
}

// Checks the grids against the pixel rows, embeds the patches, adds positions and runs the blocks.
// The final merger gives the token features; chosen blocks also pass through a merger of their own
// to form the deep-stack features. With a merge size of 2, each output row stands for 4 patches.
VisionModel::Output VisionModel::operator()(const Array& pixels, const std::vector<THW>& grids) const {
  // Works through its lifetime, so it has to stay a named object until the function returns.
  const tensor::TwoBytePromptInput twoBytes; // the tower's products keep a prompt's input on two bytes
  std::int64_t rows = 0;
  for (const THW& g : grids) {
    // Sides that are not a multiple of the merge size would leave partial windows. The limits of
    // 2^20 keep the product of the three at 2^60 or less, so it cannot overflow 64 bits before the
    // row count is tested.
    if (g.t < 1 || g.h < 1 || g.w < 1 || g.h % spatialMergeSize != 0 || g.w % spatialMergeSize != 0 ||
        g.h > (std::int64_t(1) << 20) || g.w > (std::int64_t(1) << 20) || g.t > (std::int64_t(1) << 20))
      throw VLMError::processing("An image grid does not fit the vision tower's patch merging.");
    rows += g.product();
    if (rows > (std::int64_t(1) << 31)) throw VLMError::processing("The images hold too many patches.");
  }
  // One pixel row is a flattened patch: 3 channels, 2 frames and 16 × 16 pixels make 1536 values.
  const std::int64_t width = config.inChannels() * config.temporalPatchSize * config.patchSize * config.patchSize;
  if (pixels.ndim() != 2 || pixels.shape(0) != rows || pixels.shape(1) != width)
    throw VLMError::processing("The pixel rows do not match the image grids.");
  Array x = (*patchEmbed)(pixels);
  x = tensor::add(x, tensor::asType(positionalEmbeddings(grids), x.dtype()));
  const Array rotary = rotaryPositionEmbedding(grids);
  const std::vector<std::int64_t> cu = QwenVL::visionCuSeqlens(grids);
  Output out{Array(), {}};
  for (size_t i = 0; i < blocks.size(); ++i) {
    x = (*blocks[i])(x, cu, rotary);
    // Finds the block's place in the list to choose its merger. The features are collected in
    // block order, a repeated index counts once, and an index past the last block yields nothing.
    auto at = std::find(deepstackVisualIndexes.begin(), deepstackVisualIndexes.end(), std::int64_t(i));
    if (at != deepstackVisualIndexes.end())
      out.deepstack.push_back((*deepstackMergers[size_t(at - deepstackVisualIndexes.begin())])(x));
  }
  // The main features come from the last block, after the deep-stack features have been taken.
  out.features = (*merger)(x);
  return out;
}

// Drops stored position ids and brings the patch kernel into channels-last order. Matching is by
// substring, so it works with or without a module prefix on the key.
tn::ArrayMap VisionModel::sanitize(tn::ArrayMap weights, const Qwen3VLConfiguration::VisionConfiguration& c) {
  tn::ArrayMap out;
  for (auto& [key, value] : weights) {
    if (key.find("position_ids") != std::string::npos) continue;
    if (key.find("patch_embed.proj.weight") != std::string::npos) {
      if (value.ndim() != 5)
        throw VLMError::processing("The patch-embedding weight \u201c" + key + "\u201d does not have five axes.");
      // The last axis tells the layouts apart. For 3 channels, [1152, 3, 2, 16, 16] is moved to
      // [1152, 2, 16, 16, 3], while a kernel that already ends in 3 is kept.
      if (value.shape(4) != c.inChannels()) {
        out.insert_or_assign(key, tensor::transpose(value, {0, 2, 3, 4, 1}));
        continue;
      }
    }
    out.insert_or_assign(key, value);
  }
  return out;
}

// ---- Language model --------------------------------------------------------------------------------

RotaryEmbedding::RotaryEmbedding(std::int64_t headDim, double base,
                                 const std::optional<std::vector<std::int64_t>>& section) {
  // Builds one frequency per pair of channels, then decides which of the three position streams
  // (time, height, width) drives each frequency.
  std::vector<float> freq;
  for (std::int64_t e = 0; e < headDim; e += 2)
    freq.push_back(1.0f / std::pow(checkedRotaryBase(float(base)), float(e) / float(headDim)));
  const auto n = std::int64_t(freq.size());
  invFreq = Array(freq, {n}, tensor::float32);
  // Falls back to 24, 20, 20 when the section is missing or shorter than three. Only the second
  // and third entries are read below; the time stream takes what is left over.
  const std::vector<std::int64_t> s = section && section->size() >= 3 ? *section : std::vector<std::int64_t>{24, 20, 20};
  mropeIndices.assign(size_t(n), 0);
  // Interleaves the streams. With 64 frequencies and 20 each for height and width, height takes 1,
  // 4, ... 58, width takes 2, 5, ... 59, and the other 24 stay with time.
  for (std::int64_t axis = 1; axis <= 2; ++axis) {
    // The lower of the two limits keeps the index inside the list when a narrow head has fewer
    // frequencies than the section covers.
    const std::int64_t limit = std::min(n, 3 * s[size_t(axis)]);
    for (std::int64_t i = axis; i < limit; i += 3) mropeIndices[size_t(i)] = std::int32_t(axis);
  }
  // The leading axes of size 1 let this broadcast against [3, B, L, n] in takeAlong.
  mropeIndexArray = Array(mropeIndices, {1, 1, 1, n}, tensor::int32);
}

// Gives cosine and sine as [B, L, headDim]. Positions may be [3, B, L], or [B, L], which then
// serves for all three streams.
std::pair<Array, Array> RotaryEmbedding::operator()(const Array& positionIds, tensor::Dtype dtype) const {
  Array pos = positionIds;
  if (pos.ndim() == 2) pos = tensor::tile(tensor::expandDims(pos, 0), {3, 1, 1});
  pos = tensor::expandDims(tensor::asType(pos, tensor::float32), 3);
  Array freqs = tensor::multiply(pos, invFreq); // [3, B, L, n]
  // For each frequency, takes the angle from the stream assigned to it. Where the three streams
  // are equal, as in plain text, the choice makes no difference and this is ordinary rotary
  // embedding.
  Array chosen = tensor::squeeze(tensor::takeAlong(freqs, mropeIndexArray, 0), 0);
  // Each angle appears twice, once per half of the head, which is the layout rotateHalf works
  // with.
  Array emb = tensor::concatenate({chosen, chosen}, -1);
  // The angles are computed in float32 and only the results are cast, since a half-precision type
  // would round large positions.
  return {tensor::asType(tensor::cos(emb), dtype), tensor::asType(tensor::sin(emb), dtype)};
}

namespace {

// No value here makes RotaryEmbedding use its default split.
std::optional<std::vector<std::int64_t>> sectionOf(const Qwen3VLConfiguration::TextConfiguration& c) {
  if (c.ropeScaling() && c.ropeScaling()->mropeSection) return c.ropeScaling()->mropeSection;
  return std::nullopt;
}

} // namespace

/// Text positions start + l in all three rows, [3, B, L].
Array textPositions(std::int64_t b, std::int64_t l, const std::vector<std::int64_t>& starts) {
  // starts has to hold one entry per row, and each start plus l has to fit in int32, as the cast
  // does not check. For starts {4, 10} and l = 3 the buffer reads 4, 5, 6, 10, 11, 12.
  std::vector<std::int32_t> pos(size_t(b * l));
  for (std::int64_t s = 0; s < b; ++s)
    for (std::int64_t j = 0; j < l; ++j) pos[size_t(s * l + j)] = std::int32_t(starts[size_t(s)] + j);
  Array one(pos, {1, b, l}, tensor::int32);
  return tensor::concatenate({one, one, one}, 0);
}

// The projections go to heads * headDim, which need not equal the hidden size because the head
// width is configured on its own. Keys and values may have fewer heads than queries.
Attention::Attention(const Qwen3VLConfiguration::TextConfiguration& c)
    : heads(c.numAttentionHeads), kvHeads(c.numKeyValueHeads()), headDim(c.headDim),
      rotaryEmbedding(c.headDim, c.ropeTheta(), sectionOf(c)) {
  scale = std::pow(float(headDim), -0.5f);
  wq = std::make_shared<tn::Linear>(c.hiddenSize, heads * headDim, false);
  wk = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, false);
  wv = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, false);
  wo = std::make_shared<tn::Linear>(heads * headDim, c.hiddenSize, false);
  // The query and key norms work on one head's width, so they are applied after the split into
  // heads.
  qNorm = std::make_shared<tn::RMSNorm>(headDim, float(c.rmsNormEps()));
  kNorm = std::make_shared<tn::RMSNorm>(headDim, float(c.rmsNormEps()));
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

// Projects, splits into heads, rotates and attends. Queries come out as [B, heads, L, headDim],
// keys and values with kvHeads in place of heads.
Array Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache,
                            const std::optional<Array>& positionIds) const {
  const std::int64_t b = x.shape(0), l = x.shape(1);
  Array q = tensor::transpose((*qNorm)(tensor::reshape((*wq)(x), {b, l, heads, headDim})), {0, 2, 1, 3});
  Array k = tensor::transpose((*kNorm)(tensor::reshape(tn::applyKept(x, *wk), {b, l, kvHeads, headDim})), {0, 2, 1, 3});
  Array v = tensor::transpose(tensor::reshape(tn::applyKept(x, *wv), {b, l, kvHeads, headDim}), {0, 2, 1, 3});
  // Without given positions, the rows continue from the cache. The offset has to be read before
  // attentionWithCacheUpdate appends the new tokens.
  Array ids = positionIds ? *positionIds
                          : textPositions(b, l, std::vector<std::int64_t>(size_t(b), cache ? cache->offset() : 0));
  auto [cos, sin] = rotaryEmbedding(ids, x.dtype());
  // The added axis of size 1 applies one rotation to each of the heads.
  cos = tensor::expandDims(cos, 1);
  sin = tensor::expandDims(sin, 1);
  q = tensor::add(tensor::multiply(q, cos), tensor::multiply(QwenVL::rotateHalf(q), sin));
  k = tensor::add(tensor::multiply(k, cos), tensor::multiply(QwenVL::rotateHalf(k), sin));
  // Keys enter the cache already rotated to their own positions, so later calls do not rotate them
  // again.
  Array out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*wo)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, heads * headDim}));
}

MLP::MLP(std::int64_t dimensions, std::int64_t hidden) {
  gate = std::make_shared<tn::Linear>(dimensions, hidden, false);
  up = std::make_shared<tn::Linear>(dimensions, hidden, false);
  down = std::make_shared<tn::Linear>(hidden, dimensions, false);
  registerModule("gate_proj", gate);
  registerModule("up_proj", up);
  registerModule("down_proj", down);
}

Array MLP::operator()(const Array& x) const { return tn::applyDown(tensor::multiply(tn::silu((*gate)(x)), (*up)(x)), *down); }

// Decides between experts and a dense block. The list of dense layers wins over the step, and a
// model without experts is dense throughout. With a step of 2, layers 1, 3 and 5 are sparse; a
// step of 1 makes each remaining layer sparse. The step must not be zero.
bool SparseSettings::isSparse(std::int64_t layer) const {
  if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) != mlpOnlyLayers.end()) return false;
  if (numExperts < 1) return false;
  return (layer + 1) % decoderSparseStep == 0;
}

// Builds either an expert block or a dense one, never both. A null sparse gives a dense layer
// whatever its index.
DecoderLayer::DecoderLayer(const Qwen3VLConfiguration::TextConfiguration& c, std::int64_t layerIdx,
                           const SparseSettings* sparse) {
  attention = std::make_shared<Attention>(c);
  if (sparse && sparse->isSparse(layerIdx)) {
    // Softmax over all experts, the k most probable, renormalised whatever "norm_topk_prob"
    // says (the published router always divides by their sum); no shared expert.
    SparseExpertShape shape;
    shape.hiddenSize = c.hiddenSize;
    shape.expertWidth = sparse->moeIntermediateSize;
    shape.routing.family = ExpertRouting::Family::softmaxTopK;
    shape.routing.experts = sparse->numExperts;
    shape.routing.topK = int(sparse->numExpertsPerTok);
    shape.routing.normalize = true;
    experts = std::make_shared<SparseExpertBlock>(shape);
  } else {
    mlp = std::make_shared<MLP>(c.hiddenSize, c.intermediateSize);
  }
  inputLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, float(c.rmsNormEps()));
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, float(c.rmsNormEps()));
  registerModule("self_attn", attention);
  // Both kinds register under "mlp", so the path of the tensors does not depend on the kind of
  // layer.
  if (experts) registerModule("mlp", experts);
  else registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// n is the normalised sum after attention; the feed-forward result is added to the sum itself, not
// to n.
Array DecoderLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache,
                               const std::optional<Array>& positionIds) const {
  Array r = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache, positionIds));
  Array n = (*postAttentionLayerNorm)(r);
  return tensor::add(r, experts ? (*experts)(n) : (*mlp)(n));
}

Model::Model(const Qwen3VLConfiguration::TextConfiguration& c, const SparseSettings* sparse) {
  embedTokens = std::make_shared<tn::Embedding>(c.vocabSize, c.hiddenSize);
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<DecoderLayer>(c, i, sparse));
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, float(c.rmsNormEps()));
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

// Adds one visual row to the hidden state at each listed token position and leaves the others
// alone. The same rows are broadcast over the whole batch, so the indices have to hold for each
// row of it.
Array Model::applyDeepstack(const Array& hiddenStates, const Array& visualIndices, const Array& visualEmbeds) {
  const std::int64_t b = hiddenStates.shape(0), count = visualIndices.shape(0), width = hiddenStates.shape(2);
  // Features and indices are matched by order, so their counts must agree before the scatter.
  if (visualEmbeds.shape(0) != count)
    throw VLMError::processing("The deep-stack features do not match the visual tokens.");
  Array updates = tensor::broadcastTo(tensor::expandDims(tensor::asType(visualEmbeds, hiddenStates.dtype()), 0), {b, count, width});
  return tensor::scatterAdd(hiddenStates, visualIndices, updates, 1);
}

// Runs the layers over embeddings that are already prepared. caches may be null for a pass without
// history; checkedCaches otherwise compares the list with the number of layers.
Array Model::run(Array h, const std::vector<KVCachePtr>* caches, const std::optional<Array>& positionIds,
                 const std::optional<Array>& visualIndices, const std::vector<Array>* deepstack) const {
  caches = checkedCaches(caches, layers.size(), "Qwen3VL");
  // One mask serves all layers, so it is made before the first of them appends to its cache.
  const MaskMode mask = createAttentionMask(h, caches, false);
  for (size_t i = 0; i < layers.size(); ++i) {
    h = (*layers[i])(h, mask, layerCache(caches, i), positionIds);
    // Entry i is added after text layer i, whichever vision block it came from: three deep-stack
    // entries go to layers 0, 1 and 2.
    if (deepstack && visualIndices && i < deepstack->size()) h = applyDeepstack(h, *visualIndices, (*deepstack)[i]);
  }
  return (*norm)(h);
}

// stateKey names the entry in LMOutputState under which this model keeps its position deltas.
LanguageModel::LanguageModel(const Qwen3VLConfiguration& c, std::string key, const SparseSettings* sparse)
    : config(c), kvHeads(size_t(c.textConfiguration.numHiddenLayers), c.textConfiguration.numKeyValueHeads()),
      stateKey(std::move(key)) {
  model = std::make_shared<Model>(c.textConfiguration, sparse);
  registerModule("model", model);
  // With tied embeddings lmHead stays null, and logits() projects through the embedding table
  // instead.
  if (!c.textConfiguration.tieWordEmbeddings())
    lmHead = std::make_shared<tn::Linear>(c.textConfiguration.hiddenSize, c.textConfiguration.vocabSize, false);
  registerModule("lm_head", lmHead);
}

Array LanguageModel::logits(const Array& h) const { return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h); }

namespace {

// Gives no value when there is nothing to add, which makes Model::run skip the deep-stack step.
std::optional<Array> visualIndexArray(const std::optional<std::vector<std::int64_t>>& indices, bool haveDeepstack) {
  if (!indices || indices->empty() || !haveDeepstack) return std::nullopt;
  std::vector<std::int32_t> values;
  for (std::int64_t i : *indices) {
    if (i < 0 || i > std::numeric_limits<std::int32_t>::max()) throw VLMError::processing("A visual token lies beyond the model's positions.");
    values.push_back(std::int32_t(i));
  }
  return Array(values, {std::int64_t(values.size())}, tensor::int32);
}

// Positions are stored as int32; this refuses a value that the cast would wrap around.
std::int32_t checkedPosition(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    throw VLMError::processing("The context is longer than the model's positions reach.");
  return std::int32_t(value);
}

} // namespace

// Settles the positions, then runs the decoder. Given positions win; a running cache with stored
// deltas continues from them; token ids otherwise go through getRopeIndex, whose delta is stored
// for the next call; bare embeddings with caches count from the cache. If no case applies, each
// attention layer counts from its own cache.
LMOutput LanguageModel::operator()(Call call) const {
  LMOutputState state = call.state ? std::move(*call.state) : LMOutputState();
  const LMOutputKey<Array> deltasKey(stateKey);
  // New pixels change how positions relate to token count, so the old delta is dropped and
  // computed afresh below.
  if (call.hasPixelValues && state.contains(stateKey)) state.remove(stateKey);
  // An empty list counts as no caches, so front() and back() below have an element to read.
  const std::vector<KVCachePtr>* caches = call.caches && !call.caches->empty() ? call.caches : nullptr;
  const std::int64_t firstOffsetQwen3VL = caches && caches->front() ? caches->front()->offset() : 0;
  std::optional<Array> positions = call.positionIds;
  if (!positions && !(call.mask && call.mask->ndim() != 2)) {
    const auto deltas = state.get(deltasKey);
    if (caches && firstOffsetQwen3VL != 0 && deltas && (call.inputs || call.inputEmbeddings)) {
      const Array& t = call.inputs ? *call.inputs : *call.inputEmbeddings;
      const std::int64_t b = t.shape(0), l = t.shape(1);
      const std::int64_t off = caches->back() ? caches->back()->offset() : 0;
      const auto d = tensor::asType(*deltas, tensor::int64).toVector<std::int64_t>();
      if (d.empty()) throw VLMError::processing("The stored rope delta is empty.");
      std::vector<std::int64_t> starts(static_cast<size_t>(b));
      // A batch with more rows than deltas repeats the last one: {5, 9} over four rows gives 5, 9,
      // 9, 9. With 100 tokens cached and a delta of -12, a row starts at position 88.
      for (std::int64_t s = 0; s < b; ++s) starts[size_t(s)] = checkedPosition(off + d[size_t(std::min<std::int64_t>(s, std::int64_t(d.size()) - 1))]);
      positions = textPositions(b, l, starts);
    } else if (call.inputs) {
      const auto& v = config.visionConfiguration;
      auto [p, newDeltas] = getRopeIndex(*call.inputs, call.imageGridTHW, call.videoGridTHW, v.spatialMergeSize,
                                         config.imageTokenIndex(), config.videoTokenIndex(),
                                         config.visionStartTokenId(), call.mask, 0);
      positions = p;
      // Without this entry a later call with a filled cache could not tell how far positions and
      // token count have drifted apart.
      state.set(deltasKey, newDeltas);
    } else if (call.inputEmbeddings && caches && !deltas) {
      const std::int64_t b = call.inputEmbeddings->shape(0), l = call.inputEmbeddings->shape(1);
      positions = textPositions(b, l, std::vector<std::int64_t>(size_t(b), firstOffsetQwen3VL));
    }
  }
  if (!call.inputs && !call.inputEmbeddings) throw std::logic_error("Either input ids or embeddings must be provided");
  // Embeddings win over ids when both are given. The ids are still of use above, where
  // getRopeIndex looks for the vision tokens in them.
  Array h = call.inputEmbeddings ? *call.inputEmbeddings : (*model->embedTokens)(*call.inputs);
  const auto indices = visualIndexArray(call.visualIndices, call.deepstackEmbeds != nullptr);
  h = model->run(h, caches, positions, indices, call.deepstackEmbeds);
  return LMOutput(logits(h), std::move(state));
}

// Gives positions [3, B, L] for text mixed with images and video, and a delta, which is the next
// free position minus the token count. An image takes fewer positions than it has tokens, so the
// delta is often negative. positionOffset shifts both results, for a prompt that continues earlier
// tokens.
std::pair<Array, Array> getRopeIndex(const Array& inputIds, const std::optional<std::vector<THW>>& imageGridTHW,
                                     const std::optional<std::vector<THW>>& videoGridTHW, std::int64_t m,
                                     std::int64_t imageTokenId, std::int64_t videoTokenId,
                                     std::int64_t visionStartTokenId, const std::optional<Array>& attentionMask,
                                     std::int64_t positionOffset) {
  const std::int64_t b = inputIds.ndim() >= 2 ? inputIds.shape(0) : 1;
  // A flat list of ids counts as one row, and a scalar as a row of length zero.
  const std::int64_t l = inputIds.ndim() >= 2 ? inputIds.shape(1) : (inputIds.ndim() == 1 ? inputIds.shape(0) : 0);
  // Without grids the three streams simply count up from the offset, and the delta is the offset
  // itself.
  if (inputIds.ndim() == 0 || (!imageGridTHW && !videoGridTHW)) {
    checkedPosition(positionOffset);
    checkedPosition(positionOffset + l);
    return {textPositions(b, l, std::vector<std::int64_t>(size_t(b), positionOffset)),
            Array(std::vector<std::int32_t>(size_t(b), std::int32_t(positionOffset)), {b}, tensor::int32)};
  }
  if (m < 1) throw VLMError::processing("The spatial merge size must be positive.");
  // A video's temporal groups stand apart in the prompt, each after its time and between its own
  // vision start and end: each is placed as a grid of its own, as the published model places them.
  std::optional<std::vector<THW>> frameGrids;
  if (videoGridTHW) {
    frameGrids.emplace();
    for (const THW& g : *videoGridTHW) {
      if (g.t > (std::int64_t(1) << 20)) throw VLMError::processing("A video holds too many frames.");
      // A video grid of 4 × 8 × 8 becomes four grids of 1 × 8 × 8. A negative frame count adds
      // none.
      frameGrids->insert(frameGrids->end(), size_t(std::max<std::int64_t>(g.t, 0)), THW(1, g.h, g.w));
    }
  }
  const std::vector<std::int64_t> ids = tensor::asType(inputIds, tensor::int64).toVector<std::int64_t>();
  std::vector<std::int64_t> mask(size_t(b * l), 1);
  if (attentionMask) {
    mask = tensor::asType(*attentionMask, tensor::int64).toVector<std::int64_t>();
    if (std::int64_t(mask.size()) != b * l) throw VLMError::processing("The attention mask does not match the tokens.");
  }
  // Tokens that the mask leaves out keep this 1; the loop below writes only the attended ones.
  std::vector<std::int32_t> positions(size_t(3 * b * l), 1);
  std::vector<std::int32_t> deltas;
  for (std::int64_t s = 0; s < b; ++s) {
    std::vector<std::int64_t> row(static_cast<size_t>(l));
    // Masked tokens become 0, so padding is not taken for a vision marker.
    for (std::int64_t j = 0; j < l; ++j) row[size_t(j)] = mask[size_t(s * l + j)] == 1 ? ids[size_t(s * l + j)] : 0;
    // Finds the last vision start. If it is the row's final token, no placeholder can follow it,
    // and the row is passed over, as is a row of a single token.
    std::int64_t last = 0;
    for (std::int64_t j = 0; j < l; ++j)
      if (row[size_t(j)] == visionStartTokenId) last = j;
    if (last >= l - 1) continue;
    const auto streams = QwenVL::multimodalPositionStreams(row, imageGridTHW, frameGrids, m, imageTokenId, videoTokenId);
    if (streams[0].empty()) continue;
    std::int64_t maximum = std::numeric_limits<std::int64_t>::min();
    for (std::int64_t a = 0; a < 3; ++a)
      for (std::int64_t j = 0; j < l; ++j) {
        const std::int64_t value = streams[a][size_t(j)] + positionOffset;
        // Taken over the three streams together, because text after an image goes on from the
        // largest position on any axis.
        maximum = std::max(maximum, value);
        if (mask[size_t(s * l + j)] == 1) positions[size_t((a * b + s) * l + j)] = checkedPosition(value);
      }
    // If 10 tokens reach a highest position of 7, the delta is 7 + 1 - 10 = -2, and the token at
    // index 10 then gets position 8.
    deltas.push_back(checkedPosition(maximum + 1 - l));
  }
  // Leaves one zero per row, so the result can be stored and read like any other delta.
  if (deltas.empty()) deltas.assign(size_t(b), 0);
  const auto n = std::int64_t(deltas.size());
  return {Array(positions, {3, b, l}, tensor::int32), Array(deltas, {n}, tensor::int32)};
}

} // namespace qwen3vl

// ---- Messages ------------------------------------------------------------------------------------

json Qwen3VLMessageGenerator::generate(const Chat::Message& message) const {
  // Builds the template record for one message. For an assistant turn, reasoning embedded in the
  // text is moved to a field of its own, so that the template can place it or leave it out.
  std::string content = message.content;
  std::optional<std::string> reasoning;
  if (message.role == Chat::Role::assistant) {
    // Reasoning that is already separate is used as it is, and the content is not searched for
    // delimiters.
    if (message.reasoning) {
      reasoning = message.reasoning;
    } else {
      const ReasoningConfig& tags = QwenReasoningProtocol::tagged();
      std::optional<std::string> body;
      // If the start delimiter was part of the prompt, the text begins inside the reasoning and
      // has no opening tag to strip.
      if (message.prefilledReasoningStartDelimiter == tags.startDelimiter) body = content;
      else if (content.rfind(tags.startDelimiter, 0) == 0) body = content.substr(tags.startDelimiter.size());
      if (body) {
        const size_t close = body->find(tags.endDelimiter);
        // Without an end delimiter the content stays whole and no reasoning is recorded. Otherwise
        // the text before the first end delimiter is the reasoning, and the text after it the
        // answer.
        if (close != std::string::npos) {
          reasoning = body->substr(0, close);
          content = body->substr(close + tags.endDelimiter.size());
        }
      }
    }
  }
  // contentParts reads the text from the message, so it gets a copy holding only the answer.
  Chat::Message answer = message;
  answer.content = content;
  json map = json::object();
  map["role"] = std::string(rawValue(message.role));
  map["content"] = contentParts(answer, MessageContentLayout::imagesThenVideosThenText);
  if (reasoning) map["reasoning_content"] = *reasoning;
  addToolMetadata(map, message);
  return map;
}

// ---- Model ---------------------------------------------------------------------------------------

namespace {

// The number of tokens already cached, judged by the first layer; zero without caches or with a
// null first entry.
std::int64_t firstOffsetQwen3VL(const std::vector<KVCachePtr>& caches) {
  return caches.empty() || !caches.front() ? 0 : caches.front()->offset();
}

// Evaluates the cache contents, so that the work of one prompt chunk does not pile up behind the
// next. The asynchronous form returns without waiting for the result.
void evalQwen3VLCaches(const std::vector<KVCachePtr>& caches, bool async) {
  std::vector<Array> states;
  for (const auto& cache : caches)
    if (cache)
      for (const auto& a : cache->state()) states.push_back(a);
  if (states.empty()) return;
  if (async) tensor::asyncEval(states);
  else tensor::eval(states);
}

} // namespace

Qwen3VL::Qwen3VL(Qwen3VLConfiguration configuration) : config(std::move(configuration)) {
  visionModel = std::make_shared<qwen3vl::VisionModel>(config.visionConfiguration);
  languageModel = std::make_shared<qwen3vl::LanguageModel>(config);
  // These two names are the prefixes that sanitize() gives the checkpoint's tensors.
  registerModule("vision_tower", visionModel);
  registerModule("language_model", languageModel);
}

// Offers only the text decoder's layers for adapters; the vision tower is left out.
std::vector<tn::ModulePtr> Qwen3VL::loraLayers() {
  std::vector<tn::ModulePtr> layers;
  for (const auto& layer : languageModel->model->layers) layers.push_back(layer);
  return layers;
}

// Runs the tower on the input's images and videos and builds embeddings in which the placeholders
// are replaced by its features. With no pixels or no grids it returns early without embeddings,
// and the callers embed the token ids instead.
Qwen3VL::VisionInputs qwen3vl::encodeVision(const VisionModel& visionModel, const tn::Embedding& embedTokens, const LMInput& input,
                                            std::int64_t imageId, std::int64_t videoId, const PrefillParameters* encoding,
                                            bool withDeepstack) {
  Qwen3VL::VisionInputs v;
  // Pixels are cast to the type of the patch weights, so that the tower computes in its own
  // precision.
  const tensor::Dtype dtype = visionModel.patchEmbed->proj->weight.dtype();
  std::vector<THW> grids;
  if (input.image && input.image->pixels.valid()) {
    v.pixelValues = tensor::asType(input.image->pixels, dtype);
    v.imageGridTHW = input.image->frames;
    if (input.image->frames) grids.insert(grids.end(), input.image->frames->begin(), input.image->frames->end());
  }
  if (input.video && input.video->pixels.valid()) {
    Array video = tensor::asType(input.video->pixels, dtype);
    // Image rows come before video rows, and the grids are appended in the same order; the row
    // bookkeeping below counts on it.
    v.pixelValues = v.pixelValues ? tensor::concatenate({*v.pixelValues, video}, 0) : video;
    v.videoGridTHW = input.video->frames;
    if (input.video->frames) grids.insert(grids.end(), input.video->frames->begin(), input.video->frames->end());
  }
  if (!v.pixelValues || grids.empty()) return v;

  Array ids = input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0) : input.text.tokens;
  Array embeds = embedTokens(ids);
  auto tower = visionModel(*v.pixelValues, grids);
  const std::int64_t hidden = embeds.shape(-1);
  if (tower.features.shape(-1) != hidden)
    throw VLMError::processing("The vision tower's output width does not match the language model.");
  if (encoding) {
    std::vector<Array> encoded{tower.features};
    if (withDeepstack) encoded.insert(encoded.end(), tower.deepstack.begin(), tower.deepstack.end());
    encoding->encodeImages(encoded);
  }

  // The tower gives the image rows first, then the video rows; each placeholder takes the next
  // row of its own kind, so images and videos may stand in the prompt in any order.
  const std::vector<std::int64_t> flat = tensor::asType(ids, tensor::int64).toVector<std::int64_t>();
  std::vector<std::int64_t> visual;
  for (size_t p = 0; p < flat.size(); ++p)
    if (flat[p] == imageId || flat[p] == videoId) visual.push_back(std::int64_t(p));
  const std::int64_t rows = tower.features.shape(0);
  // Each placeholder takes exactly one merged feature row, so the two counts must agree.
  if (std::int64_t(visual.size()) != rows) throw Qwen3VLError::featureTokenMismatch(std::int64_t(visual.size()), rows);
  std::int64_t imageRows = 0;
  // The tower merges a window of patches into one row: a 1 × 4 × 6 grid with a merge size of 2
  // gives 24 / 4 = 6 rows.
  if (v.imageGridTHW)
    for (const THW& g : *v.imageGridTHW) imageRows += g.product() / (visionModel.spatialMergeSize * visionModel.spatialMergeSize);
  std::vector<std::int32_t> order;
  // Two running counters, one for each kind. With 2 image rows and 1 video row, a prompt that
  // shows the video first gets the order 2, 0, 1.
  std::int64_t nextImage = 0, nextVideo = imageRows;
  for (std::int64_t p : visual) order.push_back(std::int32_t(flat[size_t(p)] == imageId ? nextImage++ : nextVideo++));
  // The totals can agree while the kinds do not, for example one image token too many and one
  // video token too few. This catches that case.
  if (nextImage != imageRows || nextVideo != rows)
    throw Qwen3VLError::featureTokenMismatch(std::int64_t(visual.size()), rows);
  const Array rowOrder(order, {std::int64_t(order.size())}, tensor::int32);
  const auto total = std::int64_t(flat.size());
  // Says for each token which row of the joined table it reads: its own embedding or a feature row
  // behind them. Five tokens with placeholders at 1 and 3 give 0, 5, 2, 6, 4.
  std::vector<std::int32_t> source(static_cast<size_t>(total));
  for (std::int64_t p = 0; p < total; ++p) source[size_t(p)] = std::int32_t(p);
  for (size_t k = 0; k < visual.size(); ++k) source[size_t(visual[k])] = std::int32_t(total + std::int64_t(k));
  Array table = tensor::concatenate({tensor::reshape(embeds, {total, hidden}),
                                     tensor::asType(tensor::take(tower.features, rowOrder, 0), embeds.dtype())},
                                    0);
  v.inputEmbeddings = tensor::reshape(tensor::take(table, Array(source, {total}, tensor::int32), 0), embeds.shape());
  v.visualIndices = visual;
  std::vector<Array> deepstack;
  // Deep-stack rows get the same reordering as the features, so row k belongs to the token at
  // visualIndices[k].
  for (const auto& d : tower.deepstack) deepstack.push_back(tensor::asType(tensor::take(d, rowOrder, 0), embeds.dtype()));
  v.deepstackEmbeds = std::move(deepstack);
  return v;
}

Qwen3VL::VisionInputs Qwen3VL::visionInputs(const LMInput& input, const PrefillParameters* encoding) const {
  return qwen3vl::encodeVision(*visionModel, *languageModel->model->embedTokens, input, config.imageTokenIndex(),
                               config.videoTokenIndex(), encoding);
}

// Runs a prompt into the caches and returns the logits along with the new delta. A short fresh
// prompt or a batch goes through in one call; a long prompt, or one that continues a filled cache,
// is run in chunks with its positions worked out beforehand.
PrepareResult Qwen3VL::prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                               const std::optional<LMOutputState>& state, const PrefillParameters& prefill) {
  const Array& tokens = input.text.tokens;
  Array ids = tokens.ndim() == 1 ? tensor::expandDims(tokens, 0) : tokens;
  if (ids.ndim() != 2) throw VLMError::processing("The prompt tokens must be one row.");
  const std::int64_t b = ids.shape(0), l = ids.shape(1);
  const std::int64_t offset = firstOffsetQwen3VL(caches);
  bool continuing = false;
  std::int64_t positionOffset = 0;
  if (!caches.empty() && offset > 0) {
    if (b != 1) throw ContinuationStateError::unsupportedBatchContinuation("Qwen3VL");
    // The cache does not record how far positions have drifted from the token count, so continuing
    // without the stored delta is refused.
    const auto deltas = state ? state->get(LMOutputKey<Array>(qwen3vl::ropeDeltasKey)) : std::nullopt;
    if (!deltas || deltas->size() < 1) throw ContinuationStateError::missingState("Qwen3VL", qwen3vl::ropeDeltasKey);
    continuing = true;
    // Where the new tokens begin: 10 cached tokens and a delta of -2 give position 8.
    positionOffset = tensor::asType(*deltas, tensor::int64).toVector<std::int64_t>().front() + offset;
  }
  // A step below 1 is raised to 1, so that a chunk holds at least one token.
  const std::int64_t step = std::max<std::int64_t>(prefill.stepSize.value_or(512), 1);
  const std::vector<KVCachePtr>* cacheList = caches.empty() ? nullptr : &caches;

  // A continued prompt does not come here even if it is short: LanguageModel would compute
  // positions from zero, while the route below passes positionOffset.
  if (b != 1 || l < 1 || (!continuing && step >= l)) {
    VisionInputs v = visionInputs(input, &prefill);
    qwen3vl::LanguageModel::Call call;
    call.inputs = ids;
    call.caches = cacheList;
    call.state = state;
    call.inputEmbeddings = v.inputEmbeddings;
    call.visualIndices = v.visualIndices;
    // Points into v, which has to stay alive until the model has run.
    call.deepstackEmbeds = v.deepstackEmbeds ? &*v.deepstackEmbeds : nullptr;
    call.hasPixelValues = v.pixelValues.has_value();
    call.imageGridTHW = v.imageGridTHW;
    call.videoGridTHW = v.videoGridTHW;
    LMOutput output = (*languageModel)(std::move(call));
    prefill.finishPrompt({output.logits}, 0, l);
    return PrepareResult{std::nullopt, std::move(output)};
  }

  // Chunked prefill: positions and visual rows computed once, sliced per chunk.
  VisionInputs v = visionInputs(input, &prefill);
  const auto& vc = config.visionConfiguration;
  const auto rope = qwen3vl::getRopeIndex(ids, v.imageGridTHW, v.videoGridTHW, vc.spatialMergeSize,
                                                   config.imageTokenIndex(), config.videoTokenIndex(),
                                                   config.visionStartTokenId(), std::nullopt, positionOffset);
  const Array& positions = rope.first;
  const Array& deltas = rope.second;
  const std::vector<std::int64_t> visual = v.visualIndices.value_or(std::vector<std::int64_t>{});
  // Counts the visual tokens handled so far. The chunks therefore have to be run in order and
  // without gaps.
  size_t cursor = 0;
  // Runs the tokens from s up to e. With visual tokens at 3, 4, 5, 6 and a first chunk of 0 to 5,
  // the cursor moves to 2 with local indices 3 and 4; the next chunk, 5 to 8, gets local indices 0
  // and 1 and the deep-stack rows 2 and 3.
  auto forward = [&](std::int64_t s, std::int64_t e) {
    size_t i = cursor;
    while (i < visual.size() && visual[i] < e) ++i;
    std::optional<std::vector<std::int64_t>> chunkIndices;
    std::optional<std::vector<Array>> chunkDeepstack;
    if (i > cursor) {
      chunkIndices.emplace();
      // Model::run sees only the chunk, so the indices are counted from its start.
      for (size_t k = cursor; k < i; ++k) chunkIndices->push_back(visual[k] - s);
      if (v.deepstackEmbeds) {
        chunkDeepstack.emplace();
        for (const auto& d : *v.deepstackEmbeds)
          chunkDeepstack->push_back(tensor::slice(d, 0, std::int64_t(cursor), std::int64_t(i)));
      }
    }
    cursor = i;
    Array h = v.inputEmbeddings ? tensor::slice(*v.inputEmbeddings, 1, s, e)
                                : (*languageModel->model->embedTokens)(tensor::slice(ids, 1, s, e));
    const auto indices = qwen3vl::visualIndexArray(chunkIndices, chunkDeepstack.has_value());
    h = languageModel->model->run(h, cacheList, tensor::slice(positions, 2, s, e), indices,
                                  chunkDeepstack ? &*chunkDeepstack : nullptr);
    return languageModel->logits(h);
  };
  const std::int64_t consumed = prefill.forEachChunk(
      l, 1, 512, std::nullopt,
      [&](std::int64_t s, std::int64_t e) {
        forward(s, e);
        // The chunk's logits are dropped; only the caches are needed for what follows.
        evalQwen3VLCaches(caches, true);
      },
      prefill.cancellation);
  // Waits for the chunks started asynchronously before the last part of the prompt runs.
  if (consumed > 0) evalQwen3VLCaches(caches, false);
  // The remaining tokens give the logits that are returned, so these cover only the last part of
  // the prompt.
  Array logits = forward(consumed, l);
  prefill.finishPrompt({logits}, consumed, l);
  LMOutputState next;
  // getRopeIndex knew only this prompt's length, so the tokens cached before it are subtracted
  // here. With 10 cached, 5 new and a highest position of 12, its delta is 12 + 1 - 5 = 8, and 8 -
  // 10 = -2 is stored. The next token then lands at 15 - 2 = 13.
  next.set(LMOutputKey<Array>(qwen3vl::ropeDeltasKey),
           tensor::asType(tensor::subtract(deltas, Array(std::int32_t(offset), tensor::int32)), tensor::int32));
  return PrepareResult{std::nullopt, LMOutput(logits, std::move(next))};
}

LMOutput Qwen3VL::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // The raw call of a text continuation: positions follow the cache (no rope delta).
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  qwen3vl::LanguageModel::Call call;
  call.inputs = ids;
  call.caches = caches.empty() ? nullptr : &caches;
  call.positionIds = qwen3vl::textPositions(ids.shape(0), ids.shape(1),
                                            std::vector<std::int64_t>(size_t(ids.shape(0)), firstOffsetQwen3VL(caches)));
  // Only the logits are passed on; the state from the call is dropped.
  return LMOutput((*languageModel)(std::move(call)).logits);
}

// The continuation that honours the delta. With a filled cache and a stored delta it leaves the
// positions open, and LanguageModel works them out from offset plus delta.
LMOutput Qwen3VL::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                          const std::optional<LMOutputState>& given) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  LMOutputState state = given ? *given : LMOutputState();
  const LMOutputKey<Array> key(qwen3vl::ropeDeltasKey);
  const std::int64_t offset = firstOffsetQwen3VL(caches);
  const auto deltas = state.get(key);
  // Counting from the cache alone would misplace tokens after an image, so a missing delta is an
  // error here.
  if (!caches.empty() && offset != 0 && !deltas)
    throw ContinuationStateError::missingState("Qwen3VL", qwen3vl::ropeDeltasKey);
  qwen3vl::LanguageModel::Call call;
  call.inputs = ids;
  call.caches = caches.empty() ? nullptr : &caches;
  call.state = std::move(state);
  if (caches.empty() || offset == 0 || !deltas) {
    // Plain text positions from zero; the zero deltas are stored.
    auto [positions, zero] = qwen3vl::getRopeIndex(ids, std::nullopt, std::nullopt, config.visionConfiguration.spatialMergeSize,
                                                   config.imageTokenIndex(), config.videoTokenIndex(),
                                                   config.visionStartTokenId(), std::nullopt, 0);
    call.positionIds = positions;
    // Replaces whatever delta came in, since one from an earlier prompt does not apply to an empty
    // cache.
    call.state->set(key, zero);
  }
  return (*languageModel)(std::move(call));
}

// Renames the checkpoint's tensors to this model's module paths, then settles the output head and
// the patch kernel. The renaming comes first, as the head step looks for names under
// "language_model.".
tn::ArrayMap Qwen3VL::sanitize(tn::ArrayMap weights) const {
  const bool tied = config.textConfiguration.tieWordEmbeddings();
  tn::ArrayMap renamed;
  for (auto& [key, value] : weights) {
    std::string name = key;
    // "model.visual.x" becomes "vision_tower.x" and "model.language_model.x" becomes
    // "language_model.model.x". Names already in the new form match neither pattern and stay as
    // they are. "language_model.lm_head" contains "model" and so misses the branch below, which
    // would prefix it a second time.
    if (name.find("model") != std::string::npos) {
      if (name.find("model.visual") != std::string::npos) replaceAll(name, "model.visual", "vision_tower");
      else if (name.find("model.language_model") != std::string::npos)
        replaceAll(name, "model.language_model", "language_model.model");
    } else if (name.find("lm_head") != std::string::npos) {
      replaceAll(name, "lm_head", "language_model.lm_head");
    }
    // An old and a new spelling of one tensor can end up under the same name; this is refused
    // rather than letting one silently win.
    if (!renamed.emplace(name, value).second)
      throw VLMError::processing("The checkpoint holds two tensors for \u201c" + name + "\u201d.");
  }
  const auto& t = config.textConfiguration;
  renamed = sanitizeNestedOutputHead(std::move(renamed), "language_model.", tied, languageModel->lmHead, t.hiddenSize,
                                     t.vocabSize, kind(), t._tieWordEmbeddings.has_value(), "model.embed_tokens.");
  return qwen3vl::VisionModel::sanitize(std::move(renamed), config.visionConfiguration);
}

std::optional<LMInput> Qwen3VL::splitPreparedInput(const LMInput& input, std::int64_t count) const {
  return QwenVL::splitPreparedInput(input, count, config.imageTokenIndex(), config.videoTokenIndex(),
                                    config.visionConfiguration.spatialMergeSize);
}

} // namespace pellucor

/*
 * Implements a vision-language model from its JSON configuration to its logits. prepare embeds the
 * prompt, inputEmbeddings puts projected image features in place of the image and video tokens,
 * and the text decoder then runs over those embeddings in chunks; forward continues from token ids
 * with the same caches. The vision tower works on one flat list of patches for all grids, so its
 * helpers must agree on patch order. Decoding checks sizes and per-layer lists first, because the
 * constructors index those lists without checking again. sanitize maps checkpoint keys to the
 * names the constructors register.
 */
#include "PellucorVLM/Models/MuseVovodad.h"

#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "PellucorVLM/QwenVL.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Eval.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include "Tensor/Primitive.h"

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

namespace {

// The fallback applies in three cases: no rope map, a map without "rope_theta", and an entry that
// cannot be read as a number.
float ropeThetaOf(const std::optional<RoPEScalingConfig>& parameters, float fallback) {
  if (!parameters) return fallback;
  auto it = parameters->find("rope_theta");
  if (it == parameters->end()) return fallback;
  return it->second.asFloat().value_or(fallback);
}

std::int64_t intOr(const json& j, const char* key, std::int64_t fallback) { return readInt(j, key, fallback); }

} // namespace

// ---- Configuration -------------------------------------------------------------------------------

float MuseVovodadTextConfiguration::ropeTheta() const { return ropeThetaOf(ropeParameters, 10000.0f); }
float MuseVovodadVisionConfiguration::ropeTheta() const { return ropeThetaOf(ropeParameters, 10000.0f); }

// An absent key keeps the default already held by c, so an empty object decodes to the default
// model. The order matters near the end: the layer count and the rope map must be read before the
// per-layer lists are derived from them.
MuseVovodadTextConfiguration MuseVovodadTextConfiguration::decode(const json& j) {
  requireObject(j);
  MuseVovodadTextConfiguration c;
  c.modelType = readString(j, "model_type", c.modelType);
  c.vocabularySize = intOr(j, "vocab_size", c.vocabularySize);
  c.hiddenSize = intOr(j, "hidden_size", c.hiddenSize);
  c.intermediateSize = intOr(j, "intermediate_size", c.intermediateSize);
  c.hiddenLayers = intOr(j, "num_hidden_layers", c.hiddenLayers);
  c.attentionHeads = intOr(j, "num_attention_heads", c.attentionHeads);
  c.kvHeads = intOr(j, "num_key_value_heads", c.kvHeads);
  c.headDimensions = intOr(j, "head_dim", c.headDimensions);
  c.maxPositionEmbeddings = intOr(j, "max_position_embeddings", c.maxPositionEmbeddings);
  c.rmsNormEps = readFloat(j, "rms_norm_eps", c.rmsNormEps);
  c.postNormEps = readFloat(j, "post_norm_eps", c.postNormEps);
  c.attentionBias = readBool(j, "attention_bias", c.attentionBias);
  c.slidingWindow = intOr(j, "sliding_window", c.slidingWindow);
  c.qkScaleFactor = readFloat(j, "qk_scale_factor", c.qkScaleFactor);
  c.outputMultiplier = readFloat(j, "output_multiplier", c.outputMultiplier);
  c.finalLogitSoftcapping = readFloat(j, "final_logit_softcapping", c.finalLogitSoftcapping);
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", c.tieWordEmbeddings);
  c.hiddenActivation = readString(j, "hidden_activation", c.hiddenActivation);
  // The returned activation is dropped here; DecoderLayer looks it up again from the same name
  // when the model is built.
  PixtralVision::FeedForward::activationAt(c.hiddenActivation, "hidden_activation");
  c.ropeParameters = readRopeMap(j, "rope_parameters");
  // Comes before the loops below, which add one list entry for each layer and so would run as long
  // as an unchecked count told them to.
  requireLayerCount(c.hiddenLayers, "num_hidden_layers");
  // Derived types count back from the last layer, which is therefore full attention. With 6
  // layers, (5 - i) % 4 is 0 for i = 1 and i = 5; the other four slide. A list given in the
  // configuration is taken as it is, and its length is checked in
  // MuseVovodadConfiguration::decode.
  if (auto types = readStrings(j, "layer_types")) c.layerTypes = *types;
  else
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i)
      c.layerTypes.push_back((c.hiddenLayers - 1 - i) % 4 == 0 ? "full_attention" : "sliding_attention");
  // By default every fourth layer from the last goes without rotation, whatever the layer types,
  // as the published configuration derives it.
  if (auto thetas = optionalFloats(j, "layer_rope_theta")) c.layerRopeTheta = *thetas;
  else
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i)
      c.layerRopeTheta.push_back((c.hiddenLayers - 1 - i) % 4 == 0 ? 0.0f : c.ropeTheta());
  return c;
}

// The layer lists are written out even when decode derived them, so reading the result back takes
// the same lists instead of deriving them again.
json MuseVovodadTextConfiguration::encode() const {
  json j{{"model_type", modelType}, {"vocab_size", vocabularySize}, {"hidden_size", hiddenSize},
         {"intermediate_size", intermediateSize}, {"num_hidden_layers", hiddenLayers},
         {"num_attention_heads", attentionHeads}, {"num_key_value_heads", kvHeads}, {"head_dim", headDimensions},
         {"max_position_embeddings", maxPositionEmbeddings}, {"rms_norm_eps", rmsNormEps}, {"post_norm_eps", postNormEps},
         {"attention_bias", attentionBias}, {"sliding_window", slidingWindow}, {"qk_scale_factor", qkScaleFactor},
         {"output_multiplier", outputMultiplier}, {"final_logit_softcapping", finalLogitSoftcapping},
         {"tie_word_embeddings", tieWordEmbeddings}, {"hidden_activation", hiddenActivation}, {"layer_types", layerTypes},
         {"layer_rope_theta", layerRopeTheta}};
  if (ropeParameters) j["rope_parameters"] = encodeScalingMap(*ropeParameters);
  return j;
}

MuseVovodadVisionConfiguration MuseVovodadVisionConfiguration::decode(const json& j) {
  requireObject(j);
  MuseVovodadVisionConfiguration c;
  c.modelType = readString(j, "model_type", c.modelType);
  c.hiddenSize = intOr(j, "hidden_size", c.hiddenSize);
  c.intermediateSize = intOr(j, "intermediate_size", c.intermediateSize);
  c.attentionHeads = intOr(j, "num_attention_heads", c.attentionHeads);
  c.hiddenLayers = intOr(j, "num_hidden_layers", c.hiddenLayers);
  c.patchSize = intOr(j, "patch_size", c.patchSize);
  c.patchTemporal = intOr(j, "patch_temporal", c.patchTemporal);
  c.mergeSize = intOr(j, "merge_size", c.mergeSize);
  c.positionEmbeddingHeight = intOr(j, "pos_emb_height", c.positionEmbeddingHeight);
  c.positionEmbeddingWidth = intOr(j, "pos_emb_width", c.positionEmbeddingWidth);
  c.layerNormEps = readFloat(j, "layer_norm_eps", c.layerNormEps);
  c.hiddenAct = readString(j, "hidden_act", c.hiddenAct);
  PixtralVision::FeedForward::activationAt(c.hiddenAct, "hidden_act");
  c.ropeParameters = readRopeMap(j, "rope_parameters");
  requireLayerCount(c.hiddenLayers, "num_hidden_layers");
  // Unlike the text layers, the blocks are counted from the front, and the last one is full
  // attention whatever its index. With 6 blocks, i = 3 and i = 5 get full attention and the others
  // attend within windows.
  if (auto types = readStrings(j, "layer_types")) c.layerTypes = *types;
  else
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i)
      c.layerTypes.push_back((i + 1) % 4 == 0 || i == c.hiddenLayers - 1 ? "full_attention" : "window_attention");
  return c;
}

json MuseVovodadVisionConfiguration::encode() const {
  json j{{"model_type", modelType}, {"hidden_size", hiddenSize}, {"intermediate_size", intermediateSize},
         {"num_attention_heads", attentionHeads}, {"num_hidden_layers", hiddenLayers}, {"patch_size", patchSize},
         {"patch_temporal", patchTemporal}, {"merge_size", mergeSize}, {"pos_emb_height", positionEmbeddingHeight},
         {"pos_emb_width", positionEmbeddingWidth}, {"layer_norm_eps", layerNormEps}, {"hidden_act", hiddenAct},
         {"layer_types", layerTypes}};
  if (ropeParameters) j["rope_parameters"] = encodeScalingMap(*ropeParameters);
  return j;
}

MuseVovodadConfiguration MuseVovodadConfiguration::decode(const json& j) {
  requireObject(j);
  MuseVovodadConfiguration c;
  // Reads a required section and puts its key in front of the path of an error from inside: a
  // fault at "head_dim" is reported as "text_config.head_dim". An error with an empty path is
  // reported under the section key alone, without a trailing dot.
  auto nested = [&](const char* key, auto read) {
    const json* inner = find(j, key);
    if (!inner) throw DecodingError(DecodingError::Kind::keyNotFound, key, std::string("No value associated with key ") + key + ".");
    try {
      return read(*inner);
    } catch (const DecodingError& e) {
      throw DecodingError(e.kind(), std::string(key) + (e.codingPath().empty() ? "" : "." + e.codingPath()), e.description());
    }
  };
  c.textConfiguration = nested("text_config", [](const json& t) { return MuseVovodadTextConfiguration::decode(t); });
  c.visionConfiguration = nested("vision_config", [](const json& v) { return MuseVovodadVisionConfiguration::decode(v); });
  c.modelType = readString(j, "model_type", c.modelType);
  c.imageTokenId = intOr(j, "image_token_id", c.imageTokenId);
  c.videoTokenId = intOr(j, "video_token_id", c.videoTokenId);
  c.outHiddenSize = intOr(j, "out_hidden_size", c.outHiddenSize);
  c.projectorHiddenSize = intOr(j, "projector_hidden_size", c.projectorHiddenSize);
  c.projectorHiddenAct = readString(j, "projector_hidden_act", c.projectorHiddenAct);
  PixtralVision::FeedForward::activationAt(c.projectorHiddenAct, "projector_hidden_act");
  // Stays unset when the key is absent, which is not the same as false: encode then omits it, and
  // sanitize passes on whether it was given.
  if (find(j, "tie_word_embeddings")) c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);

  // What the model is built and run with, refused before anything is allocated.
  const auto& t = c.textConfiguration;
  checkDecoderSizes(t.hiddenSize, t.hiddenLayers, t.intermediateSize, t.attentionHeads, t.kvHeads, t.headDimensions,
                    t.vocabularySize);
  // Longer lists are accepted and their surplus entries are not used; shorter ones would be read
  // past their end by the layer constructors, newCache and the vision loop.
  if (std::int64_t(t.layerTypes.size()) < t.hiddenLayers || std::int64_t(t.layerRopeTheta.size()) < t.hiddenLayers)
    throw DecodingError("text_config.layer_types", "layer_types and layer_rope_theta need an entry for every layer");
  requireAtLeast(t.slidingWindow, 1, "text_config.sliding_window");
  const auto& v = c.visionConfiguration;
  if (std::int64_t(v.layerTypes.size()) < v.hiddenLayers)
    throw DecodingError("vision_config.layer_types", "layer_types needs an entry for every block");
  // Has to run before the checks that follow, which divide by the head count and would fail on a
  // zero.
  for (auto [value, key] : {std::pair{v.hiddenSize, "vision_config.hidden_size"},
                            std::pair{v.intermediateSize, "vision_config.intermediate_size"},
                            std::pair{v.attentionHeads, "vision_config.num_attention_heads"},
                            std::pair{v.patchSize, "vision_config.patch_size"},
                            std::pair{v.patchTemporal, "vision_config.patch_temporal"},
                            std::pair{v.mergeSize, "vision_config.merge_size"},
                            std::pair{v.positionEmbeddingHeight, "vision_config.pos_emb_height"},
                            std::pair{v.positionEmbeddingWidth, "vision_config.pos_emb_width"},
                            std::pair{c.projectorHiddenSize, "projector_hidden_size"}})
    requireAtLeast(value, 1, key);
  // The rotary angles split a head into four equal parts, x and y each twice. A head width of 64
  // gives 32 per axis, 16 frequencies and 4 * 16 = 64 angles. A width of 6 would give 3 per axis,
  // 2 frequencies and 8 angles, which do not fit the head.
  if (v.hiddenSize % v.attentionHeads != 0 || (v.hiddenSize / v.attentionHeads) % 4 != 0)
    throw DecodingError("vision_config.num_attention_heads", "the head width of the vision tower must be a multiple of 4");
  // pixelShuffle joins merge_size squared patch vectors into one, and that is the width the
  // adapter reads. A vision width of 1024 with a merge size of 2 needs 4 * 1024 = 4096.
  if (c.outHiddenSize != checkedProduct(v.hiddenSize, checkedProduct(v.mergeSize, v.mergeSize, "vision_config.merge_size"),
                                        "vision_config.hidden_size"))
    throw DecodingError("out_hidden_size", "out_hidden_size must be the vision width times merge_size squared");
  // These products are the element counts of the weights built later: the position table, the
  // patch projection, the MLP layers of a block, the first adapter layer and the projection to the
  // text width.
  checkedElements({v.positionEmbeddingHeight, v.positionEmbeddingWidth, v.hiddenSize}, "vision_config.pos_emb_height");
  checkedElements({v.hiddenSize, v.patchTemporal, 3, v.patchSize, v.patchSize}, "vision_config.patch_size");
  checkedElements({v.hiddenSize, v.intermediateSize}, "vision_config.intermediate_size");
  checkedElements({c.outHiddenSize, c.projectorHiddenSize}, "projector_hidden_size");
  checkedElements({c.projectorHiddenSize, t.hiddenSize}, "projector_hidden_size");
  return c;
}

json MuseVovodadConfiguration::encode() const {
  json j{{"text_config", textConfiguration.encode()}, {"vision_config", visionConfiguration.encode()},
         {"model_type", modelType}, {"image_token_id", imageTokenId}, {"video_token_id", videoTokenId},
         {"out_hidden_size", outHiddenSize}, {"projector_hidden_size", projectorHiddenSize},
         {"projector_hidden_act", projectorHiddenAct}};
  if (tieWordEmbeddings) j["tie_word_embeddings"] = *tieWordEmbeddings;
  return j;
}

namespace muse {

// ---- Vision ----------------------------------------------------------------------------------------

std::vector<std::int64_t> cuSeqlens(const std::vector<THW>& grids) { return QwenVL::visionCuSeqlens(grids); }

// Lists the patches window by window and returns that order with the running window ends. One 2 x
// 3 frame with ws = 2 gives the order {0, 1, 3, 4, 2, 5} and the bounds {0, 4, 6}: a full window
// of four patches, then a clipped one of two. Frames are the outer loop, so a patch never leaves
// its own frame.
std::pair<std::optional<std::vector<std::int32_t>>, std::vector<std::int64_t>> windowIndex(const std::vector<THW>& grids,
                                                                                             std::int64_t ws) {
  std::vector<std::int32_t> index;
  std::vector<std::int64_t> windows{0};
  std::int64_t offset = 0;
  for (const THW& g : grids) {
    // Rounds up to whole windows: h = 5 with ws = 2 is padded by 1 and gives 3. The outer
    // remainder keeps an exact multiple such as h = 4 from gaining an extra window.
    const std::int64_t nh = (g.h + (ws - g.h % ws) % ws) / ws, nw = (g.w + (ws - g.w % ws) % ws) / ws;
    for (std::int64_t f = 0; f < g.t; ++f)
      for (std::int64_t r = 0; r < nh; ++r)
        for (std::int64_t c = 0; c < nw; ++c) {
          std::int64_t count = 0;
          // The upper limits are clipped to the grid, so a window at the edge holds just the
          // patches that exist and no padding enters the attention.
          for (std::int64_t y = r * ws; y < std::min(g.h, (r + 1) * ws); ++y)
            for (std::int64_t x = c * ws; x < std::min(g.w, (c + 1) * ws); ++x) {
              // The index is global: patches of earlier grids, then of earlier frames, then the
              // raster position within this frame.
              index.push_back(std::int32_t(offset + f * g.h * g.w + y * g.w + x));
              ++count;
            }
          if (count > 0) windows.push_back(windows.back() + count);
        }
    offset += g.t * g.h * g.w;
  }
  // Grids no wider than one window are already in window order, and the caller can then skip
  // reordering and restoring. The bounds are still needed: a 4 x 2 grid with ws = 2 keeps its
  // order but has the bounds {0, 4, 8}.
  bool identity = true;
  for (size_t i = 0; i < index.size() && identity; ++i) identity = index[i] == std::int32_t(i);
  if (identity) return {std::nullopt, windows};
  return {index, windows};
}

// Gives each patch an (x, y) pair counted from 1, in raster order, so a 1 x 2 grid yields (1, 1)
// and (2, 1). rotary depends on x being in the first column. The frame number is not part of the
// pair: the same spot in two frames has the same position.
Array positionIds(const std::vector<THW>& grids) {
  std::vector<std::int32_t> ids;
  for (const THW& g : grids)
    for (std::int64_t f = 0; f < g.t; ++f)
      for (std::int64_t y = 0; y < g.h; ++y)
        for (std::int64_t x = 0; x < g.w; ++x) {
          ids.push_back(std::int32_t(x + 1));
          ids.push_back(std::int32_t(y + 1));
        }
  return Array(ids, {std::int64_t(ids.size() / 2), 2}, tensor::int32);
}

// Joins each m x m block of patches into one row. A 2 x 4 grid with m = 2 and 8 channels turns
// from 8 rows of 8 into 2 rows of 32, the first made of patches 0, 1, 4 and 5. The input must be
// in raster order, and h and w must be multiples of m, which VisionModel checks beforehand.
Array pixelShuffle(const Array& x, const std::vector<THW>& grids, std::int64_t m) {
  const std::int64_t c = x.shape(-1);
  std::vector<Array> pieces;
  std::int64_t start = 0;
  for (const THW& g : grids) {
    const std::int64_t rows = g.t * g.h * g.w;
    Array piece = tensor::reshape(tensor::slice(x, 0, start, start + rows), {g.t, g.h / m, m, g.w / m, m, c});
    // Moves the channel axis ahead of the two block axes, so a joined row holds all m * m values
    // of channel 0, then those of channel 1, and so on. The adapter weights depend on this order.
    piece = tensor::transpose(piece, {0, 1, 3, 5, 2, 4});
    pieces.push_back(tensor::reshape(piece, {g.t * (g.h / m) * (g.w / m), c * m * m}));
    // Grids lie one after another in x, so the next one starts where this one ended.
    start += rows;
  }
  return pieces.size() == 1 ? pieces[0] : tensor::concatenate(pieces, 0);
}

PatchEmbedder::PatchEmbedder(const MuseVovodadVisionConfiguration& c) : side(c.positionEmbeddingHeight) {
  // Patches arrive already flattened, so a linear layer without bias does the embedding. A
  // temporal patch of 2 and a side of 14 make rows of 2 * 3 * 14 * 14 = 1176 values.
  patchEmbedding = std::make_shared<tn::Linear>(c.patchTemporal * 3 * c.patchSize * c.patchSize, c.hiddenSize, false);
  positionEmbeddingTable =
      std::make_shared<tn::Embedding>(c.positionEmbeddingHeight * c.positionEmbeddingWidth, c.hiddenSize);
  registerModule("patch_embedding", patchEmbedding);
  registerModule("position_embedding_table", positionEmbeddingTable);
}

// Resamples the learned position table to the size of each grid by bilinear interpolation. Every
// patch gets four table cells and four weights; one lookup fetches all cells, and the weighted sum
// yields one embedding per patch, in the raster order of the pixel rows.
Array PatchEmbedder::interpolatedPositionEmbeddings(const std::vector<THW>& grids) const {
  struct Axis {
    std::vector<std::int64_t> lo, hi;
    std::vector<float> frac;
    std::vector<bool> valid0, valid1;
  };
  // Maps the centres of n target cells onto the table. With side 4 and n = 2 the scale is 2, and i
  // = 0 lands at 2 * 0.5 - 0.5 = 0.5, halfway between cells 0 and 1. With n = 8, i = 0 lands at
  // -0.25: the lower neighbour is -1 and the fraction 0.75.
  auto axis = [&](std::int64_t n) {
    Axis a;
    const float scale = float(side) / float(n);
    for (std::int64_t i = 0; i < n; ++i) {
      const float s = scale * (float(i) + 0.5f) - 0.5f;
      const auto i0 = std::int64_t(std::floor(s));
      a.frac.push_back(s - float(i0));
      // Validity is recorded from the unclamped index. Clamping then keeps the lookup within the
      // table, while the flag sets the weight of an outside neighbour to zero. The weights are not
      // rescaled, so in the case of -0.25 that axis contributes just 0.75 and border patches get a
      // weaker embedding.
      a.valid0.push_back(i0 >= 0 && i0 < side);
      a.valid1.push_back(i0 + 1 >= 0 && i0 + 1 < side);
      a.lo.push_back(std::clamp<std::int64_t>(i0, 0, side - 1));
      a.hi.push_back(std::clamp<std::int64_t>(i0 + 1, 0, side - 1));
    }
    return a;
  };
  std::vector<std::int32_t> indices[4];
  std::vector<float> weights[4];
  for (const THW& g : grids) {
    // As the published model reads the table: its reference hands the coordinates to the
    // resampler in (x, y) order, so the patch at raster index i takes cell (i / h, i % h) of the
    // table resampled to w rows of h columns (the same cell as (y, x) for a square grid).
    const Axis ry = axis(g.w), rx = axis(g.h);
    // Each frame of a grid repeats the same embeddings, since the table has no time axis.
    for (std::int64_t f = 0; f < g.t; ++f)
      for (std::int64_t i = 0; i < g.h * g.w; ++i) {
        const auto y = size_t(i / g.h), x = size_t(i % g.h);
        const float fy = ry.frac[y], fx = rx.frac[x];
        // The four arrays share one corner order: low/low, low/high, high/low, high/high for row
        // and column. Changing it in one of them would pair weights with the wrong cells.
        const std::int64_t rows[4] = {ry.lo[y], ry.lo[y], ry.hi[y], ry.hi[y]};
        const std::int64_t cols[4] = {rx.lo[x], rx.hi[x], rx.lo[x], rx.hi[x]};
        const bool ok[4] = {ry.valid0[y] && rx.valid0[x], ry.valid0[y] && rx.valid1[x], ry.valid1[y] && rx.valid0[x],
                            ry.valid1[y] && rx.valid1[x]};
        const float w[4] = {(1 - fy) * (1 - fx), (1 - fy) * fx, fy * (1 - fx), fy * fx};
        for (int k = 0; k < 4; ++k) {
          indices[k].push_back(std::int32_t(rows[k] * side + cols[k]));
          weights[k].push_back(ok[k] ? w[k] : 0.0f);
        }
      }
  }
  const auto n = std::int64_t(indices[0].size());
  std::vector<std::int32_t> allIndices;
  std::vector<float> allWeights;
  // Lays the corners end to end, all n patches of corner 0 first, to match the {4, n} shape of the
  // lookup.
  for (int k = 0; k < 4; ++k) {
    allIndices.insert(allIndices.end(), indices[k].begin(), indices[k].end());
    allWeights.insert(allWeights.end(), weights[k].begin(), weights[k].end());
  }
  Array rows = (*positionEmbeddingTable)(Array(allIndices, {4, n}, tensor::int32));
  // The added last axis spreads one weight over the whole embedding: {4, n, 1} times {4, n,
  // hidden}, summed over the corners to {n, hidden}. The sum is done in float32, and the caller
  // casts it to the type of the patches.
  Array w = tensor::expandDims(Array(allWeights, {4, n}, tensor::float32), 2);
  return tensor::sum(tensor::multiply(tensor::asType(rows, tensor::float32), w), 0);
}

VisionAttention::VisionAttention(std::int64_t dimensions, std::int64_t heads)
    : heads(heads), headDimensions(dimensions / heads) {
  // Scales the dot products by one over the square root of the head width, 0.125 for a width of
  // 64.
  scale = std::pow(float(headDimensions), -0.5f);
  queryProj = std::make_shared<tn::Linear>(dimensions, dimensions, true);
  keyProj = std::make_shared<tn::Linear>(dimensions, dimensions, true);
  valueProj = std::make_shared<tn::Linear>(dimensions, dimensions, true);
  outputProj = std::make_shared<tn::Linear>(dimensions, dimensions, true);
  registerModule("q_proj", queryProj);
  registerModule("k_proj", keyProj);
  registerModule("v_proj", valueProj);
  registerModule("proj", outputProj);
}

// Attends separately within consecutive ranges of rows. The split points are the inner cuts alone;
// 0 and n are added here. With n = 10 and cuts {4, 8} the ranges are [0, 4), [4, 8) and [8, 10),
// and no patch sees one outside its range. Slicing takes the place of a mask, so no n x n mask is
// built.
Array VisionAttention::operator()(const Array& x, const std::vector<std::int64_t>& splitPoints, const Array& cos,
                                  const Array& sin) const {
  const std::int64_t n = x.shape(0);
  auto shaped = [&](const Array& a) { return tensor::reshape(a, {1, n, heads, headDimensions}); };
  // Rotates in float32 and casts back to the input type, so the angles do not lose precision in a
  // narrower one. It must run before the transpose: cos and sin have the shape {1, n, 1, width}
  // and line up with {1, n, heads, width}.
  auto rotate = [&](const Array& a) {
    Array f = tensor::asType(a, tensor::float32);
    return tensor::asType(tensor::add(tensor::multiply(f, cos), tensor::multiply(QwenVL::rotateHalf(f), sin)), a.dtype());
  };
  Array q = tensor::transpose(rotate(shaped((*queryProj)(x))), {0, 2, 1, 3});
  Array k = tensor::transpose(rotate(shaped((*keyProj)(x))), {0, 2, 1, 3});
  Array v = tensor::transpose(shaped((*valueProj)(x)), {0, 2, 1, 3});
  std::vector<std::int64_t> bounds{0};
  bounds.insert(bounds.end(), splitPoints.begin(), splitPoints.end());
  bounds.push_back(n);
  std::vector<Array> outputs;
  for (size_t i = 1; i < bounds.size(); ++i) {
    // Two equal bounds enclose no patches, and an empty range contributes no output.
    if (bounds[i] <= bounds[i - 1]) continue;
    auto piece = [&](const Array& a) { return tensor::slice(a, 2, bounds[i - 1], bounds[i]); };
    outputs.push_back(tensor::fast::scaledDotProductAttention(piece(q), piece(k), piece(v), scale));
  }
  Array o = outputs.size() == 1 ? outputs[0] : tensor::concatenate(outputs, 2);
  // Concatenation kept the row order, so the heads can be folded back into {n, width} with each
  // row still at its patch.
  return (*outputProj)(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {n, heads * headDimensions}));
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

VisionBlock::VisionBlock(const MuseVovodadVisionConfiguration& c) {
  norm1 = std::make_shared<tn::LayerNorm>(c.hiddenSize, c.layerNormEps);
  norm2 = std::make_shared<tn::LayerNorm>(c.hiddenSize, c.layerNormEps);
  attention = std::make_shared<VisionAttention>(c.hiddenSize, c.attentionHeads);
  mlp = std::make_shared<VisionMLP>(c.hiddenSize, c.intermediateSize,
                                    PixtralVision::FeedForward::activationAt(c.hiddenAct, "hidden_act"));
  registerModule("norm1", norm1);
  registerModule("norm2", norm2);
  registerModule("attn", attention);
  registerModule("mlp", mlp);
}

// Each half normalises its input and adds its result to the unnormalised stream. The split points
// decide whether this block attends by window or by frame; the block itself is the same for both.
Array VisionBlock::operator()(const Array& x, const std::vector<std::int64_t>& splitPoints, const Array& cos,
                              const Array& sin) const {
  Array h = tensor::add(x, (*attention)((*norm1)(x), splitPoints, cos, sin));
  return tensor::add(h, (*mlp)((*norm2)(h)));
}

VisionModel::VisionModel(const MuseVovodadVisionConfiguration& c)
    : config(c), ropeSpatialDim((c.hiddenSize / c.attentionHeads) / 2) {
  patchEmbedder = std::make_shared<PatchEmbedder>(c);
  lnPre = std::make_shared<tn::LayerNorm>(c.hiddenSize, c.layerNormEps);
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<VisionBlock>(c));
  lnPost = std::make_shared<tn::LayerNorm>(c.hiddenSize, c.layerNormEps);
  registerModule("patch_embedder", patchEmbedder);
  registerModule("ln_pre", lnPre);
  registerModules("layers", layers);
  registerModule("ln_post", lnPost);
}

// Builds the cosine and sine tables, one row per position. Half of the head width belongs to each
// axis, and the step of 2 yields a quarter of the width in frequencies, falling from 1 towards 1 /
// theta.
std::pair<Array, Array> VisionModel::rotary(const Array& positions) const {
  std::vector<float> freq;
  for (std::int64_t e = 0; e < ropeSpatialDim; e += 2)
    freq.push_back(1.0f / std::pow(config.ropeTheta(), float(e) / float(ropeSpatialDim)));
  Array inv(freq, {std::int64_t(freq.size())}, tensor::float32);
  Array p = tensor::asType(positions, tensor::float32);
  Array fx = tensor::outer(tensor::reshape(tensor::slice(p, 1, 0, 1), {-1}), inv);
  Array fy = tensor::outer(tensor::reshape(tensor::slice(p, 1, 1, 2), {-1}), inv);
  // The second half repeats the first because rotateHalf pairs an entry with the one half a head
  // further on, and both members of a pair need the same angle.
  Array emb = tensor::concatenate({fx, fy, fx, fy}, -1);
  return {tensor::cos(emb), tensor::sin(emb)};
}

// Runs all grids through the tower at once and returns one row per merged block. The grids are
// checked against the pixel rows first, then the patches are embedded, put in window order, passed
// through the blocks, put back in raster order and merged.
Array VisionModel::operator()(const Array& pixels, const std::vector<THW>& grids) const {
  const tensor::TwoBytePromptInput twoBytes; // the tower's products keep a prompt's input on two bytes
  const std::int64_t m = config.mergeSize;
  std::int64_t rows = 0;
  for (const THW& g : grids) {
    // pixelShuffle divides height and width by the merge size, so a remainder would break its
    // reshape. A grid with zero frames passes and adds no rows.
    if (g.t < 0 || g.h < 1 || g.w < 1 || g.h % m != 0 || g.w % m != 0)
      throw VLMError::processing("An image grid does not fit the vision tower's pixel shuffle.");
    rows += g.product();
  }
  if (pixels.ndim() != 2 || pixels.shape(0) != rows) throw VLMError::processing("The pixel rows do not match the image grids.");
  // Rows cut with other patch sizes than the tower's (a processor configuration that does not
  // match the model's) would fail deep in the patch embedding.
  const std::int64_t width = config.patchTemporal * 3 * config.patchSize * config.patchSize;
  if (pixels.shape(1) != width)
    throw VLMError::processing("The pixel rows are " + std::to_string(pixels.shape(1)) +
                               " values wide, but the vision tower reads rows of " + std::to_string(width) +
                               " (the processor's patch sizes are not the model's).");
  // Both bound lists begin with 0 and end with the total, which VisionAttention adds itself, so
  // the first and last entries are cut off: {0, 4, 6} becomes {4}.
  std::vector<std::int64_t> frames = cuSeqlens(grids);
  const std::vector<std::int64_t> frameSplits(frames.begin() + 1, frames.end() - 1);
  // The window side, in patches, is the height of the position table.
  auto [perm, windows] = windowIndex(grids, config.positionEmbeddingHeight);
  const std::vector<std::int64_t> windowSplits(windows.begin() + 1, windows.end() - 1);
  Array h = (*patchEmbedder->patchEmbedding)(pixels);
  // Added before any reordering, because the interpolated embeddings are in raster order like the
  // pixel rows.
  h = tensor::add(h, tensor::asType(patchEmbedder->interpolatedPositionEmbeddings(grids), h.dtype()));
  h = (*lnPre)(h);
  Array positions = positionIds(grids);
  std::optional<Array> order;
  if (perm) {
    // Patches and positions are gathered with the same order, so each patch keeps its own rotary
    // angles. The frame split points stay valid afterwards, as the order moves patches only within
    // their frame. Both kinds of block can therefore run on one arrangement.
    order = Array(*perm, {rows}, tensor::int32);
    h = tensor::take(h, *order, 0);
    positions = tensor::take(positions, *order, 0);
  }
  auto [cos, sin] = rotary(positions);
  // Shapes {rows, width} into {1, rows, 1, width}, so one angle row serves all heads of a patch.
  cos = tensor::expandDims(tensor::expandDims(cos, 0), 2);
  sin = tensor::expandDims(tensor::expandDims(sin, 0), 2);
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, config.layerTypes[i] == "full_attention" ? frameSplits : windowSplits, cos, sin);
  // Inverts the order, since pixelShuffle needs raster rows. The order {0, 1, 3, 4, 2, 5} gives
  // {0, 1, 4, 2, 3, 5}: patch 2 was moved to place 4, so row 2 is fetched from there.
  if (perm) {
    std::vector<std::int32_t> restore(perm->size());
    for (size_t k = 0; k < perm->size(); ++k) restore[size_t((*perm)[k])] = std::int32_t(k);
    h = tensor::take(h, Array(restore, {rows}, tensor::int32), 0);
  }
  return pixelShuffle((*lnPost)(h), grids, m);
}

VisionAdapter::VisionAdapter(std::int64_t input, std::int64_t hidden,
                             PixtralVision::FeedForward::Activation activation)
    : activation(activation) {
  fc1 = std::make_shared<tn::Linear>(input, hidden, false);
  fc2 = std::make_shared<tn::Linear>(hidden, hidden, false);
  registerModule("fc1", fc1);
  registerModule("fc2", fc2);
}

// The activation follows both layers, so it also shapes the output that goes to the projection.
Array VisionAdapter::operator()(const Array& x) const {
  using PixtralVision::FeedForward;
  return FeedForward::apply(activation, (*fc2)(FeedForward::apply(activation, (*fc1)(x))));
}

// Bundles the three vision parts. The model constructor takes them out and registers them itself,
// while the on-demand loader keeps the bundle whole, so the names registered here must match the
// ones MuseVovodad uses.
Vision::Vision(const MuseVovodadConfiguration& c) {
  tower = std::make_shared<VisionModel>(c.visionConfiguration);
  adapter = std::make_shared<VisionAdapter>(
      c.outHiddenSize, c.projectorHiddenSize,
      PixtralVision::FeedForward::activationAt(c.projectorHiddenAct, "projector_hidden_act"));
  projection = std::make_shared<tn::Linear>(c.projectorHiddenSize, c.textConfiguration.hiddenSize, false);
  registerModule("vision_tower", tower);
  registerModule("vision_adapter", adapter);
  registerModule("vision_projection", projection);
}

// ---- Text ------------------------------------------------------------------------------------------

namespace {

// Divides by the root mean square along the last axis without a learned gain. It serves the token
// embeddings and, per head, the queries and keys.
Array weightlessNorm(const Array& x, float eps) { return tensor::fast::rmsNorm(x, std::nullopt, eps); }

} // namespace

// The weight is stored as the difference from 1, so zeros mean a gain of 1. Treating it as the
// gain itself would wipe out the output of a fresh layer.
CenteredRMSNorm::CenteredRMSNorm(std::int64_t dimensions, float eps) : weight(tensor::zeros({dimensions})), eps(eps) {
  registerParameter("weight", weight);
}

Array CenteredRMSNorm::operator()(const Array& x) const {
  Array xf = tensor::asType(x, tensor::float32);
  // For {3, 4} the mean square is 12.5 and the factor about 0.283, giving roughly {0.85, 1.13}.
  // The epsilon is added under the root and keeps an all-zero vector finite.
  Array scale = tensor::rsqrt(tensor::add(tensor::mean(tensor::square(xf), -1, true), Array(eps)));
  Array y = tensor::multiply(tensor::multiply(xf, scale), tensor::add(tensor::asType(weight, tensor::float32), Array(1.0f)));
  return tensor::asType(y, x.dtype());
}

TextAttention::TextAttention(const MuseVovodadTextConfiguration& c, std::int64_t layer)
    : heads(c.attentionHeads), kvHeads(c.kvHeads), headDimensions(c.headDimensions), qkScaleFactor(c.qkScaleFactor),
      normEps(c.rmsNormEps) {
  scale = std::pow(float(headDimensions), -0.5f);
  const std::int64_t d = c.hiddenSize;
  // The head width comes from the configuration and need not be hiddenSize / heads, so the
  // projections may widen or narrow the stream. Keys and values may have fewer heads than queries.
  // The gate is as wide as the joined heads because it multiplies their output element by element.
  queryProj = std::make_shared<tn::Linear>(d, heads * headDimensions, c.attentionBias);
  keyProj = std::make_shared<tn::Linear>(d, kvHeads * headDimensions, c.attentionBias);
  valueProj = std::make_shared<tn::Linear>(d, kvHeads * headDimensions, c.attentionBias);
  outputProj = std::make_shared<tn::Linear>(heads * headDimensions, d, c.attentionBias);
  gateProj = std::make_shared<tn::Linear>(d, heads * headDimensions, false);
  // Zero is the one value that turns rotation off. This is independent of the layer type, so a
  // sliding layer may go without rotation if the lists say so.
  const float theta = c.layerRopeTheta[size_t(layer)];
  useRope = theta != 0;
  isSliding = c.layerTypes[size_t(layer)] == "sliding_attention";
  // A layer's own entry only switches its rotation on or off: the published model rotates every
  // such layer at the one rope_theta.
  rope = initializeRope(int(headDimensions), c.ropeTheta(), false, std::nullopt,
                        int(std::clamp<std::int64_t>(c.maxPositionEmbeddings, 0, INT32_MAX)));
  registerModule("q_proj", queryProj);
  registerModule("k_proj", keyProj);
  registerModule("v_proj", valueProj);
  registerModule("o_proj", outputProj);
  registerModule("gate_proj", gateProj);
}

Array TextAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const std::int64_t b = x.shape(0), l = x.shape(1);
  // The reshape comes first so that each head's vector is normalised on its own, not the joined
  // heads together.
  Array q = weightlessNorm(tensor::reshape((*queryProj)(x), {b, l, heads, headDimensions}), normEps);
  // Only the queries are scaled, so the factor enters each query-key product once. The product is
  // taken in float32 and cast back.
  q = tensor::asType(tensor::multiply(tensor::asType(q, tensor::float32), Array(qkScaleFactor)), q.dtype());
  Array k = weightlessNorm(tensor::reshape((*keyProj)(x), {b, l, kvHeads, headDimensions}), normEps);
  Array v = tensor::reshape((*valueProj)(x), {b, l, kvHeads, headDimensions});
  q = tensor::transpose(q, {0, 2, 1, 3});
  k = tensor::transpose(k, {0, 2, 1, 3});
  v = tensor::transpose(v, {0, 2, 1, 3});
  // Rotation comes before the cache update, so the keys handed to the cache already carry their
  // positions and later steps do not rotate them again.
  if (useRope) {
    q = applyRotaryPosition(*rope, q, cache);
    k = applyRotaryPosition(*rope, k, cache);
  }
  Array o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  o = tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {b, l, heads * headDimensions});
  // The gate is computed from the layer input, not from the attention result, and lies between 0
  // and 1. It can fade single channels of single heads before the output projection mixes them.
  o = tensor::multiply(o, tensor::sigmoid((*gateProj)(x)));
  return (*outputProj)(o);
}

TextMLP::TextMLP(std::int64_t dimensions, std::int64_t hidden, PixtralVision::FeedForward::Activation activation)
    : activation(activation) {
  gateProj = std::make_shared<tn::Linear>(dimensions, hidden, false);
  upProj = std::make_shared<tn::Linear>(dimensions, hidden, false);
  downProj = std::make_shared<tn::Linear>(hidden, dimensions, false);
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

// One projection goes through the activation and scales the other element by element before the
// result returns to the model width.
Array TextMLP::operator()(const Array& x) const {
  return (*downProj)(tensor::multiply(PixtralVision::FeedForward::apply(activation, (*gateProj)(x)), (*upProj)(x)));
}

// The two norms that follow a sublayer use postNormEps, the two in front use rmsNormEps; swapping
// them would change the results without any error.
DecoderLayer::DecoderLayer(const MuseVovodadTextConfiguration& c, std::int64_t layer)
    : isSliding(c.layerTypes[size_t(layer)] == "sliding_attention") {
  selfAttention = std::make_shared<TextAttention>(c, layer);
  mlp = std::make_shared<TextMLP>(c.hiddenSize, c.intermediateSize,
                                  PixtralVision::FeedForward::activationAt(c.hiddenActivation, "hidden_activation"));
  inputLayerNorm = std::make_shared<CenteredRMSNorm>(c.hiddenSize, c.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<CenteredRMSNorm>(c.hiddenSize, c.postNormEps);
  preFeedforwardLayerNorm = std::make_shared<CenteredRMSNorm>(c.hiddenSize, c.rmsNormEps);
  postFeedforwardLayerNorm = std::make_shared<CenteredRMSNorm>(c.hiddenSize, c.postNormEps);
  registerModule("self_attn", selfAttention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("pre_feedforward_layernorm", preFeedforwardLayerNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

// Each sublayer is normalised on both sides, and the second norm acts on its output before the
// addition. The running sum itself is never normalised inside a layer.
Array DecoderLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*postAttentionLayerNorm)((*selfAttention)((*inputLayerNorm)(x), mask, cache)));
  return tensor::add(h, (*postFeedforwardLayerNorm)((*mlp)((*preFeedforwardLayerNorm)(h))));
}

TextModel::TextModel(const MuseVovodadTextConfiguration& c) : config(c) {
  embedTokens = std::make_shared<tn::Embedding>(c.vocabularySize, c.hiddenSize);
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<DecoderLayer>(c, i));
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
  // Remembers the first layer of each attention kind, whose cache stands for its kind when the
  // masks are made. Without a sliding layer the second index stays empty, and no sliding mask is
  // built.
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) {
    if (c.layerTypes[size_t(i)] == "full_attention") {
      fullAttentionIndex = i;
      break;
    }
  }
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i)
    if (c.layerTypes[size_t(i)] == "sliding_attention") {
      slidingAttentionIndex = i;
      break;
    }
}

// Normalised embeddings have a root mean square of about 1, the same scale that inputEmbeddings
// gives the image features, so the two can be mixed in one sequence.
Array TextModel::embed(const Array& ids) const { return weightlessNorm((*embedTokens)(ids), config.rmsNormEps); }

// Takes ids or finished embeddings; when both are given, the embeddings win and the ids are
// ignored. Embeddings must already have gone through embed or its equivalent, because they are not
// normalised here.
Array TextModel::operator()(const std::optional<Array>& ids, const std::vector<KVCachePtr>* caches,
                            const std::optional<Array>& embeddings) const {
  if (!ids && !embeddings) throw std::logic_error("one of inputs or inputEmbedding must be non-nil");
  Array h = embeddings ? *embeddings : embed(*ids);
  caches = checkedCaches(caches, layers.size(), "MuseVovodad");
  // Both masks are made once, before the loop, since the layers change their caches as they run.
  // One mask per kind is enough as long as all caches of a kind have advanced equally.
  const MaskMode fullMask = createAttentionMask(h, layerCache(caches, size_t(fullAttentionIndex)), std::nullopt, false);
  std::optional<MaskMode> slidingMask;
  if (slidingAttentionIndex)
    slidingMask = createAttentionMask(h, layerCache(caches, size_t(*slidingAttentionIndex)), config.slidingWindow, false);
  // A layer picks its mask by its own type, while its cache goes strictly by index.
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, layers[i]->isSliding && slidingMask ? *slidingMask : fullMask, layerCache(caches, i));
  return (*norm)(h);
}

LanguageModel::LanguageModel(const MuseVovodadTextConfiguration& c, bool tied)
    : config(c), kvHeads(size_t(c.hiddenLayers), c.kvHeads) {
  model = std::make_shared<TextModel>(c);
  // With tied embeddings there is no output layer, and lmHead stays null; the call operator tests
  // that pointer to choose the embedding table instead.
  if (!tied) lmHead = std::make_shared<tn::Linear>(c.hiddenSize, c.vocabularySize, false);
  registerModule("model", model);
  registerModule("lm_head", lmHead);
}

// The multiplier is applied before the soft cap, so the cap bounds the final values. With a cap of
// 30, a logit of 60 becomes 30 * tanh(2), about 28.9, while 3 stays near 2.99. A cap of zero or
// less leaves the logits as they are.
Array LanguageModel::operator()(const std::optional<Array>& ids, const std::vector<KVCachePtr>* caches,
                                const std::optional<Array>& embeddings) const {
  const Array h = (*model)(ids, caches, embeddings);
  Array logits = tensor::multiply(lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h), Array(config.outputMultiplier));
  if (config.finalLogitSoftcapping > 0) {
    const Array cap(config.finalLogitSoftcapping);
    logits = tensor::multiply(tensor::tanh(tensor::divide(logits, cap)), cap);
  }
  return logits;
}

// Makes one cache per layer in layer order. The type test must match the one in DecoderLayer, or a
// layer would combine a sliding mask with a cache of the other kind. The window is the same one
// that the mask uses.
std::vector<KVCachePtr> LanguageModel::newCache(const GenerateParameters& parameters) const {
  const auto cacheParameters = parameters.kvCacheParameters();
  std::vector<KVCachePtr> caches;
  for (std::int64_t i = 0; i < config.hiddenLayers; ++i)
    caches.push_back(config.layerTypes[size_t(i)] == "sliding_attention"
                         ? makeSlidingWindowKVCache(cacheParameters, config.slidingWindow)
                         : makeAttentionKVCache(cacheParameters));
  return caches;
}

} // namespace muse

// ---- Model ----------------------------------------------------------------------------------------

MuseVovodad::MuseVovodad(MuseVovodadConfiguration configuration) : config(std::move(configuration)) {
  // The outer tie_word_embeddings decides here and counts as false when absent; the flag in the
  // text section is not consulted.
  languageModel = std::make_shared<muse::LanguageModel>(config.textConfiguration, config.tieWordEmbeddings.value_or(false));
  // The bundle is temporary: its three parts are shared into this model and registered at the top
  // level, and they outlive it through those pointers.
  muse::Vision parts(config);
  visionTower = parts.tower;
  visionAdapter = parts.adapter;
  visionProjection = parts.projection;
  registerModule("language_model", languageModel);
  registerModule("vision_tower", visionTower);
  registerModule("vision_adapter", visionAdapter);
  registerModule("vision_projection", visionProjection);
  // The factory captures a copy of the configuration rather than this model, so it does not depend
  // on the model's address or lifetime.
  onDemandVision = std::make_shared<OnDemandComponent<muse::Vision>>(
      ModelComponent::vision(), [c = config] { return std::make_shared<muse::Vision>(c); });
}

// Offers the decoder layers alone for adapters; the vision tower, the embeddings and the output
// head are left out.
std::vector<tn::ModulePtr> MuseVovodad::loraLayers() {
  std::vector<tn::ModulePtr> layers;
  for (const auto& layer : languageModel->model->layers) layers.push_back(layer);
  return layers;
}

std::optional<ReasoningConfig> MuseVovodad::reasoningConfig() const { return DuvoReasoningProtocol::vovodad(); }

// These prefixes must be the names registered in the constructor and in muse::Vision, since they
// select the weights that belong to the vision component.
std::map<ModelComponent, std::vector<CheckpointComponent>> MuseVovodad::modelComponents() const {
  return {{ModelComponent::vision(), CheckpointComponent::modules({"vision_tower", "vision_adapter", "vision_projection"})}};
}

// Returns text embeddings with image features in the placeholder positions. Every image or video
// token takes exactly one feature row, in order of appearance, so the prompt must already hold one
// token for each merged block.
Array MuseVovodad::inputEmbeddings(const Array& idsIn, const std::optional<Array>& pixels, const std::vector<THW>& grids,
                                   const PrefillParameters* encoding) {
  Array ids = idsIn.ndim() == 1 ? tensor::expandDims(idsIn, 0) : idsIn;
  Array e = languageModel->model->embed(ids);
  if (e.ndim() == 2) e = tensor::expandDims(e, 0);
  // A prompt without pixels ends here, so it never loads the vision parts.
  if (!pixels) return e;
  std::shared_ptr<muse::VisionModel> tower = visionTower;
  std::shared_ptr<muse::VisionAdapter> adapter = visionAdapter;
  std::shared_ptr<tn::Linear> projection = visionProjection;
  // If any of the three parts is missing, all three are taken from the loaded bundle rather than
  // mixed with those at hand. The local pointers keep them alive after the bundle pointer goes out
  // of scope.
  if (!tower || !adapter || !projection) {
    auto loaded = onDemandVision->load();
    tower = loaded->tower;
    adapter = loaded->adapter;
    projection = loaded->projection;
  }
  // Pixels take the type of the patch weights so that the first product does not mix types.
  Array x = tensor::asType(*pixels, tower->patchEmbedder->patchEmbedding->weight.dtype());
  Array features = tensor::fast::rmsNorm((*projection)((*adapter)((*tower)(x, grids))), std::nullopt,
                                         config.textConfiguration.rmsNormEps);
  features = tensor::asType(features, e.dtype());
  if (encoding) encoding->encodeImages({features});
  const std::vector<std::int64_t> flat = tensor::asType(ids, tensor::int64).toVector<std::int64_t>();
  const auto total = std::int64_t(flat.size()), rows = features.shape(0), hidden = e.shape(-1);
  std::vector<std::int32_t> source(static_cast<size_t>(total));
  std::int64_t count = 0;
  for (std::int64_t p = 0; p < total; ++p)
    if (flat[size_t(p)] == config.imageTokenId || flat[size_t(p)] == config.videoTokenId) ++count;
  // Checked before the gather: too many tokens would point past the end of the table, and too few
  // would silently drop features.
  if (count != rows)
    throw VLMError::processing("Image features and image tokens do not match: tokens=" + std::to_string(count) +
                               ", features=" + std::to_string(rows));
  std::int64_t k = 0;
  // Chooses a table row for each position. For {5, image, image, 7} the table has text rows 0 to 3
  // and features in rows 4 and 5, so the choice is {0, 4, 5, 3}. k runs on across the flattened
  // batch.
  for (std::int64_t p = 0; p < total; ++p)
    source[size_t(p)] = (flat[size_t(p)] == config.imageTokenId || flat[size_t(p)] == config.videoTokenId)
                            ? std::int32_t(total + k++)
                            : std::int32_t(p);
  Array table = tensor::concatenate({tensor::reshape(e, {total, hidden}), features}, 0);
  return tensor::reshape(tensor::take(table, Array(source, {total}, tensor::int32), 0), e.shape());
}

// Fills the caches from the whole prompt and returns logits, so generation can go on with forward.
PrepareResult MuseVovodad::prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) {
  Array ids = input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0) : input.text.tokens;
  std::optional<Array> pixels;
  std::vector<THW> grids;
  if (input.image) {
    pixels = input.image->pixels;
    if (input.image->frames) grids = *input.image->frames;
  }
  // The full sequence is embedded once, before it is cut into chunks. An image may then straddle a
  // chunk border without the tower running again or the token count being checked against a part
  // of the prompt.
  Array e = inputEmbeddings(ids, pixels, grids, &prefill);
  // An empty list means running without caches, which the language model expects as a null
  // pointer.
  const std::vector<KVCachePtr>* cacheList = caches.empty() ? nullptr : &caches;
  Array logits = prefillInChunks(e.shape(1), caches, prefill, [&](std::int64_t s, std::int64_t end) {
    return (*languageModel)(std::nullopt, cacheList, tensor::slice(e, 1, s, end));
  });
  return PrepareResult{std::nullopt, LMOutput(logits)};
}

// Takes ids alone: images have already reached the caches through prepare, and a placeholder id
// passed here would be embedded like an ordinary token.
LMOutput MuseVovodad::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*languageModel)(ids, caches.empty() ? nullptr : &caches, std::nullopt));
}

// Renames checkpoint keys: "model.language_model.norm.weight" becomes
// "language_model.model.norm.weight", "model.vision_tower.x" becomes "vision_tower.x", and
// "lm_head.weight" becomes "language_model.lm_head.weight". Other keys pass unchanged, so names
// already in the final form survive a second pass.
tn::ArrayMap MuseVovodad::sanitize(tn::ArrayMap weights) const {
  tn::ArrayMap out;
  for (auto& [key, value] : weights) {
    // Stored rotary frequencies are skipped because the model computes them from the configuration
    // and registers no such parameter.
    if (key.find("rotary_emb.inv_freq") != std::string::npos) continue;
    std::string k = key;
    // The longest prefix, 21 characters, must be tested first. The plain "model." branch would
    // otherwise catch these keys too and leave "language_model.norm.weight", without the inner
    // "model." level.
    if (k.rfind("model.language_model.", 0) == 0) k = "language_model.model." + k.substr(21);
    else if (k.rfind("model.", 0) == 0) k = k.substr(6);
    else if (k.rfind("lm_head.", 0) == 0) k = "language_model." + k;
    out[k] = value; // on a collision the later entry wins
  }
  const auto& t = config.textConfiguration;
  // Passes both the value of the tie flag and whether it was given at all, since an absent flag
  // and an explicit false look the same once the default is applied.
  return sanitizeNestedOutputHead(std::move(out), "language_model.", config.tieWordEmbeddings.value_or(false),
                                  languageModel->lmHead, t.hiddenSize, t.vocabularySize, kind(),
                                  config.tieWordEmbeddings.has_value(), "model.embed_tokens.");
}

} // namespace pellucor

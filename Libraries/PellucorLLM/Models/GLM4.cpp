/*
 * Reads and checks a GLM4 configuration, builds the decoder from it and turns token ids into
 * logits. Decoding refuses bad sizes before any module exists; the constructors then build one
 * rotary layer, the blocks, the final norm and, for untied embeddings, an output head. A forward
 * pass embeds the ids, runs the blocks over the optional caches, normalises and projects to the
 * vocabulary. The names given to registerModule are the checkpoint's keys, so they must stay as
 * published even if the members are renamed.
 */
#include "PellucorLLM/Models/GLM4.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;

// With a head width of 128, a factor of 0.5 gives 64 and 0.3 gives 38 (from 38.4). decode tests
// the float product before calling this, because converting a NaN or an out-of-range float to an
// integer is undefined.
int64_t GLM4Configuration::rotaryDimensions() const {
  return int64_t(std::trunc(float(headWidth()) * partialRotaryFactor));
}

GLM4Configuration GLM4Configuration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "GLM4Configuration");
  GLM4Configuration c;
  // Absent keys take the published configuration's defaults (a 9B shape, half of each head turned).
  c.modelType = decoderconfig::readString(j, "model_type", "glm4");
  c.hiddenSize = r.integer("hidden_size", 4096);
  c.hiddenLayers = r.integer("num_hidden_layers", 40);
  c.intermediateSize = r.integer("intermediate_size", 13696);
  c.attentionHeads = r.integer("num_attention_heads", 32);
  c.attentionBias = r.boolean("attention_bias", true);
  // An absent key means 128, not a derived width; a written value below 1 makes headWidth divide
  // instead. The defaults agree either way: 4096 / 32 = 128.
  c.headDim = r.integer("head_dim", 128);
  c.rmsNormEps = r.number("rms_norm_eps", 1.5625e-07f);
  c.vocabularySize = r.integer("vocab_size", 151552);
  c.kvHeads = r.integer("num_key_value_heads", 2);
  c.partialRotaryFactor = r.number("partial_rotary_factor", 0.5f);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.ropeTraditional = r.boolean("rope_traditional", true);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 131072);
  c.hiddenAct = decoderconfig::readGatedActivation(j);

  const int64_t width =
      r.requireDecoderSizes(c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                            c.headDim >= 1 ? std::optional<int64_t>(c.headDim) : std::nullopt, c.vocabularySize);
  // The gate and up projections share one matrix, so its size is twice that of a plain projection
  // and is checked on its own: 13696 × 2 × 4096 = 112,197,632 with the defaults.
  r.requireProduct("intermediate_size", {c.intermediateSize, 2, c.hiddenSize});
  const float rotated = float(width) * c.partialRotaryFactor;
  // The bound is width + 1 because truncation brings anything below it back to the width: for 128,
  // a product of 128.9 still rotates 128 and 129 is refused. The isfinite test is needed as well,
  // since a NaN fails both comparisons and would pass.
  if (!std::isfinite(rotated) || rotated < 0.0f || rotated >= float(width) + 1.0f)
    r.refuse("partial_rotary_factor", "must rotate between 0 and all of the head width " + std::to_string(width));
  // Rotary positions turn features in pairs. A width of 128 with factor 0.4 gives 51 (from 51.2)
  // and is refused.
  if (c.rotaryDimensions() % 2 != 0)
    r.refuse("partial_rotary_factor", "rotated width " + std::to_string(c.rotaryDimensions()) + " must be even");
  c.rotaryLayer(); // a scaling map the rotary factory refuses is refused before any weight
  return c;
}

RotaryLayerPtr GLM4Configuration::rotaryLayer() const {
  const int64_t dims = rotaryDimensions();
  if (dims <= 0) return nullptr;
  return decoderconfig::scaledRotaryLayer(int(dims), ropeTraditional, ropeTheta, ropeScaling,
                                          *ropeMaxPositions(maxPositionEmbeddings));
}

// A scaling map goes out as "rope_scaling" even if it was read from "rope_parameters". head_dim is
// written as stored, so a value below 1 still means a derived width when decoded again.
json GLM4Configuration::encode() const {
  json j{{"model_type", modelType},
              {"hidden_size", hiddenSize},
              {"num_hidden_layers", hiddenLayers},
              {"intermediate_size", intermediateSize},
              {"num_attention_heads", attentionHeads},
              {"attention_bias", attentionBias},
              {"head_dim", headDim},
              {"rms_norm_eps", rmsNormEps},
              {"vocab_size", vocabularySize},
              {"num_key_value_heads", kvHeads},
              {"partial_rotary_factor", partialRotaryFactor},
              {"rope_theta", ropeTheta},
              {"rope_traditional", ropeTraditional},
              {"tie_word_embeddings", tieWordEmbeddings},
              {"max_position_embeddings", maxPositionEmbeddings}};
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

GLM4MLP::GLM4MLP(int64_t hiddenSize, int64_t intermediateSize) {
  gateUp = std::make_shared<tn::Linear>(hiddenSize, 2 * intermediateSize, false);
  down = std::make_shared<tn::Linear>(intermediateSize, hiddenSize, false);
  registerModule("gate_up_proj", gateUp);
  registerModule("down_proj", down);
}

Array GLM4MLP::operator()(const Array& x) const {
  Array y = (*gateUp)(x);
  const int axis = int(y.ndim()) - 1;
  const int64_t half = y.shape(axis) / 2;
  // The first half must be the gate. Swapping the halves would still load and run, but would apply
  // the activation to the wrong features.
  Array gate = tensor::slice(y, axis, 0, half);
  Array up = tensor::slice(y, axis, half, 2 * half);
  return (*down)(tensor::multiply(activation ? activation(gate) : tn::silu(gate), up));
}

GLM4DecoderLayer::GLM4DecoderLayer(const GLM4Configuration& args, const RotaryLayerPtr& rope) {
  const int64_t width = args.headWidth();
  DenseAttentionShape shape;
  shape.hiddenSize = args.hiddenSize;
  shape.heads = args.attentionHeads;
  shape.kvHeads = args.kvHeads;
  shape.headWidth = width;
  shape.qkvBias = args.attentionBias;
  // The usual attention scale, one over the square root of the head width: about 0.0884 for 128.
  shape.scale = std::pow(float(width), -0.5f);
  shape.rope = rope;
  attention = std::make_shared<GLM4Attention>(shape);
  mlp = std::make_shared<GLM4MLP>(args.hiddenSize, args.intermediateSize);
  mlp->activation = decoderconfig::gatedActivation(args.hiddenAct);
  // Each call makes a new RMSNorm, since the four norms of a block carry separate weights.
  auto norm = [&] { return std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps); };
  inputLayerNorm = norm();
  postAttentionLayerNorm = norm();
  postSelfAttnLayerNorm = norm();
  postMlpLayerNorm = norm();
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("post_self_attn_layernorm", postSelfAttnLayerNorm);
  registerModule("post_mlp_layernorm", postMlpLayerNorm);
}

// Each sublayer's output is normalised before it joins the residual sum, while x itself passes
// through unchanged. The MLP reads h, which already holds the attention result, so the two steps
// cannot be swapped.
Array GLM4DecoderLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*postSelfAttnLayerNorm)((*attention)((*inputLayerNorm)(x), mask, cache)));
  return tensor::add((*postMlpLayerNorm)((*mlp)((*postAttentionLayerNorm)(h))), h);
}

GLM4ModelInner::GLM4ModelInner(const GLM4Configuration& args) {
  // Only the leading features of each head turn; no rotation at all when that is none of them.
  // The layer holds no weights, so the blocks share it.
  RotaryLayerPtr rope = args.rotaryLayer();
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<GLM4DecoderLayer>(args, rope));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array GLM4ModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*embedTokens)(ids);
  return (*norm)(decoderconfig::runDecoderBlocks(h, layers, cache, "GLM4Model"));
}

// The first two members read c before it is moved into configuration, and modelType reads
// configuration because c has been moved from by then. This relies on the order in which the class
// declares these members. kvHeadCounts holds one entry per layer: 40 layers with 2 heads give
// forty 2s.
GLM4Model::GLM4Model(GLM4Configuration c)
    : vocabularySize(c.vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads), configuration(std::move(c)),
      modelType(configuration.modelType) {
  model = std::make_shared<GLM4ModelInner>(configuration);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array GLM4Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  // The test is on lmHead, not on tieWordEmbeddings, because sanitize may have built a head for a
  // tied checkpoint.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

tn::ArrayMap GLM4Model::sanitize(tn::ArrayMap weights) const {
  return sanitizeOutputHead(std::move(weights), configuration.tieWordEmbeddings, lmHead, configuration.hiddenSize,
                            configuration.vocabularySize, kind());
}

LMOutput GLM4Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

} // namespace pellucor

/*
 * Turns a MiniCPM configuration into a running decoder and maps token ids to vocabulary logits.
 * Decoding fills in defaults and ends in the validation that the model constructor repeats, so a
 * configuration built by hand is checked as well. The constructor then derives one block shape per
 * layer from it and hands the embedding multiplier to the shared pre-norm decoder. In a call, ids
 * pass through that decoder, are divided by the head divisor and reach either the linear head or
 * the embedding matrix used as one. Which of the two is used depends only on whether lmHead is
 * set.
 */
#include "PellucorLLM/Models/MiniCPM.h"

#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;
using nlohmann::json;

namespace {

// The position limit is capped before the cast because a larger 64-bit value would not fit an int.
// Validation and the block shapes both come through here, so the rotary layer that is checked has
// the same settings as the one that is built.
RotaryLayerPtr makeRope(const MiniCPMConfiguration& c) {
  return initializeRope(int(c.headDim()), c.ropeTheta, false, c.ropeScaling,
                        int(std::min<int64_t>(c.maxPositionEmbeddings, INT32_MAX)));
}

// headDim() divides by the head count, so the configuration must have passed validate() before
// this runs.
PreNormBlockShape miniCPMBlockShape(const MiniCPMConfiguration& args) {
  const int64_t width = args.headDim();
  PreNormBlockShape block;
  block.attention.hiddenSize = args.hiddenSize;
  block.attention.heads = args.attentionHeads;
  block.attention.kvHeads = args.kvHeads;
  block.attention.headWidth = width;
  // The usual 1/sqrt(width) attention factor: a head width of 64 gives 0.125.
  block.attention.scale = std::pow(float(width), -0.5f);
  block.attention.rope = makeRope(args);
  block.intermediateSize = args.intermediateSize;
  block.rmsNormEps = args.rmsNormEps; // the MLP is SiLU-gated whatever "hidden_act" says
  // With scale_depth 1.4 and 49 layers each residual branch is multiplied by 1.4 / 7 = 0.2.
  block.residualMultiplier = args.residualScale();
  return block;
}

} // namespace

MiniCPMConfiguration MiniCPMConfiguration::decode(const json& input) {
  // The reads below go through j, not input, so that rope_theta and rope_scaling are looked up
  // after the rotary settings have been rearranged.
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "MiniCPMConfiguration");
  MiniCPMConfiguration c;
  c.modelType = r.optionalText("model_type").value_or("minicpm");
  c.hiddenSize = r.integer("hidden_size");
  c.hiddenLayers = r.integer("num_hidden_layers");
  c.intermediateSize = r.integer("intermediate_size");
  c.attentionHeads = r.integer("num_attention_heads");
  c.rmsNormEps = r.number("rms_norm_eps");
  c.vocabularySize = r.integer("vocab_size");
  // Without the key there is one key/value head per query head. The fallback needs attentionHeads,
  // so it has to be read first.
  c.kvHeads = r.optionalInteger("num_key_value_heads").value_or(c.attentionHeads);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.maxPositionEmbeddings = r.integer("max_position_embeddings");
  // Falling back to the hidden size makes headDivisor() exactly 1, which leaves the final hidden
  // states as they are.
  c.dimModelBase = r.optionalInteger("dim_model_base").value_or(c.hiddenSize);
  c.scaleDepth = r.number("scale_depth", 1.0f);
  c.scaleEmb = r.number("scale_emb", 1.0f);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.validate();
  return c;
}

// Writes the resolved values, so defaults that decode filled in become explicit keys. Only
// rope_scaling is left out when it is not set.
json MiniCPMConfiguration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["dim_model_base"] = dimModelBase;
  j["scale_depth"] = scaleDepth;
  j["scale_emb"] = scaleEmb;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

// The size check has to come first: makeRope at the end calls headDim(), an integer division by
// the head count.
void MiniCPMConfiguration::validate() const {
  const ConfigurationReader limits = dc::limits("MiniCPMConfiguration");
  const int64_t width = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads,
                                                   kvHeads, std::nullopt, vocabularySize);
  // Only the scaled rotary layers read the position limit; the plain one ignores it.
  if (ropeScaling) limits.requireAtLeast("max_position_embeddings", maxPositionEmbeddings, 1);
  // A zero base would divide the hidden states by infinity.
  if (dimModelBase == 0) limits.refuse("dim_model_base", "must not be 0");
  // The whole head is rotated, hence the width twice. The head count is the key named in a refusal
  // because the width is derived from it.
  dc::requireRotaryDimensions(limits, "num_attention_heads", width, width);
  // Elements of the gate, up and down matrices over all layers, each hidden by intermediate in
  // size.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 3, hiddenSize, intermediateSize});
  // Query and output projections have heads * width * hidden elements each, key and value kvHeads
  // * width * hidden. With 8 heads, 2 key/value heads, width 64 and hidden size 512 that is 2 * 10
  // * 64 * 512 = 655360 per layer.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 2, attentionHeads + kvHeads, width, hiddenSize});
  // The rotary factory's own refusals ("Unsupported RoPE type: ..."), before any layer exists.
  makeRope(*this);
}

// ---- Modules -------------------------------------------------------------------------------

MiniCPMModel::MiniCPMModel(MiniCPMConfiguration c) : configuration(std::move(c)) {
  // Must precede the size_t conversion of the layer count below, where a negative number would
  // become a huge one.
  configuration.validate();
  vocabularySize = configuration.vocabularySize;
  kvHeadCounts.assign(size_t(configuration.hiddenLayers), configuration.kvHeads);
  // The embedding multiplication is skipped when scale_emb is exactly 1.
  std::optional<float> embeddingScale;
  if (configuration.scaleEmb != 1.0f) embeddingScale = configuration.scaleEmb;
  // The layer index is ignored because all layers share one shape, yet each call of the lambda
  // creates a rotary layer of its own.
  model = std::make_shared<MiniCPMModelInner>(configuration.vocabularySize, configuration.hiddenSize,
                                              configuration.hiddenLayers, configuration.rmsNormEps,
                                              [&](int64_t) { return miniCPMBlockShape(configuration); }, embeddingScale);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array MiniCPMModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, dc::checkedCaches(cache, model->layers.size(), "MiniCPMModel"));
  // A hidden size of 2304 with dim_model_base 256 divides the states by 9 before the head.
  const float divisor = configuration.headDivisor();
  if (divisor != 0.0f) h = tensor::divide(h, Array(divisor));
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

// A plain token list [L] becomes a batch of one, [1, L], since the decoder expects two dimensions.
LMOutput MiniCPMModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, &caches));
}

// May set lmHead although the method is const, and the call operator chooses its head by that
// pointer. Weights should therefore pass through here before the first call.
tn::ArrayMap MiniCPMModel::sanitize(tn::ArrayMap weights) const {
  return sanitizeOutputHead(std::move(weights), configuration.tieWordEmbeddings, lmHead, configuration.hiddenSize,
                            configuration.vocabularySize, kind());
}

} // namespace pellucor

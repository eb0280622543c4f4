/*
 * Runs a decoder language model in which a Mamba-2 state-space mixer and rotary self-attention
 * read the same normalized input side by side, followed by a gated feed-forward step. The JSON
 * configuration is decoded first and validated when the inner model is built, because its sizes
 * fix the projection widths, split points and reshapes used later. Token ids go through the
 * embedding, the decoder layers, a final norm and then a separate or tied output head. A layer's
 * cache is a two-entry list, state-space state at 0 and attention cache at 1, and both the cache
 * builders and the forward code rely on that order. Scaling multipliers are folded into the
 * weights by sanitize, which leaves the key multiplier and the tied-head ratio to be applied at
 * run time, so an unconverted checkpoint has to be sanitized before its weights are used.
 */
#include "PellucorLLM/Models/FalconH1.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/Mamba2.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;
using nlohmann::json;

namespace {
// This key and value mark weights whose multipliers are already folded in. modelConversionMetadata
// emits the pair and sanitizeWithMetadata looks for an exact match, so a change to which factors
// sanitize folds needs a new value; otherwise weights saved under the old scheme would be taken as
// current.
constexpr const char* scalingKey = "pellucor.falcon_h1.scaling";
constexpr const char* scalingValue = "attention_qkv_runtime_key_v1";

} // namespace

// ---- Configuration ---------------------------------------------------------------------------

FalconH1Configuration FalconH1Configuration::decode(const json& input) {
  // Passing the field's present value as the fallback keeps the struct's default when a key is
  // absent. Three sizes depend on other fields (mamba_d_ssm, mamba_d_head and head_dim), so they
  // are settled at the end, after their inputs have been read.
  dc::requireObject(input);
  const json j = dc::withRopeParameters(input);
  FalconH1Configuration c;
  c.attentionBias = dc::readBool(j, "attention_bias", c.attentionBias);
  c.attentionDropout = dc::readFloat(j, "attention_dropout", c.attentionDropout);
  c.attentionInMultiplier = dc::readFloat(j, "attention_in_multiplier", c.attentionInMultiplier);
  c.attentionOutMultiplier = dc::readFloat(j, "attention_out_multiplier", c.attentionOutMultiplier);
  c.bosTokenId = dc::readInt(j, "bos_token_id", c.bosTokenId);
  c.embeddingMultiplier = dc::readFloat(j, "embedding_multiplier", c.embeddingMultiplier);
  c.eosTokenId = dc::readInt(j, "eos_token_id", c.eosTokenId);
  c.headDim = dc::readInt(j, "head_dim", c.headDim);
  c.hiddenAct = dc::readGatedActivation(j);
  c.hiddenSize = dc::readInt(j, "hidden_size", c.hiddenSize);
  c.initializerRange = dc::readFloat(j, "initializer_range", c.initializerRange);
  c.intermediateSize = dc::readOptionalInt(j, "intermediate_size");
  c.keyMultiplier = dc::readFloat(j, "key_multiplier", c.keyMultiplier);
  c.lmHeadMultiplier = dc::readFloat(j, "lm_head_multiplier", c.lmHeadMultiplier);
  c.mambaChunkSize = dc::readInt(j, "mamba_chunk_size", c.mambaChunkSize);
  c.mambaConvBias = dc::readBool(j, "mamba_conv_bias", c.mambaConvBias);
  c.mambaDConv = dc::readInt(j, "mamba_d_conv", c.mambaDConv);
  const json* dHead = dc::find(j, "mamba_d_head");
  // A head width given as a number is read as it stands; a missing one or the string "auto" is
  // worked out below from the state-space width and head count.
  const bool autoHead = !dHead || (dHead->is_string() && dHead->get<std::string>() == "auto");
  if (!autoHead) c.mambaDHead = dc::readInt(j, "mamba_d_head");
  // Held in a local until mamba_expand has been read, since the fallback is a product that needs
  // it.
  const std::optional<int64_t> dSSM = dc::readIntOrNull(j, "mamba_d_ssm", c.mambaDSSM);
  c.mambaDState = dc::readInt(j, "mamba_d_state", c.mambaDState);
  c.mambaExpand = dc::readInt(j, "mamba_expand", c.mambaExpand);
  c.mambaNGroups = dc::readInt(j, "mamba_n_groups", c.mambaNGroups);
  c.mambaNHeads = dc::readInt(j, "mamba_n_heads", c.mambaNHeads);
  c.mambaNormBeforeGate = dc::readBool(j, "mamba_norm_before_gate", c.mambaNormBeforeGate);
  c.mambaProjBias = dc::readBool(j, "mamba_proj_bias", c.mambaProjBias);
  c.mambaRMSNorm = dc::readBool(j, "mamba_rms_norm", c.mambaRMSNorm);
  c.mambaUseMLP = dc::readBool(j, "mamba_use_mlp", c.mambaUseMLP);
  c.maxPositionEmbeddings = dc::readInt(j, "max_position_embeddings", c.maxPositionEmbeddings);
  c.mlpBias = dc::readBool(j, "mlp_bias", c.mlpBias);
  c.mlpExpansionFactor = dc::readInt(j, "mlp_expansion_factor", c.mlpExpansionFactor);
  if (auto v = dc::optionalFloats(j, "mlp_multipliers")) c.mlpMultipliers = *v;
  c.modelType = dc::readString(j, "model_type", c.modelType);
  c.numAttentionHeads = dc::readInt(j, "num_attention_heads", c.numAttentionHeads);
  c.numHiddenLayers = dc::readInt(j, "num_hidden_layers", c.numHiddenLayers);
  c.numKeyValueHeads = dc::readInt(j, "num_key_value_heads", c.numKeyValueHeads);
  c.numLogitsToKeep = dc::readInt(j, "num_logits_to_keep", c.numLogitsToKeep);
  c.padTokenId = dc::readInt(j, "pad_token_id", c.padTokenId);
  c.projectorsBias = dc::readBool(j, "projectors_bias", c.projectorsBias);
  c.rmsNormEps = dc::readFloat(j, "rms_norm_eps", c.rmsNormEps);
  c.ropeTraditional = dc::readBool(j, "rope_traditional", c.ropeTraditional);
  // rope_scaling comes in two shapes: an object is kept as a map and must name its kind, while
  // another value is read as a plain factor. At most one of ropeScalingMap and ropeScaling is set
  // here.
  if (const json* scaling = dc::find(j, "rope_scaling"); scaling && scaling->is_object()) {
    c.ropeScalingMap = dc::readRopeMap(j, "rope_scaling");
    if (!c.ropeScalingMap->count("rope_type") && !c.ropeScalingMap->count("type"))
      throw DecodingError("rope_scaling", "rope_scaling must contain either 'type' or 'rope_type'");
  } else if (scaling) {
    c.ropeScaling = dc::readFloat(j, "rope_scaling");
  }
  c.ropeTheta = dc::readFloat(j, "rope_theta", c.ropeTheta);
  c.ssmInMultiplier = dc::readFloat(j, "ssm_in_multiplier", c.ssmInMultiplier);
  if (auto v = dc::optionalFloats(j, "ssm_multipliers")) c.ssmMultipliers = *v;
  c.ssmOutMultiplier = dc::readFloat(j, "ssm_out_multiplier", c.ssmOutMultiplier);
  c.tieWordEmbeddings = dc::readBool(j, "tie_word_embeddings", c.tieWordEmbeddings);
  c.timeStepLimit = dc::optionalFloats(j, "time_step_limit");
  c.torchDtype = dc::readString(j, "torch_dtype", c.torchDtype);
  c.vocabSize = dc::readInt(j, "vocab_size", c.vocabSize);
  // Sizes the published configuration derives when they are absent, null or "auto".
  c.mambaDSSM = dSSM ? *dSSM : dc::checkedProduct(c.mambaExpand, c.hiddenSize, "mamba_expand * hidden_size");
  // With mamba_d_ssm 1536 and 24 heads this gives 64. The division truncates, so 1000 over 24
  // heads gives 41, and validate then refuses it because 41 * 24 is 984. The test for a positive
  // head count avoids dividing by zero and leaves the bad count for validate to report.
  if (autoHead && c.mambaNHeads > 0) c.mambaDHead = c.mambaDSSM / c.mambaNHeads;
  // Derived when the key is absent, so an explicit head_dim may make num_attention_heads *
  // head_dim differ from hidden_size. The attention projections are sized to allow that.
  if (!dc::find(j, "head_dim") && c.numAttentionHeads > 0) c.headDim = c.hiddenSize / c.numAttentionHeads;
  return c;
}

nlohmann::ordered_json FalconH1Configuration::encode() const {
  // ordered_json keeps insertion order, so the keys come out in the order written here. Derived
  // sizes are stored as plain numbers, which means decoding the result reads them back and does
  // not derive them again.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["attention_bias"] = attentionBias;
  j["attention_dropout"] = attentionDropout;
  j["attention_in_multiplier"] = attentionInMultiplier;
  j["attention_out_multiplier"] = attentionOutMultiplier;
  j["bos_token_id"] = bosTokenId;
  j["embedding_multiplier"] = embeddingMultiplier;
  j["eos_token_id"] = eosTokenId;
  j["head_dim"] = headDim;
  j["hidden_act"] = hiddenAct;
  j["hidden_size"] = hiddenSize;
  j["initializer_range"] = initializerRange;
  // Unset optionals are left out, so that decoding the output leaves them unset too.
  if (intermediateSize) j["intermediate_size"] = *intermediateSize;
  j["key_multiplier"] = keyMultiplier;
  j["lm_head_multiplier"] = lmHeadMultiplier;
  j["mamba_chunk_size"] = mambaChunkSize;
  j["mamba_conv_bias"] = mambaConvBias;
  j["mamba_d_conv"] = mambaDConv;
  j["mamba_d_head"] = mambaDHead;
  j["mamba_d_ssm"] = mambaDSSM;
  j["mamba_d_state"] = mambaDState;
  j["mamba_expand"] = mambaExpand;
  j["mamba_n_groups"] = mambaNGroups;
  j["mamba_n_heads"] = mambaNHeads;
  j["mamba_norm_before_gate"] = mambaNormBeforeGate;
  j["mamba_proj_bias"] = mambaProjBias;
  j["mamba_rms_norm"] = mambaRMSNorm;
  j["mamba_use_mlp"] = mambaUseMLP;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["mlp_bias"] = mlpBias;
  j["mlp_expansion_factor"] = mlpExpansionFactor;
  j["mlp_multipliers"] = mlpMultipliers;
  j["model_type"] = modelType;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["num_logits_to_keep"] = numLogitsToKeep;
  j["pad_token_id"] = padTokenId;
  j["projectors_bias"] = projectorsBias;
  j["rms_norm_eps"] = rmsNormEps;
  j["rope_traditional"] = ropeTraditional;
  // The plain factor wins over the map if both are set, the same precedence FalconH1Attention
  // uses.
  if (ropeScaling) j["rope_scaling"] = *ropeScaling;
  else if (ropeScalingMap) j["rope_scaling"] = encodeScalingMap(*ropeScalingMap);
  j["rope_theta"] = ropeTheta;
  j["ssm_in_multiplier"] = ssmInMultiplier;
  j["ssm_multipliers"] = ssmMultipliers;
  j["ssm_out_multiplier"] = ssmOutMultiplier;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (timeStepLimit) j["time_step_limit"] = *timeStepLimit;
  j["torch_dtype"] = torchDtype;
  j["vocab_size"] = vocabSize;
  return j;
}

void FalconH1Configuration::validate() const {
  // Called by the FalconH1ModelInner constructor before it builds a layer. The dc:: qualifier
  // matters: this is the range checker, while the unqualified limits() further down is the member
  // that yields the time-step bounds.
  const auto r = dc::limits("FalconH1Configuration");
  r.requireAtLeast("num_hidden_layers", numHiddenLayers, 1);
  r.requireLayerCount("num_hidden_layers", numHiddenLayers);
  r.requireAtLeast("vocab_size", vocabSize, 1);
  r.requireAtLeast("hidden_size", hiddenSize, 1);
  r.requireProduct("vocab_size * hidden_size", {vocabSize, hiddenSize, 4});
  r.requireAtLeast("num_attention_heads", numAttentionHeads, 1);
  r.requireAtLeast("num_key_value_heads", numKeyValueHeads, 1);
  // Attention shares one key/value head among a whole number of query heads: 8 query heads with 2
  // key/value heads make groups of 4, while 8 with 3 is refused.
  if (numAttentionHeads % numKeyValueHeads != 0) r.refuse("num_key_value_heads", "must divide num_attention_heads");
  r.requireAtLeast("head_dim", headDim, 2);
  // Rotary embedding turns features in pairs, so an odd width would leave one feature without a
  // partner.
  if (headDim % 2 != 0) r.refuse("head_dim", "the rotated head width must be even");
  r.requireProduct("num_attention_heads * head_dim", {numAttentionHeads, headDim, hiddenSize, 4});
  r.requireAtLeast("mamba_n_heads", mambaNHeads, 1);
  r.requireAtLeast("mamba_d_head", mambaDHead, 1);
  r.requireAtLeast("mamba_d_state", mambaDState, 1);
  r.requireAtLeast("mamba_d_conv", mambaDConv, 1);
  r.requireAtLeast("mamba_n_groups", mambaNGroups, 1);
  r.requireAtLeast("mamba_chunk_size", mambaChunkSize, 1);
  // The state-space heads are shared out evenly among the groups that supply B and C.
  if (mambaNHeads % mambaNGroups != 0) r.refuse("mamba_n_groups", "must divide mamba_n_heads");
  // The mixer reshapes a mamba_d_ssm wide slice to heads by head width, which works only if the
  // product is exact. This also catches a remainder lost when decode derived the head width.
  if (r.requireProduct("mamba_n_heads * mamba_d_head", {mambaNHeads, mambaDHead}) != mambaDSSM)
    r.refuse("mamba_d_ssm", "must equal mamba_n_heads * mamba_d_head");
  const int64_t groups = r.requireProduct("mamba_n_groups * mamba_d_state", {2, mambaNGroups, mambaDState});
  // The middle term is the output width of the mixer's in_proj: gate and x at mamba_d_ssm apiece,
  // B and C together in groups, and one dt value per head. It has to agree with FalconH1Mixer and
  // with the length of computeMupVector.
  r.requireProduct("in_proj", {hiddenSize, 2 * mambaDSSM + groups + mambaNHeads, 4});
  r.requireProduct("scan state", {mambaNHeads, mambaDHead, mambaDState, 4});
  // Checks the width that FalconH1MLP really uses, which covers configurations where
  // intermediate_size is unset.
  const int64_t ff = feedForwardWidth();
  r.requireAtLeast("intermediate_size", ff, 1);
  r.requireProduct("intermediate_size", {ff, hiddenSize, 12});
  // sanitize indexes entries 0 and 1 without a test of its own, so a shorter list has to be
  // refused here.
  if (mlpMultipliers.size() < 2) r.refuse("mlp_multipliers", "needs two values (gate and down)");
  // Fewer than five values would make computeMupVector shorter than the rows of in_proj.
  if (ssmMultipliers.size() < 5) r.refuse("ssm_multipliers", "needs five values (z, x, B, C and dt)");
  if (ropeScaling && !(*ropeScaling > 0.0f)) r.refuse("rope_scaling", "must be a positive factor");
  if (!limits().ordered()) r.refuse("time_step_limit", "the lower bound must not exceed the upper bound");
}

Array computeMupVector(const FalconH1Configuration& c) {
  // Builds one factor per output row of in_proj, in the order the mixer splits that output: gate
  // z, x, B, C, dt. With mamba_d_ssm 1536, 2 groups, state size 16 and 24 heads the segments are
  // 1536, 1536, 32, 32 and 24 long, 3160 in total. The order here and the split points in
  // FalconH1Mixer must change together.
  const int64_t gn = dc::checkedProduct(c.mambaNGroups, c.mambaDState, "mamba_n_groups * mamba_d_state");
  const int64_t lengths[] = {c.mambaDSSM, c.mambaDSSM, gn, gn, c.mambaNHeads};
  std::vector<Array> segments;
  for (size_t i = 0; i < 5 && i < c.ssmMultipliers.size(); ++i)
    segments.push_back(tensor::full({lengths[i]}, Array(c.ssmMultipliers[i]), tensor::float32));
  return tensor::concatenate(segments, 0);
}

// ---- Layers ----------------------------------------------------------------------------------

FalconH1RMSNormGated::FalconH1RMSNormGated(int64_t dimensions, float eps, bool normBeforeGate, int64_t groups)
    : weight(tensor::ones({dimensions})), eps(eps), normBeforeGate(normBeforeGate), groups(groups) {
  // The registered name is part of the checkpoint key, here and in the other modules, so renaming
  // it would stop stored weights from matching.
  registerParameter("weight", weight);
}

Array FalconH1RMSNormGated::operator()(const Array& y, const Array& gate) const {
  // The two orders give different results, since normalizing after the gate also rescales the
  // gate's effect. The flag therefore has to match how the weights were trained.
  if (normBeforeGate) return tensor::multiply(groupedRMSNorm(y, weight, eps, groups), tn::silu(gate));
  return groupedRMSNorm(tensor::multiply(y, tn::silu(gate)), weight, eps, groups);
}

namespace {

// Self-attention over rotated queries and keys. The input and output multipliers are expected to
// be inside the projection weights already; the key multiplier is not folded by sanitize and is
// applied here on each call.
class FalconH1Attention : public tn::Module {
public:
  explicit FalconH1Attention(const FalconH1Configuration& c)
      : numHeads(c.numAttentionHeads), numKVHeads(c.numKeyValueHeads), headDim(c.headDim),
        scale(1.0f / std::sqrt(float(c.headDim))), keyMultiplier(c.keyMultiplier) {
    // Projection widths come from head count times head width, not from hidden_size, because
    // head_dim can be configured separately. Keys and values use the smaller key/value head count.
    q = std::make_shared<tn::Linear>(c.hiddenSize, numHeads * headDim, c.attentionBias);
    k = std::make_shared<tn::Linear>(c.hiddenSize, numKVHeads * headDim, c.attentionBias);
    v = std::make_shared<tn::Linear>(c.hiddenSize, numKVHeads * headDim, c.attentionBias);
    o = std::make_shared<tn::Linear>(numHeads * headDim, c.hiddenSize, c.attentionBias);
    registerModule("q_proj", q);
    registerModule("k_proj", k);
    registerModule("v_proj", v);
    registerModule("o_proj", o);
    std::optional<RoPEScalingConfig> scaling = c.ropeScalingMap;
    // A bare factor is turned into the map form that initializeRope takes: 4.0 becomes type
    // "linear" with factor 4.0. It replaces a configured map.
    if (c.ropeScaling) {
      RoPEScalingConfig linear;
      linear["type"] = StringOrNumber(StringOrNumber::Value(std::string("linear")));
      linear["factor"] = StringOrNumber(StringOrNumber::Value(*c.ropeScaling));
      scaling = linear;
    }
    rope = initializeRope(int(headDim), c.ropeTheta, c.ropeTraditional, scaling,
                          ropeMaxPositions(c.maxPositionEmbeddings));
  }
  const char* kind() const override { return "FalconH1Attention"; }
  Array operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
    const int64_t b = x.shape(0), l = x.shape(1);
    // Turns [b, l, n * headDim] into [b, n, l, headDim], so attention runs over positions
    // separately for each head.
    auto split = [&](const Array& a, int64_t n) {
      return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
    };
    // Queries and keys are both rotated before attentionWithCacheUpdate touches the cache, so they
    // see the same cache position. Updating first would shift the rotation of whatever came after
    // it.
    Array queries = applyRotaryPosition(*rope, split((*q)(x), numHeads), cache);
    // The multiplier is applied before the keys reach the cache, so cached keys are already scaled
    // and must not be scaled again when reused.
    Array keys = applyRotaryPosition(*rope, split(tensor::multiply((*k)(x), Array(keyMultiplier)), numKVHeads), cache);
    Array out = attentionWithCacheUpdate(queries, keys, split((*v)(x), numKVHeads), cache, scale, mask);
    // Puts the position axis back ahead of the heads before merging them; reshaping straight from
    // [b, heads, l, headDim] would mix values from different positions.
    return (*o)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, numHeads * headDim}));
  }
  int64_t numHeads, numKVHeads, headDim;
  float scale, keyMultiplier;
  std::shared_ptr<tn::Linear> q, k, v, o;
  RotaryLayerPtr rope;
};


// The state-space half of a layer. One projection yields the gate, the convolution input and the
// per-head time steps; the convolved part is split into x, B and C for ssmUpdate, and the result
// is gated and projected back. Cache slot 0 holds the trailing convolution inputs and slot 1 the
// recurrent state.
class FalconH1Mixer : public tn::Module {
public:
  explicit FalconH1Mixer(const FalconH1Configuration& c)
      : numHeads(c.mambaNHeads), ssmStateSize(c.mambaDState), convKernelSize(c.mambaDConv),
        intermediateSize(c.mambaDSSM), nGroups(c.mambaNGroups), headDim(c.mambaDHead), chunkSize(c.mambaChunkSize),
        convDim(c.mambaDSSM + 2 * c.mambaNGroups * c.mambaDState), timeStepLimit(c.limits()),
        activation(dc::gatedActivation(c.hiddenAct)) {
    if (c.mambaRMSNorm) {
      norm = std::make_shared<FalconH1RMSNormGated>(intermediateSize, c.rmsNormEps, c.mambaNormBeforeGate, nGroups);
      registerModule("norm", norm);
    }
    // Depthwise, with one group per channel, and without padding of its own: applyConv prepends
    // the history itself. Padding here as well would lengthen the output and break the reshapes to
    // l positions.
    conv1d = std::make_shared<tn::Conv1d>(convDim, convDim, convKernelSize, 1, 0, 1, convDim, c.mambaConvBias);
    inProj = std::make_shared<tn::Linear>(c.hiddenSize, intermediateSize + convDim + numHeads, c.mambaProjBias);
    dtBias = tensor::ones({numHeads});
    // The end of the range is exclusive, so 3 heads start as log 1, log 2 and log 3. These are
    // starting values for a registered parameter.
    aLog = tensor::log(tensor::arange(1.0, double(numHeads + 1), 1.0, tensor::float32));
    D = tensor::ones({numHeads});
    outProj = std::make_shared<tn::Linear>(intermediateSize, c.hiddenSize, c.projectorsBias);
    registerModule("conv1d", conv1d);
    registerModule("in_proj", inProj);
    registerParameter("dt_bias", dtBias);
    registerParameter("A_log", aLog);
    registerParameter("D", D);
    registerModule("out_proj", outProj);
  }
  const char* kind() const override { return "FalconH1Mixer"; }

  // Runs the convolution causally by putting the previous kernel - 1 inputs, or zeros at the start
  // of a sequence, in front of x. With kernel 4 and 5 new positions the padded length is 8 and the
  // output is again 5 long. It also saves the tail for the next call, so feeding a sequence in
  // chunks gives the same windows as feeding it whole.
  Array applyConv(const Array& x, MambaCache* cache) const {
    const int64_t keep = convKernelSize - 1;
    std::optional<Array> prev;
    if (cache && (*cache)[0]) prev = (*cache)[0]->asType(x.dtype());
    if (!prev) prev = tensor::zeros({x.shape(0), keep, x.shape(2)}, x.dtype());
    Array padded = keep > 0 ? tensor::concatenate({*prev, x}, 1) : x;
    if (cache) {
      const int64_t T = padded.shape(1);
      // Rows with different valid lengths need different tails. With kernel 4 and 5 new positions,
      // a row of length 3 takes padded positions 3 to 5, which are its inputs 0 to 2, and not the
      // filler after them. A length of 0 takes positions 0 to 2, leaving the previous state
      // unchanged, and longer lengths are clipped to 5.
      if (auto lengths = cache->currentLengths(); lengths && keep > 0) {
        // Each row's state ends at its own last valid input.
        Array ends = tensor::clip(lengths->asType(tensor::int32), Array(int32_t(0)), Array(int32_t(T - keep)));
        Array positions = tensor::add(tensor::reshape(ends, {-1, 1}), tensor::reshape(tensor::arange(int(keep)), {1, keep}));
        // The gather needs an index for each channel, so the per-row positions are repeated across
        // the last axis.
        Array index = tensor::broadcastTo(tensor::expandDims(positions, -1), {padded.shape(0), keep, padded.shape(2)});
        cache->setSlot(0, tensor::contiguous(tensor::takeAlong(padded, index, 1)));
      } else {
        // Without row lengths the tail is the same for the whole batch. For a kernel of 1 there is
        // no history and the stored slice is empty.
        cache->setSlot(0, tensor::contiguous(tensor::slice(padded, 1, std::max<int64_t>(T - keep, 0), T)));
      }
    }
    return activation ? activation((*conv1d)(padded)) : tn::silu((*conv1d)(padded));
  }

  Array operator()(const Array& x, MambaCache* cache, const std::optional<Array>& mask) const {
    const int64_t b = x.shape(0), l = x.shape(1);
    // The numbers are split points, not sizes. With mamba_d_ssm 1536 and a convolution width of
    // 1600, the gate is 0 to 1536, the convolution input 1536 to 3136, and dt the rest.
    auto parts = tensor::split((*inProj)(x), tensor::Shape{intermediateSize, intermediateSize + convDim}, -1);
    Array xBC = parts[1];
    // Masked positions are zeroed before the convolution, since its window would otherwise carry
    // padding values into neighbouring valid positions.
    if (mask) xBC = tensor::where(tensor::expandDims(*mask, -1), xBC, tensor::zerosLike(xBC));
    xBC = applyConv(xBC, cache);
    auto s = tensor::split(xBC, tensor::Shape{intermediateSize, intermediateSize + nGroups * ssmStateSize}, -1);
    // Without a cache the state stays empty and the scan starts afresh. The lengths are read here,
    // before advance below, so the scan works with the same values applyConv used for this chunk.
    std::optional<Array> state, lengths;
    if (cache) {
      state = (*cache)[1];
      lengths = cache->currentLengths();
    }
    auto [y, next] = ssmUpdate(tensor::reshape(s[0], {b, l, numHeads, headDim}), aLog,
                               tensor::reshape(s[1], {b, l, nGroups, ssmStateSize}),
                               tensor::reshape(s[2], {b, l, nGroups, ssmStateSize}), D, parts[2], dtBias, state,
                               timeStepLimit, mask, lengths, chunkSize);
    // Bookkeeping comes last: applyConv and ssmUpdate have both used the cache's current lengths
    // by now, and the move by l positions must happen once per call.
    if (cache) {
      cache->setSlot(1, next);
      cache->advance(l);
      cache->setOffset(cache->offset() + l);
    }
    Array out = tensor::reshape(y, {b, l, intermediateSize});
    // The gate is applied on both paths: inside the norm module when there is one, directly
    // otherwise.
    out = norm ? (*norm)(out, parts[0]) : tensor::multiply(out, tn::silu(parts[0]));
    return (*outProj)(out);
  }

  int64_t numHeads, ssmStateSize, convKernelSize, intermediateSize, nGroups, headDim, chunkSize, convDim;
  SSMTimeStepLimit timeStepLimit;
  std::function<Array(const Array&)> activation; // after the convolution; none: silu
  // Null unless mamba_rms_norm is set.
  std::shared_ptr<FalconH1RMSNormGated> norm;
  std::shared_ptr<tn::Conv1d> conv1d;
  std::shared_ptr<tn::Linear> inProj, outProj;
  Array dtBias, aLog, D;
};

// Gated feed-forward block: the activated gate projection scales the up projection element by
// element before down_proj. The two mlp_multipliers are absent here because sanitize folds them
// into gate_proj and down_proj; the gate's factor has to act before the activation, so it can't be
// merged into the other one.
class FalconH1MLP : public tn::Module {
public:
  explicit FalconH1MLP(const FalconH1Configuration& c) : activation(dc::gatedActivation(c.hiddenAct)) {
    const int64_t f = c.feedForwardWidth();
    gate = std::make_shared<tn::Linear>(c.hiddenSize, f, c.mlpBias);
    up = std::make_shared<tn::Linear>(c.hiddenSize, f, c.mlpBias);
    down = std::make_shared<tn::Linear>(f, c.hiddenSize, c.mlpBias);
    registerModule("gate_proj", gate);
    registerModule("up_proj", up);
    registerModule("down_proj", down);
  }
  const char* kind() const override { return "FalconH1MLP"; }
  Array operator()(const Array& x) const {
    Array g = (*gate)(x);
    return (*down)(tensor::multiply((*up)(x), activation ? activation(g) : tn::silu(g)));
  }
  std::function<Array(const Array&)> activation; // none: silu
  std::shared_ptr<tn::Linear> gate, up, down;
};

} // namespace

// One layer with two residual steps. The mixer and attention read the same normalized input and
// their outputs are added to x together, so neither sees the other's result; the feed-forward step
// then works on that sum with a norm of its own.
class FalconH1DecoderLayer : public tn::Module {
public:
  explicit FalconH1DecoderLayer(const FalconH1Configuration& c) {
    feedForward = std::make_shared<FalconH1MLP>(c);
    mamba = std::make_shared<FalconH1Mixer>(c);
    selfAttn = std::make_shared<FalconH1Attention>(c);
    inputLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
    preFFLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
    registerModule("feed_forward", feedForward);
    registerModule("mamba", mamba);
    registerModule("self_attn", selfAttn);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("pre_ff_layernorm", preFFLayerNorm);
  }
  const char* kind() const override { return "FalconH1DecoderLayer"; }
  Array operator()(const Array& x, CacheList* cache, const MaskMode& attnMask,
                   const std::optional<Array>& mambaMask) const {
    Array h = (*inputLayerNorm)(x);
    // Entry 0 must be a MambaCache. If the cast fails, the mixer gets null and runs without stored
    // state.
    Array m = (*mamba)(h, cache ? dynamic_cast<MambaCache*>((*cache)[0].get()) : nullptr, mambaMask);
    Array a = (*selfAttn)(h, attnMask, cache ? (*cache)[1].get() : nullptr);
    Array r = tensor::add(tensor::add(x, m), a);
    return tensor::add(r, (*feedForward)((*preFFLayerNorm)(r)));
  }
  std::shared_ptr<FalconH1MLP> feedForward;
  std::shared_ptr<FalconH1Mixer> mamba;
  std::shared_ptr<FalconH1Attention> selfAttn;
  std::shared_ptr<tn::RMSNorm> inputLayerNorm, preFFLayerNorm;
};

// ---- Model -----------------------------------------------------------------------------------

FalconH1ModelInner::FalconH1ModelInner(const FalconH1Configuration& c) {
  // Validation comes before the multiplier vector and the layers are built, because both take
  // their sizes from the configuration.
  c.validate();
  // Kept as a plain member, not registered as a parameter; sanitize reads it to scale the in_proj
  // rows.
  mupVector = computeMupVector(c);
  for (int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<FalconH1DecoderLayer>(c));
  embedTokens = std::make_shared<tn::Embedding>(c.vocabSize, c.hiddenSize);
  finalLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  registerModules("layers", layers);
  registerModule("embed_tokens", embedTokens);
  registerModule("final_layernorm", finalLayerNorm);
}

Array FalconH1ModelInner::operator()(const Array& embeddings, const std::vector<KVCachePtr>* caches) const {
  Array x = embeddings;
  // Yields null both when there are no caches and when an entry is not a CacheList, so callers
  // test one pointer.
  auto list = [&](size_t i) { return caches ? dynamic_cast<CacheList*>((*caches)[i].get()) : nullptr; };
  CacheList* first = list(0);
  // Both masks are built once from the first layer's caches, before a layer advances them, and
  // reused in the whole stack. This relies on the layers' caches standing at the same position.
  std::optional<Array> mambaMask;
  if (first)
    if (auto* mamba = dynamic_cast<MambaCache*>((*first)[0].get())) mambaMask = mamba->makeMask(x.shape(1));
  MaskMode attnMask = createAttentionMask(x, first ? (*first)[1].get() : nullptr, std::nullopt, false);
  for (size_t i = 0; i < layers.size(); ++i) x = (*layers[i])(x, list(i), attnMask, mambaMask);
  return (*finalLayerNorm)(x);
}

FalconH1Model::FalconH1Model(FalconH1Configuration c) : configuration(std::move(c)) {
  // Built from the member, since the constructor argument has been moved from by this point.
  model = std::make_shared<FalconH1ModelInner>(configuration);
  vocabularySize = configuration.vocabSize;
  kvHeadCounts.assign(size_t(configuration.numHiddenLayers), configuration.numKeyValueHeads);
  registerModule("model", model);
  // With tied embeddings lmHead stays null, and the call operator takes that as the sign to
  // project through the embedding matrix.
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabSize, false);
  registerModule("lm_head", lmHead);
}

Array FalconH1Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache,
                                std::optional<int64_t> logitsToKeep) const {
  cache = dc::checkedCaches(cache, model->layers.size(), "FalconH1Model");
  // One entry of the wrong type drops the whole cache for this call, so layers can't run partly
  // with history and partly without.
  if (cache)
    for (const auto& entry : *cache)
      if (!dynamic_cast<CacheList*>(entry.get())) {
        cache = nullptr; // not this model's cache layout: run as a fresh sequence
        break;
      }
  Array x = (*model)((*model->embedTokens)(ids), cache);
  // A count given by the caller overrides the configured one, and 0 or less keeps the logits of
  // the whole sequence. With 10 positions, keep 1 slices 9 to 10, and keep 20 is clamped to start
  // at 0. Slicing before the head avoids computing unwanted vocabulary rows.
  const int64_t keep = logitsToKeep.value_or(configuration.numLogitsToKeep);
  const int64_t l = x.shape(1);
  if (keep > 0) x = tensor::slice(x, 1, std::max<int64_t>(l - keep, 0), l);
  // No factor here: sanitize has folded lm_head_multiplier into these weights.
  if (lmHead) return (*lmHead)(x);
  // The shared matrix already carries embedding_multiplier from sanitize, so it is divided out
  // again before the head's own factor applies. With multipliers 5 and 0.04 the ratio is 0.008.
  return tensor::multiply(model->embedTokens->asLinear(x),
                          Array(configuration.lmHeadMultiplier / configuration.embeddingMultiplier));
}

LMOutput FalconH1Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // A one-dimensional token list gains a batch axis of 1, since the layers read shape(0) as batch
  // and shape(1) as length. The empty last argument falls back to num_logits_to_keep.
  const Array& tokens = input.tokens;
  return LMOutput((*this)(tokens.ndim() == 1 ? tensor::expandDims(tokens, 0) : tokens, &caches, std::nullopt));
}

std::vector<KVCachePtr> FalconH1Model::newCache(const GenerateParameters& parameters) const {
  // A bounded cache when a capacity is set; otherwise affine quantization from the first
  // position when the settings ask for it, else a growing cache.
  const KVCacheParameters p = parameters.kvCacheParameters();
  // The attention cache kind is chosen once, then copied for each layer so that layers don't share
  // one cache object. A null result from makeAffineKVCacheFromStart means quantization does not
  // apply, and the growing cache is used.
  KVCachePtr prototype;
  if (p.effectiveKVCacheCapacity()) prototype = makeAttentionKVCache(p);
  else if (!(prototype = makeAffineKVCacheFromStart(p, configuration.headDim))) prototype = std::make_shared<KVCacheSimple>();
  std::vector<KVCachePtr> caches;
  for (size_t i = 0; i < model->layers.size(); ++i)
    caches.push_back(std::make_shared<CacheList>(std::vector<KVCachePtr>{std::make_shared<MambaCache>(), prototype->copy()}));
  return caches;
}

std::vector<KVCachePtr> FalconH1Model::makeCache() const {
  // Takes no settings, so the attention half is a plain growing cache. The entry order must match
  // newCache and FalconH1DecoderLayer.
  std::vector<KVCachePtr> caches;
  for (size_t i = 0; i < model->layers.size(); ++i)
    caches.push_back(std::make_shared<CacheList>(
        std::vector<KVCachePtr>{std::make_shared<MambaCache>(), std::make_shared<KVCacheSimple>()}));
  return caches;
}

tn::ArrayMap FalconH1Model::sanitizeWithMetadata(tn::ArrayMap weights,
                                                 const std::map<std::string, std::string>& metadata) const {
  // Weights carrying the marker return with just the lm_head filter applied. Folding is
  // multiplication in place of the old value, so a second pass would square the factors.
  weights = filterLMHeadWeights(weights, configuration.tieWordEmbeddings);
  auto marker = metadata.find(scalingKey);
  if (marker != metadata.end() && marker->second == scalingValue) return weights;
  return sanitize(std::move(weights));
}

tn::ArrayMap FalconH1Model::sanitize(tn::ArrayMap weights) const {
  weights = filterLMHeadWeights(weights, configuration.tieWordEmbeddings);
  // The first layer's convolution weight shows whether conversion is still due. A shape of [1600,
  // 1, 4] has its kernel on the last axis and goes on; [1600, 4, 1] is already in the layout this
  // model uses, so the weights are returned without scaling.
  auto conv = weights.find("model.layers.0.mamba.conv1d.weight");
  if (weights.empty() || conv == weights.end()) return weights;
  if (conv->second.ndim() != 3 || conv->second.shape(1) >= conv->second.shape(-1)) return weights;
  const auto& c = configuration;
  const Array mup = model->mupVector;
  // Each multiplier folds into the projection it scales. The published model multiplies the
  // outputs of the last five, their biases included; the query, key and value multiplier scales
  // their input, so those biases stay as they are.
  struct Fold {
    const char* projection;
    float factor;
    // Whether the factor also applies to this projection's bias: yes where it scales the output,
    // no where it scales the input.
    bool bias;
  };
  // Matching is by key suffix and the first hit wins, so a new entry must not be a suffix of
  // another projection's name. k_proj gets the input multiplier alone, because key_multiplier is
  // applied in FalconH1Attention.
  const Fold folds[] = {{"embed_tokens", c.embeddingMultiplier, false}, {"lm_head", c.lmHeadMultiplier, false},
                        {"q_proj", c.attentionInMultiplier, false},   {"k_proj", c.attentionInMultiplier, false},
                        {"v_proj", c.attentionInMultiplier, false},   {"o_proj", c.attentionOutMultiplier, true},
                        {"out_proj", c.ssmOutMultiplier, true},       {"gate_proj", c.mlpMultipliers[0], true},
                        {"down_proj", c.mlpMultipliers[1], true}};
  tn::ArrayMap out;
  // Each tensor takes exactly one path: a single factor, row scaling for in_proj, an axis swap for
  // three-dimensional convolution weights, or an unchanged copy.
  for (const auto& [key, value] : weights) {
    const bool weight = key.ends_with(".weight"), bias = key.ends_with(".bias");
    const Fold* fold = nullptr;
    for (const Fold& f : folds)
      if ((weight || (bias && f.bias)) && key.ends_with(std::string(f.projection) + (weight ? ".weight" : ".bias"))) {
        fold = &f;
        break;
      }
    if (fold) out[key] = tensor::multiply(value, Array(fold->factor));
    else if (key.ends_with("in_proj.weight") || key.ends_with("in_proj.bias")) {
      // Rows scaled by the muP vector; the weight also by ssm_in_multiplier, which the published
      // model applies to the projection's input.
      if (value.ndim() != (weight ? 2 : 1) || value.shape(0) != mup.shape(0))
        throw ModelFactoryError::invalidConfiguration(key + " does not match the mixer's input projection rows");
      // For a row factor of 0.5 and ssm_in_multiplier 2, the weight row is scaled by 1.0 and the
      // bias by 0.5, since a factor on the input does not reach the bias. The cast keeps the
      // scaling in the checkpoint tensor's own type.
      Array rows = (weight ? tensor::multiply(mup, Array(c.ssmInMultiplier)) : mup).asType(value.dtype());
      // Reshaping to [rows, 1] scales whole rows of the weight; a flat vector would be lined up
      // with the columns instead.
      out[key] = tensor::multiply(value, weight ? tensor::reshape(rows, {mup.shape(0), 1}) : rows);
    } else if (key.find("conv1d.weight") != std::string::npos && value.ndim() == 3)
      out[key] = tensor::swapAxes(value, 1, 2);
    else out[key] = value;
  }
  return out;
}

std::map<std::string, std::string> FalconH1Model::modelConversionMetadata() const {
  // Saved along with converted weights, this lets sanitizeWithMetadata skip the folding when they
  // are loaded again.
  return {{scalingKey, scalingValue}};
}

} // namespace pellucor

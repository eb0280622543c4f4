/*
 * Builds and runs a decoder that mixes attention blocks with selective state-space blocks, each
 * followed by a dense or a mixture-of-experts feed-forward part. Decoding the configuration
 * settles the block type of each layer and the time-step rank, and the constructors rely on both
 * being set. Token ids pass through the embedding, the blocks in order, a final norm and then the
 * output head. Caches run parallel to the blocks: an attention block uses a key-value cache, a
 * state-space block a two-slot cache of convolution inputs and scan state. Checkpoint weights go
 * through sanitize so that their names and shapes fit the module tree registered here.
 */
#include "PellucorLLM/Models/Jamba.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorCommon/Models/TopKRouting.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/Mamba2.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;
using nlohmann::json;

// ---- Configuration ---------------------------------------------------------------------------

JambaConfiguration JambaConfiguration::decode(const json& j) {
  // Reading comes first and checking second: the values are collected with their defaults, then
  // tested in an order that keeps later divisions, remainders and allocations from meeting a zero
  // or an oversized count.
  dc::requireObject(j);
  JambaConfiguration c;
  // Absent keys take the published configuration's defaults (Jamba v0.1's shape: attention in
  // layer 4 of every 8, experts in every other layer); "auto" or no time-step rank is
  // ceil(hidden_size / 16).
  c.modelType = dc::readString(j, "model_type", "jamba");
  c.hiddenSize = dc::readInt(j, "hidden_size", 4096);
  c.intermediateSize = dc::readInt(j, "intermediate_size", 14336);
  c.numHiddenLayers = dc::readInt(j, "num_hidden_layers", 32);
  c.numAttentionHeads = dc::readInt(j, "num_attention_heads", 32);
  c.numKeyValueHeads = dc::readInt(j, "num_key_value_heads", 8);
  c.attnLayerOffset = dc::readInt(j, "attn_layer_offset", 4);
  c.attnLayerPeriod = dc::readInt(j, "attn_layer_period", 8);
  c.expertLayerOffset = dc::readInt(j, "expert_layer_offset", 1);
  c.expertLayerPeriod = dc::readInt(j, "expert_layer_period", 2);
  c.mambaDConv = dc::readInt(j, "mamba_d_conv", 4);
  c.mambaDState = dc::readInt(j, "mamba_d_state", 16);
  c.mambaExpand = dc::readInt(j, "mamba_expand", 2);
  c.numExperts = dc::readInt(j, "num_experts", 16);
  c.numExpertsPerTok = dc::readInt(j, "num_experts_per_tok", 2);
  c.rmsNormEps = dc::readFloat(j, "rms_norm_eps", 1e-6f);
  c.maxPositionEmbeddings = dc::readInt(j, "max_position_embeddings", 262144);
  c.vocabSize = dc::readInt(j, "vocab_size", 65536);
  const json* rank = dc::find(j, "mamba_dt_rank");
  // Clearing the pointer sends "auto" down the same path as an absent key. Another string stays
  // non-null and goes to readInt as it is.
  if (rank && rank->is_string() && rank->get<std::string>() == "auto") rank = nullptr;
  // The division is done in double so that ceil can round up: a hidden size of 4096 gives 256, and
  // 4100 gives 256.25 and so 257.
  c.mambaDtRank = rank ? dc::readInt(j, "mamba_dt_rank") : int64_t(std::ceil(double(c.hiddenSize) / 16.0));
  c.mambaProjBias = dc::readBool(j, "mamba_proj_bias", false);
  c.mambaConvBias = dc::readBool(j, "mamba_conv_bias", true);
  c.layersBlockType = dc::readStrings(j, "layers_block_type");
  // Untied unless the configuration ties, as the published model reads it.
  c.tieWordEmbeddings = dc::readBool(j, "tie_word_embeddings", false);
  c.hiddenAct = dc::readGatedActivation(j);

  ConfigurationReader r(j, "JambaConfiguration");
  // This runs before the loop below, which appends one string per layer and so must not start from
  // an unchecked count.
  r.requireLayerCount("num_hidden_layers", c.numHiddenLayers);
  // An explicit list wins, and the attention offset and period are then not consulted. With the
  // defaults (32 layers, period 8, offset 4) the derived list has attention at layers 4, 12, 20
  // and 28 and "mamba" at the other 28. The period is checked first because it is the divisor of
  // the remainder.
  if (!c.layersBlockType) {
    if (c.attnLayerPeriod < 1) r.refuse("attn_layer_period", "must be positive");
    std::vector<std::string> types;
    for (int64_t i = 0; i < c.numHiddenLayers; ++i)
      types.push_back(i % c.attnLayerPeriod == c.attnLayerOffset ? "attention" : "mamba");
    c.layersBlockType = types;
  }
  // The list, whether given or derived, decides how many blocks are built, so its own length is
  // checked as well as num_hidden_layers.
  r.requireLayerCount("layers_block_type", int64_t(c.layersBlockType->size()));
  r.requireAtLeast("vocab_size", c.vocabSize, 1);
  r.requireAtLeast("hidden_size", c.hiddenSize, 1);
  r.requireAtLeast("intermediate_size", c.intermediateSize, 1);
  r.requireProduct("vocab_size * hidden_size", {c.vocabSize, c.hiddenSize, 4});
  bool attention = false, mamba = false;
  // The conditional picks which flag to set. Any type other than "attention" counts as a
  // state-space layer, the same rule the decoder layer applies. The flags limit the checks below
  // to the block kinds in use, so a model with no attention layer is not refused for its head
  // counts.
  for (const auto& type : *c.layersBlockType) (type == "attention" ? attention : mamba) = true;
  if (attention) {
    r.requireAtLeast("num_attention_heads", c.numAttentionHeads, 1);
    r.requireAtLeast("num_key_value_heads", c.numKeyValueHeads, 1);
    // Both counts are known to be at least 1 here, so the remainder is defined. Divisibility lets
    // each key-value head serve a whole number of query heads: 32 over 8 gives 4.
    if (c.numAttentionHeads % c.numKeyValueHeads != 0) r.refuse("num_key_value_heads", "must divide num_attention_heads");
    // Tests the width of one head rather than the head count. A hidden size of 16 with 32 heads
    // would divide to 0 and is refused under this key.
    r.requireAtLeast("num_attention_heads", c.hiddenSize / c.numAttentionHeads, 1);
  }
  if (mamba) {
    // A kernel of at least 2 leaves at least one past position to carry between calls, since the
    // mixer keeps kernel size minus 1 of them.
    r.requireAtLeast("mamba_d_conv", c.mambaDConv, 2);
    r.requireAtLeast("mamba_d_state", c.mambaDState, 1);
    r.requireAtLeast("mamba_expand", c.mambaExpand, 1);
    r.requireAtLeast("mamba_dt_rank", *c.mambaDtRank, 1);
    const int64_t inner = r.requireProduct("mamba_expand * hidden_size", {c.mambaExpand, c.hiddenSize});
    r.requireProduct("A_log", {inner, c.mambaDState, 4});
    r.requireProduct("in_proj", {inner, 2 * c.hiddenSize, 4});
  }
  // Fewer than two experts means dense layers throughout, as in isSparseLayer, so the expert
  // settings are left unchecked in that case.
  if (c.numExperts >= 2) {
    if (c.expertLayerPeriod < 1) r.refuse("expert_layer_period", "must be positive");
    r.requireAtLeast("num_experts_per_tok", c.numExpertsPerTok, 1);
    // The router picks this many distinct experts by partitioning the expert axis, which needs the
    // count to fit within that axis.
    if (c.numExpertsPerTok > c.numExperts) r.refuse("num_experts_per_tok", "must not exceed num_experts");
    r.requireProduct("experts", {c.numExperts, c.intermediateSize, c.hiddenSize, 12});
  }
  return c;
}

// Writes the resolved values, not the original wording. After decode, "auto" comes back as a
// number and the layer list is written out, so decoding the result again takes the list and not
// the attention period.
nlohmann::ordered_json JambaConfiguration::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["attn_layer_offset"] = attnLayerOffset;
  j["attn_layer_period"] = attnLayerPeriod;
  j["expert_layer_offset"] = expertLayerOffset;
  j["expert_layer_period"] = expertLayerPeriod;
  j["mamba_d_conv"] = mambaDConv;
  j["mamba_d_state"] = mambaDState;
  j["mamba_expand"] = mambaExpand;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["rms_norm_eps"] = rmsNormEps;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["vocab_size"] = vocabSize;
  if (mambaDtRank) j["mamba_dt_rank"] = *mambaDtRank;
  j["mamba_proj_bias"] = mambaProjBias;
  j["mamba_conv_bias"] = mambaConvBias;
  if (layersBlockType) j["layers_block_type"] = *layersBlockType;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  // Written just when it differs from "silu", so the usual activation leaves no key behind.
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// With the default period 2 and offset 1, layers 1, 3, 5 and so on hold experts. The period test
// must come before the remainder: decode does not check the period when there are fewer than two
// experts, and a zero divisor would be undefined.
bool JambaConfiguration::isSparseLayer(int64_t i) const {
  return numExperts >= 2 && expertLayerPeriod >= 1 && i % expertLayerPeriod == expertLayerOffset;
}

// ---- Layers ----------------------------------------------------------------------------------

namespace {

// The state-space mixer. The input is projected to two halves of width I: one goes through a
// causal depthwise convolution and the selective scan, the other gates the result before it is
// projected back to the hidden size. The rank must be set in the configuration, since the
// constructor dereferences it.
class JambaMambaMixer : public tn::Module {
public:
  explicit JambaMambaMixer(const JambaConfiguration& c)
      : ssmStateSize(c.mambaDState), convKernelSize(c.mambaDConv), intermediateSize(c.mambaExpand * c.hiddenSize),
        timeStepRank(*c.mambaDtRank), activation(dc::gatedActivation(c.hiddenAct)) {
    const int64_t I = intermediateSize, N = ssmStateSize, R = timeStepRank;
    inProj = std::make_shared<tn::Linear>(c.hiddenSize, 2 * I, c.mambaProjBias);
    // One group per channel makes the convolution depthwise. It adds no padding of its own,
    // because the call operator prepends the past positions.
    conv1d = std::make_shared<tn::Conv1d>(I, I, convKernelSize, 1, 0, 1, I, c.mambaConvBias);
    // One projection yields three pieces per position: R values for the time step, then N for the
    // input matrix and N for the output matrix.
    xProj = std::make_shared<tn::Linear>(I, R + 2 * N, false);
    dtProj = std::make_shared<tn::Linear>(R, I, true);
    aLog = tensor::broadcastTo(tensor::reshape(tensor::log(tensor::arange(1.0, double(N + 1), 1.0, tensor::float32)),
                                               {1, N}),
                               {I, N});
    aLog = tensor::contiguous(aLog);
    D = tensor::ones({I});
    outProj = std::make_shared<tn::Linear>(I, c.hiddenSize, c.mambaProjBias);
    dtLayerNorm = std::make_shared<tn::RMSNorm>(R, c.rmsNormEps);
    bLayerNorm = std::make_shared<tn::RMSNorm>(N, c.rmsNormEps);
    cLayerNorm = std::make_shared<tn::RMSNorm>(N, c.rmsNormEps);
    registerModule("in_proj", inProj);
    registerModule("conv1d", conv1d);
    registerModule("x_proj", xProj);
    registerModule("dt_proj", dtProj);
    registerParameter("A_log", aLog);
    registerParameter("D", D);
    registerModule("out_proj", outProj);
    registerModule("dt_layernorm", dtLayerNorm);
    registerModule("b_layernorm", bLayerNorm);
    registerModule("c_layernorm", cLayerNorm);
  }
  const char* kind() const override { return "JambaMambaMixer"; }

  /// The selective scan over every position of one call: (y [B, L, I], state [B, I, N]).
  std::pair<Array, Array> ssmStep(const Array& u, const Array& A, const std::optional<Array>& state0) const {
    const int64_t R = timeStepRank, N = ssmStateSize, L = u.shape(1);
    // The split takes cut positions, not sizes. With R = 256 and N = 16 the cuts at 256 and 272
    // divide 288 values into 256, 16 and 16.
    auto q = tensor::split((*xProj)(u), tensor::Shape{R, R + N}, -1);
    Array delta = (*dtLayerNorm)(q[0]);
    Array Bm = (*bLayerNorm)(q[1]);
    Array Cm = (*cLayerNorm)(q[2]);
    Array v = (*dtProj)(delta);
    // This is softplus, log(1 + e^v), which keeps the time step positive. A v of 0 gives about
    // 0.693.
    delta = tensor::logAddExp(v, tensor::zerosLike(v));                              // [B, L, I]
    Array dBx = tensor::multiply(tensor::expandDims(tensor::multiply(delta, u), -1),
                                 tensor::expandDims(Bm, 2));                          // [B, L, I, N]
    // The decay per step. As delta is positive and A negative, it stays between 0 and 1: delta 0.1
    // with A = -2 gives exp(-0.2), about 0.82.
    Array dA = tensor::exp(tensor::multiply(tensor::expandDims(delta, -1), A));       // [B, L, I, N]
    std::optional<Array> h = state0;
    std::vector<Array> states;
    states.reserve(size_t(L));
    // Runs position by position because each state needs the one before: h = dA · h + dBx. Without
    // an initial state the first position takes its input alone, which equals starting from zeros.
    // At least one position is needed, as the last state is dereferenced on return.
    for (int64_t t = 0; t < L; ++t) {
      Array input = tensor::squeeze(tensor::slice(dBx, 1, t, t + 1), 1);
      Array next = h ? tensor::add(tensor::multiply(tensor::squeeze(tensor::slice(dA, 1, t, t + 1), 1), *h), input)
                     : input;
      states.push_back(next);
      h = next;
    }
    Array all = tensor::stack(states, 1);                                           // [B, L, I, N]
    Array y = tensor::sum(tensor::multiply(all, tensor::expandDims(Cm, 2)), -1);     // [B, L, I]
    // D adds a direct path from input to output, one learned weight per channel, beside what
    // passes through the state.
    y = tensor::add(y, tensor::multiply(u, D));
    return {y, *h};
  }

  // Works with or without a cache. A filled cache continues the sequence from the earlier call; a
  // null or still empty one starts from zero history.
  Array operator()(const Array& x, MambaCache* cache) const {
    const int64_t I = intermediateSize, keep = convKernelSize - 1;
    auto halves = tensor::split((*inProj)(x), 2, -1);
    std::optional<Array> convState, ssmState;
    if (cache) {
      convState = (*cache)[0];
      ssmState = (*cache)[1];
    }
    Array prev = convState ? convState->asType(halves[0].dtype())
                           : tensor::zeros({x.shape(0), keep, I}, halves[0].dtype());
    // Putting the kept positions in front makes the convolution causal and its output as long as
    // the new input. With kernel 4 and 5 new positions, 3 + 5 = 8 rows go in and 8 - 4 + 1 = 5
    // come out.
    Array xp = tensor::concatenate({prev, halves[0]}, 1);
    Array u = activation ? activation((*conv1d)(xp)) : tn::silu((*conv1d)(xp));
    const int64_t T = xp.shape(1);
    // The exponential is taken in float32 even when the weights are stored in a narrower type; the
    // scan output is cast back before gating.
    Array A = tensor::negative(tensor::exp(aLog.asType(tensor::float32)));
    auto [y, state] = ssmStep(u, A, ssmState);
    if (cache) {
      // Slicing the joined array, not the new input, keeps enough history for short calls. With
      // one new token and kernel 4, T is 4 and rows 1 to 3 are kept: two old ones and the new one.
      cache->setSlot(0, tensor::contiguous(tensor::slice(xp, 1, T - keep, T)));
      cache->setSlot(1, state);
      cache->advance(x.shape(1));
    }
    return (*outProj)(tensor::multiply(tn::silu(halves[1]), y.asType(halves[1].dtype())));
  }

  int64_t ssmStateSize, convKernelSize, intermediateSize, timeStepRank;
  std::function<Array(const Array&)> activation; // none: silu
  std::shared_ptr<tn::Linear> inProj, xProj, dtProj, outProj;
  std::shared_ptr<tn::Conv1d> conv1d;
  Array aLog, D;
  std::shared_ptr<tn::RMSNorm> dtLayerNorm, bLayerNorm, cLayerNorm;
};

// Grouped-query attention, with no rotary or other position term applied to queries or keys. At
// the default sizes a head is 4096 / 32 = 128 wide, so queries project to 4096 values and keys and
// values to 8 · 128 = 1024 each.
class JambaAttention : public tn::Module {
public:
  explicit JambaAttention(const JambaConfiguration& c)
      : heads(c.numAttentionHeads), kvHeads(c.numKeyValueHeads), headDim(c.hiddenSize / c.numAttentionHeads),
        scale(1.0f / std::sqrt(float(headDim))) {
    q = std::make_shared<tn::Linear>(c.hiddenSize, heads * headDim, false);
    k = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, false);
    v = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, false);
    o = std::make_shared<tn::Linear>(heads * headDim, c.hiddenSize, false);
    registerModule("q_proj", q);
    registerModule("k_proj", k);
    registerModule("v_proj", v);
    registerModule("o_proj", o);
  }
  const char* kind() const override { return "JambaAttention"; }
  Array operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
    const int64_t b = x.shape(0), l = x.shape(1);
    // Turns [b, l, n · headDim] into [b, n, l, headDim]. The head count is a parameter because
    // queries have more heads than keys and values when heads are grouped.
    auto split = [&](const Array& a, int64_t n) {
      return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
    };
    Array out = attentionWithCacheUpdate(split((*q)(x), heads), split((*k)(x), kvHeads), split((*v)(x), kvHeads),
                                         cache, scale, mask);
    // The transpose must come before the reshape, or values of different positions would be mixed
    // within one row.
    return (*o)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, heads * headDim}));
  }
  int64_t heads, kvHeads, headDim;
  float scale;
  std::shared_ptr<tn::Linear> q, k, v, o;
};

// A common base so that the decoder layer can call the dense and the expert variant through one
// pointer.
class JambaFeedForward : public tn::Module {
public:
  virtual Array operator()(const Array& x) const = 0;
};

class JambaMLP : public JambaFeedForward {
public:
  explicit JambaMLP(const JambaConfiguration& c) : activation(dc::gatedActivation(c.hiddenAct)) {
    gate = std::make_shared<tn::Linear>(c.hiddenSize, c.intermediateSize, false);
    up = std::make_shared<tn::Linear>(c.hiddenSize, c.intermediateSize, false);
    down = std::make_shared<tn::Linear>(c.intermediateSize, c.hiddenSize, false);
    registerModule("gate_proj", gate);
    registerModule("up_proj", up);
    registerModule("down_proj", down);
  }
  const char* kind() const override { return "JambaMLP"; }
  Array operator()(const Array& x) const override {
    Array g = (*gate)(x);
    // The activated gate scales the up projection element by element before the down projection
    // returns to the hidden size.
    return (*down)(tensor::multiply(activation ? activation(g) : tn::silu(g), (*up)(x)));
  }
  std::function<Array(const Array&)> activation; // none: silu
  std::shared_ptr<tn::Linear> gate, up, down;
};

class JambaSparseMoeBlock : public JambaFeedForward {
public:
  explicit JambaSparseMoeBlock(const JambaConfiguration& c) : numExpertsPerTok(c.numExpertsPerTok) {
    router = std::make_shared<tn::Linear>(c.hiddenSize, c.numExperts, false);
    switchMLP = std::make_shared<SwitchGLU>(c.hiddenSize, c.intermediateSize, c.numExperts,
                                            dc::gatedActivation(c.hiddenAct), false);
    registerModule("router", router);
    registerModule("switch_mlp", switchMLP);
  }
  const char* kind() const override { return "JambaSparseMoeBlock"; }
  // Jamba weighs the chosen experts by their probabilities under a softmax over all experts,
  // without renormalising them over the chosen few (unlike Mixtral).
  Array operator()(const Array& x) const override {
    Array logits = tn::applyRouter(x, *router);
    Array probabilities = tensor::softmax(logits, -1, true);
    const int k = int(numExpertsPerTok);
    Array indices, values;
    // Both branches choose by the largest logits and weigh by the softmax values, so they agree on
    // the experts. The order may differ, since a partition does not sort, but the weighted sum
    // pairs indices with values and does not depend on it.
    if (supportsFusedRouterTopK(logits, k)) {
      std::tie(indices, values) = fusedRouterTopK(logits, probabilities, k, false, FusedRouterTopKOrder::descending);
    } else {
      // Negating the logits puts the k largest first, and the partition point k - 1 counts from
      // zero. With probabilities 0.5, 0.3 and 0.2 and k = 2, the weights below are 0.5 and 0.3,
      // which sum to 0.8.
      indices = tensor::slice(tensor::argPartition(tensor::negative(logits), k - 1, -1), -1, 0, k);
      values = tensor::takeAlong(probabilities, indices, -1);
    }
    return weightedExpertSum((*switchMLP)(x, indices), values);
  }
  int64_t numExpertsPerTok;
  std::shared_ptr<tn::Linear> router;
  std::shared_ptr<SwitchGLU> switchMLP;
};

} // namespace

// One block: norm, mixer and residual, then norm, feed-forward and residual. The layer type picks
// the mixer and the index picks the feed-forward kind, independently of each other. Just one of
// selfAttn and mamba is set, and isAttn tells which.
class JambaDecoderLayer : public tn::Module {
public:
  JambaDecoderLayer(const JambaConfiguration& c, const std::string& type, int64_t index)
      : isAttn(type == "attention"), isSparseMoe(c.isSparseLayer(index)) {
    if (isAttn) {
      selfAttn = std::make_shared<JambaAttention>(c);
      registerModule("self_attn", selfAttn);
    } else {
      mamba = std::make_shared<JambaMambaMixer>(c);
      registerModule("mamba", mamba);
    }
    if (isSparseMoe) feedForward = std::make_shared<JambaSparseMoeBlock>(c);
    else feedForward = std::make_shared<JambaMLP>(c);
    registerModule("feed_forward", feedForward);
    inputLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
    preFFLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("pre_ff_layernorm", preFFLayerNorm);
  }
  const char* kind() const override { return "JambaDecoderLayer"; }
  Array operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
    Array n = (*inputLayerNorm)(x);
    // The cast gives null for a null cache, which the mixer takes as running without history. The
    // mask reaches attention alone.
    Array r = isAttn ? (*selfAttn)(n, mask, cache) : (*mamba)(n, dynamic_cast<MambaCache*>(cache));
    Array h = tensor::add(x, r);
    return tensor::add(h, (*feedForward)((*preFFLayerNorm)(h)));
  }
  bool isAttn, isSparseMoe;
  std::shared_ptr<JambaAttention> selfAttn;
  std::shared_ptr<JambaMambaMixer> mamba;
  std::shared_ptr<JambaFeedForward> feedForward;
  std::shared_ptr<tn::RMSNorm> inputLayerNorm, preFFLayerNorm;
};

// ---- Model -----------------------------------------------------------------------------------

JambaModelInner::JambaModelInner(const JambaConfiguration& c) {
  embedTokens = std::make_shared<tn::Embedding>(c.vocabSize, c.hiddenSize);
  const auto& types = *c.layersBlockType;
  for (size_t i = 0; i < types.size(); ++i) {
    layers.push_back(std::make_shared<JambaDecoderLayer>(c, types[i], int64_t(i)));
    // Remembers the first attention layer, whose cache the mask is built from; it stays empty when
    // there is none.
    if (types[i] == "attention" && !attnIdx) attnIdx = int64_t(i);
    if (types[i] != "attention" && !ssmIdx) ssmIdx = int64_t(i);
  }
  finalLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("final_layernorm", finalLayerNorm);
}

Array JambaModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* caches) const {
  caches = dc::checkedCaches(caches, layers.size(), "JambaModel");
  Array h = (*embedTokens)(ids);
  // One mask serves all attention layers, which holds as long as their caches advance together. It
  // must be built before the loop, because the first attention layer moves the cache on.
  MaskMode mask = createAttentionMask(h, attnIdx ? dc::layerCache(caches, size_t(*attnIdx)) : nullptr, std::nullopt,
                                      false);
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, layers[i]->isAttn ? mask : MaskMode::none(), dc::layerCache(caches, i));
  return (*finalLayerNorm)(h);
}

JambaModel::JambaModel(JambaConfiguration c) : configuration(std::move(c)) {
  // Builds from the stored member, since the parameter has been moved from. The inner model
  // dereferences the layer list, so a configuration made by hand must fill it in.
  model = std::make_shared<JambaModelInner>(configuration);
  kvHeadCounts.assign(size_t(configuration.numHiddenLayers), configuration.numKeyValueHeads);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabSize, false);
  registerModule("lm_head", lmHead);
}

Array JambaModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  // With tied embeddings there is no lmHead, and the embedding matrix doubles as the output
  // projection.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

LMOutput JambaModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  const Array& tokens = input.tokens;
  // A flat token list gets a batch axis of 1 in front, so [L] becomes [1, L], the shape the blocks
  // expect.
  return LMOutput((*this)(tokens.ndim() == 1 ? tensor::expandDims(tokens, 0) : tokens, &caches));
}

// Caches are made in block order, as the forward pass looks them up by layer index. The kinds must
// match too: attention needs a key-value cache and the mixer casts its cache to MambaCache.
std::vector<KVCachePtr> JambaModel::newCache(const GenerateParameters& parameters) const {
  std::vector<KVCachePtr> caches;
  for (const auto& layer : model->layers) {
    if (layer->isAttn) caches.push_back(makeAttentionKVCache(parameters.kvCacheParameters()));
    else caches.push_back(std::make_shared<MambaCache>());
  }
  return caches;
}

// Offers whole decoder blocks, feed-forward part included, but just those with attention.
std::vector<tn::ModulePtr> JambaModel::loraLayers() {
  std::vector<tn::ModulePtr> out;
  for (const auto& layer : model->layers)
    if (layer->isAttn) out.push_back(layer);
  return out;
}

tn::ArrayMap JambaModel::sanitize(tn::ArrayMap weights) const {
  transposeConvolutionWeights(weights);
  weights = filterLMHeadWeights(weights, configuration.tieWordEmbeddings);
  // Experts stored one by one, in either published naming, are stacked where the module tree
  // reads them: feed_forward.switch_mlp.
  struct Naming { const char* container; std::pair<const char*, const char*> names[3]; };
  // Each entry maps a stored name to its target. In the first naming w2 is the down projection and
  // w3 the up projection, so the numbers do not follow the target's order.
  const Naming namings[] = {
      {"block_sparse_moe", {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}}},
      {"feed_forward", {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}}},
  };
  const int64_t layerCount = int64_t(configuration.layersBlockType->size());
  for (const auto& naming : namings) {
    for (int64_t i = 0; i < layerCount; ++i) {
      const std::string prefix = "model.layers." + std::to_string(i) + ".";
      for (const auto& [source, target] : naming.names)
        for (const char* suffix : {"weight", "scales", "biases"}) {
          // The init-capture is there because C++17 does not let a lambda capture a structured
          // binding by name.
          auto name = [&, &source = source](int64_t e) {
            return prefix + naming.container + ".experts." + std::to_string(e) + "." + source + "." + suffix;
          };
          // Expert 0 stands for the whole group. Dense layers, state-space layers' other weights,
          // absent quantisation parts and experts already stacked are passed over here.
          if (!weights.count(name(0))) continue;
          std::vector<Array> experts;
          for (int64_t e = 0; e < configuration.numExperts; ++e) {
            auto found = weights.find(name(e));
            // Once expert 0 is found the group must be complete; a gap would shift later experts
            // to wrong indices in the stack.
            if (found == weights.end())
              throw ModelFactoryError::invalidConfiguration("checkpoint is missing expert weight " + name(e));
            experts.push_back(found->second);
            weights.erase(found);
          }
          // Stacking on a new first axis makes the position in the array the expert index: 16
          // weights of shape [a, b] become [16, a, b].
          weights[prefix + "feed_forward.switch_mlp." + target + "." + suffix] = tensor::stack(experts, 0);
        }
      if (std::string(naming.container) == "block_sparse_moe") {
        auto router = weights.find(prefix + "block_sparse_moe.router.weight");
        if (router != weights.end()) {
          // The value is taken out before the erase, which invalidates the iterator.
          Array value = router->second;
          weights.erase(router);
          weights[prefix + "feed_forward.router.weight"] = value;
        }
      }
    }
  }
  return weights;
}

} // namespace pellucor

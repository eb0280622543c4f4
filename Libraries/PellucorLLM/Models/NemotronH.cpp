/*
 * Builds and runs a hybrid decoder whose layer plan is a string with one character per block: 'M'
 * for a state-space mixer, '*' for attention, '-' for a feed-forward block and 'E' for a mixture
 * of experts. decode turns several configuration spellings into that string, and the backbone
 * constructor validates it before building the blocks. Each block adds its mixer's output to the
 * running hidden state. Only 'M' and '*' blocks own a cache, so cache lists are indexed by caching
 * block and not by layer, and newCache, kvHeadCounts and the backbone loop must agree on that
 * order. sanitize brings checkpoint tensors into the registered layout, stacking separate experts
 * into one tensor.
 */
#include "PellucorLLM/Models/NemotronH.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/Mamba2.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;

namespace {

/// The activation named under `key` (absent: `fallback`), refused at that key when no published
/// model names it.
std::string readActivation(const nlohmann::json& j, const char* key, const char* fallback) {
  // Returns the name, not the function, so that it can be stored and encoded again. The lookup is
  // made here just to test the name.
  std::string name = dc::readString(j, key, fallback);
  try {
    dc::gatedActivation(name);
  } catch (const DecodingError&) {
    // Thrown again so that the error carries the configuration key being read.
    throw DecodingError(key, "unsupported activation \"" + name + "\"");
  }
  return name;
}

/// The function of an activation name read by readActivation.
std::function<Array(const Array&)> activationNamed(const std::string& name) {
  // An empty function from the lookup is not a failure: the name was accepted when it was read,
  // and silu is used for it.
  if (auto activation = dc::gatedActivation(name)) return activation;
  return [](const Array& x) { return tn::silu(x); };
}

} // namespace
using nlohmann::json;

// ---- Configuration ---------------------------------------------------------------------------

namespace {

// Several names share a character: "mamba", "linear_attention" and "conv" all become 'M'. An
// unknown name throws, since skipping it would shift the later layers.
char blockTypeChar(const std::string& name) {
  static const std::map<std::string, char> table{{"mamba", 'M'},     {"linear_attention", 'M'}, {"conv", 'M'},
                                                 {"attention", '*'}, {"full_attention", '*'},   {"moe", 'E'},
                                                 {"mlp", '-'}};
  auto it = table.find(name);
  if (it == table.end())
    throw DecodingError(DecodingError::Kind::dataCorrupted, "layers_block_type",
                        "Unsupported Nemotron-H block type: " + name);
  return it->second;
}

// Joins block names into a pattern: ["mamba", "moe", "attention", "mlp"] gives "ME*-". A missing
// key returns no value, so the caller can try its next source, while a key with the wrong type
// throws.
std::optional<std::string> patternFromNames(const json& j, const char* key) {
  const json* v = dc::find(j, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected an array of strings.");
  std::string pattern;
  for (const auto& e : *v) {
    if (!e.is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected an array of strings.");
    pattern += blockTypeChar(e.get<std::string>());
  }
  return pattern;
}

// Must accept the same characters that the NemotronHBlock constructor can build.
bool isBlockChar(char c) { return c == 'M' || c == '*' || c == '-' || c == 'E'; }

} // namespace

// Reads the keys and settles the layer plan. Checks across fields are left to validate, which the
// backbone constructor calls.
NemotronHConfiguration NemotronHConfiguration::decode(const json& j) {
  dc::requireObject(j);
  NemotronHConfiguration c;
  c.modelType = dc::readString(j, "model_type", "nemotron_h");
  // Absent keys take the published configuration's defaults, its layer plan (a mixer, experts,
  // attention, a feed-forward block) among them.
  c.vocabSize = dc::readInt(j, "vocab_size", 131072);
  c.hiddenSize = dc::readInt(j, "hidden_size", 4096);
  c.numAttentionHeads = dc::readInt(j, "num_attention_heads", 32);
  c.numKeyValueHeads = dc::readInt(j, "num_key_value_heads", 8);
  c.attentionBias = dc::readBool(j, "attention_bias", false);
  c.mambaNumHeads = dc::readInt(j, "mamba_num_heads", 128);
  c.mambaHeadDim = dc::readInt(j, "mamba_head_dim", 64);
  c.mambaProjBias = dc::readBool(j, "mamba_proj_bias", false);
  c.ssmStateSize = dc::readInt(j, "ssm_state_size", 128);
  // The published configuration also reads the older mamba_* names of four keys.
  const auto named = [&](const char* key, const char* older) { return dc::find(j, key) || !dc::find(j, older) ? key : older; };
  // named picks the older key only when the current one is absent and the older one is there. With
  // both present the current key wins, and with neither the default applies.
  c.convKernel = dc::readInt(j, named("conv_kernel", "mamba_d_conv"), 4);
  c.nGroups = dc::readInt(j, named("n_groups", "mamba_n_groups"), 8);
  c.intermediateSize = dc::readInt(j, "intermediate_size", 21504);
  c.moeIntermediateSize = dc::readInt(j, "moe_intermediate_size", 7688);
  c.moeSharedExpertIntermediateSize = dc::readInt(j, "moe_shared_expert_intermediate_size", 7688);
  c.nRoutedExperts = dc::readInt(j, "n_routed_experts", 8);
  c.nSharedExperts = dc::readInt(j, "n_shared_experts", 1);
  c.numExpertsPerTok = dc::readInt(j, "num_experts_per_tok", 2);
  // When absent, the experts work at the full hidden width and no latent projections are built.
  c.moeLatentSize = dc::readOptionalInt(j, "moe_latent_size");
  if (const json* blocks = dc::find(j, "block_configs")) {
    if (!blocks->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, "block_configs", "Expected an array.");
    std::vector<NemotronHBlockConfig> list;
    for (const auto& entry : *blocks) {
      dc::requireObject(entry);
      NemotronHBlockConfig b;
      // The block type has no default, so an entry without it is refused. The three sizes below
      // are optional and, left empty, fall back to the model-wide values.
      b.blockType = dc::readString(entry, "block_type");
      b.moeIntermediateSize = dc::readOptionalInt(entry, "moe_intermediate_size");
      b.nRoutedExperts = dc::readOptionalInt(entry, "n_routed_experts");
      b.numExpertsPerTok = dc::readOptionalInt(entry, "num_experts_per_tok");
      list.push_back(std::move(b));
    }
    c.blockConfigs = std::move(list);
  }
  c.layerNormEpsilon = dc::readFloat(j, "layer_norm_epsilon", 1e-5f);
  c.mlpBias = dc::readBool(j, "mlp_bias", false);
  c.useBias = dc::readBool(j, "use_bias", false);
  c.useConvBias = dc::readBool(j, named("use_conv_bias", "mamba_conv_bias"), true);
  // Activation names are resolved while decoding, so an unsupported one fails here and not when a
  // layer is built.
  c.mlpHiddenAct = readActivation(j, "mlp_hidden_act", "relu2");
  c.mambaHiddenAct = readActivation(j, "mamba_hidden_act", "silu");
  c.tieWordEmbeddings = dc::readBool(j, "tie_word_embeddings", false);
  c.ropeTheta = dc::readFloat(j, "rope_theta", 10000.0f);
  c.headDim = dc::readInt(j, "head_dim", 128);
  c.nGroup = dc::readInt(j, "n_group", 1);
  c.topkGroup = dc::readInt(j, "topk_group", 1);
  c.normTopkProb = dc::readBool(j, "norm_topk_prob", true);
  c.routedScalingFactor = dc::readFloat(j, "routed_scaling_factor", 1.0f);

  // The layer plan: a pattern string or list of strings, else one of the name lists.
  std::optional<std::string> pattern;
  // A string is taken as it is and a list of strings is joined. Any other type leaves the pattern
  // unset, and the sources below are tried.
  if (const json* p = dc::find(j, "hybrid_override_pattern")) {
    if (p->is_string()) pattern = p->get<std::string>();
    else if (p->is_array() && std::all_of(p->begin(), p->end(), [](const json& e) { return e.is_string(); })) {
      std::string joined;
      for (const auto& e : *p) joined += e.get<std::string>();
      pattern = joined;
    }
  }
  // Order sets precedence: the override pattern, then "layers_block_type", "layer_types" and the
  // block configurations, each tried only if those before it gave nothing.
  if (!pattern) pattern = patternFromNames(j, "layers_block_type");
  if (!pattern) pattern = patternFromNames(j, "layer_types");
  if (!pattern && c.blockConfigs) {
    std::string fromBlocks;
    for (const auto& b : *c.blockConfigs) fromBlocks += blockTypeChar(b.blockType);
    pattern = fromBlocks;
  }
  if (!pattern) pattern = "ME*-";
  c.hybridOverridePattern = *pattern;
  // Defaults to the pattern's length. The blocks are built from the pattern and not from this
  // count, which sanitize uses as a lower bound for the layers it visits.
  c.numHiddenLayers = dc::readInt(j, "num_hidden_layers", int64_t(pattern->size()));

  // Three spellings are accepted: a list under the lower limit's key, a (low, high) pair under a
  // key of its own, or two separate numbers.
  if (const json* low = dc::find(j, "time_step_limit_min"); low && low->is_array()) {
    auto limits = dc::optionalFloats(j, "time_step_limit_min");
    if (!limits || limits->empty())
      throw DecodingError(DecodingError::Kind::dataCorrupted, "time_step_limit_min", "Expected at least one limit.");
    c.timeStepLimitMin = (*limits)[0];
    // A single limit serves as both bounds, so [0.1] fixes the range at 0.1 to 0.1.
    c.timeStepLimitMax = limits->size() >= 2 ? (*limits)[1] : (*limits)[0];
  } else if (const char* published = named("time_step_limit", "mamba_dt_limit");
             !dc::find(j, "time_step_limit_min") && !dc::find(j, "time_step_limit_max") && dc::find(j, published)) {
    // The published model's (low, high) pair.
    auto limits = dc::optionalFloats(j, published);
    if (limits->size() != 2)
      throw DecodingError(DecodingError::Kind::dataCorrupted, published, "Expected a low and a high limit.");
    c.timeStepLimitMin = (*limits)[0];
    c.timeStepLimitMax = (*limits)[1];
  } else {
    // The defaults, 0 and infinity, leave no non-negative time step outside the range.
    c.timeStepLimitMin = dc::readFloat(j, "time_step_limit_min", 0.0f);
    c.timeStepLimitMax = dc::readFloat(j, "time_step_limit_max", std::numeric_limits<float>::infinity());
  }
  return c;
}

// The ordered json type keeps keys in the order they are inserted here. Optional values that are
// not set are left out.
nlohmann::ordered_json NemotronHConfiguration::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabSize;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["attention_bias"] = attentionBias;
  j["mamba_num_heads"] = mambaNumHeads;
  j["mamba_head_dim"] = mambaHeadDim;
  j["mamba_proj_bias"] = mambaProjBias;
  j["ssm_state_size"] = ssmStateSize;
  j["conv_kernel"] = convKernel;
  j["n_groups"] = nGroups;
  j["intermediate_size"] = intermediateSize;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["moe_shared_expert_intermediate_size"] = moeSharedExpertIntermediateSize;
  j["n_routed_experts"] = nRoutedExperts;
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  j["num_experts_per_tok"] = numExpertsPerTok;
  if (moeLatentSize) j["moe_latent_size"] = *moeLatentSize;
  // Whichever source the plan came from, it is written as one string under the key that decode
  // tries first.
  j["hybrid_override_pattern"] = hybridOverridePattern;
  if (blockConfigs) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& b : *blockConfigs) {
      nlohmann::ordered_json e{{"block_type", b.blockType}};
      if (b.moeIntermediateSize) e["moe_intermediate_size"] = *b.moeIntermediateSize;
      if (b.nRoutedExperts) e["n_routed_experts"] = *b.nRoutedExperts;
      if (b.numExpertsPerTok) e["num_experts_per_tok"] = *b.numExpertsPerTok;
      list.push_back(e);
    }
    j["block_configs"] = list;
  }
  j["layer_norm_epsilon"] = layerNormEpsilon;
  j["mlp_bias"] = mlpBias;
  j["use_bias"] = useBias;
  j["use_conv_bias"] = useConvBias;
  // Left out at the default, which decode fills in again; the same holds for the mixer's
  // activation below.
  if (mlpHiddenAct != "relu2") j["mlp_hidden_act"] = mlpHiddenAct;
  if (mambaHiddenAct != "silu") j["mamba_hidden_act"] = mambaHiddenAct;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["rope_theta"] = ropeTheta;
  if (headDim) j["head_dim"] = *headDim;
  j["n_group"] = nGroup;
  j["topk_group"] = topkGroup;
  j["norm_topk_prob"] = normTopkProb;
  j["routed_scaling_factor"] = routedScalingFactor;
  j["time_step_limit_min"] = timeStepLimitMin;
  // An infinite limit stays infinite in this json value, but the library writes non-finite numbers
  // as null when it dumps text.
  j["time_step_limit_max"] = timeStepLimitMax;
  return j;
}

// Returns a full copy with up to three expert sizes replaced by those of the block at this index.
// An index outside the list gives the plain copy, so callers may ask about layers that have no
// entry.
NemotronHConfiguration NemotronHConfiguration::layerConfiguration(int64_t index) const {
  NemotronHConfiguration c = *this;
  if (blockConfigs && index >= 0 && index < int64_t(blockConfigs->size())) {
    const auto& b = (*blockConfigs)[size_t(index)];
    if (b.moeIntermediateSize) c.moeIntermediateSize = *b.moeIntermediateSize;
    if (b.nRoutedExperts) c.nRoutedExperts = *b.nRoutedExperts;
    if (b.numExpertsPerTok) c.numExpertsPerTok = *b.numExpertsPerTok;
  }
  return c;
}

// Refuses settings the layers could not be built with. Sizes that belong to one kind of block are
// checked only if the pattern contains that kind, so a model without attention may carry unusable
// attention sizes.
void NemotronHConfiguration::validate() const {
  const auto r = dc::limits("NemotronHConfiguration");
  // Comes first because the checks below search the pattern for the known characters.
  for (char ch : hybridOverridePattern)
    if (!isBlockChar(ch))
      throw ModelFactoryError::invalidConfiguration(std::string("Unknown NemotronH block type: ") + ch);
  r.requireLayerCount("hybrid_override_pattern", int64_t(hybridOverridePattern.size()));
  r.requireAtLeast("vocab_size", vocabSize, 1);
  r.requireAtLeast("hidden_size", hiddenSize, 1);
  // The float test is turned into 1 or 0 to fit the helper. Zero, a negative number and NaN all
  // give 0 and are refused.
  r.requireAtLeast("layer_norm_epsilon", layerNormEpsilon > 0 ? 1 : 0, 1);
  r.requireProduct("vocab_size * hidden_size", {vocabSize, hiddenSize, 4});
  const auto has = [&](char ch) { return hybridOverridePattern.find(ch) != std::string::npos; };
  if (has('M')) {
    r.requireAtLeast("mamba_num_heads", mambaNumHeads, 1);
    r.requireAtLeast("mamba_head_dim", mambaHeadDim, 1);
    r.requireAtLeast("ssm_state_size", ssmStateSize, 1);
    r.requireAtLeast("conv_kernel", convKernel, 1);
    r.requireAtLeast("n_groups", nGroups, 1);
    // The lower bound on n_groups is checked above, so this remainder never divides by zero. The
    // mixer splits its width evenly among the groups.
    if (mambaNumHeads % nGroups != 0) r.refuse("n_groups", "must divide mamba_num_heads");
    const int64_t inner = r.requireProduct("mamba_num_heads * mamba_head_dim", {mambaNumHeads, mambaHeadDim});
    const int64_t groups = r.requireProduct("n_groups * ssm_state_size", {2, nGroups, ssmStateSize});
    // Mirrors the projection width in the mixer: gate, convolution input and one time step per
    // head. With the default sizes that is 8192 + 2048 + 8192 + 128 = 18560 outputs.
    r.requireProduct("in_proj", {hiddenSize, inner + groups + inner + mambaNumHeads, 4});
    r.requireProduct("scan state", {mambaNumHeads, mambaHeadDim, ssmStateSize, 4});
    // NaN is tested by name because a comparison with NaN is false and would let it through. Equal
    // bounds are allowed.
    if (std::isnan(timeStepLimitMin) || std::isnan(timeStepLimitMax) || timeStepLimitMin > timeStepLimitMax)
      r.refuse("time_step_limit_min", "the lower bound must not exceed the upper bound");
  }
  if (has('*')) {
    r.requireAtLeast("num_attention_heads", numAttentionHeads, 1);
    r.requireAtLeast("num_key_value_heads", numKeyValueHeads, 1);
    // Each key/value head serves a whole number of query heads: 32 over 8 means 4 each.
    if (numAttentionHeads % numKeyValueHeads != 0) r.refuse("num_key_value_heads", "must divide num_attention_heads");
    const int64_t width = attentionHeadDim();
    r.requireAtLeast("head_dim", width, 1);
    r.requireProduct("num_attention_heads * head_dim", {numAttentionHeads, width, hiddenSize, 4});
  }
  if (has('-')) {
    r.requireAtLeast("intermediate_size", intermediateSize, 1);
    r.requireProduct("intermediate_size", {intermediateSize, hiddenSize, 4});
  }
  for (size_t i = 0; i < hybridOverridePattern.size(); ++i) {
    if (hybridOverridePattern[i] != 'E') continue;
    // Expert counts can differ from block to block, so each 'E' position is checked with its own
    // overrides applied.
    const NemotronHConfiguration l = layerConfiguration(int64_t(i));
    r.requireAtLeast("n_routed_experts", l.nRoutedExperts, 1);
    r.requireAtLeast("num_experts_per_tok", l.numExpertsPerTok, 1);
    // The gate partitions at index topK - 1, which has to lie inside the list of experts.
    if (l.numExpertsPerTok > l.nRoutedExperts) r.refuse("num_experts_per_tok", "must not exceed n_routed_experts");
    r.requireAtLeast("moe_intermediate_size", l.moeIntermediateSize, 1);
    r.requireAtLeast("n_group", nGroup, 1);
    if (l.nRoutedExperts % nGroup != 0) r.refuse("n_group", "must divide n_routed_experts");
    if (topkGroup < 1 || topkGroup > nGroup) r.refuse("topk_group", "must lie between 1 and n_group");
    // The gate ranks groups by the sum of their two best experts, and with one expert per group
    // its slice would start at -1.
    if (nGroup > 1 && l.nRoutedExperts / nGroup < 2) r.refuse("n_group", "each group needs at least two experts");
    // The same choice of width as in the NemotronHMoE constructor; the two must stay equal for
    // this check to cover what is built.
    const int64_t width = moeLatentSize ? *moeLatentSize : hiddenSize;
    r.requireAtLeast("moe_latent_size", width, 1);
    r.requireProduct("experts", {l.nRoutedExperts, l.moeIntermediateSize, width, 4});
    // The key in the refusal follows the setting in use: the shared size when it is positive,
    // otherwise the feed-forward size.
    r.requireAtLeast(moeSharedExpertIntermediateSize > 0 ? "moe_shared_expert_intermediate_size" : "intermediate_size",
                     sharedExpertWidth(), 1);
    r.requireProduct("shared experts", {sharedExpertWidth(), hiddenSize, 4});
  }
}

// ---- Mixers ----------------------------------------------------------------------------------

namespace {

// Common call for the four kinds of block. Each mixer is handed both masks and a cache and ignores
// those it has no use for, so the backbone loop needs no case for each kind.
class NemotronHMixer : public tn::Module {
public:
  virtual Array operator()(const Array& x, const MaskMode& attentionMask, const std::optional<Array>& ssmMask,
                           KVCache* cache) const = 0;
};

/// RMS norm of x · silu(gate) within groups of the last axis, then the learned weight.
class NemotronHRMSNormGated : public tn::Module {
public:
  // groupSize must divide dimensions, since the call reshapes the last axis into whole groups.
  NemotronHRMSNormGated(int64_t dimensions, float eps, int64_t groupSize)
      : weight(tensor::ones({dimensions})), eps(eps), groupSize(groupSize) {
    registerParameter("weight", weight);
  }
  const char* kind() const override { return "NemotronHRMSNormGated"; }
  Array operator()(const Array& x0, const std::optional<Array>& gate) const {
    // The gate enters before the norm, so it affects the mean square as well as the values. Its
    // silu is cast back to keep the input's dtype.
    Array x = gate ? tensor::multiply(x0, tn::silu(*gate).asType(x0.dtype())) : x0;
    tensor::Shape grouped = x.shape();
    const int64_t d = grouped.back();
    // Splits the last axis in two, so the norm sees one group at a time: width 8192 with groups of
    // 1024 becomes 8 by 1024.
    grouped.back() = d / groupSize;
    grouped.push_back(groupSize);
    Array y = tensor::fast::rmsNorm(tensor::reshape(x, grouped), std::nullopt, eps);
    // The groups are joined again first, because the weight has one entry for each element of the
    // full width.
    return tensor::multiply(weight, tensor::reshape(y, x.shape()));
  }
  Array weight;
  float eps;
  int64_t groupSize;
};

// State-space mixer. One projection yields the gate, the convolution input and the time steps; the
// convolved part is scanned by ssmUpdate, and the gate returns at the final norm. With a
// MambaCache the convolution context and the scan state carry over between calls, so a sequence
// can be fed in pieces.
class NemotronHMamba2Mixer : public NemotronHMixer {
public:
  explicit NemotronHMamba2Mixer(const NemotronHConfiguration& c)
      : numHeads(c.mambaNumHeads), ssmStateSize(c.ssmStateSize), convKernelSize(c.convKernel),
        intermediateSize(c.mambaNumHeads * c.mambaHeadDim), numGroups(c.nGroups), headDim(c.mambaHeadDim),
        convDim(intermediateSize + 2 * c.nGroups * c.ssmStateSize),
        timeStepLimit{c.timeStepLimitMin, c.timeStepLimitMax}, activation(activationNamed(c.mambaHiddenAct)) {
    // The published mixer's projections take their biases from "use_bias"; "mamba_proj_bias" is
    // carried only.
    inProj = std::make_shared<tn::Linear>(c.hiddenSize, intermediateSize + convDim + numHeads, c.useBias);
    // One filter per channel, as the group count equals the channel count. It adds no padding, so
    // an output with kernel 4 needs three earlier steps, which is why mambaConvolution receives
    // the kernel size and the cache.
    conv1d = std::make_shared<tn::Conv1d>(convDim, convDim, convKernelSize, 1, 0, 1, convDim, c.useConvBias);
    dtBias = tensor::ones({numHeads});
    // The range excludes its end, so 128 heads get the logarithms of 1 to 128, one per head. Like
    // the ones above and below, these are start values that a checkpoint replaces.
    aLog = tensor::log(tensor::arange(1.0, double(numHeads + 1), 1.0, tensor::float32));
    D = tensor::ones({numHeads});
    norm = std::make_shared<NemotronHRMSNormGated>(intermediateSize, c.layerNormEpsilon, intermediateSize / numGroups);
    outProj = std::make_shared<tn::Linear>(intermediateSize, c.hiddenSize, c.useBias);
    registerModule("in_proj", inProj);
    registerModule("conv1d", conv1d);
    registerParameter("dt_bias", dtBias);
    registerParameter("A_log", aLog);
    registerParameter("D", D);
    registerModule("norm", norm);
    registerModule("out_proj", outProj);
  }
  const char* kind() const override { return "NemotronHMamba2Mixer"; }
  Array operator()(const Array& x, const MaskMode&, const std::optional<Array>& ssmMask,
                   KVCache* cache) const override {
    // Null when there is no cache or it is of another kind; the mixer then runs without stored
    // state.
    auto* mamba = dynamic_cast<MambaCache*>(cache);
    const int64_t b = x.shape(0), l = x.shape(1);
    // The numbers are cut positions, not widths. With the default sizes the cuts at 8192 and 18432
    // leave 8192 for the gate, 10240 for the convolution and 128 time steps.
    auto parts = tensor::split((*inProj)(x), tensor::Shape{intermediateSize, intermediateSize + convDim}, -1);
    Array xBC = mambaConvolution(*conv1d, parts[1], convKernelSize, ssmMask, mamba, activation);
    // Cuts the convolved part again: 8192 for the signal and 1024 for each of the two per-group
    // inputs of ssmUpdate under the default sizes.
    auto s = tensor::split(xBC, tensor::Shape{intermediateSize, intermediateSize + numGroups * ssmStateSize}, -1);
    std::optional<Array> state;
    // Slot 1 holds the scan state of the previous call. It may still be empty on the first one,
    // hence the optional.
    if (mamba) state = (*mamba)[1];
    auto [y, next] = ssmUpdate(tensor::reshape(s[0], {b, l, numHeads, headDim}), aLog,
                               tensor::reshape(s[1], {b, l, numGroups, ssmStateSize}),
                               tensor::reshape(s[2], {b, l, numGroups, ssmStateSize}), D, parts[2], dtBias, state,
                               timeStepLimit, ssmMask, std::nullopt, 256);
    // Stored after the scan has read the old state. The cache then moves on by the l positions
    // just consumed, so the next call continues from there.
    if (mamba) {
      mamba->setSlot(1, next);
      mamba->advance(l);
    }
    return (*outProj)((*norm)(tensor::reshape(y, {b, l, intermediateSize}), parts[0]));
  }

  // Order matters: members are initialised as declared, and convDim is computed from
  // intermediateSize.
  int64_t numHeads, ssmStateSize, convKernelSize, intermediateSize, numGroups, headDim, convDim;
  SSMTimeStepLimit timeStepLimit;
  std::function<Array(const Array&)> activation; // after the convolution
  std::shared_ptr<tn::Linear> inProj, outProj;
  std::shared_ptr<tn::Conv1d> conv1d;
  Array dtBias, aLog, D;
  std::shared_ptr<NemotronHRMSNormGated> norm;
};

// Attention with shared key/value heads. Queries and keys go into the scores without a positional
// rotation.
class NemotronHAttention : public NemotronHMixer {
public:
  explicit NemotronHAttention(const NemotronHConfiguration& c)
      : numHeads(c.numAttentionHeads), numKeyValueHeads(c.numKeyValueHeads), headDim(c.attentionHeadDim()),
        scale(1.0f / std::sqrt(float(headDim))) {
    // The four projections have no biases whatever "attention_bias" says, and sanitize removes
    // such tensors to match.
    q = std::make_shared<tn::Linear>(c.hiddenSize, numHeads * headDim, false);
    k = std::make_shared<tn::Linear>(c.hiddenSize, numKeyValueHeads * headDim, false);
    v = std::make_shared<tn::Linear>(c.hiddenSize, numKeyValueHeads * headDim, false);
    o = std::make_shared<tn::Linear>(numHeads * headDim, c.hiddenSize, false);
    registerModule("q_proj", q);
    registerModule("k_proj", k);
    registerModule("v_proj", v);
    registerModule("o_proj", o);
  }
  const char* kind() const override { return "NemotronHAttention"; }
  Array operator()(const Array& x, const MaskMode& mask, const std::optional<Array>&, KVCache* cache) const override {
    const int64_t b = x.shape(0), l = x.shape(1);
    // Gives [b, n, l, headDim]. The head width is passed on its own because it need not equal the
    // hidden size divided by the heads.
    auto heads = [&](const Array& a, int64_t n) {
      return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
    };
    Array out = attentionWithCacheUpdate(heads((*q)(x), numHeads), heads((*k)(x), numKeyValueHeads),
                                         heads((*v)(x), numKeyValueHeads), cache, scale, mask);
    // Swaps heads and positions back before joining, so each position gets its own heads side by
    // side.
    return (*o)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, numHeads * headDim}));
  }
  int64_t numHeads, numKeyValueHeads, headDim;
  float scale;
  std::shared_ptr<tn::Linear> q, k, v, o;
};

// Feed-forward layer with two uses: as a '-' block at the configured width, and as the shared
// experts inside a mixture block at a width the caller gives.
class NemotronHMLP : public NemotronHMixer {
public:
  NemotronHMLP(const NemotronHConfiguration& c, std::optional<int64_t> width)
      : activation(activationNamed(c.mlpHiddenAct)) {
    const int64_t w = width ? *width : c.intermediateSize;
    up = std::make_shared<tn::Linear>(c.hiddenSize, w, c.mlpBias);
    down = std::make_shared<tn::Linear>(w, c.hiddenSize, c.mlpBias);
    registerModule("up_proj", up);
    registerModule("down_proj", down);
  }
  const char* kind() const override { return "NemotronHMLP"; }
  // Kept apart from the mixer call so that the mixture block can run it without masks or a cache.
  Array forward(const Array& x) const { return (*down)(activation((*up)(x))); }
  Array operator()(const Array& x, const MaskMode&, const std::optional<Array>&, KVCache*) const override {
    return forward(x);
  }
  std::function<Array(const Array&)> activation;
  std::shared_ptr<tn::Linear> up, down;
};

// Scores the experts for each position and returns the chosen indices with their weights. The
// correction bias and the group filter influence which experts are chosen, while the weights come
// from the uncorrected scores.
class NemotronHMoEGate : public tn::Module {
public:
  explicit NemotronHMoEGate(const NemotronHConfiguration& c)
      : topK(c.numExpertsPerTok), nGroup(c.nGroup), topkGroup(c.topkGroup),
        routedScalingFactor(c.routedScalingFactor), normTopkProb(c.normTopkProb),
        weight(tensor::zeros({c.nRoutedExperts, c.hiddenSize})), correctionBias(tensor::zeros({c.nRoutedExperts})) {
    registerParameter("weight", weight);
    registerParameter("e_score_correction_bias", correctionBias);
  }
  const char* kind() const override { return "NemotronHMoEGate"; }
  std::pair<Array, Array> operator()(const Array& x) const {
    // The router works in 32-bit float whatever the activations: half-precision logits would
    // round close experts together and let the rounding pick.
    Array logits = tensor::matmul(x.asType(tensor::float32), tensor::transpose(weight.asType(tensor::float32)));
    // Each expert is scored on its own by a sigmoid, so the scores do not sum to 1 as a softmax
    // would.
    Array scores = tensor::sigmoid(logits);
    Array sel = tensor::add(scores, correctionBias.asType(tensor::float32));
    const int64_t experts = weight.shape(0);
    if (nGroup > 1) {
      // Assumes input of shape [batch, positions, width]; validate has made sure that the experts
      // divide evenly into groups.
      const int64_t b = logits.shape(0), s = logits.shape(1), per = experts / nGroup;
      Array groups = tensor::reshape(sel, {b, s, nGroup, per});
      // A group's score is the sum of its two best selection scores.
      Array best = tensor::slice(tensor::sort(groups, -1), 3, per - 2, per);
      // Keeps the summed axis at length 1, so the group indices found below can be stretched over
      // the experts of a group.
      Array groupScores = tensor::sum(best, std::vector<int>{-1}, true);
      const int64_t drop = nGroup - topkGroup;
      if (drop > 0) {
        // Partitioning at drop - 1 brings the weakest groups to the front. With 4 groups of which
        // 2 are kept, drop is 2 and the first two indices name the groups to remove.
        Array dropped = tensor::slice(tensor::argPartition(groupScores, int(drop - 1), -2), 2, 0, drop);
        // Repeats each dropped group's index for all its experts, so that the write below covers
        // the entire group.
        dropped = tensor::broadcastTo(dropped, {b, s, drop, per});
        // Dropped groups go to -inf, as in the published router: with 0 they would still beat
        // kept experts whose corrected score is negative.
        groups = tensor::putAlong(
            groups, dropped, tensor::full({b, s, drop, per}, Array(-std::numeric_limits<float>::infinity())), 2);
      }
      sel = tensor::reshape(groups, {b, s, experts});
    }
    // Negated so that the partition puts the largest scores first. The first topK entries are the
    // right set but in no promised order, which does no harm because the weights are fetched with
    // the same indices.
    Array indices = tensor::slice(tensor::argPartition(tensor::negative(sel), int(topK - 1), -1), -1, 0, topK);
    Array w = tensor::takeAlong(scores, indices, -1);
    // Normalised whenever asked, one expert per token included (its weight becomes 1), as in the
    // published router.
    if (normTopkProb)
      w = tensor::divide(w, tensor::add(tensor::sum(w, std::vector<int>{-1}, true), Array(1e-20f)));
    // Scaling comes after normalising, so the weights then sum to the factor and not to 1. Scores
    // 0.9 and 0.6 become 0.6 and 0.4, and a factor of 2 makes them 1.2 and 0.8.
    return {indices, tensor::multiply(w, Array(routedScalingFactor))};
  }
  int64_t topK, nGroup, topkGroup;
  float routedScalingFactor;
  bool normTopkProb;
  Array weight, correctionBias;
};

// Two-layer feed-forward network with a weight matrix per expert, applied to each position for its
// chosen experts alone.
class NemotronHSwitchMLP : public tn::Module {
public:
  NemotronHSwitchMLP(int64_t inputDims, int64_t hiddenDims, int64_t numExperts,
                     std::function<Array(const Array&)> activation)
      : activation(std::move(activation)) {
    fc1 = std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, false);
    fc2 = std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, false);
    registerModule("fc1", fc1);
    registerModule("fc2", fc2);
  }
  const char* kind() const override { return "NemotronHSwitchMLP"; }
  Array operator()(const Array& x0, const Array& indices) const {
    // [b, s, d] becomes [b, s, 1, 1, d], which leaves one axis to match the chosen experts and one
    // for the matrix product.
    Array x = tensor::expandDims(x0, {-2, -3});
    // Sorting by expert is done only above 64 indices in total: 32 positions with 2 experts each
    // stay unsorted, 33 positions are sorted.
    const bool sortTokens = indices.size() > 64;
    Array idx = indices, order;
    if (sortTokens) std::tie(x, idx, order) = gatherSort(x, indices);
    Array h = activation((*fc1)(x, idx, sortTokens));
    Array out = (*fc2)(h, idx, sortTokens);
    // Must undo the sort with the shape of the original indices, or outputs would be paired with
    // the weights of other positions.
    if (sortTokens) out = scatterUnsort(out, order, indices.shape());
    // Drops the axis of the matrix product and leaves [b, s, chosen experts, d] for the weighted
    // sum.
    return tensor::squeeze(out, -2);
  }
  std::function<Array(const Array&)> activation;
  std::shared_ptr<SwitchLinear> fc1, fc2;
};

// Mixture block: the routed experts' weighted sum plus a shared feed-forward network that sees
// each position. With a latent size set, the routed experts work between a projection down and one
// back up, while the gate and the shared part stay at the hidden width.
class NemotronHMoE : public NemotronHMixer {
public:
  explicit NemotronHMoE(const NemotronHConfiguration& c) {
    gate = std::make_shared<NemotronHMoEGate>(c);
    const int64_t width = c.moeLatentSize ? *c.moeLatentSize : c.hiddenSize;
    switchMLP = std::make_shared<NemotronHSwitchMLP>(width, c.moeIntermediateSize, c.nRoutedExperts,
                                                     activationNamed(c.mlpHiddenAct));
    registerModule("gate", gate);
    registerModule("switch_mlp", switchMLP);
    sharedExperts = std::make_shared<NemotronHMLP>(c, c.sharedExpertWidth());
    registerModule("shared_experts", sharedExperts);
    if (c.moeLatentSize) {
      fc1Latent = std::make_shared<tn::Linear>(c.hiddenSize, *c.moeLatentSize, c.mlpBias);
      fc2Latent = std::make_shared<tn::Linear>(*c.moeLatentSize, c.hiddenSize, c.mlpBias);
      registerModule("fc1_latent_proj", fc1Latent);
      registerModule("fc2_latent_proj", fc2Latent);
    }
  }
  const char* kind() const override { return "NemotronHMoE"; }
  Array operator()(const Array& x, const MaskMode&, const std::optional<Array>&, KVCache*) const override {
    // The gate reads x before the latent projection, because its weight is sized by the hidden
    // width.
    auto [indices, w] = (*gate)(x);
    Array u = fc1Latent ? (*fc1Latent)(x) : x;
    Array experts = (*switchMLP)(u, indices);
    // The gate's weights are 32-bit floats, so the sum is cast back to keep half-precision
    // activations from being promoted in the layers that follow.
    Array y = weightedExpertSum(experts, w).asType(experts.dtype());
    if (fc2Latent) y = (*fc2Latent)(y);
    // Added after the projection back up, when both terms have the hidden width.
    y = tensor::add(y, sharedExperts->forward(x));
    return y;
  }
  std::shared_ptr<NemotronHMoEGate> gate;
  std::shared_ptr<NemotronHSwitchMLP> switchMLP;
  std::shared_ptr<NemotronHMLP> sharedExperts;
  // Both stay null without a latent size, and the call tests them for that.
  std::shared_ptr<tn::Linear> fc1Latent, fc2Latent;
};

} // namespace

// Pairs a norm with the mixer its pattern character names. The constructor expects the
// configuration already adjusted for its layer.
class NemotronHBlock : public tn::Module {
public:
  NemotronHBlock(const NemotronHConfiguration& c, char type) : blockType(type) {
    norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.layerNormEpsilon);
    switch (type) {
      case 'M': mixer = std::make_shared<NemotronHMamba2Mixer>(c); break;
      case '*': mixer = std::make_shared<NemotronHAttention>(c); break;
      case '-': mixer = std::make_shared<NemotronHMLP>(c, std::nullopt); break;
      case 'E': mixer = std::make_shared<NemotronHMoE>(c); break;
      default: throw ModelFactoryError::invalidConfiguration(std::string("Unknown NemotronH block type: ") + type);
    }
    registerModule("norm", norm);
    registerModule("mixer", mixer);
  }
  const char* kind() const override { return "NemotronHBlock"; }
  // Has to name the same characters as the cache counting in the backbone constructor and as
  // newCache. Otherwise blocks would take each other's caches.
  bool keepsCache() const { return blockType == 'M' || blockType == '*'; }
  char blockType;
  std::shared_ptr<tn::RMSNorm> norm;
  std::shared_ptr<NemotronHMixer> mixer;
};

// ---- Model -----------------------------------------------------------------------------------

NemotronHBackbone::NemotronHBackbone(const NemotronHConfiguration& c) {
  // Runs before the first allocation, so bad sizes are refused and not used.
  c.validate();
  embeddings = std::make_shared<tn::Embedding>(c.vocabSize, c.hiddenSize);
  const std::string& pattern = c.hybridOverridePattern;
  for (size_t i = 0; i < pattern.size(); ++i)
    layers.push_back(std::make_shared<NemotronHBlock>(c.layerConfiguration(int64_t(i)), pattern[i]));
  normF = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.layerNormEpsilon);
  registerModule("embeddings", embeddings);
  registerModules("layers", layers);
  registerModule("norm_f", normF);
  // Numbers the caches. For "ME*-" the first 'M' has cache 0, the first '*' has cache 1 and the
  // count ends at 2. Each index is recorded before the count goes up.
  for (char ch : pattern) {
    if (ch == '*' && !firstAttentionCacheIndex) firstAttentionCacheIndex = cacheCount;
    if (ch == 'M' && !firstMambaCacheIndex) firstMambaCacheIndex = cacheCount;
    if (ch == 'M' || ch == '*') ++cacheCount;
  }
}

Array NemotronHBackbone::operator()(const Array& ids, const std::vector<KVCachePtr>* caches) const {
  // The expected number is that of caching blocks, which can be lower than the number of layers.
  caches = dc::checkedCaches(caches, size_t(cacheCount), "NemotronHModel");
  Array h = (*embeddings)(ids);
  // Without caches the attention layers still attend causally: a cache-less call over several
  // positions must give the same logits as prefill.
  MaskMode attentionMask = createAttentionMask(
      h, caches && firstAttentionCacheIndex ? (*caches)[size_t(*firstAttentionCacheIndex)].get() : nullptr,
      std::nullopt, false);
  std::optional<Array> ssmMask;
  // The first state-space cache supplies the mask for all such mixers. It is made before the loop,
  // since the mixers advance their caches as they run.
  if (caches && firstMambaCacheIndex)
    if (auto* mamba = dynamic_cast<MambaCache*>((*caches)[size_t(*firstMambaCacheIndex)].get()))
      ssmMask = mamba->makeMask(h.shape(1));
  // Counts caches, not layers, and moves on only at blocks that keep one.
  size_t j = 0;
  for (const auto& block : layers) {
    KVCache* cache = nullptr;
    if (block->keepsCache()) cache = dc::layerCache(caches, j++);
    // The mixer reads the normed state, and its output is added to the state without the norm.
    h = tensor::add(h, (*block->mixer)((*block->norm)(h), attentionMask, ssmMask, cache));
  }
  return (*normF)(h);
}

NemotronHModel::NemotronHModel(NemotronHConfiguration c) : configuration(std::move(c)) {
  backbone = std::make_shared<NemotronHBackbone>(configuration);
  vocabularySize = configuration.vocabSize;
  // One entry per cache, not per layer: "ME*-" with 8 key/value heads gives {0, 8}, where 0 marks
  // a state-space cache.
  for (char ch : configuration.hybridOverridePattern) {
    if (ch == 'M') kvHeadCounts.push_back(0);
    else if (ch == '*') kvHeadCounts.push_back(configuration.numKeyValueHeads);
  }
  registerModule("backbone", backbone);
  // The published model keeps a head of its own whatever "tie_word_embeddings" says (it ties no
  // weights), so a checkpoint's lm_head.weight is always the one read.
  lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabSize, false);
  registerModule("lm_head", lmHead);
}

Array NemotronHModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*backbone)(ids, cache);
  return lmHead ? (*lmHead)(h) : backbone->embeddings->asLinear(h);
}

LMOutput NemotronHModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  const Array& tokens = input.tokens;
  // A flat token list gets a batch axis of 1, which the mixers need to read batch and length.
  return LMOutput((*this)(tokens.ndim() == 1 ? tensor::expandDims(tokens, 0) : tokens, &caches));
}

// Creates the caches in pattern order, the order in which the backbone loop takes them; '-' and
// 'E' blocks add none.
std::vector<KVCachePtr> NemotronHModel::newCache(const GenerateParameters& parameters) const {
  std::vector<KVCachePtr> caches;
  for (char ch : configuration.hybridOverridePattern) {
    if (ch == 'M') caches.push_back(std::make_shared<MambaCache>());
    else if (ch == '*') caches.push_back(makeAttentionKVCache(parameters.kvCacheParameters()));
  }
  return caches;
}

// Fits checkpoint tensors to the registered names: takes the embedding as head where the model is
// marked tied, drops what has no counterpart here and stacks separate expert matrices.
tn::ArrayMap NemotronHModel::sanitize(tn::ArrayMap weights) const {
  weights = filterLMHeadWeights(weights, false);
  // Folders converted here before kept no head of a model marked tied (the embedding stood in for
  // it): they still load, with the embedding taken as the head as then.
  if (configuration.tieWordEmbeddings) weights = headFromEmbedding(std::move(weights), "backbone.embeddings.");
  // Removes names that begin with "mtp.". erase returns the following element, which keeps the
  // loop valid after a removal.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.rfind("mtp.", 0) == 0 ? weights.erase(it) : std::next(it);
  transposeConvolutionWeights(weights);
  // Takes the larger of the two counts. Visiting a layer that the checkpoint lacks changes
  // nothing, because its names are not found.
  const int64_t layerCount = std::max<int64_t>(configuration.numHiddenLayers,
                                               int64_t(configuration.hybridOverridePattern.size()));
  for (int64_t i = 0; i < layerCount; ++i) {
    const std::string prefix = "backbone.layers." + std::to_string(i) + ".mixer";
    // Attention biases a checkpoint may carry go unused, as in the published model.
    for (const char* projection : {".q_proj.bias", ".k_proj.bias", ".v_proj.bias", ".o_proj.bias"})
      weights.erase(prefix + projection);
    const int64_t n = configuration.layerConfiguration(i).nRoutedExperts;
    for (const auto& [source, target] : {std::pair{"down_proj", "fc2"}, std::pair{"up_proj", "fc1"}}) {
      // Without a separate expert 0 there is nothing to stack, as when the weights are already in
      // the stacked form.
      if (!weights.count(prefix + ".experts.0." + source + ".weight")) continue;
      std::vector<Array> experts;
      // Goes through the experts by number, since the position in the stack is the index the gate
      // selects by. The count is this layer's own, overrides included.
      for (int64_t e = 0; e < n; ++e) {
        auto found = weights.find(prefix + ".experts." + std::to_string(e) + "." + source + ".weight");
        if (found == weights.end()) continue;
        experts.push_back(found->second);
        weights.erase(found);
      }
      // Eight separate matrices become one tensor with a leading axis of 8, the layout with one
      // matrix per expert that the switch layers select from.
      if (!experts.empty()) weights[prefix + ".switch_mlp." + target + ".weight"] = tensor::stack(experts, 0);
    }
  }
  return weights;
}

std::optional<ReasoningConfig> NemotronHModel::reasoningConfig() const {
  return ReasoningConfig("<think>", "</think>", ReasoningPromptStrategy::templateFlag("enable_thinking", true), false);
}

} // namespace pellucor

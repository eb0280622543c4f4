/*
 * Turns a model's JSON configuration into an ArchInfo, the dimensions, layer kinds and switches
 * that describe its architecture. parse reads the file, parseText picks a family parser, and that
 * parser pulls fields through a Reader whose failures become configJsonInvalid errors carrying the
 * path. The layer mask uses one code for all families: 0 sliding window, 1 full attention, 2
 * linear attention, 3 convolution. Three of the parsers also compare their result with a baseline
 * built here, so the fields compared must be filled before that step.
 */
#include "SkerrowRepackCore/ArchInfo.h"

#include <cmath>

#include "SkerrowFormat/JsonSupport.h"
#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/RepackError.h"

namespace skerrow {
using json::Json;

// flint is the default branch, so a family added to the enum would be reported as "flint" until it
// gets a case of its own.
const char* repackFamilyName(RepackModelFamily f) {
  switch (f) {
    case RepackModelFamily::gemma4: return "gemma4";
    case RepackModelFamily::qwen36: return "qwen36";
    case RepackModelFamily::lfm2moe: return "lfm2moe";
    default: return "flint";
  }
}
// Exact, case-sensitive match on the names that repackFamilyName returns; other text gives
// nullopt.
std::optional<RepackModelFamily> repackFamilyFromName(const std::string& n) {
  if (n == "gemma4") return RepackModelFamily::gemma4;
  if (n == "qwen36") return RepackModelFamily::qwen36;
  if (n == "lfm2moe") return RepackModelFamily::lfm2moe;
  if (n == "flint") return RepackModelFamily::flint;
  return std::nullopt;
}

namespace {
// Holds references only, so the JSON object and the path must outlive it. The req methods throw
// when a value is missing or has the wrong type, the opt methods fall back to the default.
struct Reader {
  const Json& obj;
  const std::string& path;
  [[noreturn]] void fail(const std::string& detail) const { throw RepackError::configJsonInvalid(path, detail); }
  // nullptr means that the key is absent. A key whose value is JSON null gives a valid pointer,
  // which lets callers tell the two apart.
  const Json* get(const char* key) const {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }
  // Accepts numbers written as floating point and drops the fraction: 4096.0 gives 4096. The word
  // "missing" in the error also covers a value that is present but not usable.
  int64_t reqInt(const char* key) const {
    const Json* v = get(key);
    if (!v || !v->is_number()) fail(std::string("missing ") + key);
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
    double d = v->get<double>();
    // Converting a double outside the int64_t range is undefined, so the value is bounded first;
    // 9.0e18 lies just under 2^63, about 9.22e18.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) fail(std::string("missing ") + key);
    return static_cast<int64_t>(std::trunc(d));
  }
  double reqDouble(const char* key) const {
    const Json* v = get(key);
    if (!v || !v->is_number()) fail(std::string("missing ") + key);
    return v->get<double>();
  }
  // A value of another type, such as null or 1, counts as if the key were absent.
  bool optBool(const char* key, bool def) const {
    const Json* v = get(key);
    return v && v->is_boolean() ? v->get<bool>() : def;
  }
  std::string optString(const char* key, const std::string& def) const {
    const Json* v = get(key);
    return v && v->is_string() ? v->get<std::string>() : def;
  }
};

// Lets lookups in nested objects be chained without a test at each level. The empty object is
// static because a reference to it is returned; a found object belongs to parent and lives as long
// as it does.
const Json& objectOrEmpty(const Json& parent, const char* key) {
  static const Json empty = Json::object();
  auto it = parent.find(key);
  return it != parent.end() && it->is_object() ? *it : empty;
}

std::optional<double> numberAt(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_number()) return it->get<double>();
  return std::nullopt;
}

/// rope_parameters.rope_theta, else a top-level rope_theta.
std::optional<double> ropeThetaOf(const Json& config) {
  if (auto theta = numberAt(objectOrEmpty(config, "rope_parameters"), "rope_theta")) return theta;
  return numberAt(config, "rope_theta");
}

// Converts the per-layer names to mask codes in list order. Without a usable list Gemma 4 gets an
// empty mask, which its parser deals with, and the other families fail.
std::vector<uint8_t> layerTypes(const Reader& r, RepackModelFamily family) {
  const Json* v = r.get("layer_types");
  bool valid = v && v->is_array();
  if (valid)
    for (const auto& e : *v)
      if (!e.is_string()) valid = false;
  if (!valid) {
    if (family == RepackModelFamily::gemma4) return {};
    r.fail("missing layer_types");
  }
  std::vector<uint8_t> mask;
  for (const auto& e : *v) {
    std::string t = e.get<std::string>();
    // -1 stands for a name the family does not know and is caught before the cast to an unsigned
    // byte.
    int code = -1;
    switch (family) {
      // Gemma 4 has no unknown names: whatever is not "full_attention" counts as sliding.
      case RepackModelFamily::gemma4: code = t == "full_attention" ? 1 : 0; break;
      case RepackModelFamily::qwen36: code = t == "linear_attention" ? 2 : t == "full_attention" ? 1 : -1; break;
      case RepackModelFamily::lfm2moe: code = t == "conv" ? 3 : t == "full_attention" ? 1 : -1; break;
      case RepackModelFamily::flint: code = t == "full_attention" ? 1 : t == "sliding_attention" ? 0 : -1; break;
    }
    if (code < 0) r.fail("unknown layer_types entry \"" + t + "\"");
    mask.push_back(static_cast<uint8_t>(code));
  }
  return mask;
}

// Builds a mask of n entries, with one at the listed positions and other elsewhere: maskWith(5,
// {1, 3}, 1, 0) gives 0, 1, 0, 1, 0. The positions must lie in [0, n).
std::vector<uint8_t> maskWith(int n, std::initializer_list<int> ones, uint8_t one, uint8_t other) {
  std::vector<uint8_t> m(static_cast<size_t>(n), other);
  for (int i : ones) m[static_cast<size_t>(i)] = one;
  return m;
}

// Takes the object under text_config. Rope settings and switches have defaults, whereas the
// dimensions are required. No baseline comparison follows, so any sizes that can be read are
// accepted.
ArchInfo parseGemma4(const Json& tc, const std::string& path) {
  Reader r{tc, path};
  ArchInfo a;
  a.family = RepackModelFamily::gemma4;
  a.fullAttentionLayerMask = layerTypes(r, a.family);
  // Rope settings are kept per attention kind here, hence two nested objects and two theta values.
  // A missing level ends up as the defaults below.
  const Json& rope = objectOrEmpty(tc, "rope_parameters");
  const Json& full = objectOrEmpty(rope, "full_attention");
  const Json& sliding = objectOrEmpty(rope, "sliding_attention");
  a.partialRotaryFactor = numberAt(full, "partial_rotary_factor").value_or(0.25);
  a.fullRopeTheta = numberAt(full, "rope_theta").value_or(1000000);
  a.ropeTheta = numberAt(sliding, "rope_theta").value_or(10000);
  a.attentionKEqV = r.optBool("attention_k_eq_v", false);
  // Gemma ties its output head to the embedding unless the configuration says otherwise.
  a.tieWordEmbeddings = r.optBool("tie_word_embeddings", true);
  a.hiddenActivation = r.optString("hidden_activation", "gelu_pytorch_tanh");
  a.hiddenSize = r.reqInt("hidden_size");
  a.intermediateSize = r.reqInt("intermediate_size");
  a.moeIntermediateSize = r.reqInt("moe_intermediate_size");
  a.numHeads = r.reqInt("num_attention_heads");
  a.numKVHeads = r.reqInt("num_key_value_heads");
  a.numFullKVHeads = r.reqInt("num_global_key_value_heads");
  a.headDim = r.reqInt("head_dim");
  a.fullHeadDim = r.reqInt("global_head_dim");
  a.vocabSize = r.reqInt("vocab_size");
  a.slidingWindow = r.reqInt("sliding_window");
  // A null cap is the configuration's way of switching the logit cap off.
  const Json* cap = r.get("final_logit_softcapping");
  // An absent key is not the same as null: reqDouble then throws.
  a.finalLogitSoftcap = cap && cap->is_null() ? 0.0 : r.reqDouble("final_logit_softcapping");
  a.numLayers = r.reqInt("num_hidden_layers");
  a.numExperts = r.reqInt("num_experts");
  a.topKExperts = r.reqInt("top_k_experts");
  const Json* types = r.get("layer_types");
  // numLayers comes from the configuration, so it is bounded before it sets the size of an
  // allocation.
  if ((!types || types->is_null()) && a.numLayers > 0 && a.numLayers <= 65536) {
    // Without layer types every sixth layer attends globally, the others through the window.
    a.fullAttentionLayerMask.assign(static_cast<size_t>(a.numLayers), 0);
    // Sets positions 5, 11, 17 and so on. With 14 layers these are 5 and 11, and the step below
    // adds 13; with 30 layers the last one, 29, is already among them.
    for (size_t i = 5; i < a.fullAttentionLayerMask.size(); i += 6) a.fullAttentionLayerMask[i] = 1;
  }
  // The last layer always attends globally, whatever the list says.
  if (!a.fullAttentionLayerMask.empty()) a.fullAttentionLayerMask.back() = 1;
  // A fixed factor of 1, where the other families derive theirs from the head size through
  // invSqrt.
  a.attentionScale = 1.0;
  a.embeddingScaledBySqrtHidden = a.routerScaled = a.ffnSandwichNorms = true;
  return a;
}

// The attention scale 1 / sqrt(d): 256 gives 0.0625 and 64 gives 0.125, both exact, so they equal
// the literals in the baselines. Zero or a negative size gives 0 instead of a division by zero.
double invSqrt(int64_t d) { return d > 0 ? 1.0 / std::sqrt(static_cast<double>(d)) : 0.0; }

// Also takes the object under text_config, but unlike the Gemma 4 parser it insists on the rope
// values, as it has no defaults for them.
ArchInfo parseQwen36(const Json& tc, const std::string& path) {
  Reader r{tc, path};
  ArchInfo a;
  a.family = RepackModelFamily::qwen36;
  a.fullAttentionLayerMask = layerTypes(r, a.family);
  const Json& rope = objectOrEmpty(tc, "rope_parameters");
  auto theta = numberAt(rope, "rope_theta");
  if (!theta) r.fail("missing rope_parameters.rope_theta");
  auto prf = numberAt(rope, "partial_rotary_factor");
  if (!prf) r.fail("missing rope_parameters.partial_rotary_factor");
  // This family has one theta, copied into both fields; the head size and the key/value head count
  // are doubled up in the same way further down.
  a.ropeTheta = a.fullRopeTheta = *theta;
  a.partialRotaryFactor = *prf;
  a.tieWordEmbeddings = r.optBool("tie_word_embeddings", false);
  // The attention output of this family is gated unless the configuration turns it off.
  a.attnOutputGate = r.optBool("attn_output_gate", true);
  a.hiddenActivation = r.optString("hidden_act", "silu");
  a.headDim = r.reqInt("head_dim");
  a.fullHeadDim = a.headDim;
  a.hiddenSize = r.reqInt("hidden_size");
  // The dense width field carries the size of the shared expert for this family.
  a.intermediateSize = r.reqInt("shared_expert_intermediate_size");
  a.moeIntermediateSize = r.reqInt("moe_intermediate_size");
  a.numHeads = r.reqInt("num_attention_heads");
  a.numKVHeads = a.numFullKVHeads = r.reqInt("num_key_value_heads");
  a.vocabSize = r.reqInt("vocab_size");
  a.numLayers = r.reqInt("num_hidden_layers");
  a.numExperts = r.reqInt("num_experts");
  a.topKExperts = r.reqInt("num_experts_per_tok");
  a.linearNumKHeads = r.reqInt("linear_num_key_heads");
  a.linearNumVHeads = r.reqInt("linear_num_value_heads");
  a.linearKeyHeadDim = r.reqInt("linear_key_head_dim");
  a.linearValueHeadDim = r.reqInt("linear_value_head_dim");
  a.linearConvKernelSize = r.reqInt("linear_conv_kernel_dim");
  a.attentionScale = invSqrt(a.headDim);
  a.sharedExpertGated = a.ropeNeoxSubdim = true;
  // The hidden size and layer count pick out the pinned model, which must then agree with the
  // baseline as a whole. Configurations of other sizes skip this test. It has to stay after the
  // last assignment above, or fields not yet set would differ.
  if (a.hiddenSize == 2048 && a.numLayers == 40 && !(a == ArchInfo::pinnedQwen36Baseline()))
    r.fail("qwen3_5_moe config does not match the pinned Qwen3.6-35B-A3B architecture baseline");
  return a;
}

// Reads from the top level of the configuration. There is no head_dim key to read: the head size
// is derived from the hidden size and the head count.
ArchInfo parseLFM2(const Json& c, const std::string& path) {
  Reader r{c, path};
  ArchInfo a;
  a.family = RepackModelFamily::lfm2moe;
  a.fullAttentionLayerMask = layerTypes(r, a.family);
  auto theta = ropeThetaOf(c);
  if (!theta) r.fail("missing rope_parameters.rope_theta");
  a.ropeTheta = a.fullRopeTheta = *theta;
  a.hiddenSize = r.reqInt("hidden_size");
  a.numHeads = r.reqInt("num_attention_heads");
  // The order of the tests keeps a head count of zero away from the remainder. 2048 with 32 heads
  // passes and gives 64 below; with 30 heads it leaves a remainder and fails.
  if (a.hiddenSize < 1 || a.numHeads < 1 || a.hiddenSize % a.numHeads != 0)
    r.fail("invalid hidden_size (" + std::to_string(a.hiddenSize) + ") or num_attention_heads (" +
           std::to_string(a.numHeads) + ")");
  a.headDim = a.fullHeadDim = a.hiddenSize / a.numHeads;
  a.intermediateSize = r.reqInt("intermediate_size");
  a.moeIntermediateSize = r.reqInt("moe_intermediate_size");
  a.numKVHeads = a.numFullKVHeads = r.reqInt("num_key_value_heads");
  a.vocabSize = r.reqInt("vocab_size");
  a.numLayers = r.reqInt("num_hidden_layers");
  a.numExperts = r.reqInt("num_experts");
  a.topKExperts = r.reqInt("num_experts_per_tok");
  // "tie_embedding", the family's own name for the switch, wins over the generic one.
  a.tieWordEmbeddings = r.optBool("tie_embedding", r.optBool("tie_word_embeddings", true));
  // The convolution length of this family goes into the field that the linear attention kernel
  // uses elsewhere.
  a.linearConvKernelSize = r.reqInt("conv_L_cache");
  a.partialRotaryFactor = 1.0;
  a.hiddenActivation = "silu";
  a.attentionScale = invSqrt(a.headDim);
  // An absent key has the family's default value: two dense layers, expert bias and normalised
  // top-k weights on.
  const double scaling = numberAt(c, "routed_scaling_factor").value_or(1.0);
  // An absent key counts as on, but a key that is present must be the boolean true; null or a
  // number counts as off.
  auto flagOn = [&](const char* key) { return !r.get(key) || r.optBool(key, false); };
  if (a.hiddenSize == 2048 && a.numLayers == 40) {
    // Absent means 2, while a value that is present but not a number gives nullopt and so fails
    // the comparison.
    auto denseLayers = r.get("num_dense_layers") ? numberAt(c, "num_dense_layers") : std::optional<double>(2);
    // ArchInfo has no fields for these routing settings in this parser, so they are tested beside
    // the baseline comparison.
    bool ok = a == ArchInfo::pinnedLFM2Baseline() && denseLayers && std::trunc(*denseLayers) == 2 &&
              flagOn("use_expert_bias") && flagOn("norm_topk_prob") && !r.optBool("conv_bias", false) &&
              scaling == 1.0;
    if (!ok) r.fail("lfm2_moe config does not match the pinned LFM2.5-24B-A2B architecture baseline");
  }
  // The streaming runner routes and normalises as those defaults do, whatever the model's size:
  // another setting would stream with the wrong experts, weights or norms.
  const std::optional<double> eps = numberAt(c, "norm_eps");
  // Applies to all sizes. For the pinned size the flags and the scaling have already passed, so
  // only norm_eps is new there. An absent norm_eps is accepted.
  if (!flagOn("use_expert_bias") || !flagOn("norm_topk_prob") || r.optBool("conv_bias", false) || scaling != 1.0 ||
      (eps && *eps != 1e-5))
    r.fail("lfm2_moe config asks for routing or norms the streaming runner does not compute (it needs "
           "use_expert_bias and norm_topk_prob true, routed_scaling_factor 1, no conv_bias and norm_eps 1e-5)");
  return a;
}

// A missing key or a value that is not an array gives an empty list. One element that is not an
// integer turns the whole result into {-1}, which matches neither of the lists it is compared
// with.
std::vector<int64_t> intArray(const Json& c, const char* key) {
  std::vector<int64_t> out;
  auto it = c.find(key);
  if (it == c.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_number_integer() && !e.is_number_unsigned()) return {-1};
    out.push_back(e.get<int64_t>());
  }
  return out;
}

// Reads the top level of the configuration and accepts one architecture only: in contrast to the
// other parsers, the baseline comparison is not limited to certain sizes.
ArchInfo parseFlint(const Json& c, const std::string& path) {
  Reader r{c, path};
  ArchInfo a;
  a.family = RepackModelFamily::flint;
  a.fullAttentionLayerMask = layerTypes(r, a.family);
  a.headDim = a.fullHeadDim = r.reqInt("head_dim");
  auto theta = ropeThetaOf(c);
  a.ropeTheta = a.fullRopeTheta = theta.value_or(10000);
  a.hiddenSize = r.reqInt("hidden_size");
  a.intermediateSize = r.reqInt("intermediate_size");
  a.moeIntermediateSize = r.reqInt("moe_intermediate_size");
  a.numHeads = r.reqInt("num_attention_heads");
  a.numKVHeads = a.numFullKVHeads = r.reqInt("num_key_value_heads");
  a.vocabSize = r.reqInt("vocab_size");
  a.slidingWindow = r.reqInt("sliding_window");
  a.numLayers = r.reqInt("num_hidden_layers");
  a.numExperts = r.reqInt("num_experts");
  a.topKExperts = r.reqInt("num_experts_per_tok");
  a.tieWordEmbeddings = r.optBool("tie_word_embeddings", false);
  a.hiddenActivation = r.optString("hidden_act", "silu");
  a.partialRotaryFactor = 1.0;
  a.attentionScale = invSqrt(a.headDim);

  ArchInfo b;
  // The same positions as the full-attention layers in the built-in baseline. This list is not
  // affected by the override.
  std::vector<int64_t> noRope{0, 1, 5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 45, 48};
  // The override replaces the compared dimensions and the mask, but the tests on bits, index lists
  // and the shared expert stay as they are.
  if (auto& o = ArchInfo::flintBaselineOverrideForTesting()) {
    b = *o;
  } else {
    b.hiddenSize = 2048; b.intermediateSize = 6144; b.moeIntermediateSize = 512; b.numHeads = 32; b.numKVHeads = 4;
    b.headDim = 128; b.vocabSize = 150144; b.slidingWindow = 513; b.numLayers = 49; b.numExperts = 256;
    b.topKExperts = 6; b.tieWordEmbeddings = false; b.hiddenActivation = "silu";
    // 49 layers: full attention on 0 and 1, on every fourth layer from 5 to 45, and on the last,
    // 48; the rest use the sliding window.
    b.fullAttentionLayerMask = maskWith(49, {0, 1, 5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 45, 48}, 1, 0);
  }
  const Json& mlxExport = objectOrEmpty(c, "mlx_export");
  // These two have no default: a configuration without them fails the comparison below.
  auto embBits = numberAt(mlxExport, "embedding_bits");
  auto routedBits = numberAt(mlxExport, "routed_expert_bits");
  // Absent keys take the family's defaults: dense first two layers, a 1024-wide shared expert,
  // and rotary embeddings left out exactly on the full-attention layers.
  auto absent = [&](const char* key) {
    auto it = c.find(key);
    return it == c.end() || it->is_null();
  };
  bool mlpOnlyDefault = absent("mlp_only_layers"), noRopeDefault = absent("no_rope_layer_indices");
  auto shared = c.find("shared_expert_intermediate_size");
  // If the key exists it must be the integer 1024; the type is tested first because get would
  // throw on a string, for example.
  bool sharedOK = shared == c.end() || ((shared->is_number_integer() || shared->is_number_unsigned()) &&
                                        shared->get<int64_t>() == 1024);
  // Covers only the fields named here, not the whole ArchInfo as the other baselines do, so fields
  // that b leaves unset have no influence on the result.
  bool ok = a.hiddenSize == b.hiddenSize && a.intermediateSize == b.intermediateSize &&
            a.moeIntermediateSize == b.moeIntermediateSize && a.numHeads == b.numHeads && a.numKVHeads == b.numKVHeads &&
            a.headDim == b.headDim && a.vocabSize == b.vocabSize && a.slidingWindow == b.slidingWindow &&
            a.numLayers == b.numLayers && a.numExperts == b.numExperts && a.topKExperts == b.topKExperts &&
            a.tieWordEmbeddings == b.tieWordEmbeddings && a.fullAttentionLayerMask == b.fullAttentionLayerMask &&
            a.hiddenActivation == b.hiddenActivation && (noRopeDefault || intArray(c, "no_rope_layer_indices") == noRope) &&
            (mlpOnlyDefault || intArray(c, "mlp_only_layers") == std::vector<int64_t>{0, 1}) && embBits &&
            std::trunc(*embBits) == 8 && routedBits && std::trunc(*routedBits) == 4 && sharedOK;
  if (!ok) r.fail("flint config does not match the pinned Flint 40B-A2.5B baseline");
  return a;
}
}  // namespace

// Must equal field by field what parseLFM2 produces for the pinned model, derived values included:
// 2048 / 32 = 64 for the head size and 1 / sqrt(64) = 0.125 for the scale.
ArchInfo ArchInfo::pinnedLFM2Baseline() {
  ArchInfo a;
  a.hiddenSize = 2048; a.intermediateSize = 11776; a.moeIntermediateSize = 1536; a.numHeads = 32; a.numKVHeads = 8;
  a.numFullKVHeads = 8; a.headDim = 64; a.fullHeadDim = 64; a.vocabSize = 128000; a.slidingWindow = 0;
  a.finalLogitSoftcap = 0; a.ropeTheta = 10000000; a.fullRopeTheta = 10000000; a.partialRotaryFactor = 1.0;
  a.numLayers = 40; a.numExperts = 64; a.topKExperts = 4; a.tieWordEmbeddings = true; a.attentionKEqV = false;
  // Ten layers of full attention, every fourth from 2 to 38; the other 30 are convolutions.
  a.fullAttentionLayerMask = maskWith(40, {2, 6, 10, 14, 18, 22, 26, 30, 34, 38}, 1, 3);
  a.hiddenActivation = "silu"; a.family = RepackModelFamily::lfm2moe; a.attentionScale = 0.125;
  a.linearConvKernelSize = 3;
  return a;
}

// The counterpart for parseQwen36. The head size of 256 is a value of its own here and not 2048 /
// 16, which would be 128. The scale follows from it as 1 / sqrt(256) = 0.0625.
ArchInfo ArchInfo::pinnedQwen36Baseline() {
  ArchInfo a;
  a.hiddenSize = 2048; a.intermediateSize = 512; a.moeIntermediateSize = 512; a.numHeads = 16; a.numKVHeads = 2;
  a.numFullKVHeads = 2; a.headDim = 256; a.fullHeadDim = 256; a.vocabSize = 248320; a.slidingWindow = 0;
  a.ropeTheta = 10000000; a.fullRopeTheta = 10000000; a.partialRotaryFactor = 0.25; a.numLayers = 40;
  a.numExperts = 256; a.topKExperts = 8; a.tieWordEmbeddings = false;
  // Every fourth layer from 3 to 39 has full attention, ten in all; the other 30 use linear
  // attention.
  a.fullAttentionLayerMask = maskWith(40, {3, 7, 11, 15, 19, 23, 27, 31, 35, 39}, 1, 2);
  a.hiddenActivation = "silu"; a.family = RepackModelFamily::qwen36; a.attnOutputGate = true; a.attentionScale = 0.0625;
  a.sharedExpertGated = true; a.ropeNeoxSubdim = true; a.linearNumKHeads = 16; a.linearNumVHeads = 32;
  a.linearKeyHeadDim = 128; a.linearValueHeadDim = 128; a.linearConvKernelSize = 4;
  return a;
}

// One value for the whole process, empty at first and returned by reference so that it can be set
// and cleared. Once set, it applies to each later Flint parse until it is reset.
std::optional<ArchInfo>& ArchInfo::flintBaselineOverrideForTesting() {
  static std::optional<ArchInfo> value;
  return value;
}

// The path is used for error messages only, so text from memory can be parsed too.
ArchInfo ArchInfo::parseText(const std::string& bytes, const std::string& path) {
  Json root = Json::parse(bytes);  // decoding failures pass through
  if (!root.is_object()) throw RepackError::configJsonInvalid(path, "not a JSON object");
  auto mt = root.find("model_type");
  std::string modelType = mt != root.end() && mt->is_string() ? mt->get<std::string>() : "";
  // These two families are settled before text_config is looked up, since their fields sit at the
  // top level.
  if (modelType == "lfm2_moe") return parseLFM2(root, path);
  if (modelType == "flint") return parseFlint(root, path);
  auto tc = root.find("text_config");
  if (tc != root.end() && tc->is_object()) {
    // Under text_config only "qwen3_5_moe" is singled out; any other model_type, even a missing
    // one, is read as Gemma 4 and fails there if a required field is absent.
    if (modelType == "qwen3_5_moe") return parseQwen36(*tc, path);
    return parseGemma4(*tc, path);
  }
  throw RepackError::configJsonInvalid(path, "no text_config");
}

// Reads the file and leaves the rest to parseText, passing the path along so that errors name the
// file.
ArchInfo ArchInfo::parse(const std::string& configPath) {
  return parseText(Posix::readFile(configPath, 16u << 20, true), configPath);
}

}  // namespace skerrow

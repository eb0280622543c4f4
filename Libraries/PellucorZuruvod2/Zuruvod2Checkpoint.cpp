// Zuruvod2 checkpoint preparation: raw training names mapped onto the module tree, tensors the
// model does not hold dropped, raw expert tensors converted (packed bytes viewed as words, global
// scales from amax and denominator), the cross-pass queries merged into the message input, and
// expert banks rebuilt when the checkpoint's quantization differs from the one they were built
// with.
#include "PellucorZuruvod2/Zuruvod2.h"

#include "PellucorZuruvod2/Zuruvod2StreamingError.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorZuruvod2/Zuruvod2Experts.h"
#include "Tensor/Ops.h"

#include <regex>
#include <stdexcept>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

namespace {

// One regex substitution; the replacement may refer to captured groups as $1 and $2.
struct Rule {
  std::regex pattern;
  std::string replacement;
};

// The table is compiled on the first call and kept for the life of the process, since building
// regexes per key would be slow.
const std::vector<Rule>& renameRules() {
  static const std::vector<Rule> rules = [] {
    // Order matters because each rule works on the result of those before it. The embed and
    // unembed rules must precede the general model.llm one, and the specific .attn. names the
    // general .attn. rule. Some names need several steps: .controllers.attn.down_weight first
    // becomes .q_message_gate.down_weight, then .q_message_gate.down_proj.weight.
    const std::vector<std::pair<const char*, const char*>> table{
        {R"(^model\.llm\.unembed\.)", "lm_head."},
        {R"(^model\.llm\.embed\.)", "language_model.embed_tokens."},
        {R"(^model\.llm\.)", "language_model."},
        {R"(\.attn_res\.mlp_queries\.(\d+)$)", ".layers.$1.mlp_input.query"},
        {R"(\.attn_res\.output_query$)", ".final_input.query"},
        {R"(\.attn\.wq_du\.)", ".self_attn.q_proj."},
        {R"(\.attn\.wk_dv\.)", ".self_attn.k_proj."},
        {R"(\.attn\.wv_dv\.)", ".self_attn.v_proj."},
        {R"(\.attn\.wr_du\.)", ".self_attn.r_proj."},
        {R"(\.attn\.wo_ud\.)", ".self_attn.o_proj."},
        {R"(\.attn\.gate_attn\.)", ".self_attn.gate_proj."},
        {R"(\.attn\.attn_sink_proj\.)", ".self_attn.sink_proj."},
        {R"(\.controllers\.attn\.)", ".q_message_gate."},
        {R"(\.controllers\.(k|v|mlp)\.)", ".$1_message_gate."},
        {R"(_message_gate\.down_weight$)", "_message_gate.down_proj.weight"},
        {R"(_message_gate\.forget_weight$)", "_message_gate.forget_gate_proj.weight"},
        {R"(_message_gate\.gain_weight$)", "_message_gate.message_gate_proj.weight"},
        {R"(\.attn\.)", ".self_attn."},
        {R"(\.attn_sconv\.)", ".post_attention_convolution."},
        {R"(\.mlp_sconv\.)", ".post_mlp_convolution."},
        {R"(sconv\.weight$)", "sconv.conv1d.weight"},
        {R"(convolution\.weight$)", "convolution.conv1d.weight"},
        {R"(sconv\.static_w$)", "sconv.static_weight"},
        {R"(sconv\.weight_proj$)", "sconv.weight_proj.weight"},
        {R"(\.mlp_norm\.)", ".post_attention_layernorm."},
        {R"(\.attn_norm\.)", ".input_layernorm."},
        {R"(\.(q|k|v)_input_norm\.)", ".$1_input_layernorm."},
        {R"(\.mlp\.gate\.bias$)", ".mlp.gate.e_score_correction_bias"},
        {R"(^model\.visual\.backbone\.ln_pre\.)", "vision_tower.pre_layernorm."},
        {R"(^model\.visual\.backbone\.)", "vision_tower."},
        {R"(^model\.visual\.proj_in\.)", "vision_tower.merger.linear_1."},
        {R"(^model\.visual\.proj_out\.)", "vision_tower.merger.linear_2."},
        {R"(embeddings\.position_embedding$)", "embeddings.position_embedding.weight"},
        {R"((vision_tower\.layers\.\d+)\.ln_1\.)", "$1.layernorm_before."},
        {R"((vision_tower\.layers\.\d+)\.ln_2\.)", "$1.layernorm_after."},
        {R"((vision_tower\.layers\.\d+)\.mlp\.c_fc\.)", "$1.mlp.fc1."},
        {R"((vision_tower\.layers\.\d+)\.mlp\.c_proj\.)", "$1.mlp.fc2."},
        {R"((vision_tower\.layers\.\d+)\.ls_(\d)\.gamma$)", "$1.lambda_$2"},
    };
    std::vector<Rule> compiled;
    for (const auto& [pattern, replacement] : table) compiled.push_back({std::regex(pattern), replacement});
    return compiled;
  }();
  return rules;
}

// Kept out of the rename table because the layer number is increased by one, which a regex
// replacement cannot do.
const std::regex& attentionQueryPattern() {
  static const std::regex pattern(R"(^model\.llm\.attn_res\.attn_queries\.(\d+)$)");
  return pattern;
}

// Captures the expert prefix, which of the two weights it is, and the rest of the name:
// w13_weight_amax gives w13 and _amax, a bare w2_weight an empty suffix.
const std::regex& rawExpertPattern() {
  static const std::regex pattern(R"(^(.+\.mlp\.experts)\.(w13|w2)_weight(\w*)$)");
  return pattern;
}

// The bytes of `a` read as little-endian 32-bit words: the last axis shrinks by 4 / itemsize.
// A view over the evaluated data (no copy) that keeps `a` alive.
Array packedWordsView(const Array& a) {
  const int64_t lastBytes = a.ndim() == 0 ? 0 : a.shape(-1) * int64_t(a.itemsize());
  // A row of 16 bytes becomes 4 words, but one of 18 would leave a partial word, so it is refused.
  // A scalar has no last axis to shrink.
  if (a.ndim() == 0 || lastBytes % 4 != 0)
    throw std::runtime_error("Zuruvod2 checkpoint: an expert weight's rows are not whole 32-bit words");
  // The view reads raw memory row after row, so the data must be contiguous first; strided input
  // would be read in the wrong order.
  auto owner = std::make_shared<Array>(tensor::contiguous(a));
  tensor::Shape shape = a.shape();
  shape.back() = lastBytes / 4;
  // The shared pointer passed along owns the Array, which keeps the buffer valid for as long as
  // the view holds it.
  return Array::fromExternal(owner->rawData(), shape, tensor::uint32, std::shared_ptr<void>(owner, owner.get()));
}

} // namespace

std::string Zuruvod2::renameRawKey(const std::string& key) {
  std::smatch match;
  if (std::regex_match(key, match, attentionQueryPattern())) {
    const std::string digits = match[1].str();
    // Index 0 goes to layer 1, so layer 0 receives no query from this pattern. The limit of nine
    // digits keeps stoll from overflowing; a longer number falls through to the ordinary rules.
    if (digits.size() <= 9) return "language_model.layers." + std::to_string(std::stoll(digits) + 1) + ".attention_input.query";
  }
  std::string text = key;
  for (const auto& rule : renameRules()) text = std::regex_replace(text, rule.pattern, rule.replacement);
  return text;
}

// Walks the map once, writing finished tensors to the output and setting aside those that need a
// partner. The merges come after the loop because partners may turn up in either order.
tn::ArrayMap Zuruvod2::sanitizeCheckpointWeights(const tn::ArrayMap& weights, bool includeVision) {
  tn::ArrayMap out, amax, denominator;
  std::optional<Array> crossQueries, crossKVQueries;
  for (const auto& [original, value] : weights) {
    if (original.starts_with("mtp.") || original.starts_with("model.mtp.")) continue;
    std::string key = original;
    Array a = value;
    if (key.starts_with("model.llm.") || key.starts_with("model.visual.")) {
      key = renameRawKey(key);
      // Raw depthwise weights arrive as [C, 1, K] and the module holds [C, K, 1]. The test for a
      // middle axis of 1 and a last axis of at least 2 leaves weights that already have the
      // module's layout alone.
      if (key.ends_with("conv1d.weight") && a.ndim() == 3 && a.shape(1) == 1 && a.shape(2) >= 2)
        a = tensor::swapAxes(a, 1, 2);
    } else if (key.starts_with("model.")) {
      // Drops the six characters of "model."; such keys get no other renaming.
      key = key.substr(6);
    }
    // Tested after renaming, so that raw model.visual names are caught under their new prefix as
    // well.
    if (!includeVision && key.starts_with("vision_tower.")) continue;

    std::smatch match;
    if (key.ends_with("cross_pass_queries")) {
      crossQueries = a;
    } else if (key.ends_with("cross_pass_kv_queries")) {
      crossKVQueries = a;
    } else if (key.ends_with(".mlp.gate.weight") || key.ends_with(".forget_gate_proj.weight") ||
               key.ends_with(".message_gate_proj.weight")) {
      // The router weight and the forget and message gate projections are held in float32 whatever
      // type they were stored in.
      out[key] = a.dtype() == tensor::float32 ? a : tensor::asType(a, tensor::float32);
    } else if (std::regex_match(key, match, rawExpertPattern())) {
      // The w13 tensor feeds gate_up_proj and w2 feeds down_proj. The shared name lets amax and
      // denominator find each other later.
      const std::string name = match[1].str() + "." + (match[2].str() == "w13" ? "gate_up_proj" : "down_proj");
      const std::string suffix = match[3].str();
      if (suffix == "_amax") amax[name] = a;
      else if (suffix == "_outer_scale_denominator") denominator[name] = a;
      else if (suffix == "_scale") out[name + ".scales"] = a;
      else if (!suffix.empty()) out[key] = a;
      else out[name + ".weight"] = a.dtype() == tensor::uint32 ? a : packedWordsView(a);
    } else {
      out[key] = a;
    }
  }
  // The message input is written when both halves are present.
  if (crossQueries && crossKVQueries) {
    const int64_t d = crossQueries->shape(-1);
    Array q = tensor::reshape(tensor::asType(*crossQueries, tensor::float32), {-1, 2, d});
    Array kv = tensor::reshape(tensor::asType(*crossKVQueries, tensor::float32), {-1, 2, d});
    // The four slots along axis 1 are the first q row, the two kv rows, then the second q row,
    // giving the [layers, 4, D] of Zuruvod2MessageInput. Another order would load without a shape
    // error but feed the wrong slots.
    out["language_model.message_input.query"] =
        tensor::concatenate({tensor::slice(q, 1, 0, 1), kv, tensor::slice(q, 1, 1, 2)}, 1);
  }
  for (const auto& [name, a] : amax) {
    auto it = denominator.find(name);
    // Without a denominator no global scale is written for that expert tensor.
    if (it == denominator.end()) continue;
    // The scale is amax · 2688 / denominator: an amax of 0.5 with denominator 1344 gives 1.0.
    out[name + ".global_scale"] = tensor::multiply(tensor::asType(a, tensor::float32),
                                                   tensor::divide(Array(2688.0f), tensor::asType(it->second, tensor::float32)));
  }
  return out;
}

// Cleans the weights, then makes the module tree fit them. Though const, the method can replace
// expert banks, because it reaches them through the pointers held by languageModel.
ModelCheckpoint Zuruvod2::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  tn::ArrayMap w = sanitizeCheckpointWeights(checkpoint.weights, configuration.visionConfiguration.has_value());
  const auto& text = configuration.textConfiguration;
  if (expertStreamer) {
    int64_t resident = 0;
    // Adds one per key that names an expert tensor. With a streamer, such tensors must not be in
    // the checkpoint, and the count goes into the error.
    for (const auto& [key, value] : w) resident += key.find(".mlp.experts.") != std::string::npos;
    if (resident > 0)
      throw Zuruvod2StreamingError::unexpectedResidentExperts(resident);
  } else {
    for (int64_t i = 0; i < text.hiddenLayers; ++i) {
      const std::string base = "language_model.layers." + std::to_string(i) + ".mlp.experts";
      // The format is read from the tensors themselves, with the input width of each projection:
      // hidden size for gate-up, intermediate size for down.
      auto gateUp = Zuruvod2ExpertFormat::detect(base + ".gate_up_proj", w, text.hiddenSize);
      auto down = Zuruvod2ExpertFormat::detect(base + ".down_proj", w, text.intermediateSize);
      // Layers where either format is not detected are skipped before the mlp pointer is followed.
      if (!gateUp || !down) continue;
      auto& moe = *languageModel->layers[size_t(i)]->mlp;
      // A bank whose two formats already agree is kept; otherwise a new one is built so that its
      // parameters have the layout of the incoming weights.
      if (moe.experts && moe.experts->gateUpProj->format == *gateUp && moe.experts->downProj->format == *down) continue;
      moe.experts = std::make_shared<Zuruvod2Experts>(text, *gateUp, *down);
    }
  }
  // The move comes last because format detection above still reads w.
  checkpoint.weights = std::move(w);
  return checkpoint;
}

} // namespace pellucor

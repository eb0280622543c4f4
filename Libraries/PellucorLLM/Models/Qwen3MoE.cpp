#include "PellucorLLM/Models/Qwen3MoE.h"

#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

namespace pellucor {

using nlohmann::json;
namespace dc = decoderconfig;

Qwen3MoEConfiguration Qwen3MoEConfiguration::decode(const json& j) {
  ConfigurationReader r(j, "Qwen3MoEConfiguration");
  Qwen3MoEConfiguration c;
  c.modelType = r.optionalText("model_type").value_or("qwen3_moe");
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = r.integer("hidden_size", 2048);
  c.hiddenLayers = r.integer("num_hidden_layers", 24);
  c.intermediateSize = r.integer("intermediate_size", 6144);
  c.attentionHeads = r.integer("num_attention_heads", 32);
  // transformers 5 writes the expert count as "num_local_experts".
  c.numExperts = r.integer(dc::presentKey(j, "num_experts", "num_local_experts"), 128);
  c.numExpertsPerToken = r.integer("num_experts_per_tok", 8);
  // Absent (or null) layer kinds mean every layer sparse, as the published configuration has it.
  c.decoderSparseStep = r.integer("decoder_sparse_step", 1);
  c.mlpOnlyLayers = dc::optionalInts(j, "mlp_only_layers").value_or(std::vector<int64_t>{});
  c.moeIntermediateSize = r.integer("moe_intermediate_size", 768);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-6f);
  c.vocabularySize = r.integer("vocab_size", 151936);
  c.kvHeads = r.integer("num_key_value_heads", 4);
  // Without a head width the published attention splits the hidden size among the heads.
  c.headDim = r.integer("head_dim", c.attentionHeads > 0 ? c.hiddenSize / c.attentionHeads : 0);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.attentionBias = r.boolean("attention_bias", false);
  // The published configuration keeps "sliding_window" only when "use_sliding_window" is set.
  if (r.boolean("use_sliding_window", false)) c.slidingWindow = r.optionalInteger("sliding_window");
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 32768);
  c.normTopkProb = r.boolean("norm_topk_prob", false);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.validateSizes();
  c.validateModelConfiguration();
  return c;
}

json Qwen3MoEConfiguration::encode() const {
  json j{{"model_type", modelType},
         {"hidden_size", hiddenSize},
         {"num_hidden_layers", hiddenLayers},
         {"intermediate_size", intermediateSize},
         {"num_attention_heads", attentionHeads},
         {"num_experts", numExperts},
         {"num_experts_per_tok", numExpertsPerToken},
         {"decoder_sparse_step", decoderSparseStep},
         {"mlp_only_layers", mlpOnlyLayers},
         {"moe_intermediate_size", moeIntermediateSize},
         {"rms_norm_eps", rmsNormEps},
         {"vocab_size", vocabularySize},
         {"num_key_value_heads", kvHeads},
         {"head_dim", headDim},
         {"rope_theta", ropeTheta},
         {"tie_word_embeddings", tieWordEmbeddings},
         {"max_position_embeddings", maxPositionEmbeddings},
         {"norm_topk_prob", normTopkProb}};
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (attentionBias) j["attention_bias"] = true;
  if (slidingWindow) j["use_sliding_window"] = true, j["sliding_window"] = *slidingWindow;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

void Qwen3MoEConfiguration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "Qwen3MoEConfiguration.rope_scaling");
}

bool Qwen3MoEConfiguration::isSparseLayer(int64_t layer) const {
  if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) != mlpOnlyLayers.end()) return false;
  if (numExperts <= 0) return false;
  return decoderSparseStep != 0 && (layer + 1) % decoderSparseStep == 0;
}

void Qwen3MoEConfiguration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("Qwen3MoEConfiguration");
  limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDim,
                             vocabularySize);
  dc::requireRotaryDimensions(limits, "head_dim", headDim, headDim);
  if (slidingWindow) limits.requireAtLeast("sliding_window", *slidingWindow, 1);
  limits.requireAtLeast("num_experts", numExperts, 0);
  bool anySparse = false;
  for (int64_t i = 0; i < hiddenLayers && !anySparse; ++i) {
    const bool listed = std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), i) != mlpOnlyLayers.end();
    if (!listed && numExperts > 0) {
      if (decoderSparseStep == 0) limits.refuse("decoder_sparse_step", "must not be 0 when experts are used");
      anySparse = (i + 1) % decoderSparseStep == 0;
    }
  }
  if (anySparse) {
    requireExpertSizes(limits, numExperts, numExpertsPerToken, hiddenSize, moeIntermediateSize, "num_experts",
                       "num_experts_per_tok", "moe_intermediate_size");
    limits.requireProduct("num_hidden_layers", {hiddenLayers, numExperts, 3, hiddenSize, moeIntermediateSize});
  }
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 3, hiddenSize, intermediateSize});
}

namespace {

std::shared_ptr<ExpertDecoderInner> buildQwen3MoEInner(const Qwen3MoEConfiguration& c) {
  c.validateSizes();
  c.validateModelConfiguration();
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) {
    GroupedAttentionShape a;
    a.hiddenSize = c.hiddenSize, a.heads = c.attentionHeads, a.kvHeads = c.kvHeads, a.headDim = c.headDim;
    a.qkvBias = a.outputBias = c.attentionBias;
    a.qkNorm = GroupedAttentionShape::QKNorm::perHead, a.normEps = c.rmsNormEps;
    a.scale = std::pow(float(c.headDim), -0.5f);
    // Every rotary kind the checkpoint names (YaRN for long contexts, linear, ...) applies, as in
    // the dense Qwen3 decoder.
    a.rope = initializeRope(int(c.headDim), c.ropeTheta, false, c.ropeScaling, ropeMaxPositions(c.maxPositionEmbeddings));
    std::shared_ptr<SparseExpertBlock> sparse;
    std::shared_ptr<LlamaMLP> dense;
    if (c.isSparseLayer(i)) {
      SparseExpertShape s;
      s.hiddenSize = c.hiddenSize, s.expertWidth = c.moeIntermediateSize;
      s.routing.family = ExpertRouting::Family::softmaxTopK;
      s.routing.experts = c.numExperts, s.routing.topK = int(c.numExpertsPerToken);
      s.routing.normalize = c.normTopkProb, s.routing.fusedSelection = true;
      if (auto act = decoderconfig::gatedActivation(c.hiddenAct)) s.activation = act;
      sparse = std::make_shared<SparseExpertBlock>(s);
    } else {
      dense = std::make_shared<LlamaMLP>(c.hiddenSize, c.intermediateSize, false);
      dense->gateActivation = decoderconfig::gatedActivation(c.hiddenAct);
    }
    layers.push_back(std::make_shared<ExpertDecoderLayer>(c.hiddenSize, c.rmsNormEps,
                                                          std::make_shared<GroupedAttention>(a), sparse, dense));
  }
  auto inner = std::make_shared<ExpertDecoderInner>(c.vocabularySize, c.hiddenSize, c.rmsNormEps, std::move(layers));
  inner->floatActivations = true;
  if (c.slidingWindow) inner->setSlidingLayers(std::vector<bool>(size_t(c.hiddenLayers), true), *c.slidingWindow);
  return inner;
}

} // namespace

Qwen3MoEModel::Qwen3MoEModel(Qwen3MoEConfiguration c)
    : ExpertDecoderModel(buildQwen3MoEInner(c), c.vocabularySize, c.hiddenSize, c.kvHeads, c.tieWordEmbeddings),
      configuration(std::move(c)) {}

tensor::nn::ArrayMap Qwen3MoEModel::sanitize(tensor::nn::ArrayMap weights) const {
  weights = sanitizeTiedHead(std::move(weights), configuration.tieWordEmbeddings);
  // Every layer is looked at, not only layer 0: "mlp_only_layers" and "decoder_sparse_step" may
  // make the first layers dense, and the published model loads such a per-expert checkpoint.
  stackExpertWeights(weights, configuration.hiddenLayers, configuration.numExperts, "mlp",
                     {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}}, {"weight"});
  return weights;
}

std::optional<ReasoningConfig> Qwen3MoEModel::reasoningConfig() const { return QwenReasoningProtocol::qwen3(); }

} // namespace pellucor

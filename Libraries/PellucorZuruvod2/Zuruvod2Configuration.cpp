#include "PellucorZuruvod2/Zuruvod2Configuration.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace pellucor {

using nlohmann::json;
using namespace decoderconfig;

namespace {

// A schedule far beyond any real model: a corrupt pass count cannot ask for millions of visits,
// nor for millions of passes over an empty core (each one still a turn of the schedule's loops).
constexpr int64_t maximumVisits = int64_t(1) << 16;

const json& requireNested(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) throw DecodingError(DecodingError::Kind::keyNotFound, key, "No value associated with key " + std::string(key));
  if (!v->is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected an object");
  return *v;
}

std::string nested(const char* outer, const char* inner) { return std::string(outer) + "." + inner; }

Zuruvod2LoopConfiguration decodeLoop(const json& j) {
  Zuruvod2LoopConfiguration loop;
  try {
    loop.coreStart = readInt(j, "core_start");
    loop.coreEnd = readInt(j, "core_end");
    loop.passes = readInt(j, "num_passes");
    loop.gateRank = readInt(j, "gate_rank");
  } catch (const DecodingError& e) {
    throw DecodingError(e.kind(), nested("loop_config", e.codingPath().c_str()), e.description());
  }
  return loop;
}

Zuruvod2TextConfiguration decodeText(const json& j) {
  Zuruvod2TextConfiguration c;
  c.hiddenSize = readInt(j, "hidden_size");
  c.hiddenLayers = readInt(j, "num_hidden_layers");
  c.vocabularySize = readInt(j, "vocab_size");
  c.unpaddedVocabularySize = readInt(j, "unpadded_vocab_size", c.vocabularySize);
  c.attentionHeads = readInt(j, "num_attention_heads");
  c.kvHeads = readInt(j, "num_key_value_heads");
  c.headDim = readInt(j, "head_dim");
  c.slidingAttentionHeads = readInt(j, "swa_num_attention_heads", c.attentionHeads);
  c.slidingKVHeads = readInt(j, "swa_num_key_value_heads", c.kvHeads);
  c.slidingHeadDim = readInt(j, "swa_head_dim", c.headDim);
  c.slidingWindow = readInt(j, "sliding_window_size");
  c.localLayerIds = optionalInts(j, "local_layer_ids").value_or(std::vector<int64_t>{});
  c.relativeDim = readInt(j, "d_rel");
  c.relativeExtent = readInt(j, "rel_extent");
  c.logScalingFloor = readInt(j, "log_scaling_n_floor");
  c.logScalingAlpha = readFloat(j, "log_scaling_alpha");
  c.rmsNormEps = readFloat(j, "rms_norm_eps", 1e-6f);
  c.qkClipThreshold = readFloat(j, "qk_l2_clip_threshold");
  c.relativeClipThreshold = readFloat(j, "rel_l2_clip_threshold");
  c.convolutionKernelSize = readInt(j, "sconv_kernel_size", 4);
  c.layersPerBlock = readInt(j, "n_layers_per_attn_res_block");
  c.experts = readInt(j, "n_routed_experts");
  c.expertsPerToken = readInt(j, "num_experts_per_tok");
  c.intermediateSize = readInt(j, "intermediate_size");
  c.gateSoftcap = readFloat(j, "mlp_gate_softcap", 0.0f);
  c.upSoftcap = readFloat(j, "mlp_up_softcap", 0.0f);
  c.routeScale = readFloat(j, "route_scale", 1.0f);
  c.finalLogitSoftcap = readFloat(j, "final_logit_softcapping", 0.0f);
  if (find(j, "loop_config")) c.loop = decodeLoop(requireNested(j, "loop_config"));

  // The schedule and the layers are built from these; refuse what no layer can be built from.
  requireLayerCount(c.hiddenLayers, "num_hidden_layers");
  if (c.loop) {
    const auto& l = *c.loop;
    if (l.coreStart < 0 || l.coreStart > l.coreEnd || l.coreEnd > c.hiddenLayers)
      throw DecodingError(DecodingError::Kind::dataCorrupted, "loop_config",
                          "the looped core must lie within the layers (0 <= core_start <= core_end <= "
                          "num_hidden_layers)");
    if (l.passes < 0) throw DecodingError(DecodingError::Kind::dataCorrupted, "loop_config.num_passes",
                                          "the pass count must not be negative");
    if (l.passes > maximumVisits / std::max<int64_t>(1, l.coreLength()))
      throw DecodingError(DecodingError::Kind::dataCorrupted, "loop_config.num_passes", "too many passes");
  }
  for (int64_t id : c.localLayerIds)
    if (id < 0 || id >= c.hiddenLayers)
      throw DecodingError(DecodingError::Kind::dataCorrupted, "local_layer_ids",
                          "local layer id " + std::to_string(id) + " is not a layer index");
  return c;
}

Zuruvod2VisionConfiguration decodeVision(const json& j) {
  Zuruvod2VisionConfiguration v;
  v.hiddenSize = readInt(j, "hidden_size", v.hiddenSize);
  v.hiddenLayers = readInt(j, "num_hidden_layers", v.hiddenLayers);
  v.attentionHeads = readInt(j, "num_attention_heads", v.attentionHeads);
  v.patchSize = readInt(j, "native_patch_size", v.patchSize);
  v.mergeSize = readInt(j, "adapter_merge_size", v.mergeSize);
  v.positionGridSize = readInt(j, "posemb_grid_size", v.positionGridSize);
  v.projectionHiddenSize = readInt(j, "projection_hidden_dim", v.projectionHiddenSize);
  v.projectorBias = readBool(j, "projector_bias", v.projectorBias);
  v.mlpRatio = readFloat(j, "mlp_ratio", v.mlpRatio);
  v.layerNormEps = readFloat(j, "layer_norm_eps", v.layerNormEps);
  v.ropeTheta = readFloat(j, "rope_theta", v.ropeTheta);
  return v;
}

json encodeText(const Zuruvod2TextConfiguration& c) {
  json j = json::object();
  j["hidden_size"] = c.hiddenSize;
  j["num_hidden_layers"] = c.hiddenLayers;
  j["vocab_size"] = c.vocabularySize;
  j["unpadded_vocab_size"] = c.unpaddedVocabularySize;
  j["num_attention_heads"] = c.attentionHeads;
  j["num_key_value_heads"] = c.kvHeads;
  j["head_dim"] = c.headDim;
  j["swa_num_attention_heads"] = c.slidingAttentionHeads;
  j["swa_num_key_value_heads"] = c.slidingKVHeads;
  j["swa_head_dim"] = c.slidingHeadDim;
  j["sliding_window_size"] = c.slidingWindow;
  j["local_layer_ids"] = c.localLayerIds;
  j["d_rel"] = c.relativeDim;
  j["rel_extent"] = c.relativeExtent;
  j["log_scaling_n_floor"] = c.logScalingFloor;
  j["log_scaling_alpha"] = c.logScalingAlpha;
  j["rms_norm_eps"] = c.rmsNormEps;
  j["qk_l2_clip_threshold"] = c.qkClipThreshold;
  j["rel_l2_clip_threshold"] = c.relativeClipThreshold;
  j["sconv_kernel_size"] = c.convolutionKernelSize;
  j["n_layers_per_attn_res_block"] = c.layersPerBlock;
  j["n_routed_experts"] = c.experts;
  j["num_experts_per_tok"] = c.expertsPerToken;
  j["intermediate_size"] = c.intermediateSize;
  j["mlp_gate_softcap"] = c.gateSoftcap;
  j["mlp_up_softcap"] = c.upSoftcap;
  j["route_scale"] = c.routeScale;
  j["final_logit_softcapping"] = c.finalLogitSoftcap;
  if (c.loop)
    j["loop_config"] = json{{"core_start", c.loop->coreStart},
                            {"core_end", c.loop->coreEnd},
                            {"num_passes", c.loop->passes},
                            {"gate_rank", c.loop->gateRank}};
  return j;
}

} // namespace

std::vector<int64_t> Zuruvod2TextConfiguration::layerVisits() const {
  std::vector<int64_t> visits;
  if (!loop) {
    for (int64_t i = 0; i < hiddenLayers; ++i) visits.push_back(i);
    return visits;
  }
  for (int64_t i = 0; i < loop->coreStart; ++i) visits.push_back(i);
  for (int64_t p = 0; p < loop->passes; ++p)
    for (int64_t i = loop->coreStart; i < loop->coreEnd; ++i) visits.push_back(i);
  for (int64_t i = loop->coreEnd; i < hiddenLayers; ++i) visits.push_back(i);
  return visits;
}

bool Zuruvod2TextConfiguration::isSliding(int64_t layer) const {
  return std::find(localLayerIds.begin(), localLayerIds.end(), layer) != localLayerIds.end();
}

Zuruvod2Configuration Zuruvod2Configuration::decode(const json& j) {
  if (!j.is_object()) throw DecodingError("", "expected a configuration object");
  Zuruvod2Configuration c;
  c.modelType = readString(j, "model_type");
  const json& text = requireNested(j, "text_config");
  try {
    c.textConfiguration = decodeText(text);
  } catch (const DecodingError& e) {
    throw DecodingError(e.kind(), nested("text_config", e.codingPath().c_str()), e.description());
  }
  if (find(j, "vision_config")) {
    try {
      c.visionConfiguration = decodeVision(requireNested(j, "vision_config"));
    } catch (const DecodingError& e) {
      throw DecodingError(e.kind(), nested("vision_config", e.codingPath().c_str()), e.description());
    }
  }
  c.imageTokenId = readInt(j, "image_token_id", 200054);
  return c;
}

json Zuruvod2Configuration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["text_config"] = encodeText(textConfiguration);
  if (visionConfiguration) {
    const auto& v = *visionConfiguration;
    j["vision_config"] = json{{"hidden_size", v.hiddenSize},
                              {"num_hidden_layers", v.hiddenLayers},
                              {"num_attention_heads", v.attentionHeads},
                              {"native_patch_size", v.patchSize},
                              {"adapter_merge_size", v.mergeSize},
                              {"posemb_grid_size", v.positionGridSize},
                              {"projection_hidden_dim", v.projectionHiddenSize},
                              {"projector_bias", v.projectorBias},
                              {"mlp_ratio", v.mlpRatio},
                              {"layer_norm_eps", v.layerNormEps},
                              {"rope_theta", v.ropeTheta}};
  }
  j["image_token_id"] = imageTokenId;
  return j;
}

} // namespace pellucor

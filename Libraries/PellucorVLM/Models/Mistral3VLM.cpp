/*
 * Reads and writes the configuration records, builds the model from them and runs its image and
 * text paths. The two decode functions check sizes before the constructors use them to create the
 * vision tower, the projector and the decoder. For a prompt with pictures, prepare() collects
 * pixel sizes, getInputEmbeddings() sends the selected vision features through the projector and
 * puts the resulting tokens into the text embeddings, and the decoder then takes these in chunks.
 * The pixel sizes must describe the encoder's patches exactly, because the patch merger finds each
 * picture by its running offset. Checkpoint weights go through sanitize(), whose output keys have
 * to match the names the constructors register.
 */
#include "PellucorVLM/Models/Mistral3VLM.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
#include "PellucorVLM/Models/Pixtral.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;
using vlmconfig::optionalBool;
using vlmconfig::optionalFloat;

namespace {

std::optional<float> ropeEntryFloat(const std::optional<RoPEScalingConfig>& map, const char* key) {
  if (!map) return std::nullopt;
  auto it = map->find(key);
  return it == map->end() ? std::nullopt : it->second.asFloat();
}

} // namespace

// ---- Configuration -------------------------------------------------------------------------------

std::vector<std::string> Mistral3VLMTextConfiguration::layerTypes() const {
  // A negative layer count is raised to 0 first, because converting it to size_t would ask for an
  // enormous vector.
  return layerTypesValue ? *layerTypesValue
                         : std::vector<std::string>(size_t(std::max<std::int64_t>(numHiddenLayers, 0)), "full_attention");
}

std::optional<std::pair<float, std::int64_t>> Mistral3VLMTextConfiguration::queryScaling() const {
  const float beta = ropeEntryFloat(ropeParameters, "llama_4_scaling_beta").value_or(0.0f);
  if (beta == 0.0f) return std::nullopt;
  std::optional<std::int64_t> period;
  // Dereferencing ropeParameters needs no test here: a non-zero beta can only have come out of
  // that map, so the map exists.
  if (auto it = ropeParameters->find("original_max_position_embeddings"); it != ropeParameters->end())
    period = it->second.asInt();
  return std::make_pair(beta, period.value_or(maxPositionEmbeddings.value_or(4096)));
}

Mistral3TextConfiguration Mistral3VLMTextConfiguration::textModelConfiguration() const {
  // The published text model windows every layer when "sliding_window" is set and reads no
  // "layer_types": the list only gives the number of layers here.
  std::vector<std::string> types = layerTypes();
  std::fill(types.begin(), types.end(), slidingWindow ? "sliding_attention" : "full_attention");
  // Both the check at the end of decode() and the model constructor use this conversion, so the
  // sizes that were checked are the sizes that get built.
  return Mistral3TextConfiguration(modelType, hiddenSize, numHiddenLayers, intermediateSize, numAttentionHeads, rmsNormEps,
                                   vocabSize, headDimValue, maxPositionEmbeddings, numKeyValueHeads(), ropeTheta(),
                                   ropeParameters, tieWordEmbeddings(), std::move(types), slidingWindow);
}

Mistral3VLMTextConfiguration Mistral3VLMTextConfiguration::decode(const json& j) {
  requireObject(j);
  Mistral3VLMTextConfiguration c;
  // The sizes as the text model reads a "text_config": absent keys take the published defaults
  // of its type (MistralConfig's without one, Ministral3Config's, YaRN map included, under
  // "ministral3").
  const Mistral3TextConfiguration text = Mistral3TextConfiguration::decode(json{{"text_config", j}});
  c.modelType = text.modelType;
  c.hiddenSize = text.hiddenSize;
  c.numHiddenLayers = text.hiddenLayers;
  c.intermediateSize = text.intermediateSize;
  c.numAttentionHeads = text.attentionHeads;
  c.rmsNormEps = text.rmsNormEps;
  c.vocabSize = text.vocabularySize;
  c.headDimValue = text.headDimensions;
  c.maxPositionEmbeddings = text.maxPositionEmbeddings;
  c.numKeyValueHeadsValue = text.kvHeads;
  // Read from the record itself and not from the decoded text configuration, so that a base the
  // file gives can be told apart from a default.
  c.ropeThetaValue = optionalFloat(j, "rope_theta");
  c.ropeParameters = text.ropeParameters;
  // With no base in either form, the text decoder's default is stored as the plain value. The test
  // for a required base further down then passes for such a record.
  if (!c.ropeParameters && !c.ropeThetaValue) c.ropeThetaValue = text.ropeTheta;
  c.ropeTraditionalValue = optionalBool(j, "rope_traditional");
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  c.tieWordEmbeddingsValue = optionalBool(j, "tie_word_embeddings");
  c.layerTypesValue = readStrings(j, "layer_types");
  c.slidingWindow = text.slidingWindow;
  c.useQkNormValue = optionalBool(j, "use_qk_norm");
  // Absence is judged on the key alone: "sliding_window": null counts as present and is written
  // back, while a missing key is remembered here and erased again by encode().
  for (const char* key : {"head_dim", "max_position_embeddings", "num_key_value_heads", "rope_theta", "rope_parameters",
                          "sliding_window"})
    if (!j.contains(key)) c.defaultedKeys.insert(key);

  // headDim() divides the hidden size by this count when the record has no "head_dim".
  requireAtLeast(c.numAttentionHeads, 1, "num_attention_heads");
  // A text model of type "mistral" (Mistral Small 3.1 and its kin) gives its base frequency as
  // "rope_theta" without a "rope_parameters" section; the published loader reads it as the
  // default rotation with that base.
  const bool plainTheta = !c.ropeParameters && c.ropeThetaValue;
  if (!plainTheta && !ropeEntryFloat(c.ropeParameters, "rope_theta"))
    throw DecodingError(DecodingError::Kind::keyNotFound, "rope_parameters", "rope_parameters['rope_theta'] is required");
  // The period is checked only together with a non-zero beta, since queryScaling() returns nothing
  // otherwise.
  if (auto scaling = c.queryScaling()) requireAtLeast(scaling->second, 1, "rope_parameters.original_max_position_embeddings");
  if (c.layerTypesValue) requireLayerCount(std::int64_t(c.layerTypesValue->size()), "layer_types");
  // The text zoo's record checks the sizes and builds the rotary layer once, before any weight.
  c.textModelConfiguration().check();
  return c;
}

json Mistral3VLMTextConfiguration::encode() const {
  json j{{"model_type", modelType},           {"hidden_size", hiddenSize},
         {"num_hidden_layers", numHiddenLayers}, {"intermediate_size", intermediateSize},
         {"num_attention_heads", numAttentionHeads}, {"rms_norm_eps", rmsNormEps},
         {"vocab_size", vocabSize}};
  if (headDimValue) j["head_dim"] = *headDimValue;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  if (numKeyValueHeadsValue) j["num_key_value_heads"] = *numKeyValueHeadsValue;
  if (ropeThetaValue) j["rope_theta"] = *ropeThetaValue;
  if (ropeParameters) j["rope_parameters"] = encodeScalingMap(*ropeParameters);
  if (ropeTraditionalValue) j["rope_traditional"] = *ropeTraditionalValue;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (tieWordEmbeddingsValue) j["tie_word_embeddings"] = *tieWordEmbeddingsValue;
  if (layerTypesValue) j["layer_types"] = *layerTypesValue;
  // Written even when unset, as null, so that an explicit null survives a round trip; if the key
  // was missing, the loop below removes it.
  j["sliding_window"] = intOrNull(slidingWindow);
  if (useQkNormValue) j["use_qk_norm"] = *useQkNormValue;
  // Has to come after the writes above, because it undoes those whose values were filled in by
  // decode(). A record without "head_dim", for instance, has the default in headDimValue but gets
  // no such key back.
  for (const auto& key : defaultedKeys) j.erase(key);
  return j;
}

Mistral3VLMConfiguration Mistral3VLMConfiguration::decode(const json& j) {
  requireObject(j);
  Mistral3VLMConfiguration c;
  // Without its records the published configuration builds Mistral Small 3.1's.
  static const json smallText{{"model_type", "mistral"},
                              {"head_dim", 128},
                              {"hidden_size", 5120},
                              {"intermediate_size", 32768},
                              {"max_position_embeddings", 131072},
                              {"num_attention_heads", 32},
                              {"num_hidden_layers", 40},
                              {"num_key_value_heads", 8},
                              {"rms_norm_eps", 1e-05},
                              {"rope_theta", 1000000000.0},
                              {"sliding_window", nullptr},
                              {"vocab_size", 131072}};
  static const json smallVision{{"model_type", "pixtral"},    {"intermediate_size", 4096}, {"hidden_size", 1024},
                                {"patch_size", 14},           {"image_size", 1540},        {"num_hidden_layers", 24},
                                {"num_attention_heads", 16},  {"head_dim", 64},            {"hidden_act", "gelu"}};
  PixtralVision::decodeSection(j, "text_config", [&](const json& text) {
    c.textConfig = Mistral3VLMTextConfiguration::decode(text);
  }, &smallText);
  PixtralVision::decodeSection(j, "vision_config", [&](const json& vision) {
    c.visionConfig = PixtralVisionConfiguration::decode(vision);
  }, &smallVision);
  c.modelType = readString(j, "model_type", "mistral3");
  c.ignoreIndexValue = readOptionalInt(j, "ignore_index");
  c.imageTokenIndexValue = readOptionalInt(j, "image_token_index");
  c.imageTokenId = readOptionalInt(j, "image_token_id");
  c.visionFeatureSelectStrategyValue = readOptionalString(j, "vision_feature_select_strategy");
  c.visionFeatureLayerValue = readOptionalInt(j, "vision_feature_layer");
  c.vocabSizeValue = readOptionalInt(j, "vocab_size");
  c.spatialMergeSizeValue = readOptionalInt(j, "spatial_merge_size");
  c.multimodalProjectorBiasValue = optionalBool(j, "multimodal_projector_bias");
  c.eosTokenId = optionalInts(j, "eos_token_id");
  c.tieWordEmbeddingsValue = optionalBool(j, "tie_word_embeddings");
  c.projectorHiddenActValue = readOptionalString(j, "projector_hidden_act");
  // The result is dropped. The projector's constructor makes the same lookup, so a name it would
  // refuse is refused here, before any module is built.
  PixtralVision::FeedForward::activationAt(c.projectorHiddenAct(), "projector_hidden_act");
  // Must hold before the products below are formed, and later because the merge size is both
  // kernel and stride in unfold(), which divides by it.
  requireAtLeast(c.spatialMergeSize(), 1, "spatial_merge_size");
  const std::int64_t d = c.visionConfig.hiddenSize, m = c.spatialMergeSize();
  // The merging layer's weight maps d·m·m inputs to d outputs. With the default sections and a
  // merge size of 2 that is 4096 × 1024 = 4,194,304 elements.
  checkedElements({d, m, m, d}, "spatial_merge_size");
  // The weight of the projector's first linear layer, 1024 × 5120 = 5,242,880 elements with the
  // default sections.
  checkedElements({d, c.textConfig.hiddenSize}, "text_config.hidden_size");
  // Needs the encoder's layer count, so the vision section has to be decoded by now.
  if (!PixtralVision::validFeatureLayer(c.visionFeatureLayer(), c.visionConfig.numHiddenLayers))
    throw DecodingError("vision_feature_layer", "vision_feature_layer must pick one of the vision encoder's hidden states");
  return c;
}

json Mistral3VLMConfiguration::encode() const {
  // These three keys are written even if the record lacked them. The keys below appear only when
  // they were read, so accessor defaults such as image token 10 do not get into the output.
  json j{{"text_config", textConfig.encode()}, {"vision_config", visionConfig.encode()}, {"model_type", modelType}};
  if (ignoreIndexValue) j["ignore_index"] = *ignoreIndexValue;
  if (imageTokenIndexValue) j["image_token_index"] = *imageTokenIndexValue;
  if (imageTokenId) j["image_token_id"] = *imageTokenId;
  if (visionFeatureSelectStrategyValue) j["vision_feature_select_strategy"] = *visionFeatureSelectStrategyValue;
  if (visionFeatureLayerValue) j["vision_feature_layer"] = *visionFeatureLayerValue;
  if (vocabSizeValue) j["vocab_size"] = *vocabSizeValue;
  if (spatialMergeSizeValue) j["spatial_merge_size"] = *spatialMergeSizeValue;
  if (multimodalProjectorBiasValue) j["multimodal_projector_bias"] = *multimodalProjectorBiasValue;
  if (eosTokenId) j["eos_token_id"] = *eosTokenId;
  if (tieWordEmbeddingsValue) j["tie_word_embeddings"] = *tieWordEmbeddingsValue;
  if (projectorHiddenActValue) j["projector_hidden_act"] = *projectorHiddenActValue;
  return j;
}

// ---- Patch merger and projector ------------------------------------------------------------------

Array unfold(const Array& input, std::int64_t k, std::int64_t d, std::int64_t p, std::int64_t s) {
  if (input.ndim() != 4 || k < 1 || d < 1 || s < 1) throw std::invalid_argument("unfold: [N, C, H, W] and positive sizes");
  Array x = p >= 1 ? tensor::pad(input, {2, 3}, {p, p}, {p, p}) : input;
  const std::int64_t n = x.shape(0), c = x.shape(1), h = x.shape(2), w = x.shape(3);
  // Counts the kernel positions that fit completely. With k = 2, d = 1, s = 2, a height of 6 gives
  // (6 - 1 - 1) / 2 + 1 = 3, and so does 7, whose last row is left out.
  const std::int64_t outH = std::max<std::int64_t>((h - d * (k - 1) - 1) / s + 1, 0);
  const std::int64_t outW = std::max<std::int64_t>((w - d * (k - 1) - 1) / s + 1, 0);
  // The counts alone cannot show that the kernel does not fit, because integer division rounds
  // toward zero: a height of 1 with k = 2, s = 2 gives -1 / 2 + 1 = 1. The sign of the numerator
  // is therefore tested directly.
  if (h - d * (k - 1) - 1 < 0 || w - d * (k - 1) - 1 < 0) return tensor::zeros({n, c * k * k, 0}, input.dtype());
  // Rows r = i·s + d·a (a outer) and columns c = j·s + d·b gathered at once.
  auto indices = [&](std::int64_t out) {
    // For k = 2, d = 1, s = 2 and three positions this gives 0, 2, 4, 1, 3, 5: first the positions
    // at offset 0, then those at offset 1. The reshapes below rely on the offset being the outer
    // index.
    std::vector<std::int32_t> at;
    for (std::int64_t a = 0; a < k; ++a)
      for (std::int64_t i = 0; i < out; ++i) at.push_back(std::int32_t(i * s + d * a));
    return Array(at, {k * out}, tensor::int32);
  };
  // Splitting the row axis in two moves the width from axis 3 to axis 4, which is why the next
  // take uses axis 4.
  Array rows = tensor::reshape(tensor::take(x, indices(outH), 2), {n, c, k, outH, w});
  Array cells = tensor::reshape(tensor::take(rows, indices(outW), 4), {n, c, k, outH, k, outW});
  // Brings the two kernel offsets next to the channel before flattening. With k = 2, channel 3 at
  // offset (1, 0) lands in row 3·4 + 1·2 + 0 = 14. The merging layer's weights depend on this
  // order.
  return tensor::reshape(tensor::transpose(cells, {0, 1, 2, 4, 3, 5}), {n, c * k * k, outH * outW});
}

Mistral3PatchMerger::Mistral3PatchMerger(const Mistral3VLMConfiguration& c)
    : spatialMergeSize(c.spatialMergeSize()), patchSize(c.visionConfig.patchSize) {
  const std::int64_t d = c.visionConfig.hiddenSize;
  // The input width equals the d·m·m rows that unfold() returns for a grid of d channels.
  mergingLayer = std::make_shared<tn::Linear>(d * spatialMergeSize * spatialMergeSize, d, false);
  registerModule("merging_layer", mergingLayer);
}

Array Mistral3PatchMerger::operator()(const Array& features,
                                      const std::vector<std::pair<std::int64_t, std::int64_t>>& imageSizes) const {
  const std::int64_t d = features.shape(-1), rows = features.shape(1), m = spatialMergeSize;
  std::int64_t sum = 0;
  // Sizes are in pixels and the division drops partial patches: 56 × 84 with a patch size of 14
  // gives 4 × 6 = 24 patches.
  for (const auto& [h, w] : imageSizes) sum += (h / patchSize) * (w / patchSize);
  // Checked before any slicing, since a wrong total would shift the offsets of later pictures or
  // run past the features.
  if (sum != rows || imageSizes.empty())
    throw VLMError::processing("The image sizes give " + std::to_string(sum) + " patches but the vision encoder gave " +
                               std::to_string(rows) + ".");
  Array all = tensor::reshape(tensor::slice(features, 0, 0, 1), {rows, d});
  std::vector<Array> merged;
  std::int64_t start = 0;
  for (const auto& [h, w] : imageSizes) {
    const std::int64_t gh = h / patchSize, gw = w / patchSize, count = gh * gw;
    Array grid = tensor::slice(all, 0, start, start + count);
    start += count;
    // A picture with fewer patches on a side than the merge size yields no token. The offset has
    // already moved past its patches, so the next picture still starts in the right place.
    if (count == 0 || gh < m || gw < m) continue;
    Array image = tensor::expandDims(tensor::transpose(tensor::reshape(grid, {gh, gw, d}), {2, 0, 1}), 0);
    // A stride equal to the kernel makes the blocks disjoint, and an incomplete last row or column
    // is dropped: a 5 × 6 grid merged by 2 gives 2 × 3 = 6 tokens.
    Array columns = unfold(image, m, 1, 0, m);
    // Turns the columns into rows, one per merged token, as the linear layer works on the last
    // axis.
    merged.push_back(tensor::transpose(tensor::reshape(columns, {d * m * m, columns.shape(2)}), {1, 0}));
  }
  // Concatenating an empty list is avoided; the projector's linear layers then receive zero tokens
  // of the usual width.
  if (merged.empty()) return tensor::zeros({1, 0, d}, features.dtype());
  Array tokens = merged.size() == 1 ? merged[0] : tensor::concatenate(merged, 0);
  return tensor::expandDims((*mergingLayer)(tokens), 0);
}

Mistral3MultiModalProjector::Mistral3MultiModalProjector(const Mistral3VLMConfiguration& c)
    : activation(PixtralVision::FeedForward::activationAt(c.projectorHiddenAct(), "projector_hidden_act")) {
  const std::int64_t d = c.visionConfig.hiddenSize, t = c.textConfig.hiddenSize;
  // The published projector normalises with the text model's epsilon.
  norm = std::make_shared<tn::RMSNorm>(d, c.textConfig.rmsNormEps);
  patchMerger = std::make_shared<Mistral3PatchMerger>(c);
  linear1 = std::make_shared<tn::Linear>(d, t, c.multimodalProjectorBias());
  linear2 = std::make_shared<tn::Linear>(t, t, c.multimodalProjectorBias());
  registerModule("norm", norm);
  registerModule("patch_merger", patchMerger);
  registerModule("linear_1", linear1);
  registerModule("linear_2", linear2);
}

Array Mistral3MultiModalProjector::operator()(const Array& features,
                                              const std::vector<std::pair<std::int64_t, std::int64_t>>& imageSizes) const {
  // The norm sees single patches of width d, so it has to run before the merger joins neighbours.
  Array merged = (*patchMerger)((*norm)(features), imageSizes);
  return (*linear2)(PixtralVision::FeedForward::apply(activation, (*linear1)(merged)));
}

// ---- Model ---------------------------------------------------------------------------------------

Mistral3VLM::Mistral3VLM(Mistral3VLMConfiguration configuration)
    : config(std::move(configuration)), visionFeatureLayer(config.visionFeatureLayer()) {
  // visionFeatureLayer was initialised from the member config, not from the moved-from parameter,
  // so config must stay declared before it in the class.
  visionTower = std::make_shared<PixtralVision::VisionModel>(config.visionConfig);
  Mistral3TextConfiguration text = config.textConfig.textModelConfiguration();
  // Replaces the text section's own flag, which defaults to false, with the top-level one, which
  // defaults to true. It has to happen before the record is moved into the decoder.
  text.tieWordEmbeddings = config.tieWordEmbeddings();
  languageModel = std::make_shared<Mistral3TextModel>(std::move(text));
  languageModel->model->queryScaling = config.textConfig.queryScaling();
  multiModalProjector = std::make_shared<Mistral3MultiModalProjector>(config);
  // The registered names form the weight key prefixes; sanitize() passes "vision_tower." and
  // depends on this spelling.
  registerModule("vision_tower", visionTower);
  registerModule("language_model", languageModel);
  registerModule("multi_modal_projector", multiModalProjector);
}

std::vector<tn::ModulePtr> Mistral3VLM::loraLayers() {
  // Only the text decoder's layers are offered, as shared pointers to the live modules; the vision
  // tower and the projector are left out.
  return std::vector<tn::ModulePtr>(languageModel->model->layers.begin(), languageModel->model->layers.end());
}

std::vector<KVCachePtr> Mistral3VLM::newCache(const GenerateParameters& parameters) const {
  return languageModel->newCache(parameters);
}

Array Mistral3VLM::getInputEmbeddings(const Array& inputIds, const std::optional<Array>& pixelValues,
                                      const std::vector<std::pair<std::int64_t, std::int64_t>>& imageSizes,
                                      const PrefillParameters* encoding) const {
  Array embeddings = (*languageModel->model->embedTokens)(inputIds);
  // Text-only prompts stop here without running the vision tower, and so do pixels that come
  // without sizes.
  if (!pixelValues || imageSizes.empty()) return embeddings;
  if (inputIds.shape(0) != 1) throw VLMError::processing("Mistral 3 takes images in one sequence per request.");
  Array features = (*multiModalProjector)(visionTower->selectedFeatures(*pixelValues, visionFeatureLayer), imageSizes);
  if (encoding) encoding->encodeImages({features});
  return PixtralVision::mergeInputIdsWithImageFeatures(config.imageTokenIndex(), features, embeddings, inputIds);
}

PrepareResult Mistral3VLM::prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) {
  Array ids = batchedTokens(input.text.tokens);
  std::optional<Array> pixels;
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
  if (input.image && input.image->pixels.valid()) {
    pixels = input.image->pixels;
    // Frames carry the height and width in pixels, and their time count is not used. Without
    // frames one square picture of the configured size is assumed: 1540 / 14 = 110 patches a side,
    // or 55 × 55 = 3025 tokens after merging by 2. If the encoder gives another patch count, the
    // merger throws.
    if (input.image->frames && !input.image->frames->empty())
      for (const THW& f : *input.image->frames) sizes.emplace_back(f.h, f.w);
    else sizes.emplace_back(config.visionConfig.imageSize, config.visionConfig.imageSize);
  }
  Array embeddings = getInputEmbeddings(ids, pixels, sizes, &prefill);
  // An empty cache vector is passed to the decoder as null, as forward() does too.
  const std::vector<KVCachePtr>* list = caches.empty() ? nullptr : &caches;
  return PixtralVision::chunkedPrefill(ids, embeddings, caches, prefill, [&](const Array& chunkIds, const Array& chunk) {
    return (*languageModel)(chunkIds, list, chunk);
  });
}

LMOutput Mistral3VLM::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // Takes tokens only: pictures enter through prepare(), and later steps reach them through the
  // caches.
  return LMOutput((*languageModel)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

tn::ArrayMap Mistral3VLM::sanitize(tn::ArrayMap weights) const {
  const std::string scaleSuffix = "_scale_inv";
  auto withoutScaleSuffix = [&](std::string key) {
    // Turns "q_proj.weight_scale_inv" into "q_proj.weight"; a key without the suffix comes back
    // unchanged.
    if (auto at = key.find(scaleSuffix); at != std::string::npos) key.erase(at, scaleSuffix.size());
    return key;
  };
  tn::ArrayMap out;
  for (const auto& [key, value] : weights) {
    const std::string mapped = pixtralCheckpointKey(key);
    if (mapped.find("self_attn.rotary_emb.inv_freq") != std::string::npos) continue;
    if (mapped.find("weight_scale_inv") != std::string::npos) {
      // The weight is looked up under its unmapped name, since the input map still has the
      // checkpoint's keys, but stored under the mapped one. A scale without a weight is dropped.
      auto weight = weights.find(withoutScaleSuffix(key));
      // Overwriting here and emplace() below make the result independent of the map's order: a
      // plain weight stored earlier is replaced by the scaled one, and one met later does not
      // displace it.
      if (weight != weights.end()) out.insert_or_assign(withoutScaleSuffix(mapped), tensor::multiply(weight->second, value));
      continue;
    }
    if (mapped.find("activation_scale") != std::string::npos) continue;
    out.emplace(mapped, value);
  }
  // Runs after the loop so that it sees mapped key names. It receives both the effective tie flag
  // and whether the configuration stated it, as an absent key also reads as true.
  out = PixtralVision::chooseOutputHead(std::move(out), config.tieWordEmbeddings(), config.tieWordEmbeddingsValue.has_value(),
                                        languageModel->lmHead, config.textConfig.hiddenSize, config.textConfig.vocabSize,
                                        "Mistral3VLM");
  return visionTower->sanitize(std::move(out), "vision_tower.");
}

} // namespace pellucor

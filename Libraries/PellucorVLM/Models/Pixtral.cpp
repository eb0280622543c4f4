/*
 * Builds the Pixtral model from its JSON configuration, maps checkpoint weights onto its modules
 * and runs it. The configuration is decoded and checked first, because the constructors size their
 * layers from it without checks of their own. Weights pass through sanitize, which renames them to
 * the module paths registered here. For a request, prepare embeds the prompt, puts the projected
 * image features in place of the image tokens and prefills the caches; forward then continues from
 * token ids alone with those same caches. Both end in the decoder's call operator, which turns ids
 * or ready embeddings into logits.
 */
#include "PellucorVLM/Models/Pixtral.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;
using vlmconfig::optionalBool;
using vlmconfig::optionalFloat;

// ---- Configuration -------------------------------------------------------------------------------

float PixtralTextConfiguration::ropePositionScale() const {
  // Positions are multiplied by the returned value, so a linear factor of 4 gives 0.25. A missing
  // map, kind or factor, or another kind of scaling, leaves positions unscaled at 1 and raises no
  // error.
  if (!ropeScaling || ropeScaling->empty()) return 1.0f;
  // "rope_type" is the current name of the scaling kind and wins over the older "type".
  auto type = ropeScaling->find("rope_type");
  // The older key is read only when the newer one is absent. A map with rope_type "default" and
  // type "linear" therefore gives 1.
  if (type == ropeScaling->end()) type = ropeScaling->find("type");
  auto factor = ropeScaling->find("factor");
  if (type == ropeScaling->end() || factor == ropeScaling->end()) return 1.0f;
  const auto* word = std::get_if<std::string>(&type->second.value());
  // A factor written as a JSON string is not used, even if its text is a number.
  if (!word || *word != "linear" || factor->second.kind() == StringOrNumber::Kind::string) return 1.0f;
  const auto f = factor->second.asFloat();
  // Zero, and a factor so small that its reciprocal overflows a float, fall back to 1, so no
  // infinite scale reaches the rotary layer.
  return f && *f != 0.0f && std::isfinite(1.0f / *f) ? 1.0f / *f : 1.0f;
}

PixtralTextConfiguration PixtralTextConfiguration::decode(const json& record) {
  // transformers 5 writes the rotary base and scaling inside "rope_parameters".
  const json j = decoderconfig::withRopeParameters(record);
  requireObject(j);
  PixtralTextConfiguration c;
  c.modelType = readString(j, "model_type");
  c.hiddenSize = readInt(j, "hidden_size");
  c.numHiddenLayers = readInt(j, "num_hidden_layers");
  c.intermediateSize = readInt(j, "intermediate_size");
  c.numAttentionHeads = readInt(j, "num_attention_heads");
  c.rmsNormEps = readFloat(j, "rms_norm_eps");
  c.vocabSize = readInt(j, "vocab_size");
  c.headDimValue = readOptionalInt(j, "head_dim");
  c.maxPositionEmbeddings = readOptionalInt(j, "max_position_embeddings");
  c.numKeyValueHeadsValue = readOptionalInt(j, "num_key_value_heads");
  c.ropeThetaValue = optionalFloat(j, "rope_theta");
  c.ropeTraditionalValue = optionalBool(j, "rope_traditional");
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  c.tieWordEmbeddingsValue = optionalBool(j, "tie_word_embeddings");
  c.useQkNormValue = optionalBool(j, "use_qk_norm");
  c.hiddenActValue = readOptionalString(j, "hidden_act");
  // The result is dropped: the call checks the activation name while decoding, with the key at
  // hand for the error. The constructor looks the same name up again.
  PixtralVision::FeedForward::activationAt(c.hiddenAct(), "hidden_act");
  // Presence is tested apart from the value because null and absent differ: null sets the outer
  // optional with an empty inner one, while absence leaves the outer one empty and slidingWindow()
  // then uses its default.
  if (j.contains("sliding_window")) {
    c.slidingWindowValue = readOptionalInt(j, "sliding_window"); // null: no window
    if (*c.slidingWindowValue) requireAtLeast(**c.slidingWindowValue, 1, "sliding_window");
  }
  // Must come before anything that calls headDim(), which divides the hidden size by this count.
  requireAtLeast(c.numAttentionHeads, 1, "num_attention_heads");
  const std::int64_t width = checkDecoderSizes(c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads,
                                               c.numKeyValueHeads(), c.headDimValue, c.vocabSize);
  // Rotary embedding turns the values of a head in pairs, so an odd width such as 63 would leave
  // one without a partner.
  if (width % 2 != 0) throw DecodingError("head_dim", "the rotated head width must be even");
  return c;
}

// Optional keys are written only when they were set, so a default supplied by an accessor never
// turns into a stated value. Rotary settings go out under the flat keys rope_theta and
// rope_scaling, which decode reads back.
json PixtralTextConfiguration::encode() const {
  json j{{"model_type", modelType},           {"hidden_size", hiddenSize},
         {"num_hidden_layers", numHiddenLayers}, {"intermediate_size", intermediateSize},
         {"num_attention_heads", numAttentionHeads}, {"rms_norm_eps", rmsNormEps},
         {"vocab_size", vocabSize}};
  if (headDimValue) j["head_dim"] = *headDimValue;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  if (numKeyValueHeadsValue) j["num_key_value_heads"] = *numKeyValueHeadsValue;
  if (ropeThetaValue) j["rope_theta"] = *ropeThetaValue;
  if (ropeTraditionalValue) j["rope_traditional"] = *ropeTraditionalValue;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (tieWordEmbeddingsValue) j["tie_word_embeddings"] = *tieWordEmbeddingsValue;
  if (useQkNormValue) j["use_qk_norm"] = *useQkNormValue;
  // Keeps the three states apart: no key when absent, null for no window, and otherwise the
  // number.
  if (slidingWindowValue) j["sliding_window"] = intOrNull(*slidingWindowValue);
  if (hiddenActValue) j["hidden_act"] = *hiddenActValue;
  return j;
}

PixtralConfiguration PixtralConfiguration::decode(const json& j) {
  requireObject(j);
  PixtralConfiguration c;
  // decodeSection runs the nested decoder on the sub-object. Both sections come first because the
  // feature layer check at the end needs the number of vision layers.
  PixtralVision::decodeSection(j, "text_config", [&](const json& text) {
    c.textConfig = PixtralTextConfiguration::decode(text);
  });
  PixtralVision::decodeSection(j, "vision_config", [&](const json& vision) {
    c.visionConfig = PixtralVisionConfiguration::decode(vision);
  });
  c.modelType = readString(j, "model_type");
  c.ignoreIndexValue = readOptionalInt(j, "ignore_index");
  c.imageTokenIndexValue = readOptionalInt(j, "image_token_index");
  c.imageTokenIdValue = readOptionalInt(j, "image_token_id");
  c.visionFeatureSelectStrategyValue = readOptionalString(j, "vision_feature_select_strategy");
  c.visionFeatureLayerValue = readOptionalInt(j, "vision_feature_layer");
  c.vocabSizeValue = readOptionalInt(j, "vocab_size");
  c.tieWordEmbeddingsValue = optionalBool(j, "tie_word_embeddings");
  c.projectorHiddenActValue = readOptionalString(j, "projector_hidden_act");
  c.multimodalProjectorBiasValue = optionalBool(j, "multimodal_projector_bias");
  PixtralVision::FeedForward::activationAt(c.projectorHiddenAct(), "projector_hidden_act");
  // The default of -1 is checked as well, since the accessor is used and not the raw optional.
  if (!PixtralVision::validFeatureLayer(c.visionFeatureLayer(), c.visionConfig.numHiddenLayers))
    throw DecodingError("vision_feature_layer", "vision_feature_layer must pick one of the vision encoder's hidden states");
  return c;
}

json PixtralConfiguration::encode() const {
  json j{{"text_config", textConfig.encode()}, {"vision_config", visionConfig.encode()}, {"model_type", modelType}};
  if (ignoreIndexValue) j["ignore_index"] = *ignoreIndexValue;
  if (imageTokenIndexValue) j["image_token_index"] = *imageTokenIndexValue;
  if (imageTokenIdValue) j["image_token_id"] = *imageTokenIdValue;
  if (visionFeatureSelectStrategyValue) j["vision_feature_select_strategy"] = *visionFeatureSelectStrategyValue;
  if (visionFeatureLayerValue) j["vision_feature_layer"] = *visionFeatureLayerValue;
  if (vocabSizeValue) j["vocab_size"] = *vocabSizeValue;
  if (tieWordEmbeddingsValue) j["tie_word_embeddings"] = *tieWordEmbeddingsValue;
  if (projectorHiddenActValue) j["projector_hidden_act"] = *projectorHiddenActValue;
  if (multimodalProjectorBiasValue) j["multimodal_projector_bias"] = *multimodalProjectorBiasValue;
  return j;
}

// ---- Language model ------------------------------------------------------------------------------

namespace PixtralLanguage {

// Every decoder block gets the same shape and shares one rotary layer, which is possible because
// no setting here depends on the layer index.
LanguageModel::LanguageModel(const PixtralTextConfiguration& c) : config(c) {
  const std::int64_t headDim = c.headDim();
  RotaryLayerPtr rope = std::make_shared<StandardRoPE>(int(headDim), c.ropeTraditional(), c.ropeTheta(), c.ropePositionScale());
  PreNormBlockShape block;
  block.attention.hiddenSize = c.hiddenSize;
  block.attention.heads = c.numAttentionHeads;
  block.attention.kvHeads = c.numKeyValueHeads();
  block.attention.headWidth = headDim;
  // Attention scores are divided by the square root of the head width: a hidden size of 1024 with
  // 16 heads gives a width of 64 and a scale of 0.125.
  block.attention.scale = std::pow(float(headDim), -0.5f);
  block.attention.rope = rope;
  // Setting this epsilon is what asks for query and key norms; without use_qk_norm the field keeps
  // its default.
  if (c.useQkNorm()) block.attention.headNormEps = c.rmsNormEps;
  block.intermediateSize = c.intermediateSize;
  block.gateActivation = PixtralVision::FeedForward::gateActivation(c.hiddenAct(), "hidden_act");
  block.rmsNormEps = c.rmsNormEps;
  model = std::make_shared<PreNormDecoder>(c.vocabSize, c.hiddenSize, c.numHiddenLayers, c.rmsNormEps,
                                           [&](std::int64_t) { return block; });
  registerModule("model", model);
  // lmHead stays null when the head is tied, and the call operator tests that pointer to choose
  // between the two ways of making logits.
  if (!c.tieWordEmbeddings()) lmHead = std::make_shared<tn::Linear>(c.hiddenSize, c.vocabSize, false);
  registerModule("lm_head", lmHead);
}

Array LanguageModel::operator()(const Array& ids, const std::vector<KVCachePtr>* caches,
                                const std::optional<Array>& inputsEmbeds) const {
  // An empty cache list means the same as none, so the blocks see either null or a list with
  // entries.
  if (caches && caches->empty()) caches = nullptr;
  // Given embeddings win and the ids are then ignored. That is how image features get in, as no
  // token id could stand for them.
  Array h = inputsEmbeds ? *inputsEmbeds : (*model->embedTokens)(ids);
  std::optional<SlidingLayers> sliding;
  // Every layer is marked as windowed. The size comes from the same accessor newCache uses, so the
  // attention window and the caches agree; change them together.
  if (const auto window = config.slidingWindow())
    sliding = SlidingLayers{*window, std::vector<bool>(model->layers.size(), true)};
  h = (*model->norm)(runDecoderBlocks(h, model->layers, caches, "PixtralVLM", sliding));
  // A tied model multiplies by the embedding table itself, giving one logit per vocabulary row
  // without a second matrix.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

std::vector<KVCachePtr> LanguageModel::newCache(const GenerateParameters& parameters) const {
  return uniformLayerCaches(parameters, model->layers.size(), config.slidingWindow());
}

// One entry per layer, all equal.
std::vector<std::int64_t> LanguageModel::kvHeads() const {
  return std::vector<std::int64_t>(size_t(config.numHiddenLayers), config.numKeyValueHeads());
}

} // namespace PixtralLanguage

// ---- Model ---------------------------------------------------------------------------------------

PixtralMultiModalProjector::PixtralMultiModalProjector(std::int64_t visionHidden, std::int64_t textHidden,
                                                       PixtralVision::FeedForward::Activation a, bool bias)
    : activation(a) {
  // The first layer changes the width from vision to text and the second keeps it, so the output
  // can replace token embeddings directly.
  linear1 = std::make_shared<tn::Linear>(visionHidden, textHidden, bias);
  linear2 = std::make_shared<tn::Linear>(textHidden, textHidden, bias);
  registerModule("linear_1", linear1);
  registerModule("linear_2", linear2);
}

Array PixtralMultiModalProjector::operator()(const Array& x) const {
  return (*linear2)(PixtralVision::FeedForward::apply(activation, (*linear1)(x)));
}

// visionFeatureLayer reads config in the initializer list. This works because the header declares
// config first, and members are initialized in declaration order; swapping the declarations would
// read an unbuilt object.
PixtralVLM::PixtralVLM(PixtralConfiguration configuration)
    : config(std::move(configuration)), visionFeatureLayer(config.visionFeatureLayer()) {
  visionTower = std::make_shared<PixtralVision::VisionModel>(config.visionConfig);
  // The combined tie setting goes into a copy, so the decoder follows a tie stated at either level
  // while config still encodes what was read.
  PixtralTextConfiguration text = config.textConfig;
  text.tieWordEmbeddingsValue = config.tieWordEmbeddings();
  languageModel = std::make_shared<PixtralLanguage::LanguageModel>(text);
  multiModalProjector =
      std::make_shared<PixtralMultiModalProjector>(config.visionConfig.hiddenSize, config.textConfig.hiddenSize,
                                                   PixtralVision::FeedForward::activationAt(config.projectorHiddenAct(), "projector_hidden_act"),
                                                   config.multimodalProjectorBias());
  registerModule("vision_tower", visionTower);
  registerModule("language_model", languageModel);
  registerModule("multi_modal_projector", multiModalProjector);
}

// Only the decoder blocks are offered for adapters; the vision tower and the projector are left
// out.
std::vector<tn::ModulePtr> PixtralVLM::loraLayers() {
  return std::vector<tn::ModulePtr>(languageModel->model->layers.begin(), languageModel->model->layers.end());
}

Array PixtralVLM::getInputEmbeddings(const Array& inputIds, const std::optional<Array>& pixelValues,
                                     const PrefillParameters* encoding) const {
  Array embeddings = (*languageModel->model->embedTokens)(inputIds);
  // A request without pixels ends here, before the limits below, so text may come in batches of
  // more than one.
  if (!pixelValues) return embeddings;
  // The features belong to a single sequence, so more than one row of ids or image in the batch is
  // refused before the vision tower runs. Pixels without a batch axis pass this check.
  if (inputIds.shape(0) != 1 || (pixelValues->ndim() == 4 && pixelValues->shape(0) != 1))
    throw VLMError::processing("Pixtral takes one image in one sequence per request.");
  Array features = (*multiModalProjector)(visionTower->selectedFeatures(*pixelValues, visionFeatureLayer));
  // Runs before the merge, on the projected features. Callers that pass no prefill parameters skip
  // it.
  if (encoding) encoding->encodeImages({features});
  return PixtralVision::mergeInputIdsWithImageFeatures(config.imageTokenIndex(), features, embeddings, inputIds);
}

PrepareResult PixtralVLM::prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) {
  Array ids = batchedTokens(input.text.tokens);
  std::optional<Array> pixels;
  // An image entry whose pixel array is not valid is treated as a text-only request.
  if (input.image && input.image->pixels.valid()) pixels = input.image->pixels;
  Array embeddings = getInputEmbeddings(ids, pixels, &prefill);
  // The pointer refers to the caller's own vector, so each chunk extends the caches that later
  // forward calls go on with.
  const std::vector<KVCachePtr>* list = caches.empty() ? nullptr : &caches;
  return PixtralVision::chunkedPrefill(ids, embeddings, caches, prefill, [&](const Array& chunkIds, const Array& chunk) {
    // The chunk of merged embeddings is passed along with its ids; with the ids alone, the decoder
    // would look the image tokens up again and lose the image.
    return (*languageModel)(chunkIds, list, chunk);
  });
}

LMOutput PixtralVLM::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // No embeddings are passed, so an image token arriving here gets its plain table entry. Images
  // have to come in through prepare.
  return LMOutput((*languageModel)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

std::string pixtralCheckpointKey(const std::string& original) {
  // The newest published layout nests the tower and the projector under "model." beside the
  // language model; without the prefix they follow the older layouts' rules.
  std::string key = original;
  // Six is the length of "model.", so only that prefix goes and the rest of the key meets the
  // older rules below.
  for (const char* nested : {"model.vision_tower.", "model.multi_modal_projector."})
    if (key.rfind(nested, 0) == 0) key.erase(0, 6);
  auto contains = [&](const char* part) { return key.find(part) != std::string::npos; };
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    std::string k = key;
    // The search resumes after the inserted text. Since "vision_tower.vision_model" contains
    // "vision_tower" itself, starting again at the same place would never end.
    for (size_t at = k.find(from); at != std::string::npos; at = k.find(from, at + to.size())) k.replace(at, from.size(), to);
    return k;
  };
  // Only names of encoder parts gain the vision_model level; other tower keys are returned as they
  // are.
  const bool encoderPart = contains("transformer") || contains("patch_conv") || contains("ln_pre");
  // The second test leaves keys already in module form alone. For example,
  // "model.vision_tower.ln_pre.weight" has lost its prefix by now and becomes
  // "vision_tower.vision_model.ln_pre.weight".
  if (contains("vision_tower") && !contains("vision_model"))
    return encoderPart ? replaceAll("vision_tower", "vision_tower.vision_model") : key;
  if (contains("vision_encoder") && !contains("vision_tower"))
    return encoderPart ? replaceAll("model.vision_encoder", "vision_tower.vision_model") : key;
  // Swaps the two levels: "model.language_model.norm.weight" becomes
  // "language_model.model.norm.weight".
  if (contains("model.language_model") && !contains("language_model.model"))
    return replaceAll("model.language_model", "language_model.model");
  // A bare "lm_head.weight" moves under the language model, while "language_model.lm_head.weight"
  // fails the second test and stays.
  if (contains("lm_head") && !contains("language_model")) return replaceAll("lm_head", "language_model.lm_head");
  if (contains("model.vision_projection")) return replaceAll("model.vision_projection", "multi_modal_projector");
  return key;
}

tn::ArrayMap PixtralVLM::sanitize(tn::ArrayMap weights) const {
  tn::ArrayMap out;
  for (auto& [key, value] : weights) {
    std::string mapped = pixtralCheckpointKey(key);
    // These frequencies are not loaded because the rotary layer is built from the configuration.
    if (mapped.find("self_attn.rotary_emb.inv_freq") != std::string::npos) continue;
    // Two source names can map to one, such as a bare and a nested lm_head.weight; emplace then
    // keeps the entry already stored.
    out.emplace(std::move(mapped), value);
  }
  const bool stated = config.tieWordEmbeddingsValue.value_or(false) || config.textConfig.tieWordEmbeddingsValue.value_or(false);
  // Runs after the renaming, so the head and the embeddings are already under their module names.
  out = PixtralVision::chooseOutputHead(std::move(out), config.tieWordEmbeddings(), stated, languageModel->lmHead,
                                        config.textConfig.hiddenSize, config.textConfig.vocabSize, "PixtralVLM");
  // The vision tower handles its own weights last, found by the prefix it is registered under.
  return visionTower->sanitize(std::move(out), "vision_tower.");
}

} // namespace pellucor

/*
 * Wraps a text decoder so that a multimodal checkpoint can run as a plain language model. Decoding
 * settles one text configuration from either a nested or a flat JSON object, and the constructor
 * moves it into the inner model. Forward passes and cache creation go straight to that model,
 * while prompt preparation picks between its routine and the base class's. Before weights are
 * loaded, their names are rewritten to match the module tree and tensors of the other modalities
 * are left out.
 */
#include "PellucorLLM/Models/Gemma4.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

namespace pellucor {

using nlohmann::json;
namespace tn = tensor::nn;

Gemma4Configuration Gemma4Configuration::decode(const json& j) {
  decoderconfig::requireObject(j);
  Gemma4Configuration c;
  c.modelType = decoderconfig::readString(j, "model_type", c.modelType);
  // Read ahead of the nested object because it is the fallback for a text configuration that names
  // no vocabulary size.
  c.vocabSize = decoderconfig::readInt(j, "vocab_size", c.vocabSize);
  if (const json* text = decoderconfig::find(j, "text_config")) {
    if (!text->is_object()) throw DecodingError("text_config", "expected an object");
    c.textConfig = Gemma4TextConfiguration::decode(*text);
    // The published model sizes its vocabulary by the text configuration's own entry; the
    // top-level one (or its default) serves a text configuration that has none.
    if (!decoderconfig::find(*text, "vocab_size")) c.textConfig.vocabSize = c.vocabSize;
    // The head is tied as the top level says (tied when it says nothing), as the published model
    // reads it.
    c.textConfig.tieWordEmbeddings = decoderconfig::readBool(j, "tie_word_embeddings", true);
  } else {
    // In a flat file the text decoder reads the same object, so its own vocabulary and head-tying
    // results stand without the overrides above.
    c.textConfig = Gemma4TextConfiguration::decode(j);
  }
  return c;
}

json Gemma4Configuration::encode() const {
  return json{{"model_type", modelType}, {"text_config", textConfig.encode()}, {"vocab_size", vocabSize}};
}

Gemma4Model::Gemma4Model(Gemma4Configuration configuration) {
  languageModel = std::make_shared<Gemma4TextModel>(std::move(configuration.textConfig));
  // This name has to match the "language_model." scope that sanitize puts on weight names, or the
  // tensors would not line up with the tree.
  registerModule("language_model", languageModel);
}

LMOutput Gemma4Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return languageModel->forward(input, caches);
}

PrepareResult Gemma4Model::prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                                   const std::optional<LMOutputState>& state, const PrefillParameters& prefill) {
  if (languageModel->config.useBidirectionalAttention == std::string("all"))
    return languageModel->prepare(input, caches, state, prefill);
  return LLMModel::prepare(input, caches, state, prefill);
}

std::vector<KVCachePtr> Gemma4Model::newCache(const GenerateParameters& parameters) const {
  return languageModel->newCache(parameters);
}

std::map<ModelComponent, std::vector<CheckpointComponent>> Gemma4Model::modelComponents() const {
  static const std::map<ModelComponent, std::vector<CheckpointComponent>> components{
      {ModelComponent::vision(), CheckpointComponent::modules({"vision_tower", "vision_embedder", "embed_vision"})},
      {ModelComponent::audio(), CheckpointComponent::modules({"audio_tower", "embed_audio"})}};
  return components;
}

// Example: "model.language_model.layers.0.w" loses "model.", becomes
// "language_model.model.layers.0.w", reaches the text model as "model.layers.0.w" and gets
// "language_model." back afterwards.
tn::ArrayMap Gemma4Model::sanitize(tn::ArrayMap weights) const {
  static const std::string modelScope = "model.", textScope = "language_model.";
  tn::ArrayMap out;
  for (auto& [name, value] : weights) {
    const bool scoped = name.compare(0, modelScope.size(), modelScope) == 0;
    std::string key = scoped ? name.substr(modelScope.size()) : name;
    bool media = false;
    for (const char* prefix : {"vision_tower", "multi_modal_projector", "audio_tower", "embed_audio", "embed_vision",
                               "vision_embedder"})
      media = media || key.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
    if (media) continue;
    // Only names that carried the outer "model." are rewritten; one already in the form
    // "language_model.model.…" would otherwise gain a second "model.".
    if (scoped && key.compare(0, textScope.size(), textScope) == 0)
      key = "language_model.model." + key.substr(textScope.size());
    out[key] = value;
  }
  // The text model cleans the names it knows, below its own scope.
  tn::ArrayMap inner, rest;
  for (auto& [name, value] : out) {
    if (name.compare(0, textScope.size(), textScope) == 0) inner[name.substr(textScope.size())] = value;
    else rest[name] = value;
  }
  // These keys cannot overwrite others in rest, since every name with this scope was moved to
  // inner.
  for (auto& [name, value] : languageModel->sanitize(std::move(inner))) rest[textScope + name] = value;
  return rest;
}

} // namespace pellucor

/*
 * Wraps the shared LFM3 core as a language model: token ids go through the inner model to hidden
 * states, and those go through one projection to logits. The head is either a separate linear
 * layer or, when that pointer is null, the token embedding, and the forward paths here pass the
 * same pointer on. Before loading, checkpoint names and convolution kernels are brought into the
 * layout the modules expect. A separate check compares the tokenizer's output with known token
 * sequences.
 */
#include "PellucorLLM/Models/LFM3.h"

#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/VocabularyProjection.h"
#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorCommon/Tokenizer.h"
#include "Tensor/Ops.h"

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

LFM3Model::LFM3Model(LFM3Configuration c) : vocabularySize(c.vocabularySize), configuration(std::move(c)) {
  // One entry per layer, in layer order. Convolution layers hold no keys or values and count 0, so
  // layer types conv, attention, conv with 4 heads give 0, 4, 0.
  for (auto type : configuration.layerTypes)
    kvHeadCounts.push_back(type == LFM3Configuration::LayerType::conv ? 0 : configuration.kvHeads);
  model = std::make_shared<LFM3ModelInner>(configuration);
  registerModule("model", model);
  // With tied embeddings lmHead stays null, and that null is what later selects the embedding as
  // the projection.
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}


Array LFM3Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return model->projectLogits((*model)(ids, cache), lmHead.get());
}

LMOutput LFM3Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return LMOutput((*this)(asBatch(input.tokens), &caches));
}

LMOutput LFM3Model::nextTokenLogits(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                                    const std::optional<LMOutputState>&) {
  Array h = (*model)(asBatch(input.tokens), &caches);
  // The helper needs the module that will really multiply the hidden states, so this choice must
  // match the one projectLogits makes from the same pointer.
  const tn::Module& projection = lmHead ? static_cast<const tn::Module&>(*lmHead) : *model->embedTokens;
  return LMOutput(model->projectLogits(quantizedVocabularyProjectionInput(h, projection), lmHead.get()));
}

// Stops before the head; passing the result to projectLogits gives the logits forward would
// return.
Array LFM3Model::hiddenStates(const Array& inputs, std::vector<KVCachePtr>& caches) {
  return (*model)(asBatch(inputs), &caches);
}

Array LFM3Model::projectLogits(const Array& hidden) const { return model->projectLogits(hidden, lmHead.get()); }

std::vector<KVCachePtr> LFM3Model::newCache(const GenerateParameters& parameters) const {
  return model->newCache(parameters.kvCacheParameters());
}

std::optional<ReasoningConfig> LFM3Model::reasoningConfig() const { return QwenReasoningProtocol::tagged(); }

ModelCheckpoint LFM3Model::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  ModelCheckpoint mapped = checkpoint.mapNames([](const std::string& name) -> std::optional<std::string> {
    // The prefix is 15 characters long and is cut only at the start, so "language_model.model.x"
    // becomes "model.x".
    std::string n = name.rfind("language_model.", 0) == 0 ? name.substr(15) : name;
    const std::string first = n.substr(0, n.find('.'));
    if (first != "model" && first != "lm_head") return std::nullopt;
    return n;
  });
  tn::ArrayMap weights = filterLMHeadWeights(mapped.weights, configuration.tieWordEmbeddings);
  const std::string suffix = "conv.conv.weight";
  for (auto& [name, value] : weights) {
    // The length test must come first: for a shorter name the subtraction would wrap and compare
    // would throw.
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (value.ndim() != 3) {
      std::string shape = "[";
      for (int i = 0; i < value.ndim(); ++i) shape += (i ? ", " : "") + std::to_string(value.shape(i));
      throw ModelFactoryError::invalidConfiguration("LFM3 convolution tensor " + name + " must have rank 3, got " +
                                                    shape + "]");
    }
    // The size comparison makes a second pass harmless: [1024, 1, 3] becomes [1024, 3, 1], and 3 <
    // 1 then leaves it alone.
    if (value.shape(1) < value.shape(2)) value = tensor::transpose(value, {0, 2, 1});
  }
  mapped.weights = std::move(weights);
  return mapped;
}

tn::ArrayMap LFM3Model::sanitize(tn::ArrayMap weights) const {
  return prepareCheckpoint(ModelCheckpoint(std::move(weights), {}, {})).weights;
}

void LFM3Model::validate(const Tokenizer& tokenizer) const {
  // These two ids act as a fingerprint of the vocabulary; if either differs, the tokenizer is
  // accepted without probing.
  if (tokenizer.convertTokenToId("<|startoftext|>") != std::optional<TokenId>(124894)) return;
  if (tokenizer.convertTokenToId(".reduce") != std::optional<TokenId>(96744)) return;
  struct Probe {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Probe probes[] = {{".reduce", {".reduce"}},
                          {"line.\r\nThis", {"line", ".\xC4\x8D\xC4\x8A", "This"}}};
  const auto unknown = tokenizer.unknownTokenId();
  for (const auto& probe : probes) {
    std::vector<TokenId> expected;
    bool known = true;
    for (const auto& token : probe.tokens) {
      auto id = tokenizer.convertTokenToId(token);
      // A tokenizer may answer a missing token with its unknown id, so that counts as missing too,
      // and the whole probe is skipped.
      if (!id || id == unknown) known = false;
      else expected.push_back(*id);
    }
    if (!known) continue;
    if (tokenizer.encode(probe.text, false) != expected) throw LFM3TokenizerError::incompatible();
  }
}

} // namespace pellucor

#pragma once
// The interface every text model of the zoo adopts: a language model with the shared chunked
// prompt prefill, a message generator for chat requests and the blocks that carry adapters.
#include "PellucorCommon/Adapters/LoRAModel.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "Tensor/Ops.h"

#include <memory>

namespace pellucor {

class LLMModel : public LanguageModel, public LoRAModel {
public:
  /// The decoder blocks: the members of the model's shallowest "layers" (or "h") list, which
  /// is where every decoder of the zoo keeps its transformer blocks. A family that keeps its
  /// blocks elsewhere overrides this.
  std::vector<tensor::nn::ModulePtr> loraLayers() override { return decoderBlocks(*this); }

  /// The generator that turns a chat request into template messages. Default: the plain one.
  virtual std::shared_ptr<const MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const;

  /// Runs the prompt through the model in windows (512 tokens unless `prefill.stepSize` says
  /// otherwise), filling the caches, and returns the last position's logits (balanced chunks
  /// without carried state, where readsLastTokenAsStep) or the tail the generation loop runs itself.
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>& state,
                        const PrefillParameters& prefill) override;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                        const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  using LanguageModel::prepare;

protected:
  /// Whether a forward pass built under tensor::LastRowAsStep gives its last position the values
  /// a decoding step after the others would: every product and attention of the model's forward
  /// pass keeps its rows apart or takes the last one apart. Then prepare reads the last token with
  /// the others.
  virtual bool readsLastTokenAsStep() const { return false; }
};

/// Token ids as a batch: [L] becomes [1, L], a batch [B, L] stays.
inline tensor::Array asBatch(const tensor::Array& tokens) {
  return tokens.ndim() == 1 ? tensor::expandDims(tokens, 0) : tokens;
}

} // namespace pellucor

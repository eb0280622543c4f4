#pragma once
// What the Qwen2-VL-style models share around their own vision towers: the multimodal-rotary
// decoder under `language_model`, the prompt step (tower rows written into the pad-token
// embeddings, the three position streams, one pass or chunked continuation of a cached prompt),
// the decoding step that carries the rope delta, and the rewriting of published tensor names.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorVLM/Models/QwenVLLanguage.h"
#include "PellucorVLM/QwenVL.h"
#include "PellucorVLM/VLMModel.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

class QwenVLModel : public VLMModel, public KVCacheDimensionProvider {
public:
  struct Tokens {
    std::int64_t imageTokenId = 0, videoTokenId = 0, vocabularySize = 0;
    std::int64_t spatialMergeSize = 1; // merge size of the rotary position index
    bool tieWordEmbeddings = true;
  };
  /// `statePrefix` names the family's state keys ("qwen2vl" → "qwen2vl.ropeDeltas").
  QwenVLModel(const qwenvl::LanguageSettings& settings, const std::string& statePrefix, Tokens tokens);

  std::int64_t vocabularySize() const { return tokens_.vocabularySize; }
  std::vector<std::int64_t> kvHeads() const override { return languageModel->kvHeads; }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;

  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                        const std::optional<LMOutputState>& state, const PrefillParameters& prefill) override;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                   const std::optional<LMOutputState>& state) override;
  /// Published names ("visual.", "model.", "lm_head.") moved under the tower and the language
  /// model, the head chosen as sanitizeOutputHead does (a tied copy of the embedding dropped, a
  /// differing head of the checkpoint's own kept), channels-first patch weights made channels-last. Two tensors
  /// that land on one name are refused.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  /// The image and video pixel rows (cast to the tower's dtype), images first, and their grids.
  std::pair<std::optional<tensor::Array>, std::optional<std::vector<THW>>> gatherVisionInputs(const LMInput& input) const;
  /// The number of image grids gatherVisionInputs puts before the video grids.
  static size_t imageGridCount(const LMInput& input);
  /// Token embeddings [1, L, hidden] with the tower's rows written at the pad tokens: the rows of
  /// the first `imageGrids` grids at the image pads in order, the rest at the video pads; with
  /// `encoding`, the rows are evaluated (and reported) through it before the merge.
  /// Throws VLMError::processing when pads and rows differ in number.
  tensor::Array mergedVisionEmbeds(const tensor::Array& ids, const tensor::Array& pixels,
                                   const std::vector<THW>& frames, size_t imageGrids,
                                   const PrefillParameters* encoding = nullptr) const;

  std::shared_ptr<qwenvl::LanguageModel> languageModel;

  /// The rotary position index of a prompt: its image and video grids kept apart, each video's
  /// time positions spaced by videoTokensPerSecond × its seconds per grid step where the family
  /// spaces them (Qwen2.5-VL), else by one.
  std::pair<tensor::Array, tensor::Array> ropeIndex(const tensor::Array& tokens, const LMInput& input,
                                                    std::int64_t positionOffset) const;
  double videoTokensPerSecond = 0; // 0: a video's time positions step by one

protected:
  /// The tower's rows [N / merge², hidden] of the pixel rows and grids.
  virtual tensor::Array visionFeatures(const tensor::Array& pixels, const std::vector<THW>& frames) const = 0;
  /// The element type of the tower's patch-embedding weight.
  virtual tensor::Dtype visionDtype() const = 0;
  const Tokens& tokens() const { return tokens_; }

private:
  PrepareResult prepareContinuation(const tensor::Array& tokens, const LMInput& input, std::vector<KVCachePtr>& caches,
                                    const std::optional<LMOutputState>& state, const PrefillParameters& prefill);
  Tokens tokens_;
  qwenvl::LanguageSettings settings_;
};

} // namespace pellucor

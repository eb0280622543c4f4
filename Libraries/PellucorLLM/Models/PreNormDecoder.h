#pragma once
// The Llama-shaped inner model that several dense decoders share: token embedding
// ("embed_tokens"), pre-norm blocks ("layers": "input_layernorm", "self_attn",
// "post_attention_layernorm", "mlp") and a final RMS norm ("norm"), with the optional scalar
// multipliers of the embedding and of each branch before it joins the residual stream.
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/DenseAttention.h"
#include "PellucorLLM/Models/Llama.h"
#include "Tensor/nn/Embedding.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct PreNormBlockShape {
  DenseAttentionShape attention;
  int64_t intermediateSize = 0;
  bool mlpBias = false;
  std::function<tensor::Array(const tensor::Array&)> gateActivation; // empty: SiLU
  float rmsNormEps = 1e-5f;
  std::optional<float> residualMultiplier; // absent: branches join unscaled
};

class PreNormBlock : public tensor::nn::Module {
public:
  explicit PreNormBlock(const PreNormBlockShape& shape);
  const char* kind() const override { return "PreNormBlock"; }
  /// h = x + attention(norm(x)); out = h + mlp(norm(h)), each branch times the multiplier.
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<DenseAttention> attention;
  std::shared_ptr<LlamaMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
  std::optional<float> residualMultiplier;
};

class PreNormDecoder : public tensor::nn::Module {
public:
  /// `block(i)` gives the shape of block i.
  PreNormDecoder(int64_t vocabularySize, int64_t hiddenSize, int64_t layerCount, float rmsNormEps,
                 const std::function<PreNormBlockShape(int64_t)>& block,
                 std::optional<float> embeddingMultiplier = std::nullopt);
  const char* kind() const override { return "PreNormDecoder"; }
  /// ids [B, L] → normed hidden states [B, L, hidden]; one mask for each kind of layer, from the
  /// first cache of that kind.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<PreNormBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::optional<float> embeddingMultiplier;
  /// Layers that attend within a window; none: every layer sees the whole context.
  std::optional<decoderconfig::SlidingLayers> sliding;
};

/// Tokens [L] or [B, L] as [B, L].
tensor::Array batchedTokens(const tensor::Array& tokens);

/// The checkpoint cleaning of a Llama-shaped decoder: the rotary tables some exporters save
/// ("self_attn.rotary_emb.inv_freq") are computed here, and a tied model has no output head of
/// its own, so its checkpoint's "lm_head" entries are dropped too.
tensor::nn::ArrayMap sanitizeDecoderWeights(tensor::nn::ArrayMap weights, bool tiedWordEmbeddings);

/// For a family whose head is the embedding table unless its configuration unties it: drops the
/// rotary tables, and decides the head as the published loaders do. An untied model keeps its
/// "lm_head" entries; a tied one drops them when they copy "model.embed_tokens", but a checkpoint
/// whose own head differs from the embedding runs with that head, with a warning naming `model`
/// when the configuration said the head is tied (`stated`).
/// Returns whether the checkpoint's own "lm_head" is used.
bool sanitizeTiedHeadWeights(tensor::nn::ArrayMap& weights, bool tiedWordEmbeddings, const std::string& model,
                             bool stated = true);

/// The head decision of sanitizeTiedHeadWeights (rotary tables are left as they are) for a decoder
/// whose head of its own is `head` (hidden → vocabulary, no bias; absent while the embedding
/// serves), built here when the checkpoint's own head is used. `embeddingPrefix` names the
/// embedding's tensors that a copied head is compared with.
tensor::nn::ArrayMap sanitizeOutputHead(tensor::nn::ArrayMap weights, bool tiedWordEmbeddings,
                                        std::shared_ptr<tensor::nn::Linear>& head, int64_t hiddenSize,
                                        int64_t vocabularySize, const std::string& model, bool stated = true,
                                        const std::string& embeddingPrefix = "model.embed_tokens.");

/// sanitizeOutputHead for a decoder that sits under `prefix` (such as "language_model.") of a
/// larger model, on weights already named as in the model: the names below `prefix` are decided
/// as the decoder's own ("lm_head." and `embeddingPrefix` below it), the rest left as they are.
tensor::nn::ArrayMap sanitizeNestedOutputHead(tensor::nn::ArrayMap weights, const std::string& prefix,
                                              bool tiedWordEmbeddings, std::shared_ptr<tensor::nn::Linear>& head,
                                              int64_t hiddenSize, int64_t vocabularySize, const std::string& model,
                                              bool stated, const std::string& embeddingPrefix);

} // namespace pellucor

#include "PellucorLLM/Models/PreNormDecoder.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorCommon/Utilities/Logger.h"
#include "Tensor/Ops.h"

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

PreNormBlock::PreNormBlock(const PreNormBlockShape& s) : residualMultiplier(s.residualMultiplier) {
  attention = std::make_shared<DenseAttention>(s.attention);
  mlp = std::make_shared<LlamaMLP>(s.attention.hiddenSize, s.intermediateSize, s.mlpBias);
  mlp->gateActivation = s.gateActivation;
  inputLayerNorm = std::make_shared<tn::RMSNorm>(s.attention.hiddenSize, s.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(s.attention.hiddenSize, s.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array PreNormBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  auto scaled = [&](const Array& branch) {
    return residualMultiplier ? tensor::multiply(branch, Array(*residualMultiplier, branch.dtype())) : branch;
  };
  Array h = tensor::add(x, scaled((*attention)((*inputLayerNorm)(x), mask, cache)));
  return tensor::add(h, scaled((*mlp)((*postAttentionLayerNorm)(h))));
}

PreNormDecoder::PreNormDecoder(int64_t vocabularySize, int64_t hiddenSize, int64_t layerCount, float rmsNormEps,
                               const std::function<PreNormBlockShape(int64_t)>& block,
                               std::optional<float> embeddingMultiplier)
    : embeddingMultiplier(embeddingMultiplier) {
  embedTokens = std::make_shared<tn::Embedding>(vocabularySize, hiddenSize);
  for (int64_t i = 0; i < layerCount; ++i) layers.push_back(std::make_shared<PreNormBlock>(block(i)));
  norm = std::make_shared<tn::RMSNorm>(hiddenSize, rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array PreNormDecoder::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*embedTokens)(ids);
  if (embeddingMultiplier) h = tensor::multiply(h, Array(*embeddingMultiplier, h.dtype()));
  return (*norm)(decoderconfig::runDecoderBlocks(h, layers, cache, "PreNormDecoder", sliding));
}

tn::ArrayMap sanitizeDecoderWeights(tn::ArrayMap weights, bool tiedWordEmbeddings) {
  std::erase_if(weights, [](const auto& entry) {
    return entry.first.find("self_attn.rotary_emb.inv_freq") != std::string::npos;
  });
  return filterLMHeadWeights(weights, tiedWordEmbeddings);
}

namespace {

constexpr std::string_view headPrefix = "lm_head.", defaultEmbeddingPrefix = "model.embed_tokens.";

bool hasHeadEntries(const tn::ArrayMap& weights) {
  auto it = weights.lower_bound(std::string(headPrefix));
  return it != weights.end() && it->first.starts_with(headPrefix);
}

// Whether the "lm_head" entries are the embedding's entries under another name: the same
// components (weight, scales, biases), shapes, dtypes and values.
bool headCopiesEmbedding(const tn::ArrayMap& weights, std::string_view embeddingPrefix) {
  std::vector<std::pair<Array, Array>> pairs;
  size_t embeddingParts = 0;
  for (const auto& [name, value] : weights) {
    if (name.starts_with(embeddingPrefix)) ++embeddingParts;
    if (!name.starts_with(headPrefix)) continue;
    auto twin = weights.find(std::string(embeddingPrefix) + name.substr(headPrefix.size()));
    if (twin == weights.end() || twin->second.shape() != value.shape() || twin->second.dtype() != value.dtype())
      return false;
    pairs.emplace_back(value, twin->second);
  }
  if (pairs.size() != embeddingParts) return false;
  // Row blocks keep the comparison's own memory small for a large vocabulary.
  constexpr int64_t rowsPerBlock = 4096;
  for (const auto& [head, embedding] : pairs) {
    const int64_t rows = head.ndim() == 0 ? 1 : head.shape(0);
    for (int64_t start = 0; start < rows; start += rowsPerBlock) {
      const int64_t stop = std::min(rows, start + rowsPerBlock);
      const Array a = head.ndim() == 0 ? head : tensor::slice(head, 0, start, stop);
      const Array b = embedding.ndim() == 0 ? embedding : tensor::slice(embedding, 0, start, stop);
      if (!tensor::all(tensor::equal(a, b)).item<bool>()) return false;
    }
  }
  return true;
}

// The head decision of sanitizeTiedHeadWeights, the rotary tables left alone.
bool chooseOutputHead(tn::ArrayMap& weights, bool tiedWordEmbeddings, const std::string& model, bool stated,
                      std::string_view embeddingPrefix = defaultEmbeddingPrefix) {
  if (!tiedWordEmbeddings) return true;
  if (!hasHeadEntries(weights) || headCopiesEmbedding(weights, embeddingPrefix)) {
    weights = filterLMHeadWeights(weights, true);
    return false;
  }
  if (stated)
    log::warning("model-load", model + ": the configuration ties the output head to the embedding, but the "
                                     "checkpoint's own \"lm_head\" differs from it; the checkpoint's head is used "
                                     "(set \"tie_word_embeddings\" to false to say so).");
  return true;
}

} // namespace

bool sanitizeTiedHeadWeights(tn::ArrayMap& weights, bool tiedWordEmbeddings, const std::string& model, bool stated) {
  std::erase_if(weights, [](const auto& entry) {
    return entry.first.find("self_attn.rotary_emb.inv_freq") != std::string::npos;
  });
  return chooseOutputHead(weights, tiedWordEmbeddings, model, stated);
}

tn::ArrayMap sanitizeOutputHead(tn::ArrayMap weights, bool tiedWordEmbeddings, std::shared_ptr<tn::Linear>& head,
                                int64_t hiddenSize, int64_t vocabularySize, const std::string& model, bool stated,
                                const std::string& embeddingPrefix) {
  if (chooseOutputHead(weights, tiedWordEmbeddings, model, stated, embeddingPrefix) && !head)
    head = std::make_shared<tn::Linear>(hiddenSize, vocabularySize, false);
  return weights;
}

tn::ArrayMap sanitizeNestedOutputHead(tn::ArrayMap weights, const std::string& prefix, bool tiedWordEmbeddings,
                                      std::shared_ptr<tn::Linear>& head, int64_t hiddenSize, int64_t vocabularySize,
                                      const std::string& model, bool stated, const std::string& embeddingPrefix) {
  tn::ArrayMap inner;
  for (auto it = weights.lower_bound(prefix); it != weights.end() && it->first.starts_with(prefix);) {
    inner.emplace(it->first.substr(prefix.size()), std::move(it->second));
    it = weights.erase(it);
  }
  inner = sanitizeOutputHead(std::move(inner), tiedWordEmbeddings, head, hiddenSize, vocabularySize, model, stated,
                             embeddingPrefix);
  for (auto& [key, value] : inner) weights.emplace(prefix + key, std::move(value));
  return weights;
}

Array batchedTokens(const Array& tokens) {
  return tokens.ndim() == 1 ? tensor::expandDims(tokens, 0) : tokens;
}

} // namespace pellucor

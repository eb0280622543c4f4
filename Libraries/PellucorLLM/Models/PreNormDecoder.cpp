#include "PellucorLLM/Models/PreNormDecoder.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Ops.h"

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

PreNormBlock::PreNormBlock(const PreNormBlockShape& s) : residualMultiplier(s.residualMultiplier) {
  attention = std::make_shared<DenseAttention>(s.attention);
  mlp = std::make_shared<LlamaMLP>(s.attention.hiddenSize, s.intermediateSize, s.mlpBias);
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
  return (*norm)(decoderconfig::runDecoderBlocks(h, layers, cache, "PreNormDecoder"));
}

tn::ArrayMap sanitizeDecoderWeights(tn::ArrayMap weights, bool tiedWordEmbeddings) {
  std::erase_if(weights, [](const auto& entry) {
    return entry.first.find("self_attn.rotary_emb.inv_freq") != std::string::npos;
  });
  return filterLMHeadWeights(weights, tiedWordEmbeddings);
}

Array batchedTokens(const Array& tokens) {
  return tokens.ndim() == 1 ? tensor::expandDims(tokens, 0) : tokens;
}

} // namespace pellucor

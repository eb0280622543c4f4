/*
 * Checks a text configuration, builds the decoder stack from it and runs embedded states through
 * the layers. Each layer run replaces the hidden state h and the stack of block summaries, and
 * takes the next cache in visit order. A looped core can run several times, with later passes
 * given messages read from the summaries. The final readout combines the summaries with h, and the
 * output norm is applied to the result.
 */
#include "PellucorZuruvod2/Zuruvod2TextModel.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Ops.h"

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

void validateZuruvod2TextConfiguration(const Zuruvod2TextConfiguration& c) {
  auto reader = decoderconfig::limits("Zuruvod2TextConfiguration");
  reader.requireAtLeast("num_hidden_layers", c.hiddenLayers, 1);
  reader.requireLayerCount("num_hidden_layers", c.hiddenLayers);
  reader.requireAtLeast("hidden_size", c.hiddenSize, 1);
  reader.requireAtLeast("vocab_size", c.vocabularySize, 1);
  reader.requireAtLeast("unpadded_vocab_size", c.unpaddedVocabularySize, 1);
  if (c.unpaddedVocabularySize > c.vocabularySize)
    reader.refuse("unpadded_vocab_size", "must not exceed vocab_size");
  for (auto [heads, kv, dim, key] : {std::tuple{c.attentionHeads, c.kvHeads, c.headDim, "num_attention_heads"},
                                     std::tuple{c.slidingAttentionHeads, c.slidingKVHeads, c.slidingHeadDim,
                                                "swa_num_attention_heads"}}) {
    reader.requireAtLeast(key, heads, 1);
    reader.requireAtLeast(key, kv, 1);
    reader.requireAtLeast(key, dim, 1);
    // Comes after the check that kv is at least 1, so the modulo cannot divide by zero. 8 query
    // heads over 2 key-value heads give groups of 4; 8 over 3 are refused.
    if (heads % kv != 0) reader.refuse(key, "the query heads must form whole groups per key-value head");
    reader.requireProduct(key, {heads, dim, c.hiddenSize});
  }
  reader.requireAtLeast("sliding_window_size", c.slidingWindow, 1);
  reader.requireAtLeast("d_rel", c.relativeDim, 1);
  reader.requireAtLeast("rel_extent", c.relativeExtent, 1);
  reader.requireAtLeast("log_scaling_n_floor", c.logScalingFloor, 1);
  reader.requireAtLeast("sconv_kernel_size", c.convolutionKernelSize, 1);
  reader.requireAtLeast("n_layers_per_attn_res_block", c.layersPerBlock, 1);
  reader.requireAtLeast("n_routed_experts", c.experts, 1);
  reader.requireAtLeast("num_experts_per_tok", c.expertsPerToken, 1);
  if (c.expertsPerToken > c.experts) reader.refuse("num_experts_per_tok", "must not exceed n_routed_experts");
  reader.requireAtLeast("intermediate_size", c.intermediateSize, 1);
  reader.requireProduct("n_routed_experts", {c.experts, 2 * c.intermediateSize, c.hiddenSize});
  // Either width can trigger this, though it is reported under hidden_size: 1024 passes, 1000
  // leaves a remainder of 8.
  if (c.hiddenSize % 16 != 0 || c.intermediateSize % 16 != 0)
    reader.refuse("hidden_size", "the expert widths must be multiples of 16");
  if (c.loop) {
    if (c.loop->coreStart < 1) reader.refuse("loop_config", "the looped core must start after layer 0");
    reader.requireAtLeast("loop_config", c.loop->gateRank, 1);
  }
}

Zuruvod2TextModel::Zuruvod2TextModel(const Zuruvod2TextConfiguration& c,
                                     const std::function<std::shared_ptr<Zuruvod2RoutedExperts>(int64_t)>& streaming)
    : config(c) {
  // Has to come before any module is sized from the configuration.
  validateZuruvod2TextConfiguration(c);
  visits = c.layerVisits();
  embedTokens = std::make_shared<tn::Embedding>(c.vocabularySize, c.hiddenSize);
  embedNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Zuruvod2DecoderLayer>(c, i, streaming ? streaming(i) : nullptr));
  finalInput = std::make_shared<Zuruvod2BlockAttentionResidual>(c.hiddenSize, 1);
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  if (c.loop) messageInput = std::make_shared<Zuruvod2MessageInput>(c.hiddenSize, c.loop->coreLength());
  registerModule("embed_tokens", embedTokens);
  registerModule("embed_norm", embedNorm);
  registerModules("layers", layers);
  registerModule("final_input", finalInput);
  registerModule("norm", norm);
  registerModule("message_input", messageInput);
}

Array Zuruvod2TextModel::operator()(const Array& hIn, const std::vector<KVCachePtr>* caches,
                                    std::optional<std::pair<int64_t, int64_t>> outputRows) const {
  // An empty list means running without caches and is not an error.
  if (caches && caches->empty()) caches = nullptr;
  // Runs are counted, not layers: 2 prefix layers, a core of 4 run 3 times and 4 suffix layers
  // take 2 + 12 + 4 = 18 caches.
  if (caches && caches->size() < visits.size())
    throw KVCacheError("Zuruvod2TextModel needs one cache list per layer visit (" + std::to_string(visits.size()) +
                       "), got " + std::to_string(caches->size()));
  auto visitCache = [&](size_t visit) -> CacheList* {
    return caches ? dynamic_cast<CacheList*>((*caches)[visit].get()) : nullptr;
  };
  Zuruvod2DecodeMasks masks;
  const int64_t l = hIn.shape(1);
  std::optional<Array> mask;
  // One mask from the first visit's second child serves all layers; without an ArraysCache there
  // it stays unset.
  if (CacheList* first = visitCache(0); first && first->children().size() > 1)
    if (auto* states = dynamic_cast<ArraysCache*>((*first)[1].get())) mask = states->makeMask(l);

  Array h = hIn;
  std::optional<Array> blocks;
  size_t visit = 0;
  // The counter ties a run to its cache, so the order of these calls must be the same at each step
  // of a decode.
  auto run = [&](int64_t layer, const std::optional<Zuruvod2DecoderLayer::Messages>& messages, int64_t pass) {
    auto [out, stack] = (*layers[size_t(layer)])(h, blocks, visitCache(visit), mask, messages, masks, pass);
    h = out;
    blocks = stack;
    ++visit;
  };
  if (config.loop) {
    const auto& loop = *config.loop;
    for (int64_t i = 0; i < loop.coreStart; ++i) run(i, std::nullopt, 0);
    const int64_t n0 = blocks ? blocks->shape(0) : 0;
    for (int64_t p = 0; p < loop.passes; ++p) {
      std::optional<Array> bank;
      if (p > 0) {
        std::optional<Array> sub;
        // Messages are read from the summaries after the first n0 + 1. With n0 3 and 7 summaries,
        // entries 4–6 are used; with none left, the readout gets no stack, just h.
        if (blocks && blocks->shape(0) > n0 + 1) sub = tensor::slice(*blocks, 0, n0 + 1, blocks->shape(0));
        Array queries = tensor::reshape(messageInput->query, {4 * loop.coreLength(), config.hiddenSize});
        // Computed once per pass from the h that enters it; the core layers of that pass share the
        // bank and differ in j.
        bank = zuruvod2DepthReadout(sub, rmsNormalized(h), queries);
      }
      for (int64_t j = 0; j < loop.coreLength(); ++j) {
        std::optional<Zuruvod2DecoderLayer::Messages> messages;
        if (bank) messages = Zuruvod2DecoderLayer::Messages{*bank, j};
        run(loop.coreStart + j, messages, p);
      }
    }
    for (int64_t i = loop.coreEnd; i < config.hiddenLayers; ++i) run(i, std::nullopt, 0);
  } else {
    for (int64_t i = 0; i < config.hiddenLayers; ++i) run(i, std::nullopt, 0);
  }

  if (outputRows) {
    // Both are cut to the same positions, on axis 1 of h and axis 2 of the stack, before the
    // readout, so unwanted rows cost nothing there.
    h = tensor::slice(h, 1, outputRows->first, outputRows->second);
    blocks = tensor::slice(*blocks, 2, outputRows->first, outputRows->second);
  }
  // finalInput was built for one query, so the query axis has length 1 and is squeezed out.
  Array r = tensor::squeeze(zuruvod2DepthReadout(blocks, rmsNormalized(h), finalInput->queries()), -2);
  return tensor::asType((*norm)(r), h.dtype());
}

} // namespace pellucor

/*
 * Builds a decoder that can attend causally or in both directions with the same modules and
 * key/value caches, and runs three arg-max generation loops on it. The decoded configuration sizes
 * the modules; ids pass through the embedding, the decoder layers and the final norm, and a
 * separate output layer turns the result into logits. The loops share one rule: trial passes over
 * masked tokens are trimmed from the caches again, and only a causal pass leaves entries behind.
 * The speculative loop also turns adapter layers on for drafting and off for the passes whose
 * entries stay.
 */
#include "PellucorLLM/Models/NemotronLabsDiffusion.h"

#include "PellucorCommon/Adapters/LoRA/LoRALayer.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

// ---- Configuration -----------------------------------------------------------------------------

float NemotronLabsDiffusionConfiguration::rotaryBase() const {
  // The nested value wins over ropeTheta, the reverse of the preference decode() applies when it
  // fills ropeTheta. With a top-level 10000 and a nested 500000, ropeTheta is 10000 but this
  // returns 500000. A nested value that does not read as a float falls through to ropeTheta.
  if (ropeParameters) {
    auto it = ropeParameters->find("rope_theta");
    if (it != ropeParameters->end())
      if (auto theta = it->second.asFloat()) return *theta;
  }
  return ropeTheta;
}

// Gives the pair (beta, original maximum positions) only when both keys are there and readable.
// Otherwise the result is empty and the encoder keeps a scale of ones.
std::optional<std::pair<float, int64_t>> NemotronLabsDiffusionConfiguration::llama4Scaling() const {
  if (!ropeParameters) return std::nullopt;
  auto beta = ropeParameters->find("llama_4_scaling_beta");
  auto original = ropeParameters->find("original_max_position_embeddings");
  if (beta == ropeParameters->end() || original == ropeParameters->end()) return std::nullopt;
  auto b = beta->second.asFloat();
  auto m = original->second.asInt();
  if (!b || !m || *m < 1) return std::nullopt; // floor(position / 0) would be meaningless
  return std::make_pair(*b, *m);
}

NemotronLabsDiffusionConfiguration NemotronLabsDiffusionConfiguration::decode(const json& j) {
  requireObject(j);
  NemotronLabsDiffusionConfiguration c;
  c.modelType = readString(j, "model_type", "nemotron_labs_diffusion");
  c.hiddenSize = readInt(j, "hidden_size");
  c.hiddenLayers = readInt(j, "num_hidden_layers");
  c.intermediateSize = readInt(j, "intermediate_size");
  c.attentionHeads = readInt(j, "num_attention_heads");
  c.kvHeads = readOptionalInt(j, "num_key_value_heads").value_or(c.attentionHeads);
  c.headDimensions = readOptionalInt(j, "head_dim");
  c.rmsNormEps = readFloat(j, "rms_norm_eps");
  c.vocabularySize = readInt(j, "vocab_size");
  c.maxPositionEmbeddings = readOptionalInt(j, "max_position_embeddings");
  c.ropeParameters = readRopeMap(j, "rope_parameters");
  // A nested rope_theta serves as the default for the top-level key, and 1000000 applies only when
  // neither is given. The nested value also stays in ropeParameters, where rotaryBase() looks
  // first.
  std::optional<float> nestedTheta;
  if (c.ropeParameters) {
    auto it = c.ropeParameters->find("rope_theta");
    if (it != c.ropeParameters->end()) nestedTheta = it->second.asFloat();
  }
  c.ropeTheta = readFloat(j, "rope_theta", nestedTheta.value_or(1000000.0f));
  c.attentionBias = readBool(j, "attention_bias", false);
  c.mlpBias = readBool(j, "mlp_bias", false);
  c.maskTokenId = readInt(j, "mask_token_id", 100);
  c.blockSize = readInt(j, "block_size", 32);
  c.dlmParadigm = readString(j, "dlm_paradigm", "bidirectional");
  c.slidingWindow = readOptionalInt(j, "sliding_window");
  c.attentionDropout = readFloat(j, "attention_dropout", 0.0f);

  // The size checks come last because they compare fields read above, including the key/value head
  // count that falls back to the attention head count.
  const int64_t width = checkDecoderSizes(c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                          c.kvHeads, c.headDimensions, c.vocabularySize);
  if (!c.headDimensions) requireEvenHeadWidth(width);
  return c;
}

// Optional fields are written only when set, so decoding the result leaves them unset again.
// rope_theta is always written, even if it came from the nested map, which keeps ropeTheta the
// same after a round trip. Keys come out sorted, as nlohmann::json stores them, whatever the order
// of the assignments.
json NemotronLabsDiffusionConfiguration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  if (headDimensions) j["head_dim"] = *headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  if (ropeParameters) j["rope_parameters"] = encodeScalingMap(*ropeParameters);
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  j["mask_token_id"] = maskTokenId;
  j["block_size"] = blockSize;
  j["dlm_paradigm"] = dlmParadigm;
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  j["attention_dropout"] = attentionDropout;
  return j;
}

Array nlsLlama4AttentionScale(int64_t start, int64_t stop, float beta, int64_t originalMaxPositions) {
  return positionQueryScale(start, stop, beta, originalMaxPositions);
}

// Splits maskCount over the steps as evenly as integers allow, with the remainder going to the
// earliest steps: 10 over 4 gives 3, 3, 2, 2, and 2 over 4 gives 1, 1, 0, 0. The counts add up to
// maskCount.
std::vector<int64_t> numTransferTokensPerStep(int64_t maskCount, int64_t steps) {
  if (steps < 1) throw std::invalid_argument("numTransferTokensPerStep needs at least one step");
  std::vector<int64_t> counts(size_t(steps), maskCount / steps);
  for (int64_t i = 0; i < maskCount % steps; ++i) counts[size_t(i)] += 1;
  return counts;
}

// ---- Modules -----------------------------------------------------------------------------------

PositionScaledAttentionShape nemotronLabsDiffusionAttentionShape(const NemotronLabsDiffusionConfiguration& args) {
  PositionScaledAttentionShape shape;
  shape.hiddenSize = args.hiddenSize;
  shape.heads = args.attentionHeads;
  shape.kvHeads = args.kvHeads;
  shape.headWidth = args.resolvedHeadDimensions();
  shape.bias = args.attentionBias;
  // Needs headWidth to be set already, and takes its base from rotaryBase() rather than from
  // ropeTheta, so that a nested value counts.
  shape.rope = initializeRope(int(shape.headWidth), args.rotaryBase(), false, args.ropeParameters,
                              ropeMaxPositions(args.maxPositionEmbeddings));
  return shape;
}

NemotronLabsDiffusionDecoderLayer::NemotronLabsDiffusionDecoderLayer(const NemotronLabsDiffusionConfiguration& args) {
  attention = std::make_shared<NemotronLabsDiffusionAttention>(nemotronLabsDiffusionAttentionShape(args));
  mlp = std::make_shared<LlamaMLP>(args.hiddenSize, args.intermediateSize, args.mlpBias);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  // These strings, not the field names, form the module paths. sanitize() renames nothing, so they
  // have to agree with the keys in the checkpoint.
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array NemotronLabsDiffusionDecoderLayer::operator()(const Array& x, const Array& positionScale, const MaskMode& mask,
                                                    KVCache* cache) const {
  // Both sublayers normalize their input and add their output to the unnormalized stream. The MLP
  // reads h, which already contains the attention result, so the two lines cannot be swapped or
  // merged.
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), positionScale, mask, cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

NemotronLabsDiffusionEncoder::NemotronLabsDiffusionEncoder(const NemotronLabsDiffusionConfiguration& a) : args(a) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i)
    layers.push_back(std::make_shared<NemotronLabsDiffusionDecoderLayer>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array NemotronLabsDiffusionEncoder::operator()(const Array& ids, const std::vector<KVCachePtr>* cache,
                                               bool bidirectional) const {
  cache = checkedCaches(cache, layers.size(), "NemotronLabsDiffusionModel");
  Array h = (*embedTokens)(ids);
  const int64_t length = ids.shape(1);
  // Read before the layers run, because they advance the caches. The first layer's offset stands
  // for all of them, so the caches must be kept in step.
  const int64_t offset = cache && !cache->empty() ? (*cache)[0]->offset() : 0;
  // With no mask, each input position sees the whole input, later positions included, as well as
  // whatever the caches hold. This is what lets a masked token be predicted from tokens on its
  // right.
  MaskMode mask = bidirectional ? MaskMode::none() : createAttentionMask(h, cache, false);
  // One factor per input position, as a column. With scaling configured it covers absolute
  // positions: 4 ids after 10 cached ones use positions 10 to 13.
  Array scale = tensor::ones({length, 1});
  if (auto scaling = args.llama4Scaling())
    scale = nlsLlama4AttentionScale(offset, offset + length, scaling->first, scaling->second);
  // Matches the hidden states' dtype so that the scale does not bring a different precision into
  // the layers.
  scale = tensor::asType(scale, h.dtype());
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, scale, mask, layerCache(cache, i));
  return (*norm)(h);
}

NemotronLabsDiffusionModel::NemotronLabsDiffusionModel(NemotronLabsDiffusionConfiguration c)
    : vocabularySize(c.vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads), args(std::move(c)) {
  encoder = std::make_shared<NemotronLabsDiffusionEncoder>(args);
  diffusionHead = std::make_shared<tn::Linear>(args.hiddenSize, args.vocabularySize, false);
  registerModule("encoder", encoder);
  registerModule("diffusion_head", diffusionHead);
}

Array NemotronLabsDiffusionModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return (*diffusionHead)((*encoder)(ids, cache, false));
}

Array NemotronLabsDiffusionModel::bidirectionalLogits(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return (*diffusionHead)((*encoder)(ids, cache, true));
}

LMOutput NemotronLabsDiffusionModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // An empty cache list means an uncached run, so it is passed on as null rather than as a list
  // whose size disagrees with the layer count.
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

tn::ArrayMap NemotronLabsDiffusionModel::sanitize(tn::ArrayMap weights) const {
  // Drops the rotary frequency tables, wherever they sit in a key, and the keys that begin with
  // "base_model."; rfind with position 0 tests only the start. The other entries pass through
  // unchanged.
  std::erase_if(weights, [](const auto& entry) {
    return entry.first.find("rotary_emb.inv_freq") != std::string::npos || entry.first.rfind("base_model.", 0) == 0;
  });
  return weights;
}

// Offers only the decoder layers for adaptation; the embedding, the final norm and the output
// layer are left out.
std::vector<tn::ModulePtr> NemotronLabsDiffusionModel::loraLayers() {
  return std::vector<tn::ModulePtr>(encoder->layers.begin(), encoder->layers.end());
}

void NemotronLabsDiffusionModel::setLoRAEnabledFast(bool enabled) {
  // The module tree is walked once and the adapter layers found are kept, since the speculative
  // loop switches them twice per round. Adapters therefore have to be installed before the first
  // call: while the list is held, later ones are not switched.
  if (!cachedLoraLayers) {
    std::vector<tn::ModulePtr> found;
    for (const auto& [path, module] : namedModules())
      if (dynamic_cast<LoRALayer*>(module.get())) found.push_back(module);
    cachedLoraLayers = std::move(found);
  }
  for (const auto& module : *cachedLoraLayers)
    if (auto* layer = dynamic_cast<LoRALayer*>(module.get())) layer->setLoRAEnabled(enabled);
}

// ---- Generation loops --------------------------------------------------------------------------

namespace {

// Evaluates the cache contents together with the extra arrays, so the next pass starts from
// computed values instead of extending an ever longer lazy graph.
void evaluate(const std::vector<KVCachePtr>& caches, const std::vector<Array>& extra = {}) {
  std::vector<Array> arrays = extra;
  for (const auto& cache : caches)
    for (const auto& a : cache->state()) arrays.push_back(a);
  tensor::eval(arrays);
}

void trimAll(const std::vector<KVCachePtr>& caches, int64_t n) {
  for (const auto& cache : caches) cache->trim(n);
}

/// Arg-max per position of logits [1, L, V] as integers.
std::vector<int64_t> predictions(const Array& logits) {
  // The cast to int32 makes the typed read below valid, and eval() must come before data() is
  // used. Squeezing axis 0 relies on a batch of one.
  Array ids = tensor::asType(tensor::argMax(tensor::squeeze(logits, 0), -1), tensor::int32);
  ids.eval();
  return std::vector<int64_t>(ids.data<int32_t>(), ids.data<int32_t>() + ids.size());
}

/// Per position of logits [1, L, V]: the largest softmax probability, or the largest logit.
std::vector<float> confidences(const Array& logits, bool probability) {
  Array row = tensor::asType(tensor::squeeze(logits, 0), tensor::float32);
  Array top = tensor::max(row, -1);
  // Subtracting the log-sum-exp gives the log of the largest softmax probability without building
  // the full softmax. Logits 2 and 0 give exp(2 - 2.127), about 0.88.
  Array c = probability ? tensor::exp(tensor::subtract(top, tensor::logSumExp(row, -1))) : top;
  c.eval();
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// Slices out the last position first, so the arg-max and the copy handle one row instead of the
// whole prompt.
int64_t lastPrediction(const Array& logits) {
  const int64_t l = logits.shape(1);
  return predictions(tensor::slice(logits, 1, l - 1, l)).front();
}

} // namespace

// One cache per layer, in layer order. The generation loops use these because they append trial
// passes and then trim them off again.
std::vector<KVCachePtr> NemotronLabsDiffusionModel::makeUnboundedCache() const {
  std::vector<KVCachePtr> caches;
  for (size_t i = 0; i < kvHeadCounts.size(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

Array NemotronLabsDiffusionModel::idsArray(const Tokens& ids) const {
  std::vector<int32_t> narrow;
  narrow.reserve(ids.size());
  for (int64_t id : ids) {
    // Checked before narrowing, so an id too wide for int32 is rejected instead of wrapping to
    // another token. The mask token goes through here too and must lie inside the vocabulary.
    if (id < 0 || id >= vocabularySize)
      throw std::invalid_argument("token id " + std::to_string(id) + " is outside the model's vocabulary");
    narrow.push_back(int32_t(id));
  }
  return Array(narrow, {1, int64_t(narrow.size())});
}

// Plain greedy decoding, one token per pass. The end token is kept in the result but not fed back,
// so it costs no further pass. Three new tokens without an end token count as 4 passes: the prompt
// and one after each token.
NemotronLabsDiffusionModel::Generation NemotronLabsDiffusionModel::arGenerate(const Tokens& promptIds,
                                                                              int64_t maxNewTokens,
                                                                              std::optional<int64_t> eosTokenId) {
  if (maxNewTokens < 0) throw std::invalid_argument("maxNewTokens must not be negative");
  auto cache = makeUnboundedCache();
  Array logits = (*this)(idsArray(promptIds), &cache);
  evaluate(cache, {logits});
  int64_t nfe = 1;
  Tokens tokens = promptIds;
  for (int64_t i = 0; i < maxNewTokens; ++i) {
    const int64_t next = lastPrediction(logits);
    tokens.push_back(next);
    if (eosTokenId && next == *eosTokenId) break;
    logits = (*this)(idsArray({next}), &cache);
    evaluate(cache, {logits});
    ++nfe;
  }
  return {tokens, nfe};
}

// Appends a block of mask tokens, fills it over several bidirectional passes, then commits it to
// the caches with one causal pass. Without a threshold or an end token, 64 new tokens in blocks of
// 32 take 1 + 2 * (32 + 1) = 67 passes.
NemotronLabsDiffusionModel::Generation NemotronLabsDiffusionModel::diffusionGenerate(
    const Tokens& promptIds, int64_t maxNewTokens, int64_t blockLength, std::optional<float> threshold,
    std::optional<int64_t> eosTokenId, const Progress& onStep) {
  if (blockLength <= 0) throw std::invalid_argument("blockLength must be positive");
  if (maxNewTokens < 0 || maxNewTokens % blockLength != 0)
    throw std::invalid_argument("maxNewTokens must be a non-negative multiple of blockLength");
  const int64_t mask = args.maskTokenId;
  Tokens x = promptIds;
  auto cache = makeUnboundedCache();
  evaluate(cache, {(*this)(idsArray(promptIds), &cache)});
  int64_t nfe = 1;
  // A missing, zero or negative threshold selects the fixed schedule, which fills one position per
  // step because it spreads blockLength masks over blockLength steps.
  const bool thresholdMode = threshold && *threshold > 0.0f;

  for (int64_t block = 0; block < maxNewTokens / blockLength; ++block) {
    const size_t s = x.size();
    x.insert(x.end(), size_t(blockLength), mask);
    auto blockTokens = [&] { return Tokens(x.begin() + std::ptrdiff_t(s), x.end()); };
    const auto schedule = numTransferTokensPerStep(blockLength, blockLength);
    for (int64_t step = 0; step < blockLength; ++step) {
      std::vector<int64_t> masked;
      for (int64_t j = 0; j < blockLength; ++j)
        if (x[s + size_t(j)] == mask) masked.push_back(j);
      if (masked.empty()) break;
      Array logits = bidirectionalLogits(idsArray(blockTokens()), &cache);
      logits.eval();
      const auto predicted = predictions(logits);
      // Threshold mode needs real probabilities to compare with; the schedule only ranks
      // positions, and does so by their largest raw logit.
      const auto confidence = confidences(logits, thresholdMode);
      std::vector<int64_t> chosen;
      if (thresholdMode) {
        for (int64_t j : masked)
          if (confidence[size_t(j)] >= *threshold) chosen.push_back(j);
        // If no position reaches the threshold, the most confident masked one is taken, so the
        // step still chooses something. On a tie the leftmost wins.
        if (chosen.empty())
          chosen.push_back(*std::max_element(masked.begin(), masked.end(), [&](int64_t a, int64_t b) {
            return confidence[size_t(a)] < confidence[size_t(b)];
          }));
      } else {
        std::vector<int64_t> order = masked;
        // The stable sort keeps equally confident positions in left-to-right order, which makes
        // the choice repeatable.
        std::stable_sort(order.begin(), order.end(),
                         [&](int64_t a, int64_t b) { return confidence[size_t(a)] > confidence[size_t(b)]; });
        order.resize(std::min(order.size(), size_t(schedule[size_t(step)])));
        chosen = order;
      }
      for (int64_t j : chosen) x[s + size_t(j)] = predicted[size_t(j)];
      // The pass appended blockLength entries computed from a partly masked block. They must go
      // before the next pass, or the block would attend to its own outdated copy and sit at the
      // wrong positions.
      trimAll(cache, blockLength);
      ++nfe;
      if (onStep) onStep(x, nfe);
      if (eosTokenId) {
        bool stop = false;
        // Only the first end token in the block counts, and only once no mask is left before it. A
        // block of 5, 8, end, mask stops here; 5, mask, end goes on, because the gap still has to
        // be filled.
        for (int64_t t = 0; t < blockLength; ++t) {
          if (x[s + size_t(t)] != *eosTokenId) continue;
          stop = std::none_of(x.begin() + std::ptrdiff_t(s), x.begin() + std::ptrdiff_t(s + size_t(t)),
                              [&](int64_t v) { return v == mask; });
          break;
        }
        if (stop) break;
      }
    }
    // Runs the block once more with the causal mask, only for its cache entries, so later blocks
    // build on the final tokens. After an early stop, masks may remain behind the end token, but
    // the cut below removes them.
    evaluate(cache, {(*this)(idsArray(blockTokens()), &cache)});
    ++nfe;
    if (eosTokenId) {
      // The search starts after the prompt, so an end token inside the prompt does not end the
      // output.
      auto end = std::find(x.begin() + std::ptrdiff_t(promptIds.size()), x.end(), *eosTokenId);
      if (end != x.end()) return {Tokens(x.begin(), end + 1), nfe};
    }
  }
  return {x, nfe};
}

// Drafts a block with the adapters on, then checks it with one causal pass with the adapters off.
// Accepted tokens are the causal pass's own arg-max choices, so the draft decides how many tokens
// a round yields, not which token follows a given prefix.
NemotronLabsDiffusionModel::Generation NemotronLabsDiffusionModel::linearSpecGenerate(
    const Tokens& promptIds, int64_t maxNewTokens, int64_t blockLength, float threshold,
    std::optional<int64_t> eosTokenId, const Progress& onAccept) {
  if (maxNewTokens < 0) throw std::invalid_argument("maxNewTokens must not be negative");
  const int64_t mask = args.maskTokenId;
  auto cache = makeUnboundedCache();
  // The adapters must be off before the prompt pass, because its cache entries stay and the
  // verifying passes build on them.
  setLoRAEnabledFast(false);
  Array logits = (*this)(idsArray(promptIds), &cache);
  evaluate(cache, {logits});
  int64_t nfe = 1;
  const int64_t first = lastPrediction(logits);
  Tokens generated{first};
  auto sequence = [&] {
    Tokens all = promptIds;
    all.insert(all.end(), generated.begin(), generated.end());
    return all;
  };
  if (onAccept) onAccept(sequence(), 1);
  if (eosTokenId && first == *eosTokenId) return {sequence(), 1};

  if (maxNewTokens >= 2) {
    if (blockLength < 1) throw std::invalid_argument("blockLength must be at least 1");
    if (cache.empty()) throw std::invalid_argument("speculative decoding needs a model with layers");
    int64_t total = 1, last = first;
    while (true) {
      // At the top of a round the caches hold the whole sequence except its last token. That token
      // opens the draft, so the verifying pass both caches it and predicts what follows it.
      const int64_t base = cache[0]->offset();
      Tokens draft(size_t(blockLength), mask);
      draft[0] = last;
      setLoRAEnabledFast(true);
      while (std::find(draft.begin(), draft.end(), mask) != draft.end()) {
        Array drafted = bidirectionalLogits(idsArray(draft), &cache);
        drafted.eval();
        ++nfe;
        const auto predicted = predictions(drafted);
        // Written as a negation so that NaN also lands here. One pass then fills every mask at
        // once, and no confidences are computed.
        if (!(threshold > 0.0f)) {
          trimAll(cache, blockLength);
          for (size_t i = 0; i < draft.size(); ++i)
            if (draft[i] == mask) draft[i] = predicted[i];
          break;
        }
        const auto confidence = confidences(drafted, true);
        trimAll(cache, blockLength);
        bool any = false;
        std::optional<size_t> best;
        for (size_t i = 0; i < draft.size(); ++i) {
          if (draft[i] != mask) continue;
          // Tracks the most confident masked position as a fallback for a pass in which nothing
          // reaches the threshold; the strict comparison keeps the leftmost on a tie.
          if (!best || confidence[i] > confidence[*best]) best = i;
          if (confidence[i] >= threshold) {
            draft[i] = predicted[i];
            any = true;
          }
        }
        if (!any && best) draft[*best] = predicted[*best];
      }
      setLoRAEnabledFast(false);

      Array verified = (*this)(idsArray(draft), &cache);
      evaluate(cache, {verified});
      ++nfe;
      const auto v = predictions(verified);
      // v[i] is the token the causal pass puts after draft[i], so it is compared with draft[i +
      // 1]. With draft 7, 5, 9, 2 and v 5, 9, 4, 6, two match: d is 2 and c is 3. Tokens 5, 9 and
      // 4 are accepted, the last being the pass's correction of 2.
      int64_t d = 0;
      while (d < blockLength - 1 && v[size_t(d)] == draft[size_t(d + 1)]) ++d;
      const int64_t c = d + 1;
      Tokens accepted(v.begin(), v.begin() + std::ptrdiff_t(c));
      generated.insert(generated.end(), accepted.begin(), accepted.end());
      total += c;
      // Keeps the entries for the c draft tokens that proved right, counting the opening one: 7, 5
      // and 9 in the example above. The newest token, 4, is not cached and becomes the next
      // round's opening token. A fully accepted block needs no trim.
      const int64_t target = base + c;
      for (const auto& layerCache : cache)
        if (layerCache->offset() > target) layerCache->trim(layerCache->offset() - target);
      last = v[size_t(d)];
      if (eosTokenId) {
        auto end = std::find(accepted.begin(), accepted.end(), *eosTokenId);
        if (end != accepted.end()) {
          // Takes the whole run back out and adds it again only up to and including the end token.
          generated.resize(generated.size() - accepted.size());
          generated.insert(generated.end(), accepted.begin(), end + 1);
          if (onAccept) onAccept(sequence(), nfe);
          break;
        }
      }
      if (onAccept) onAccept(sequence(), nfe);
      if (total >= maxNewTokens) break;
    }
  }
  // Rounds add whole runs and may overshoot, so the surplus is cut here. onAccept may already have
  // been given those extra tokens. A limit of 0 also removes the token from the prompt pass.
  if (int64_t(generated.size()) > maxNewTokens) generated.resize(size_t(maxNewTokens));
  return {sequence(), nfe};
}

} // namespace pellucor

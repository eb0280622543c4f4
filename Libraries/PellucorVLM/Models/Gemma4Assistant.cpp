/*
 * Builds a small decoder that proposes several tokens ahead of a Gemma 4 target while reading the
 * target's keys and values. The registered creator parses and decodes the record and constructs
 * the model; sanitize then checks the token ordering of its weights. validateCompatibility has to
 * pass before draftBlock, because drafting applies no mask and aborts the process where validation
 * would throw. Within a block, each step feeds the chosen token and the projected hidden state
 * into the next.
 */
#include "PellucorVLM/Models/Gemma4Assistant.h"

#include "PellucorCommon/Generation/MTPDrafterModelFactory.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/Gemma4ConfigReaders.h"
#include "PellucorVLM/Models/Gemma4.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
namespace tn = tensor::nn;

namespace {

using gemma4config::present;
using gemma4config::integer;
using gemma4config::boolean;

constexpr const char* drafterName = "Gemma4AssistantDraftModel";

// Ends the process, so callers cannot catch it. It serves broken preconditions during drafting,
// while bad records and unsuitable targets throw. Being noreturn, it lets a branch end without
// producing a value.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

} // namespace

// ---- Configuration -------------------------------------------------------------------------------

Gemma4AssistantConfiguration Gemma4AssistantConfiguration::decode(const json& j) {
  // Reads the fields first and checks the limits afterwards, since several limits depend on other
  // fields.
  if (!j.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected a configuration object.");
  Gemma4AssistantConfiguration c;
  const json* text = present(j, "text_config");
  if (!text) throw DecodingError(DecodingError::Kind::keyNotFound, "text_config", "No value associated with key text_config.");
  try {
    c.textConfiguration = Gemma4TextConfiguration::decode(*text);
  } catch (const DecodingError& e) {
    // Puts the outer key in front of the inner path, so a fault at "vocab_size" is reported as
    // "text_config.vocab_size", and one with no path as "text_config".
    throw DecodingError(e.kind(), "text_config" + (e.codingPath().empty() ? "" : "." + e.codingPath()), e.description());
  }
  c.backboneHiddenSize = integer(j, "backbone_hidden_size", c.backboneHiddenSize);
  if (const json* v = present(j, "model_type")) {
    if (!v->is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, "model_type", "Expected a string.");
    c.modelType = v->get<std::string>();
  }
  c.tieWordEmbeddings = boolean(j, "tie_word_embeddings", c.tieWordEmbeddings);
  c.useOrderedEmbeddings = boolean(j, "use_ordered_embeddings", c.useOrderedEmbeddings);
  c.numCentroids = integer(j, "num_centroids", c.numCentroids);
  c.centroidIntermediateTopK = integer(j, "centroid_intermediate_top_k", c.centroidIntermediateTopK);
  c.blockSize = integer(j, "block_size", c.blockSize);
  if (const json* v = present(j, "target_layer_ids")) {
    if (!v->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, "target_layer_ids", "Expected a list of integers.");
    for (const auto& x : *v) {
      // A JSON number written as 3.0 is a float to the parser and is refused like a string. An
      // empty list is accepted.
      if (!x.is_number_integer())
        throw DecodingError(DecodingError::Kind::typeMismatch, "target_layer_ids", "Expected a list of integers.");
      c.targetLayerIds.push_back(x.get<int64_t>());
    }
  }
  // The sizes the drafter is built with, before anything is allocated.
  const auto& t = c.textConfiguration;
  auto refuse = [](const std::string& key, const std::string& why) {
    throw ModelFactoryError::invalidConfiguration("Gemma4AssistantConfiguration." + key + ": " + why);
  };
  // Both ends are allowed: with limits 1 and 1024, the values 1 and 1024 pass, while 0 and 1025
  // throw.
  auto within = [&](const std::string& key, int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi) refuse(key, "must lie between " + std::to_string(lo) + " and " + std::to_string(hi));
  };
  within("text_config.num_hidden_layers", t.numHiddenLayers, 1, 1024);
  within("text_config.hidden_size", t.hiddenSize, 1, 1 << 16);
  within("text_config.vocab_size", t.vocabSize, 1, 1 << 22);
  within("text_config.intermediate_size", t.intermediateSize, 1, 1 << 18);
  within("text_config.num_attention_heads", t.numAttentionHeads, 1, 1024);
  // Uses the query head count as its upper limit, so that count has to be checked first.
  within("text_config.num_key_value_heads", t.numKeyValueHeads, 1, t.numAttentionHeads);
  // Rotary embeddings turn a head's dimensions in pairs, so an odd width would leave one without a
  // partner. Both widths are checked whatever the layer types are.
  for (auto [key, width] : {std::pair<const char*, int64_t>{"text_config.head_dim", t.headDim}, {"text_config.global_head_dim", t.globalHeadDim}}) {
    within(key, width, 2, 4096);
    if (width % 2 != 0) refuse(key, "must be even");
  }
  // Layers look up their type by index, so each needs an entry. Extra entries are accepted and not
  // read by the drafting loop.
  if (int64_t(t.layerTypes.size()) < t.numHiddenLayers) refuse("text_config.layer_types", "has fewer entries than layers");
  if (t.enableMoEBlock) refuse("text_config.enable_moe_block", "a drafter has no experts");
  within("backbone_hidden_size", c.backboneHiddenSize, 1, 1 << 16);
  // The centroid sizes matter when the masked embedder is built. A centroid count within the
  // vocabulary gives each centroid at least one token, and a top-k within the centroid count keeps
  // the selection slice from starting below 0.
  if (c.useOrderedEmbeddings) {
    within("num_centroids", c.numCentroids, 1, t.vocabSize);
    within("centroid_intermediate_top_k", c.centroidIntermediateTopK, 1, c.numCentroids);
  }
  return c;
}

// ---- Modules -------------------------------------------------------------------------------------

Gemma4AssistantMaskedEmbedder::Gemma4AssistantMaskedEmbedder(const Gemma4AssistantConfiguration& c)
    : hiddenSize(c.textConfiguration.hiddenSize), vocabSize(c.textConfiguration.vocabSize), numCentroids(c.numCentroids),
      topK(c.centroidIntermediateTopK), vocabSizePerCentroid(std::max<int64_t>(vocabSize / std::max<int64_t>(numCentroids, 1), 1)) {
  centroids = std::make_shared<tn::Linear>(hiddenSize, numCentroids, false);
  // Starts as zeros until the checkpoint's ordering is loaded. The ordering holds token ids
  // grouped by centroid: with 12 tokens and 3 centroids, entries 0 to 3 belong to centroid 0 and
  // entries 4 to 7 to centroid 1.
  tokenOrdering = tensor::zeros({vocabSize}, tensor::int32);
  registerModule("centroids", centroids);
  registerParameter("token_ordering", tokenOrdering);
}

// Scores the centroids first and then just the tokens of the best ones, which avoids a product
// with the full vocabulary. With 4 centroids of 3 tokens and k = 2, 6 of the 12 tokens get a real
// score. The result still has a column for each vocabulary id, so samplers can treat it as
// ordinary logits.
Array Gemma4AssistantMaskedEmbedder::operator()(const Array& x, const tn::Embedding& tied) const {
  const int64_t b = x.shape(0), l = x.shape(1), k = topK, s = vocabSizePerCentroid;
  Array scores = (*centroids)(x);
  // Partitioning at -k moves the k highest scores into the last k places, in no set order. The
  // order does not matter, because the candidates carry their token ids along.
  Array best = tensor::slice(tensor::argPartition(scores, int(-k), -1), -1, numCentroids - k, numCentroids); // [B, L, K]
  // One row per centroid. The slice drops a remainder when the vocabulary does not divide evenly,
  // as the reshape needs exactly numCentroids times s entries.
  Array table = tensor::reshape(tensor::slice(tokenOrdering, 0, 0, numCentroids * s), {numCentroids, s});
  Array candidates = tensor::take(table, tensor::reshape(best, {-1}), 0);                                  // [B·L·K, S]
  candidates = tensor::reshape(candidates, {b, l, k * s});
  Array embedded = tensor::reshape(tied(tensor::reshape(candidates, {-1})), {b, l, k * s, hiddenSize});
  // Multiplies [B, L, 1, hidden] by [B, L, hidden, K·S], so each position is scored against its
  // own candidates; the squeeze then removes the axis of size 1.
  Array logits = tensor::squeeze(tensor::matmul(tensor::expandDims(x, 2), tensor::swapAxes(embedded, -1, -2)), 2);
  // The fill lies 1 below the lowest score of the whole batch: a minimum of -3.5 gives -4.5.
  // Unscored tokens thus rank below the scored ones, but the value stays finite, so they are not
  // ruled out.
  Array fill = tensor::subtract(tensor::min(logits), Array(1.0f, logits.dtype()));
  Array out = tensor::full({b, l, vocabSize}, tensor::asType(fill, x.dtype()), x.dtype());
  return tensor::putAlong(out, candidates, tensor::asType(logits, x.dtype()), -1);
}

// This embedding table has the drafter's own width and is used on the output side. Input tokens
// are embedded with the target's table in draftBlock.
Gemma4AssistantDraftInner::Gemma4AssistantDraftInner(const Gemma4TextConfiguration& c) {
  embedTokens = std::make_shared<tn::Embedding>(c.vocabSize, c.hiddenSize);
  for (int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<Gemma4DecoderLayer>(c, i, true, Gemma4Conventions::visionLanguage));
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Gemma4AssistantDraftModel::Gemma4AssistantDraftModel(Gemma4AssistantConfiguration configuration)
    : config(std::move(configuration)) {
  const auto& t = config.textConfiguration;
  model = std::make_shared<Gemma4AssistantDraftInner>(t);
  // Takes the target's token embedding and hidden state side by side, hence twice the backbone
  // width. With a backbone of 1536 and a drafter of 256 it maps 3072 to 256, and postProjection
  // maps 256 back to 1536 for the next step.
  preProjection = std::make_shared<tn::Linear>(2 * config.backboneHiddenSize, t.hiddenSize, false);
  postProjection = std::make_shared<tn::Linear>(t.hiddenSize, config.backboneHiddenSize, false);
  // lmHead stays null for a tied model and maskedEmbedding stays null without ordered embeddings;
  // forwardHidden chooses its output path by these.
  if (!config.tieWordEmbeddings) lmHead = std::make_shared<tn::Linear>(t.hiddenSize, t.vocabSize, false);
  if (config.useOrderedEmbeddings) maskedEmbedding = std::make_shared<Gemma4AssistantMaskedEmbedder>(config);
  registerModule("model", model);
  registerModule("pre_projection", preProjection);
  registerModule("post_projection", postProjection);
  registerModule("lm_head", lmHead);
  registerModule("masked_embedding", maskedEmbedding);
}

// ---- Drafting ------------------------------------------------------------------------------------

std::shared_ptr<const tn::Embedding> Gemma4AssistantDraftModel::outputTable() const {
  // Presents the untied head as an embedding table, because the masked embedder looks up rows by
  // token id. A tied model has no head, so callers check tieWordEmbeddings first.
  if (!lmHead) fatal("Gemma4 drafter: lm_head missing despite tieWordEmbeddings=false");
  // The rows of the head's weight, packed as they are where the packing needs no global scale.
  if (auto* packed = dynamic_cast<const tn::QuantizedLinear*>(lmHead.get())) {
    if (!packed->globalScale.valid())
      return std::make_shared<tn::QuantizedEmbedding>(packed->weight, packed->scales, packed->biases,
                                                      packed->groupSize(), packed->bits(), packed->mode());
    return std::make_shared<tn::Embedding>(packed->dequantizedWeight());
  }
  return std::make_shared<tn::Embedding>(lmHead->weight);
}

// Runs one pass and returns two things: the hidden states projected to the target's width, for the
// next step, and the logits. Both come from the same normalized states. The shared keys and values
// are read and not extended.
std::pair<Array, Array> Gemma4AssistantDraftModel::forwardHidden(const Array& inputsEmbeds, const MTPSharedKV& sharedKV,
                                                                 int64_t queryOffset) const {
  Array h = (*preProjection)(inputsEmbeds);
  const auto& t = config.textConfiguration;
  // Every drafted position sees every shared key: the target's sliding keys never outnumber the
  // drafter's window (checked with the target's compatibility).
  const MaskMode mask = MaskMode::none();
  for (size_t i = 0; i < model->layers.size(); ++i) {
    const std::string& type = t.layerTypes[i];
    // Layers of one attention type all read the same pair, so the map needs one entry for each
    // type the drafter uses.
    auto it = sharedKV.find(type);
    if (it == sharedKV.end()) fatal("Gemma4 drafter: missing sharedKV for layer_type " + type);
    Gemma4SharedKVState state{KeyValues{it->second.first, it->second.second}};
    h = (*model->layers[i])(h, mask, nullptr, std::nullopt, state, RoPEOffset::scalar(queryOffset)).output;
  }
  Array n = (*model->norm)(h);
  Array next = (*postProjection)(n);
  Array logits;
  // The masked embedder takes precedence over the plain heads. The table returned by outputTable
  // is a temporary that lives until this statement ends, which covers the call.
  if (maskedEmbedding) logits = (*maskedEmbedding)(n, config.tieWordEmbeddings ? *model->embedTokens : *outputTable());
  else if (config.tieWordEmbeddings) logits = model->embedTokens->asLinear(n);
  else if (lmHead) logits = (*lmHead)(n);
  else fatal("Gemma4 drafter: lm_head missing despite tieWordEmbeddings=false");
  return {next, logits};
}

// blockSize counts the token already chosen, so 4 gives 3 drafted tokens, while 1 or less gives an
// empty [B, 0] array. The keys, values and queryOffset stay the same across the block; a drafted
// token influences the next through its embedding and the projected hidden state.
Array Gemma4AssistantDraftModel::draftBlock(LanguageModel& target, const Array& lastToken, const Array& lastHidden,
                                            const MTPSharedKV& sharedKV, const std::optional<Array>&, int64_t queryOffset,
                                            int64_t blockSize, LogitSampler& sampler) {
  auto* provider = dynamic_cast<Gemma4BackboneProviding*>(&target);
  if (!provider) fatal("Gemma4AssistantDraftModel.draftBlock: target is not a Gemma 4 VLM (got " + target.typeName() + ")");
  const auto backbone = provider->textBackbone();
  Array token = lastToken.ndim() == 1 ? tensor::expandDims(lastToken, 1) : lastToken;
  Array hidden = lastHidden;
  std::vector<Array> drafted;
  for (int64_t step = 0; step + 1 < blockSize; ++step) {
    // Uses the target's table and scale because the projection expects the target's embedding
    // space. Embedding and hidden state are brought to one dtype and joined on the last axis,
    // giving the double width that preProjection takes.
    Array embedded = (*backbone->embedTokens)(token);
    embedded = tensor::multiply(embedded, Array(backbone->embedScale, hidden.dtype()));
    auto [next, logits] = forwardHidden(tensor::concatenate({tensor::asType(embedded, hidden.dtype()), hidden}, -1),
                                        sharedKV, queryOffset);
    Array last = tensor::squeeze(tensor::slice(logits, 1, logits.shape(1) - 1, logits.shape(1)), 1);
    Array chosen = sampler.sample(last);
    // A sampler that returns [B] is widened to [B, 1], the shape needed both for the next lookup
    // and for joining the draft along axis 1.
    token = chosen.ndim() == 1 ? tensor::expandDims(chosen, 1) : chosen;
    drafted.push_back(token);
    hidden = next;
  }
  if (drafted.empty()) return tensor::zeros({token.shape(0), 0}, token.dtype());
  return drafted.size() == 1 ? drafted.front() : tensor::concatenate(drafted, 1);
}

// Tests the target in dependent order, and the first mismatch throws with expected and actual
// values. The later checks rely on the layer range and sources established by the earlier ones.
void Gemma4AssistantDraftModel::validateCompatibility(const LanguageModel& target) const {
  const auto* provider = dynamic_cast<const Gemma4BackboneProviding*>(&target);
  const std::string name = target.typeName();
  if (!provider) throw MTPDrafterCompatibilityError::incompatibleTarget(drafterName, "a Gemma 4 VLM target", name);
  auto fail = [&](const std::string& property, const std::string& expected, const std::string& actual) {
    throw MTPDrafterCompatibilityError::incompatibleTarget(drafterName, property + " " + expected,
                                                           name + " with " + property + " " + actual);
  };
  const auto backbone = provider->textBackbone();
  const auto& tc = backbone->config;
  const auto& own = config.textConfiguration;
  if (tc.hiddenSize != config.backboneHiddenSize)
    fail("hiddenSize", std::to_string(config.backboneHiddenSize), std::to_string(tc.hiddenSize));
  if (provider->vocabularySize() != own.vocabSize)
    fail("vocabularySize", std::to_string(own.vocabSize), std::to_string(provider->vocabularySize()));
  const int64_t owning = backbone->firstKvSharedLayerIdx, count = int64_t(backbone->layers.size());
  // Layers before this index own their keys and values. The range is tested first because the
  // search below indexes the layers from owning - 1 downwards.
  if (owning < 1 || owning > count) fail("KV-owning layer count", "in 1..." + std::to_string(count), std::to_string(owning));
  std::map<std::string, const Gemma4Attention*> sources;
  for (const char* type : {"full_attention", "sliding_attention"}) {
    // Searches backwards, so the last owning layer of each type becomes the source. With the types
    // sliding, sliding, full, sliding and owning = 4, full comes from layer 2 and sliding from
    // layer 3. Both types must be found, even if the drafter uses one of them.
    for (int64_t i = owning; i-- > 0;)
      if (tc.layerTypes[size_t(i)] == type) {
        sources[type] = backbone->layers[size_t(i)]->selfAttn.get();
        break;
      }
    if (!sources.count(type)) fail(std::string(type) + " KV source", "in the KV-owning layer prefix", "missing");
  }
  for (size_t i = 0; i < model->layers.size(); ++i) {
    const std::string& type = own.layerTypes[i];
    auto it = sources.find(type);
    if (it == sources.end()) fail("drafter layer type", "full_attention or sliding_attention", type);
    const Gemma4Attention& source = *it->second;
    const Gemma4Attention& mine = *model->layers[i]->selfAttn;
    // Has to come before the remainder test below, which would otherwise divide by zero.
    if (source.nHeads < 1 || source.nKvHeads < 1 || mine.nHeads < 1 || mine.nKvHeads < 1)
      fail(type + " head counts", "positive query and KV counts",
           "target Q=" + std::to_string(source.nHeads) + ", KV=" + std::to_string(source.nKvHeads) +
               "; drafter Q=" + std::to_string(mine.nHeads) + ", KV=" + std::to_string(mine.nKvHeads));
    // The drafter's queries are multiplied with the target's keys, so the two head widths must be
    // equal.
    if (source.effectiveHeadDim != mine.effectiveHeadDim)
      fail(type + " headDim", std::to_string(mine.effectiveHeadDim), std::to_string(source.effectiveHeadDim));
    if (source.nKvHeads != mine.nKvHeads)
      fail(type + " numKVHeads", std::to_string(mine.nKvHeads), std::to_string(source.nKvHeads));
    // Each key/value head serves an equal group of query heads: 4 query heads over 2 key/value
    // heads make groups of 2, while 4 over 3 cannot be split evenly.
    if (mine.nHeads % mine.nKvHeads != 0)
      fail(type + " drafter query heads", "a multiple of " + std::to_string(mine.nKvHeads), std::to_string(mine.nHeads));
  }
  if (own.slidingWindow < 1) fail("drafter slidingWindow", "greater than 0", std::to_string(own.slidingWindow));
  // Applies the same default as the vision-language record, so a target window of 0 counts as
  // 4096. A drafter window of 1024 would then be refused. forwardHidden relies on this limit when
  // it runs without a mask.
  const int64_t effective = tc.slidingWindow < 1 ? 4096 : tc.slidingWindow;
  if (effective > own.slidingWindow)
    fail("effective target slidingWindow", "at most " + std::to_string(own.slidingWindow), std::to_string(effective));
}

tn::ArrayMap Gemma4AssistantDraftModel::sanitize(tn::ArrayMap weights) const {
  if (config.tieWordEmbeddings) weights = filterLMHeadWeights(weights, true);
  auto it = weights.find("masked_embedding.token_ordering");
  if (it != weights.end()) {
    // The ids are brought to the int32 type that the embedder's parameter is created with.
    Array ordering = tensor::asType(it->second, tensor::int32);
    // The ordering indexes the embedding table: every id must exist, and there must be one run
    // per centroid.
    const int64_t vocab = config.textConfiguration.vocabSize;
    // Must stay in step with the embedder's constructor, which computes the run length by the same
    // formula. For 12 tokens and 3 centroids it is 4, so at least 12 ids are needed.
    const int64_t perCentroid = std::max<int64_t>(vocab / std::max<int64_t>(config.numCentroids, 1), 1);
    if (ordering.ndim() != 1 || ordering.shape(0) < config.numCentroids * perCentroid)
      throw ModelFactoryError::invalidConfiguration("Gemma4AssistantDraftModel: masked_embedding.token_ordering holds " +
                                                    std::to_string(ordering.size()) + " ids, fewer than " +
                                                    std::to_string(config.numCentroids * perCentroid));
    // Copies the ids out of the array to look at each one. An id outside the vocabulary would
    // otherwise surface during drafting, as a lookup beyond the embedding table.
    for (int32_t id : ordering.toVector<int32_t>())
      if (id < 0 || id >= vocab)
        throw ModelFactoryError::invalidConfiguration(
            "Gemma4AssistantDraftModel: masked_embedding.token_ordering names token " + std::to_string(id) +
            " outside the vocabulary");
    it->second = ordering;
  }
  return weights;
}

// ---- Registration --------------------------------------------------------------------------------

void Gemma4AssistantRegistration::registerDrafterTypes() {
  // The creator captures nothing, so one instance serves both type names below.
  auto creator = [](const ConfigurationBytes& bytes) -> std::shared_ptr<MTPDrafterModel> {
    // Plain JSON: comments and trailing commas are refused.
    json parsed;
    try {
      // Just the parse is inside the try block: malformed text is turned into a DecodingError with
      // an empty path, while errors from decoding the fields pass through with the path they
      // already have.
      parsed = json::parse(bytes);
    } catch (const json::parse_error& e) {
      throw DecodingError(DecodingError::Kind::dataCorrupted, "", std::string("The data is not valid JSON: ") + e.what());
    }
    return std::make_shared<Gemma4AssistantDraftModel>(Gemma4AssistantConfiguration::decode(parsed));
  };
  for (const char* type : {"gemma4_assistant", "gemma4_unified_assistant"})
    MTPDrafterTypeRegistry::shared().registerModelType(type, creator);
}

} // namespace pellucor

/*
 * Decodes Llama and Mistral configurations and runs the decoder they describe. Ids become
 * embeddings, pass through the pre-normalised blocks and a final norm, and are scored by a
 * separate head or by the embedding table. For tables with a 16-bit scale type the activations are
 * widened to float32, and a scope object held during the call tells the layers so; attention then
 * turns its keys and values to 16 bits before caching them. An optional sliding window reaches
 * both the decoder run and the cache construction, and the two must agree. Tool-call format and
 * chat message handling are chosen from the configuration and the tokenizer's template.
 */
#include "PellucorLLM/Models/Llama.h"

#include "PellucorCommon/Chat/NoSystemMessageGenerator.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

namespace {

// Rejects a rotary scaling map before any layer is built from it. A map with only type "linear"
// fails for its missing factor, while one with only rope_type "default" passes.
void checkLlamaRopeScaling(const RoPEScalingConfig& scaling) {
  auto corrupted = [](const char* text) { return DecodingError(DecodingError::Kind::dataCorrupted, "rope_scaling", text); };
  const auto kind = ropeScalingType(scaling);
  // The published Llama rotates without a factor for these two: "default" scales nothing and
  // "longrope" takes its scale from max_position_embeddings over the original count.
  const bool needsNoFactor = kind && kind->kind() == StringOrNumber::Kind::string &&
                             (std::get<std::string>(kind->value()) == "default" ||
                              std::get<std::string>(kind->value()) == "longrope");
  // Runs before the test for a missing type, so a map with neither entry is reported as lacking
  // its factor.
  if (!scaling.count("factor") && !needsNoFactor) throw corrupted("rope_scaling must contain 'factor'");
  if (!kind) throw corrupted("rope_scaling must contain either 'type' or 'rope_type'");
  // A type that is not a string cannot be compared with the names below and is let through here.
  if (kind->kind() != StringOrNumber::Kind::string) return;
  // The rotary variants the published Llama builds from its map.
  static const std::set<std::string> supported{"linear", "dynamic", "llama3", "yarn", "longrope", "default"};
  if (!supported.count(std::get<std::string>(kind->value())))
    throw corrupted("rope_scaling 'type' currently only supports 'linear', 'dynamic', 'llama3', 'yarn', 'longrope' "
                    "or 'default'");
}

} // namespace

// Fills each field from its key or a default, then checks the scaling map and the sizes before
// returning, so a returned configuration has passed both. A wrong value surfaces here as a
// decoding error and not later while layers are built.
LlamaConfiguration LlamaConfiguration::decode(const json& input) {
  // Everything below reads this adjusted copy and not the input, so rotary settings are looked up
  // in one place.
  const json j = decoderconfig::withRopeParameters(input);
  if (!j.is_object()) throw DecodingError("", "expected a configuration object");
  LlamaConfiguration c;
  if (auto type = readOptionalString(j, "model_type")) c.modelType = std::move(*type);
  // Absent keys take the published configuration's defaults, Mistral's own under its type.
  const bool mistral = c.modelType == "mistral";
  c.hiddenSize = readInt(j, "hidden_size", 4096);
  c.hiddenLayers = readInt(j, "num_hidden_layers", 32);
  c.intermediateSize = readInt(j, "intermediate_size", mistral ? 14336 : 11008);
  c.attentionHeads = readInt(j, "num_attention_heads", 32);
  c.headDimensions = readOptionalInt(j, "head_dim");
  c.rmsNormEps = readFloat(j, "rms_norm_eps", 1e-6f);
  c.vocabularySize = readInt(j, "vocab_size", 32000);
  // Without the key, Llama gives each query head its own key-value head, while Mistral shares 8
  // among the query heads.
  c.kvHeads = readKeyValueHeads(j, mistral ? 8 : c.attentionHeads, c.attentionHeads);
  c.maxPositionEmbeddings = readOptionalInt(j, "max_position_embeddings");
  c.ropeTheta = readFloat(j, "rope_theta", 10000.0f);
  c.ropeTraditional = readBool(j, "rope_traditional", false);
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", true);
  // Keeps apart an absent key and a written true, which both leave tieWordEmbeddings true;
  // sanitize passes the difference on when it settles the output head.
  c.tieStated = find(j, "tie_word_embeddings") != nullptr;
  c.attentionBias = readBool(j, "attention_bias", false);
  c.mlpBias = readBool(j, "mlp_bias", false);
  c.hiddenAct = readGatedActivation(j);
  // The published Mistral attends within its sliding window (4096 when the key is absent, none
  // when it is written null); Llama has no window.
  if (mistral) {
    c.slidingWindow = readIntOrNull(j, "sliding_window", 4096);
    // A window of 0 or less is refused, while an explicit null has already left the field empty
    // and skips the test.
    if (c.slidingWindow) requireAtLeast(*c.slidingWindow, 1, "sliding_window");
  }
  if (c.ropeScaling) checkLlamaRopeScaling(*c.ropeScaling);

  // Sizes the model is built from.
  checkDecoderSizes(c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDimensions,
                    c.vocabularySize);
  return c;
}

// Unset optional values are left out, not written as null, so decoding the result finds them
// absent again; the sliding window is the exception.
json LlamaConfiguration::encode() const {
  json j = json::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  if (headDimensions) j["head_dim"] = *headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  // Written only when it differs from "silu", so the common case adds no key.
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  if (modelType) j["model_type"] = *modelType;
  // Mistral's window is written even when it is null. If the key were left out, decoding would
  // fill in 4096 and turn an unlimited model into a windowed one.
  if (modelType == "mistral") j["sliding_window"] = intOrNull(slidingWindow);
  return j;
}

// ---- Modules -------------------------------------------------------------------------------

LlamaAttention::LlamaAttention(const LlamaConfiguration& args)
    : heads(args.attentionHeads), kvHeads(args.kvHeads) {
  // The width comes from headWidth() and not from a division here, so heads · width may differ
  // from hidden_size; o_proj maps back to the model width.
  int64_t width = args.headWidth();
  scale = std::pow(float(width), -0.5f);
  wq = std::make_shared<tn::Linear>(args.hiddenSize, heads * width, args.attentionBias);
  wk = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * width, args.attentionBias);
  wv = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * width, args.attentionBias);
  wo = std::make_shared<tn::Linear>(heads * width, args.hiddenSize, args.attentionBias);
  // The rotary code takes an int, so the 64-bit count is clamped and cannot wrap: 5000000000
  // becomes 2147483647. An absent count stays empty.
  std::optional<int> maxPositions;
  if (args.maxPositionEmbeddings)
    maxPositions = int(std::clamp<int64_t>(*args.maxPositionEmbeddings, 0, INT32_MAX));
  rope = initializeRope(int(width), args.ropeTheta, args.ropeTraditional, args.ropeScaling, maxPositions);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
}

// Expects input that the block has already normalised, [B, L, hidden], and returns the same shape.
// A null cache means attention over this input alone, with no position offset.
Array LlamaAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  int64_t b = x.shape(0), l = x.shape(1);
  // [B, L, H·D] to [B, H, L, D]; at one position (a decode step) a single reshape.
  auto heads4 = [&](const Array& a, int64_t n) {
    // Swapping an axis of length 1 moves no element, so the reshape gives the same result as the
    // transpose below.
    if (l == 1) return tensor::reshape(a, {b, n, 1, -1});
    return tensor::transpose(tensor::reshape(a, {b, l, n, -1}), {0, 2, 1, 3});
  };
  // A 16-bit model's float32 activations: the keys and values are computed in float32, turned
  // (the keys after their rotation, so rounded once) and kept in the cache in float16
  // (tn::sixteenBitCacheRows); the queries stay float32. The queries' products keep a prompt's
  // input on two bytes where they round it (the keys' and values' keep its 16 bits): on SmolLM2
  // one byte there moved the answers more than any other product but the MLP's.
  const bool sixteenBitCache = x.dtype() == tensor::float32 && tensor::SixteenBitModel::type();
  const std::vector<Array> qkv = tn::applySharedInput(x, {wq.get(), wk.get(), wv.get()}, {false, true, true},
                                                      std::nullopt, {true, false, false});
  Array queries = heads4(qkv[0], heads);
  Array keys = heads4(qkv[1], kvHeads);
  Array values = heads4(qkv[2], kvHeads);
  // The offset is read once, before the attention call updates the cache, so queries and keys are
  // rotated from the same starting position. With 10 tokens already cached, the next token is
  // rotated as position 10 in both.
  std::optional<RoPEOffset> offset;
  if (cache) offset = cache->ropeOffset();
  queries = applyRotaryPosition(*rope, queries, offset);
  keys = applyRotaryPosition(*rope, keys, offset);
  // Must stand between the rotation and the cache update: earlier, the keys would be rounded
  // before rotating; later, the cache would already hold the wide rows. The comma puts both
  // assignments under the condition.
  if (sixteenBitCache) keys = tn::sixteenBitCacheRows(keys), values = tn::sixteenBitCacheRows(values);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  // Joins the heads again into [B, L, H·D]; for a single position the heads are already adjacent,
  // so no transpose is needed.
  out = l == 1 ? tensor::reshape(out, {b, 1, -1}) : tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1});
  return (*wo)(out);
}

LlamaMLP::LlamaMLP(int64_t dims, int64_t hidden, bool bias) {
  gate = std::make_shared<tn::Linear>(dims, hidden, bias);
  down = std::make_shared<tn::Linear>(hidden, dims, bias);
  up = std::make_shared<tn::Linear>(dims, hidden, bias);
  registerModule("gate_proj", gate);
  registerModule("down_proj", down);
  registerModule("up_proj", up);
}

// Without a gateActivation the combined SiLU routine computes both branches; with one, it is
// applied to the gate branch alone before the product. Either way the result goes through down,
// back to the model width.
Array LlamaMLP::operator()(const Array& x) const {
  if (gateActivation) return tn::applyDown(tensor::multiply(gateActivation((*gate)(x)), (*up)(x)), *down);
  return tn::applyDown(tn::applyGatedSilu(x, *gate, *up), *down);
}

LlamaTransformerBlock::LlamaTransformerBlock(const LlamaConfiguration& args) {
  attention = std::make_shared<LlamaAttention>(args);
  mlp = std::make_shared<LlamaMLP>(args.hiddenSize, args.intermediateSize, args.mlpBias);
  // The MLP constructor does not take the activation, so it has to be set here before the first
  // call.
  mlp->gateActivation = gatedActivation(args.hiddenAct);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// Each sub-layer gets a normalised copy while the sums use the raw values, so the residual path
// runs through the block without a norm on it. The MLP works on h, which includes the attention
// result.
Array LlamaTransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

// Looks the embeddings up as float32 when the table has a 16-bit scale type. The first block's
// input dtype is decided here, and attention tests for float32 when it chooses 16-bit cache rows.
Array widenedResidual(const tn::Embedding& table, const Array& ids) {
  return tn::sixteenBitScaleType(table) ? table.rows(ids, tensor::float32) : table(ids);
}

// Opens the scope only when the table reports a 16-bit type; for other tables the object does
// nothing. The condition is the same as in widenedResidual, so the wide input and the scope go
// together.
WideActivations::WideActivations(const tn::Embedding& table) {
  if (const std::optional<tensor::Dtype> t = tn::sixteenBitScaleType(table)) scope_.emplace(*t);
}

LlamaModelInner::LlamaModelInner(const LlamaConfiguration& args) : slidingWindow(args.slidingWindow) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<LlamaTransformerBlock>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

// The scope is a named local so that it lasts through the blocks and the final norm; an unnamed
// temporary would end before the embedding lookup.
Array LlamaModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  const WideActivations wide(*embedTokens);
  Array h = widenedResidual(*embedTokens, ids);
  return (*norm)(decoderconfig::runDecoderBlocks(h, layers, cache, "LlamaModel", slidingWindow));
}

LlamaModel::LlamaModel(LlamaConfiguration c)
    : vocabularySize(c.vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads),
      configuration(std::move(c)) {
  model = std::make_shared<LlamaModelInner>(configuration);
  registerModule("model", model);
  // lmHead stays null for a tied model, and the call operator then scores with the embedding
  // table.
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array LlamaModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  // The inner model opens its own scope, but that one ends when it returns. This outer one keeps
  // the setting in force for the scoring below.
  const WideActivations wide(*model->embedTokens);
  Array h = (*model)(ids, cache);
  return lmHead ? lmHead->scores(h) : model->embedTokens->scores(h);
}

// The general decoder clean-up runs first, and the output head is settled on its result. The head
// step is given the tie setting and whether the configuration stated it, along with the sizes of a
// head matrix.
tn::ArrayMap LlamaModel::sanitize(tn::ArrayMap weights) const {
  return sanitizeOutputHead(sanitizeDecoderWeights(std::move(weights), false), configuration.tieWordEmbeddings,
                            lmHead, configuration.hiddenSize, configuration.vocabularySize, kind(),
                            configuration.tieStated);
}

// A model without a window uses the base class's caches. With one, each layer gets a cache built
// for the same window that the inner model passes to its blocks.
std::vector<KVCachePtr> LlamaModel::newCache(const GenerateParameters& parameters) const {
  if (!configuration.slidingWindow) return LLMModel::newCache(parameters);
  return decoderconfig::uniformLayerCaches(parameters, model->layers.size(), configuration.slidingWindow);
}

LMOutput LlamaModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  // The operator takes a null pointer as "no cache", so an empty list is turned into one.
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

// Answers only for type "llama" in any letter case; other types, Mistral included, get no format.
// A vocabulary of 128256 selects llama3 at once, while one of 32000 does so only if its scaling
// map has rope_type "llama3".
std::optional<ToolCallFormat> LlamaModel::toolCallFormat() const {
  if (!configuration.modelType) return std::nullopt;
  std::string type = *configuration.modelType;
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  if (type != "llama") return std::nullopt;
  if (vocabularySize >= 128000) return ToolCallFormat::llama3;
  if (configuration.ropeScaling) {
    auto it = configuration.ropeScaling->find("rope_type");
    if (it != configuration.ropeScaling->end() && it->second == StringOrNumber(std::string("llama3")))
      return ToolCallFormat::llama3;
  }
  return std::nullopt;
}

std::shared_ptr<const MessageGenerator> LlamaModel::messageGenerator(const Tokenizer& tokenizer) const {
  // Probe the template with a lone system message; a template that refuses it (or none at all)
  // gets the generator that drops system messages.
  try {
    // The rendered result is thrown away; what counts is whether the call throws. Any standard
    // exception leads to the generator without system messages, whatever its cause.
    tokenizer.applyChatTemplate(json::array({json{{"role", "system"}, {"content", "test"}}}));
    return std::make_shared<DefaultMessageGenerator>();
  } catch (const std::exception&) {
    return std::make_shared<NoSystemMessageGenerator>();
  }
}

} // namespace pellucor

/*
 * Reads a decoder-only language model's configuration from JSON, builds its modules and runs them
 * from token ids to logits. decode checks the values before a module is sized from them, and the
 * modules rely on that. In a pass, the inner model embeds the ids, makes one mask for each kind of
 * attention and sends a float32 hidden state through the layers, each of which updates its own KV
 * cache. newCache, the masks and the layers all go by the same layerTypes list, so its order ties
 * cache i to layer i. registerModelType must run before the model can be created by name.
 */
#include "PellucorZuruvod2/Zoziv25.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

namespace {

// These strings are the values found in "layer_types" and also the keys of "rope_parameters", so
// both lookups depend on the exact spelling.
const char* const slidingType = "sliding_attention";
const char* const fullType = "full_attention";

DecodingError corrupted(const char* key, const std::string& description) {
  return DecodingError(DecodingError::Kind::dataCorrupted, key, description);
}

} // namespace

Zoziv25Configuration Zoziv25Configuration::decode(const json& j) {
  if (!j.is_object()) throw DecodingError("", "expected a configuration object");
  Zoziv25Configuration c;
  c.vocabularySize = readInt(j, "vocab_size");
  c.hiddenSize = readInt(j, "hidden_size");
  c.hiddenLayers = readInt(j, "num_hidden_layers");
  c.attentionHeads = readInt(j, "num_attention_heads");
  c.kvHeads = readInt(j, "num_key_value_heads");
  const std::optional<int64_t> headDim = readOptionalInt(j, "head_dim");
  c.intermediateSize = readInt(j, "intermediate_size");
  c.rmsNormEps = readFloat(j, "rms_norm_eps", 1e-6f);
  c.attentionBias = readBool(j, "attention_bias", false);
  c.mlpBias = readBool(j, "mlp_bias", false);
  c.headwiseGate = readBool(j, "headwise_attn_output_gate", false);
  c.gateActivation = readString(j, "gate_attn_act_mode", "sigmoid");
  const std::optional<std::string> hiddenAct = readOptionalString(j, "hidden_act");
  // The count is checked before it sizes the default list below, where a negative number cast to
  // size_t would ask for a huge vector.
  requireLayerCount(c.hiddenLayers, "num_hidden_layers");
  if (auto types = readStrings(j, "layer_types")) c.layerTypes = std::move(*types);
  else c.layerTypes.assign(size_t(c.hiddenLayers), fullType);
  // Holds one map per layer type, so sliding and full layers can rotate with different bases. A
  // null entry counts as absent, and that type falls back to the defaults in makeZoziv25RoPE.
  if (const json* rope = find(j, "rope_parameters")) {
    if (!rope->is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "rope_parameters", "expected an object");
    for (const auto& [type, value] : rope->items()) {
      if (value.is_null()) continue;
      if (auto map = readRopeMap(*rope, type.c_str())) c.ropeParameters[type] = std::move(*map);
    }
  }
  c.slidingWindow = readInt(j, "sliding_window", 512);
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", true);

  // A missing "hidden_act" is accepted, since the MLP applies gelu in any case; another name is
  // refused because it would be silently ignored.
  if (hiddenAct && *hiddenAct != "gelu")
    throw corrupted("hidden_act", "hidden_act " + *hiddenAct + " isn't supported");
  if (c.gateActivation != "sigmoid" && c.gateActivation != "silu")
    throw corrupted("gate_attn_act_mode", "gate_attn_act_mode " + c.gateActivation + " isn't supported");
  // Layers and caches are indexed through this list, so a length that differs from the layer count
  // would read past its end or leave entries without a layer.
  if (int64_t(c.layerTypes.size()) != c.hiddenLayers)
    throw corrupted("layer_types", "layer_types has " + std::to_string(c.layerTypes.size()) + " entries for " +
                                       std::to_string(c.hiddenLayers) + " layers");
  // Without "head_dim" the head width is hidden_size / num_attention_heads; a zero head count is
  // refused by the size checks before anything divides by it.
  requireAtLeast(c.attentionHeads, 1, "num_attention_heads");
  // From here on headDim holds the width in use, whether given or derived; the rotary check below
  // and the modules read it from the configuration.
  c.headDim = checkDecoderSizes(c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                headDim, c.vocabularySize);
  requireAtLeast(c.headDim, 1, "head_dim");
  // Checks the element count of the joint projection, the sum of the query, key and value widths
  // times the hidden size. With 4 heads, 2 key/value heads, width 64 and hidden size 256 that is 8
  // * 64 * 256 = 131072.
  checkedElements({c.attentionHeads + 2 * c.kvHeads, c.headDim, c.hiddenSize}, "q_k_v_proj");
  requireAtLeast(c.slidingWindow, 1, "sliding_window");
  // Only types used by some layer are checked; parameters for other types are kept but never build
  // a rotary layer.
  for (const auto& type : c.layerTypes) {
    auto it = c.ropeParameters.find(type);
    if (it == c.ropeParameters.end()) continue;
    // The rotated width must be a finite even count within the head.
    auto factor = it->second.find("partial_rotary_factor");
    if (factor == it->second.end()) continue;
    std::optional<float> value = factor->second.asFloat();
    if (!value) continue;
    // For a head width of 64, a factor of 0.5 gives 32 and passes, while 1.5 gives 96 and is
    // refused. The finite test comes first because NaN would slip through both comparisons.
    const float product = *value * float(c.headDim);
    if (!std::isfinite(product) || product < 0.0f || product > float(c.headDim))
      throw corrupted("rope_parameters", "partial_rotary_factor gives no usable rotary width");
  }
  return c;
}

json Zoziv25Configuration::encode() const {
  json j = json::object();
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  // Written as the resolved width even when the input had no "head_dim", so reading the result
  // back does not derive it again.
  j["head_dim"] = headDim;
  j["intermediate_size"] = intermediateSize;
  j["rms_norm_eps"] = rmsNormEps;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  j["headwise_attn_output_gate"] = headwiseGate;
  j["gate_attn_act_mode"] = gateActivation;
  // The value is not stored, because decode accepts no other.
  j["hidden_act"] = "gelu";
  j["layer_types"] = layerTypes;
  json rope = json::object();
  for (const auto& [type, map] : ropeParameters) rope[type] = encodeScalingMap(map);
  j["rope_parameters"] = rope;
  j["sliding_window"] = slidingWindow;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

RotaryLayerPtr makeZoziv25RoPE(int64_t headDim, const std::optional<RoPEScalingConfig>& parameters) {
  // These defaults hold for each value separately: a map with only "rope_theta" still rotates the
  // whole head, and an entry that is not a number counts as missing.
  float base = 10000.0f, factor = 1.0f;
  if (parameters) {
    auto theta = parameters->find("rope_theta");
    if (theta != parameters->end())
      if (auto value = theta->second.asFloat()) base = *value;
    auto partial = parameters->find("partial_rotary_factor");
    if (partial != parameters->end())
      if (auto value = partial->second.asFloat()) factor = *value;
  }
  // The cast drops any fraction: 0.5 * 64 gives 32 rotated dimensions, and the rest of each head
  // carries no position.
  const int dims = int(factor * float(headDim));
  return std::make_shared<StandardRoPE>(dims, false, base, 1.0f);
}

// ---- Modules -------------------------------------------------------------------------------

Zoziv25Attention::Zoziv25Attention(const Zoziv25Configuration& args, int64_t layer)
    : heads(args.attentionHeads), kvHeads(args.kvHeads), headDim(args.headDim),
      scale(1.0f / std::sqrt(float(args.headDim))), gateActivation(args.gateActivation) {
  // The layer number serves only to find the attention type, and through it the rotary settings;
  // the projections have the same sizes in every layer.
  const std::string& type = args.layerTypes[size_t(layer)];
  auto it = args.ropeParameters.find(type);
  rope = makeZoziv25RoPE(headDim, it == args.ropeParameters.end() ? std::nullopt
                                                                  : std::optional<RoPEScalingConfig>(it->second));
  // One projection yields queries, keys and values side by side, so its width is (heads + 2 *
  // kvHeads) * headDim. The order inside it is fixed by the split in the call below and by the
  // checkpoint's weights.
  qkvProj = std::make_shared<tn::Linear>(args.hiddenSize, (heads + 2 * kvHeads) * headDim, args.attentionBias);
  // Gives one number per head and not per channel. The pointer stays null without the option, and
  // the call tests for that.
  if (args.headwiseGate) gateProj = std::make_shared<tn::Linear>(args.hiddenSize, heads, args.attentionBias);
  outProj = std::make_shared<tn::Linear>(heads * headDim, args.hiddenSize, args.attentionBias);
  registerModule("q_k_v_proj", qkvProj);
  registerModule("g_proj", gateProj);
  registerModule("out_proj", outProj);
}

Array Zoziv25Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  Array p = (*qkvProj)(x);
  // The numbers are cut positions, not widths. With 4 heads, 2 key/value heads and width 64, the
  // cuts at 256 and 384 divide 512 channels into 256, 128 and 128.
  auto parts = tensor::split(p, {heads * headDim, (heads + kvHeads) * headDim}, -1);
  auto heads4 = [&](const Array& a, int64_t n) {
    // Goes from [batch, length, channels] to [batch, heads, length, headDim], the layout in which
    // attention runs over the length axis.
    return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
  };
  Array q = heads4(parts[0], heads), k = heads4(parts[1], kvHeads), v = heads4(parts[2], kvHeads);
  std::optional<RoPEOffset> offset;
  // Read once, before the cache is handed to the attention call, so queries and keys are rotated
  // from the same starting position. Without a cache the offset stays empty.
  if (cache) offset = cache->ropeOffset();
  q = applyRotaryPosition(*rope, q, offset);
  k = applyRotaryPosition(*rope, k, offset);
  Array o = tensor::transpose(attentionWithCacheUpdate(q, k, v, cache, scale, mask), {0, 2, 1, 3});
  if (gateProj) {
    // The gate is computed from the layer input x, not from the attention result. It is evaluated
    // in float32 and cast back to the type of o, so that the product is not promoted.
    Array g = tensor::asType((*gateProj)(x), tensor::float32);
    // The two choices differ in range: at 0 sigmoid gives 0.5 and silu gives 0, and silu can
    // exceed 1 or turn slightly negative.
    g = gateActivation == "silu" ? tn::silu(g) : tensor::sigmoid(g);
    // At this point o is [batch, length, heads, headDim], so the added last axis lets one gate
    // value scale a whole head. This has to happen before the heads are merged below.
    o = tensor::multiply(o, tensor::expandDims(tensor::asType(g, o.dtype()), -1));
  }
  return (*outProj)(tensor::reshape(o, {b, l, heads * headDim}));
}

Zoziv25MLP::Zoziv25MLP(const Zoziv25Configuration& args) {
  gateProj = std::make_shared<tn::Linear>(args.hiddenSize, args.intermediateSize, args.mlpBias);
  upProj = std::make_shared<tn::Linear>(args.hiddenSize, args.intermediateSize, args.mlpBias);
  downProj = std::make_shared<tn::Linear>(args.intermediateSize, args.hiddenSize, args.mlpBias);
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

Array Zoziv25MLP::operator()(const Array& x) const {
  // A gated MLP: the gelu branch scales the linear one element by element, so both must have
  // intermediateSize channels.
  return (*downProj)(tensor::multiply(tn::gelu((*gateProj)(x)), (*upProj)(x)));
}

Zoziv25DecoderLayer::Zoziv25DecoderLayer(const Zoziv25Configuration& args, int64_t layer) {
  // The names registered below form the weight paths, such as "self_attn.q_k_v_proj", and must
  // match the checkpoint's keys.
  attention = std::make_shared<Zoziv25Attention>(args, layer);
  mlp = std::make_shared<Zoziv25MLP>(args);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array Zoziv25DecoderLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  // The type of the norm's weight stands for the type of the layer's weights. Both branches run in
  // it, while the residual sum stays in float32.
  const tensor::Dtype dt = inputLayerNorm->weight.dtype();
  Array a = (*attention)(tensor::asType((*inputLayerNorm)(x), dt), mask, cache);
  // Adding in float32 keeps small updates that a half-precision sum would lose: in float16, 2048 +
  // 1 rounds back to 2048.
  Array h = tensor::add(x, tensor::asType(a, tensor::float32));
  // The MLP reads the sum that already includes attention, so the two branches cannot be swapped
  // or run side by side.
  Array m = (*mlp)(tensor::asType((*postAttentionLayerNorm)(h), dt));
  return tensor::add(h, tensor::asType(m, tensor::float32));
}

Zoziv25ModelInner::Zoziv25ModelInner(const Zoziv25Configuration& configuration) : args(configuration) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Zoziv25DecoderLayer>(args, i));
  embedding = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModules("layers", layers);
  registerModule("embedding", embedding);
  registerModule("norm", norm);
}

Array Zoziv25ModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* caches) const {
  caches = checkedCaches(caches, layers.size(), "Zoziv25Model");
  Array e = (*embedding)(ids);
  // Starts the float32 residual stream that the layers keep up; e is kept so that its type can be
  // restored at the end.
  Array h = tensor::asType(e, tensor::float32);
  // The first cache of a type stands for all of that type, which works because those layers have
  // taken in the same tokens. The result is null without caches or when no layer has the type.
  auto firstOf = [&](const char* type) -> const KVCache* {
    if (!caches) return nullptr;
    for (size_t i = 0; i < args.layerTypes.size(); ++i)
      if (args.layerTypes[i] == type) return (*caches)[i].get();
    return nullptr;
  };
  bool anySliding = false;
  for (const auto& type : args.layerTypes) anySliding = anySliding || type == slidingType;
  // Both masks are made before the layers run, because each layer moves its cache forward and a
  // mask made later would start from the wrong position.
  MaskMode fullMask = createAttentionMask(h, firstOf(fullType), std::nullopt, false);
  // The sliding mask needs its own cache as well as the window, since a rotating cache can hold
  // fewer entries than a simple one. Without sliding layers the full mask fills the variable and
  // no layer picks it.
  MaskMode slidingMask = anySliding ? createAttentionMask(h, firstOf(slidingType), args.slidingWindow, false)
                                    : fullMask;
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, args.layerTypes[i] == slidingType ? slidingMask : fullMask, layerCache(caches, i));
  // Back to the embedding's type, so the output projection gets the type its input had before the
  // layers.
  return tensor::asType((*norm)(h), e.dtype());
}

Zoziv25Model::Zoziv25Model(Zoziv25Configuration c)
    : vocabularySize(c.vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads),
      configuration(std::move(c)) {
  model = std::make_shared<Zoziv25ModelInner>(configuration);
  registerModule("model", model);
  // With tied embeddings no separate output matrix exists, and lmHead stays null as the sign for
  // that.
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array Zoziv25Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  // The tied case uses the embedding table as the output matrix, giving one logit per vocabulary
  // entry.
  return lmHead ? (*lmHead)(h) : model->embedding->asLinear(h);
}

LMOutput Zoziv25Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // A plain token list of 7 ids becomes a batch of shape [1, 7], because attention reads batch and
  // length from the first two axes.
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  // An empty list means running without caches; it is passed on as null and so does not meet the
  // count check in the inner model.
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

std::vector<KVCachePtr> Zoziv25Model::newCache(const GenerateParameters&) const {
  std::vector<KVCachePtr> caches;
  for (const auto& type : configuration.layerTypes) {
    // A sliding layer never attends beyond its window, so its cache is bounded by it. The simple
    // cache serves every other type and keeps all tokens.
    if (type == slidingType) caches.push_back(std::make_shared<RotatingKVCache>(configuration.slidingWindow, 0, 256, 0));
    else caches.push_back(std::make_shared<KVCacheSimple>());
  }
  return caches;
}

tn::ArrayMap Zoziv25Model::sanitize(tn::ArrayMap weights) const {
  tn::ArrayMap out;
  for (auto& [key, value] : weights) {
    // A tied model has no module to receive these weights, so a checkpoint that still carries them
    // must lose them here. Finding the text at position 0 is a prefix test.
    if (configuration.tieWordEmbeddings && key.rfind("lm_head.", 0) == 0) continue;
    // The rotary layers are built from the configuration, so frequencies stored in a checkpoint
    // have no place to go.
    if (key.find("rotary_emb.inv_freq") != std::string::npos) continue;
    out.emplace(key, std::move(value));
  }
  return out;
}

void Zoziv25Model::registerModelType() {
  // The bytes are parsed and checked when a model is created, not at registration, so a bad
  // configuration throws from this function.
  LLMTypeRegistry::shared().registerModelType("zoziv2_5", [](const ConfigurationBytes& bytes) {
    return std::static_pointer_cast<LanguageModel>(
        std::make_shared<Zoziv25Model>(Zoziv25Configuration::decode(json5().parse(bytes))));
  });
}

} // namespace pellucor

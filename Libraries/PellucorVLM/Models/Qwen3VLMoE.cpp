/*
 * Decodes, checks and writes the configuration of the mixture-of-experts Qwen3-VL, and runs that
 * model on the vision tower and language model of the dense variant. The decoded record reaches
 * those shared modules in two parts: dense() and asQwen3VL() give them the configuration type they
 * accept, while sparse() carries the expert routing beside it. sanitize() maps checkpoint tensors
 * onto the module names the constructor registers. prepare() runs a prompt with its pictures, and
 * continuing on a warm cache needs the output state handed back, because the cache length alone
 * does not give the next rotary position once pictures have been seen.
 */
#include "PellucorVLM/Models/Qwen3VLMoE.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
#include "PellucorLLM/Models/PreNormDecoder.h"

#include "PellucorCommon/Generation/ContinuationStateError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Utilities/StringReplace.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

namespace {

// The constructor gives this key to the language model, and prepare() and forward() look the delta
// up under it, so all of them must use the same string. It differs from the dense model's
// ropeDeltasKey, so a state holding only that entry counts as missing here.
constexpr const char* moeStateKey = "qwen3VLMoE.ropeDeltas";

// Integers pass as well as floats, so a base written 500000 reads as 500000.0; a number written as
// a string is a type mismatch.
double optionalDouble(const json& j, const char* key, double fallback) {
  const json* v = find(j, key);
  if (!v) return fallback;
  if (!v->is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a number");
  return v->get<double>();
}

using vlmconfig::nestedRecord;

/// One integer or a list of them.
std::optional<std::vector<std::int64_t>> intOrInts(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) return std::nullopt;
  // A bare 7 becomes {7}, so callers deal with a list in either case. Any other value goes to
  // optionalInts.
  if (v->is_number_integer()) return std::vector<std::int64_t>{v->get<std::int64_t>()};
  return optionalInts(j, key);
}

} // namespace

// Fills the fields first and checks them together at the end, so the tests also cover values that
// came from defaults or were derived from other fields.
Qwen3VLMoEConfiguration::TextConfiguration Qwen3VLMoEConfiguration::TextConfiguration::decode(const json& record) {
  // transformers 5 writes the rotary base and scaling inside "rope_parameters".
  const json j = decoderconfig::withRopeParameters(record);
  requireObject(j);
  TextConfiguration c;
  // Absent keys take Qwen3VLMoeTextConfig's defaults (24 layers 2048 wide, 60 experts of 1408,
  // four per token); the sizes its types check are refused written null.
  c.modelType = readString(j, "model_type", "qwen3_vl_moe_text");
  c.numHiddenLayers = readIntNotNull(j, "num_hidden_layers", 24);
  c.hiddenSize = readIntNotNull(j, "hidden_size", 2048);
  c.intermediateSize = readIntNotNull(j, "intermediate_size", 5632);
  c.numAttentionHeads = readIntNotNull(j, "num_attention_heads", 16);
  // transformers 5 writes the expert count as "num_local_experts".
  c.numExperts = readIntNotNull(j, presentKey(j, "num_experts", "num_local_experts"), 60);
  c.numExpertsPerTok = readIntNotNull(j, "num_experts_per_tok", 4);
  c.decoderSparseStep = readIntNotNull(j, "decoder_sparse_step", 1);
  c.mlpOnlyLayers = optionalInts(j, "mlp_only_layers").value_or(std::vector<std::int64_t>{});
  c.moeIntermediateSize = readIntNotNull(j, "moe_intermediate_size", 1408);
  c.rmsNormEps = optionalDouble(j, "rms_norm_eps", 1e-6);
  c.vocabSize = readIntNotNull(j, "vocab_size", 151936);
  // Decoding always sets this optional, so encode() writes the key back even when the record
  // lacked it.
  c._numKeyValueHeads = readIntNotNull(j, "num_key_value_heads", 16);
  // Absent or null, hidden_size / num_attention_heads.
  c.headDim = readOptionalInt(j, "head_dim")
                  .value_or(std::max<std::int64_t>(c.hiddenSize / std::max<std::int64_t>(c.numAttentionHeads, 1), 1));
  c.ropeTheta = optionalDouble(j, "rope_theta", 500000.0);
  c.maxPositionEmbeddings = readIntNotNull(j, "max_position_embeddings", 128000);
  if (find(j, "rope_scaling")) c._ropeScaling = nestedRecord<Qwen3VLConfiguration::RoPEScaling>(j, "rope_scaling");
  c.normTopKProb = readBool(j, "norm_topk_prob", true);
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);
  c.attentionBias = readBool(j, "attention_bias", false);
  c.hiddenAct = readString(j, "hidden_act", "silu");

  // Sizes refused before anything is allocated.
  checkDecoderSizes(c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads, c.numKeyValueHeads(),
                    c.headDim, c.vocabSize);
  // This also catches a width derived above by integer division: 2048 / 16 gives 128 and passes,
  // while 1000 / 8 gives 125 and is refused.
  if (c.headDim % 2 != 0) throw DecodingError("head_dim", "the head width must be even for rotary positions");
  // The routing fields are checked only for a model that has experts; with num_experts at 0 their
  // values are accepted as they stand.
  if (c.numExperts > 0) {
    requireAtLeast(c.decoderSparseStep, 1, "decoder_sparse_step");
    requireAtLeast(c.numExpertsPerTok, 1, "num_experts_per_tok");
    if (c.numExpertsPerTok > c.numExperts)
      throw DecodingError("num_experts_per_tok", "cannot route to more experts than the model has");
    requireAtLeast(c.moeIntermediateSize, 1, "moe_intermediate_size");
    // The cap of 2^20 = 1,048,576 experts is tested before the count enters the size product on
    // the next line.
    if (c.numExperts > (std::int64_t(1) << 20)) throw DecodingError("num_experts", "too many experts");
    checkedElements({c.numExperts, c.moeIntermediateSize, c.hiddenSize, 3}, "moe_intermediate_size");
  }
  // The finiteness test is needed beside the sign test: NaN compares false with <= 0, and positive
  // infinity is greater than 0.
  if (!std::isfinite(c.ropeTheta) || c.ropeTheta <= 0) throw DecodingError("rope_theta", "expected a positive base");
  return c;
}

// Writes resolved values, so defaults become explicit keys. Alternative spellings accepted by
// decode() are not kept: an expert count read from "num_local_experts" comes out as "num_experts",
// and the rotary base and scaling go to the top level of this record.
nlohmann::ordered_json Qwen3VLMoEConfiguration::TextConfiguration::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const auto& value) { j[key] = value; };
  put("model_type", modelType);
  put("num_hidden_layers", numHiddenLayers);
  put("hidden_size", hiddenSize);
  put("intermediate_size", intermediateSize);
  put("num_attention_heads", numAttentionHeads);
  put("num_experts", numExperts);
  put("num_experts_per_tok", numExpertsPerTok);
  put("decoder_sparse_step", decoderSparseStep);
  put("mlp_only_layers", mlpOnlyLayers);
  put("moe_intermediate_size", moeIntermediateSize);
  put("rms_norm_eps", rmsNormEps);
  put("vocab_size", vocabSize);
  if (_numKeyValueHeads) put("num_key_value_heads", *_numKeyValueHeads);
  put("head_dim", headDim);
  put("rope_theta", ropeTheta);
  put("max_position_embeddings", maxPositionEmbeddings);
  if (_ropeScaling) j["rope_scaling"] = _ropeScaling->encode();
  put("norm_topk_prob", normTopKProb);
  put("tie_word_embeddings", tieWordEmbeddings);
  put("attention_bias", attentionBias);
  put("hidden_act", hiddenAct);
  return j;
}

// Sets the dense record's optionals explicitly, because its fallbacks are not the ones used here:
// an unset _tieWordEmbeddings would read as true there, while this decoder defaults to false. The
// routing fields have no place in the dense type and travel through sparse().
Qwen3VLConfiguration::TextConfiguration Qwen3VLMoEConfiguration::TextConfiguration::dense() const {
  Qwen3VLConfiguration::TextConfiguration t;
  t.modelType = modelType;
  t.hiddenSize = hiddenSize;
  t.intermediateSize = intermediateSize;
  t.numHiddenLayers = numHiddenLayers;
  t.numAttentionHeads = numAttentionHeads;
  t._numKeyValueHeads = numKeyValueHeads();
  t.headDim = headDim;
  t._ropeTheta = ropeTheta;
  t.maxPositionEmbeddings = maxPositionEmbeddings;
  t._rmsNormEps = rmsNormEps;
  t._ropeScaling = _ropeScaling;
  t._normTopKProb = normTopKProb;
  t._tieWordEmbeddings = tieWordEmbeddings;
  t._attentionBias = attentionBias;
  t._hiddenAct = hiddenAct;
  t.vocabSize = vocabSize;
  return t;
}

// normTopKProb is not part of these settings; it reaches the decoder through dense(), so both
// results are needed to build the sparse layers.
qwen3vl::SparseSettings Qwen3VLMoEConfiguration::TextConfiguration::sparse() const {
  qwen3vl::SparseSettings s;
  s.numExperts = numExperts;
  s.numExpertsPerTok = numExpertsPerTok;
  s.decoderSparseStep = decoderSparseStep;
  s.moeIntermediateSize = moeIntermediateSize;
  s.mlpOnlyLayers = mlpOnlyLayers;
  return s;
}

Qwen3VLMoEConfiguration Qwen3VLMoEConfiguration::decode(const json& j) {
  requireObject(j);
  Qwen3VLMoEConfiguration c;
  // The text record has to be read before the top-level "tie_word_embeddings", which overwrites
  // the value decoded here.
  c.textConfiguration = nestedRecord<TextConfiguration>(j, "text_config", true);
  c.visionConfiguration = nestedRecord<Qwen3VLConfiguration::VisionConfiguration>(j, "vision_config", true);
  // The head is tied as the top level says, as the published model reads it.
  if (find(j, "tie_word_embeddings")) c.textConfiguration.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);
  c.modelType = readString(j, "model_type", "qwen3_vl_moe");
  // These ids stay unset when absent, so the choice of a fallback is left to the accessors and
  // encode() can leave the keys out.
  c._ignoreIndex = readOptionalInt(j, "ignore_index");
  c._imageTokenId = readOptionalInt(j, "image_token_id");
  c._videoTokenId = readOptionalInt(j, "video_token_id");
  c._imageTokenIndex = readOptionalInt(j, "image_token_index");
  c._videoTokenIndex = readOptionalInt(j, "video_token_index");
  c._visionStartTokenId = readOptionalInt(j, "vision_start_token_id");
  c._visionEndTokenId = readOptionalInt(j, "vision_end_token_id");
  c._visionTokenId = readOptionalInt(j, "vision_token_id");
  c._vocabSize = readOptionalInt(j, "vocab_size");
  c._eosTokenId = intOrInts(j, "eos_token_id");
  // Checked only when present; the text record's own vocabulary size has already passed through
  // checkDecoderSizes.
  if (c._vocabSize) requireAtLeast(*c._vocabSize, 1, "vocab_size");
  return c;
}

nlohmann::ordered_json Qwen3VLMoEConfiguration::encode() const {
  // The ids and the tower write as the dense record's; the decoder writes its own (sparse) keys.
  nlohmann::ordered_json j = asQwen3VL().encode();
  // Replaces the dense text record, which lacks the expert keys. Assigning to an existing key of
  // an ordered_json keeps its place in the output.
  j["text_config"] = textConfiguration.encode();
  return j;
}

// Optionals are copied as optionals, so an absent id stays absent and the dense accessors supply
// its default. A new top-level field has to be added here too, or it is lost both to the shared
// modules and to encode().
Qwen3VLConfiguration Qwen3VLMoEConfiguration::asQwen3VL() const {
  Qwen3VLConfiguration c;
  c.textConfiguration = textConfiguration.dense();
  c.visionConfiguration = visionConfiguration;
  c.modelType = modelType;
  c._ignoreIndex = _ignoreIndex;
  c._imageTokenId = _imageTokenId;
  c._videoTokenId = _videoTokenId;
  c._imageTokenIndex = _imageTokenIndex;
  c._videoTokenIndex = _videoTokenIndex;
  c._visionStartTokenId = _visionStartTokenId;
  c._visionEndTokenId = _visionEndTokenId;
  c._visionTokenId = _visionTokenId;
  c._vocabSize = _vocabSize;
  c._eosTokenId = _eosTokenId;
  return c;
}

// The dense record is built from the member config, since the parameter has been moved from by
// then. Members initialise in declaration order, so config must be declared before dense.
Qwen3VLMoE::Qwen3VLMoE(Qwen3VLMoEConfiguration configuration)
    : config(std::move(configuration)), dense(config.asQwen3VL()) {
  // Runs before any module is built, so a bad rotary section throws before layers are allocated.
  dense.validateModelConfiguration();
  const qwen3vl::SparseSettings sparse = config.textConfiguration.sparse();
  visionModel = std::make_shared<qwen3vl::VisionModel>(config.visionConfiguration);
  // The settings are passed by address but live only until the constructor returns, so the layers
  // must take what they need from them while being built.
  languageModel = std::make_shared<qwen3vl::LanguageModel>(dense, moeStateKey, &sparse);
  // sanitize() renames checkpoint keys to these two prefixes; changing a name here means changing
  // it there.
  registerModule("vision_tower", visionModel);
  registerModule("language_model", languageModel);
}

// Offers whole decoder layers as adapter targets; the blocks of the vision tower are not among
// them.
std::vector<tn::ModulePtr> Qwen3VLMoE::loraLayers() {
  std::vector<tn::ModulePtr> layers;
  for (const auto& layer : languageModel->model->layers) layers.push_back(layer);
  return layers;
}

// Settles the start position first, then encodes the pictures, runs the decoder once over the
// merged embeddings, and finally records the delta for the next continuation. A prompt given as a
// flat token list is treated as a batch of one.
PrepareResult Qwen3VLMoE::prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                                  const std::optional<LMOutputState>& state, const PrefillParameters& prefill) {
  // The vision merge is the dense model's; the whole prompt then runs in one pass.
  const Array ids = input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0) : input.text.tokens;
  // On a warm cache the prompt's positions, pictures included, continue after the cached ones,
  // which only the stored rope delta can tell.
  const std::int64_t offset = caches.empty() || !caches.front() ? 0 : caches.front()->offset();
  std::optional<std::int64_t> positionOffset;
  if (offset > 0) {
    // Only the first stored delta is read below, so a warm cache can be continued for a single row
    // only. This and the missing-state check throw before the costly vision pass.
    if (ids.shape(0) != 1) throw ContinuationStateError::unsupportedBatchContinuation("Qwen3VLMoE");
    const auto deltas = state ? state->get(LMOutputKey<Array>(moeStateKey)) : std::nullopt;
    if (!deltas || deltas->size() < 1) throw ContinuationStateError::missingState("Qwen3VLMoE", moeStateKey);
    // A delta is what must be added to the cache length to get the next position. With 100 cached
    // tokens and a delta of -40, the new prompt starts at position 60.
    positionOffset = offset + tensor::asType(*deltas, tensor::int64).toVector<std::int64_t>().front();
  }
  const Qwen3VL::VisionInputs v = qwen3vl::encodeVision(*visionModel, *languageModel->model->embedTokens, input,
                                                        config.imageTokenIndex(), config.videoTokenIndex(), &prefill);
  std::optional<Array> newDeltas;
  qwen3vl::LanguageModel::Call call;
  // On a cold cache the position ids stay unset, and the call carries the grids and state to the
  // language model instead.
  if (positionOffset) {
    auto [positions, deltas] = qwen3vl::getRopeIndex(ids, v.imageGridTHW, v.videoGridTHW,
                                                     config.visionConfiguration.spatialMergeSize, config.imageTokenIndex(),
                                                     config.videoTokenIndex(), dense.visionStartTokenId(), std::nullopt,
                                                     *positionOffset);
    call.positionIds = positions;
    // The next continuation adds the whole cache offset to the stored delta, so the length cached
    // before this prompt is taken off here. A returned 60 with 100 tokens cached is stored as -40.
    newDeltas = tensor::subtract(deltas, Array(std::int32_t(offset), tensor::int32));
  }
  call.inputs = ids;
  call.caches = caches.empty() ? nullptr : &caches;
  call.state = state;
  call.inputEmbeddings = v.inputEmbeddings;
  call.visualIndices = v.visualIndices;
  // The call borrows this vector and the caches by pointer, so v and caches must outlive the run
  // below.
  call.deepstackEmbeds = v.deepstackEmbeds ? &*v.deepstackEmbeds : nullptr;
  call.hasPixelValues = v.pixelValues.has_value();
  call.imageGridTHW = v.imageGridTHW;
  call.videoGridTHW = v.videoGridTHW;
  LMOutput output = (*languageModel)(std::move(call));
  // Set after the run, so on a warm cache this delta replaces whatever the output state holds
  // under the key. The state is created first if the run returned none.
  if (newDeltas) {
    if (!output.state) output.state = LMOutputState();
    output.state->set(LMOutputKey<Array>(moeStateKey), tensor::asType(*newDeltas, tensor::int32));
  }
  prefill.finishPrompt({output.logits}, 0, ids.shape(-1));
  return PrepareResult{std::nullopt, std::move(output)};
}

// Returns logits only and drops the output state. No rope delta is applied, so a continuation that
// follows pictures belongs to the overload that takes a state.
LMOutput Qwen3VLMoE::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // The raw call of a text continuation: positions follow the cache.
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  const std::int64_t offset = caches.empty() || !caches.front() ? 0 : caches.front()->offset();
  qwen3vl::LanguageModel::Call call;
  call.inputs = ids;
  call.caches = caches.empty() ? nullptr : &caches;
  // Rows share the first cache's offset: two rows of one token at offset 12 both get position 12
  // for time, height and width, in an array of shape [3, 2, 1].
  call.positionIds = qwen3vl::textPositions(ids.shape(0), ids.shape(1), std::vector<std::int64_t>(size_t(ids.shape(0)), offset));
  return LMOutput((*languageModel)(std::move(call)).logits);
}

// An empty cache needs no state. Once the first cache holds tokens, a missing delta is an error
// here, as guessing it as zero would misplace tokens that follow a picture. Positions are left to
// the language model, which receives the state.
LMOutput Qwen3VLMoE::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                             const std::optional<LMOutputState>& state) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  if (!caches.empty() && caches.front() && caches.front()->offset() != 0 &&
      !(state && state->get(LMOutputKey<Array>(moeStateKey))))
    throw ContinuationStateError::missingState("Qwen3VLMoE", moeStateKey);
  qwen3vl::LanguageModel::Call call;
  call.inputs = ids;
  call.caches = caches.empty() ? nullptr : &caches;
  call.state = state;
  return (*languageModel)(std::move(call));
}

// Works in three steps: rename keys and reshape expert tensors, settle the output head, then apply
// the tower's own clean-up. The head step looks under "language_model.", so it must follow the
// renaming.
tn::ArrayMap Qwen3VLMoE::sanitize(tn::ArrayMap weights) const {
  const bool tied = config.textConfiguration.tieWordEmbeddings;
  const std::int64_t hidden = config.textConfiguration.hiddenSize, width = config.textConfiguration.moeIntermediateSize;
  tn::ArrayMap out;
  // Different source names can map to one target: "model.norm.weight" and
  // "model.language_model.norm.weight" both become "language_model.model.norm.weight". Throwing
  // keeps one from silently displacing the other.
  auto store = [&](const std::string& key, const Array& value) {
    if (!out.emplace(key, value).second)
      throw VLMError::processing("The checkpoint holds two tensors for \u201c" + key + "\u201d.");
  };
  for (auto& [key, value] : weights) {
    std::string name = key;
    // The specific prefixes are tested before the bare "model.", which they also begin with; in
    // the other order tower weights would land under "language_model.". Keys already in the final
    // form match none of these branches and keep their names.
    if (name.find("model.visual") != std::string::npos) replaceAll(name, "model.visual", "vision_tower");
    else if (name.find("model.language_model") != std::string::npos) replaceAll(name, "model.language_model", "language_model.model");
    else if (name.rfind("model.", 0) == 0) name = "language_model." + name;
    else if (name.rfind("lm_head.", 0) == 0) replaceAll(name, "lm_head", "language_model.lm_head");
    // The experts come as the hub's checkpoints store them, [E, hidden, 2·width] and
    // [E, width, hidden], or as transformers 5 saves them, already [E, out, in] (gate rows
    // first); a shape that fits both is read the hub's way.
    if (const size_t at = name.find(".experts.gate_up_proj"); at != std::string::npos) {
      // With hidden 2048 and width 1408, a hub tensor [60, 2048, 2816] is cut on its last axis
      // into two [60, 2048, 1408] halves, then transposed to [60, 1408, 2048]. The saved form [60,
      // 2816, 2048] is cut on axis 1 and already has that shape. When hidden equals 2 · width both
      // forms fit, and the last condition picks the hub's.
      const std::string prefix = name.substr(0, at);
      const bool saved = value.ndim() == 3 && value.shape(1) == 2 * width && value.shape(2) == hidden &&
                         !(value.shape(1) == hidden && value.shape(2) == 2 * width);
      const int axis = saved ? 1 : -1;
      const std::int64_t n = value.shape(axis), half = n / 2;
      Array gate = tensor::slice(value, axis, 0, half), up = tensor::slice(value, axis, half, n);
      // Tensors without three axes are still halved on their last axis but are not transposed,
      // since the permutation needs exactly three.
      if (gate.ndim() == 3 && !saved) {
        gate = tensor::transpose(gate, {0, 2, 1});
        up = tensor::transpose(up, {0, 2, 1});
      }
      store(prefix + ".switch_mlp.gate_proj.weight", gate);
      store(prefix + ".switch_mlp.up_proj.weight", up);
      continue;
    }
    bool taken = false;
    for (const char* part : {"gate_proj", "up_proj", "down_proj"}) {
      const size_t at = name.find(std::string(".experts.") + part);
      if (at == std::string::npos) continue;
      Array w = value;
      // The down projection maps width to hidden, so its target is [E, hidden, width] and the
      // hub's [E, width, hidden] must be transposed. When the two sizes are equal the shape cannot
      // tell them apart, and the hub's order is assumed.
      const bool saved = w.ndim() == 3 && w.shape(1) == hidden && w.shape(2) == width && hidden != width;
      // Separate gate and up projections are only renamed; the transpose applies to the down
      // projection alone.
      if (std::string(part) == "down_proj" && w.ndim() == 3 && !saved) w = tensor::transpose(w, {0, 2, 1});
      store(name.substr(0, at) + ".switch_mlp." + part + ".weight", w);
      taken = true;
      break;
    }
    if (!taken) store(name, value);
  }
  const auto& t = config.textConfiguration;
  out = sanitizeNestedOutputHead(std::move(out), "language_model.", tied, languageModel->lmHead, t.hiddenSize,
                                 t.vocabSize, kind(), true, "model.embed_tokens.");
  return qwen3vl::VisionModel::sanitize(std::move(out), config.visionConfiguration);
}

} // namespace pellucor

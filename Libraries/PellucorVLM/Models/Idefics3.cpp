/*
 * Decodes and checks the configuration of a vision-language model, builds it and runs it. A SigLIP
 * tower encodes the pixels, the connector folds neighbouring patches into fewer, wider rows of the
 * text width, and those rows take the places of the image tokens among the text embeddings. A
 * Llama decoder then runs over the merged sequence. prepare does the image work once and fills the
 * caches in chunks, while forward takes token ids only and continues on the caches it is given.
 * sanitize renames checkpoint weights to the module names registered by the constructors.
 */
#include "PellucorVLM/Models/Idefics3.h"

#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
#include "PellucorVLM/Models/PixtralVision.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Eval.h"
#include "Tensor/Fast.h"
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

using vlmconfig::nested;

/// The integer under `key`, or `fallback` when it is absent, null or not an integer.
std::int64_t lenientInt(const json& j, const char* key, std::int64_t fallback) {
  // Whole-valued floats count as integers: 2.0 gives 2, while 2.5 or a string gives the fallback
  // instead of an error.
  const json* v = find(j, key);
  if (!v) return fallback;
  if (v->is_number_integer()) {
    // An unsigned value above INT64_MAX has no signed counterpart, so it takes the fallback rather
    // than turning negative.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return fallback;
    return v->get<std::int64_t>();
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The 9.0e18 bound lies just below 2^63 (about 9.22e18), which keeps the cast to int64
    // defined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return std::int64_t(d);
  }
  return fallback;
}

} // namespace

// ---- Configuration -------------------------------------------------------------------------------

LlamaConfiguration Idefics3Configuration::TextConfiguration::llama() const {
  // "hidden_act" is not carried over here; LanguageModel sets the gate activation on each block
  // after building it. Bias flags that were absent become false.
  LlamaConfiguration l;
  l.hiddenSize = hiddenSize;
  l.hiddenLayers = numHiddenLayers();
  l.intermediateSize = intermediateSize;
  l.attentionHeads = numAttentionHeads;
  l.rmsNormEps = rmsNormEps;
  l.vocabularySize = vocabSize;
  l.kvHeads = numKeyValueHeads;
  l.ropeTheta = ropeTheta;
  l.ropeTraditional = ropeTraditional();
  l.tieWordEmbeddings = tieWordEmbeddings();
  l.headDimensions = headDimValue;
  l.ropeScaling = ropeScaling;
  l.attentionBias = attentionBiasValue.value_or(false);
  l.mlpBias = mlpBiasValue.value_or(false);
  l.modelType = modelType;
  return l;
}

siglip::VisionConfiguration Idefics3Configuration::VisionConfiguration::siglip() const {
  siglip::VisionConfiguration c;
  c.modelType = modelType;
  c.hiddenSize = hiddenSize;
  c.hiddenLayers = numHiddenLayers();
  c.intermediateSize = intermediateSize();
  c.attentionHeads = numAttentionHeads;
  c.patchSize = patchSize;
  c.imageSize = imageSize;
  c.channels = numChannels();
  // The single configured epsilon serves both the layer norms inside the tower and the one after
  // it.
  c.layerNormEps = layerNormEps();
  c.postLayerNormEps = layerNormEps();
  c.embeddingsInWeightType = true;
  return c;
}

Idefics3Configuration Idefics3Configuration::decode(const json& j) {
  requireObject(j);
  Idefics3Configuration c;
  c.textConfig = nested(j, "text_config", [](const json& record) {
    const json t = withRopeParameters(record);
    TextConfiguration r;
    // The language model is a Llama: absent keys take LlamaConfig's defaults, key-value heads
    // absent or null the query heads.
    r.modelType = readString(t, "model_type", "llama");
    r.hiddenSize = readInt(t, "hidden_size", 4096);
    r.numHiddenLayersValue = readOptionalInt(t, "num_hidden_layers");
    r.intermediateSize = readInt(t, "intermediate_size", 11008);
    r.numAttentionHeads = readInt(t, "num_attention_heads", 32);
    r.rmsNormEps = readFloat(t, "rms_norm_eps", 1e-6f);
    r.vocabSize = readInt(t, "vocab_size", 32000);
    // The query head count must already have been read, since it is the default: 8 query heads and
    // no key-value entry give 8 key-value heads.
    r.numKeyValueHeads = readInt(t, "num_key_value_heads", r.numAttentionHeads);
    r.ropeTheta = readFloat(t, "rope_theta", 10000.0f);
    r.ropeTraditionalValue = vlmconfig::optionalBool(t, "rope_traditional");
    r.tieWordEmbeddingsValue = vlmconfig::optionalBool(t, "tie_word_embeddings");
    // The rest of what LlamaConfig reads and the published decoder builds from.
    r.headDimValue = readOptionalInt(t, "head_dim");
    r.ropeScaling = readRopeMap(t, "rope_scaling");
    r.attentionBiasValue = vlmconfig::optionalBool(t, "attention_bias");
    r.mlpBiasValue = vlmconfig::optionalBool(t, "mlp_bias");
    r.hiddenActValue = readOptionalString(t, "hidden_act");
    // The result is unused; the call is made for its check of the name, so that a bad activation
    // shows up while decoding instead of when the layers are built.
    if (r.hiddenActValue) PixtralVision::FeedForward::activationAt(*r.hiddenActValue, "text_config.hidden_act");
    return r;
  });
  c.visionConfig = nested(j, "vision_config", [](const json& v) {
    VisionConfiguration r;
    r.modelType = readString(v, "model_type");
    r.numHiddenLayersValue = readOptionalInt(v, "num_hidden_layers");
    r.hiddenSize = readInt(v, "hidden_size");
    r.intermediateSizeValue = readOptionalInt(v, "intermediate_size");
    r.numAttentionHeads = readInt(v, "num_attention_heads");
    r.patchSize = readInt(v, "patch_size");
    r.imageSize = readInt(v, "image_size");
    r.numChannelsValue = readOptionalInt(v, "num_channels");
    r.layerNormEpsValue = vlmconfig::optionalFloat(v, "layer_norm_eps");
    return r;
  });
  c.modelType = readString(j, "model_type");
  // These top-level integers are read leniently: a value of the wrong type falls back to its
  // default, whereas the nested records use the strict readers.
  c.ignoreIndex = lenientInt(j, "ignore_index", -100);
  c.vocabSize = lenientInt(j, "vocab_size", 128259);
  c.scaleFactor = lenientInt(j, "scale_factor", 2);
  c.imageTokenId = lenientInt(j, "image_token_id", 49153);
  // Falls back to the id just read, so the order of these two lines matters. With only
  // "image_token_id": 5 present, both fields are 5. mergeImageFeatures is given the index, not the
  // id.
  c.imageTokenIndex = lenientInt(j, "image_token_index", c.imageTokenId);
  c.tieWordEmbeddingsValue = vlmconfig::optionalBool(j, "tie_word_embeddings");

  // Sizes the model is built and run with, refused before anything is allocated.
  const auto& t = c.textConfig;
  checkDecoderSizes(t.hiddenSize, t.numHiddenLayers(), t.intermediateSize, t.numAttentionHeads, t.numKeyValueHeads,
                    t.headDimValue, t.vocabSize);
  requireEvenHeadWidth(t.headDim());
  // The logits cover the text record's vocabulary; the top-level size is what the model reports.
  requireAtLeast(c.vocabSize, 1, "vocab_size");
  const auto& v = c.visionConfig;
  requireLayerCount(v.numHiddenLayers(), "vision_config.num_hidden_layers");
  // Each value must be at least 1 before the checks below use it; numAttentionHeads, for one, is
  // the divisor of the next remainder.
  for (auto [value, key] : {std::pair{v.hiddenSize, "vision_config.hidden_size"},
                            std::pair{v.intermediateSize(), "vision_config.intermediate_size"},
                            std::pair{v.numAttentionHeads, "vision_config.num_attention_heads"},
                            std::pair{v.patchSize, "vision_config.patch_size"},
                            std::pair{v.numChannels(), "vision_config.num_channels"}})
    requireAtLeast(value, 1, key);
  if (v.hiddenSize % v.numAttentionHeads != 0)
    throw DecodingError("vision_config.num_attention_heads", "hidden_size must be a multiple of num_attention_heads");
  // An image at least one patch wide keeps the patch grid from being empty.
  requireAtLeast(v.imageSize, v.patchSize, "vision_config.image_size");
  requireAtLeast(c.scaleFactor, 1, "scale_factor");
  // pixelShuffle folds whole scaleFactor × scaleFactor squares. An image_size of 512 with
  // patch_size 16 gives a side of 32; scale_factor 4 folds it to 8 × 8 = 64 rows per image, while
  // 3 is refused because 32 % 3 is 2.
  if (v.gridSide() % c.scaleFactor != 0)
    throw DecodingError("scale_factor", "the patch grid side (image_size / patch_size) must be a multiple of scale_factor");
  // The products are element counts of what gets built or computed: the patch grid's features, the
  // vision MLP weight, the patch kernel, and the connector's projection from scaleFactor² * vision
  // width to the text width.
  checkedElements({v.gridSide(), v.gridSide(), v.hiddenSize}, "vision_config.image_size");
  checkedElements({v.hiddenSize, v.intermediateSize()}, "vision_config.intermediate_size");
  checkedElements({v.hiddenSize, v.patchSize, v.patchSize, v.numChannels()}, "vision_config.patch_size");
  checkedElements({c.scaleFactor, c.scaleFactor, v.hiddenSize, t.hiddenSize}, "scale_factor");
  return c;
}

json Idefics3Configuration::encode() const {
  const auto& t = textConfig;
  json text{{"model_type", t.modelType},          {"hidden_size", t.hiddenSize},
            {"intermediate_size", t.intermediateSize}, {"num_attention_heads", t.numAttentionHeads},
            {"rms_norm_eps", t.rmsNormEps},       {"vocab_size", t.vocabSize},
            {"num_key_value_heads", t.numKeyValueHeads}, {"rope_theta", t.ropeTheta}};
  // Optional values are written only if they were present, so decoding the result again still
  // tells an absent key from one that equals its default. The fields above are written with
  // defaults already filled in.
  if (t.numHiddenLayersValue) text["num_hidden_layers"] = *t.numHiddenLayersValue;
  if (t.ropeTraditionalValue) text["rope_traditional"] = *t.ropeTraditionalValue;
  if (t.tieWordEmbeddingsValue) text["tie_word_embeddings"] = *t.tieWordEmbeddingsValue;
  if (t.headDimValue) text["head_dim"] = *t.headDimValue;
  if (t.ropeScaling) text["rope_scaling"] = encodeScalingMap(*t.ropeScaling);
  if (t.attentionBiasValue) text["attention_bias"] = *t.attentionBiasValue;
  if (t.mlpBiasValue) text["mlp_bias"] = *t.mlpBiasValue;
  if (t.hiddenActValue) text["hidden_act"] = *t.hiddenActValue;
  const auto& v = visionConfig;
  json vision{{"model_type", v.modelType}, {"hidden_size", v.hiddenSize}, {"num_attention_heads", v.numAttentionHeads},
              {"patch_size", v.patchSize}, {"image_size", v.imageSize}};
  if (v.numHiddenLayersValue) vision["num_hidden_layers"] = *v.numHiddenLayersValue;
  if (v.intermediateSizeValue) vision["intermediate_size"] = *v.intermediateSizeValue;
  if (v.numChannelsValue) vision["num_channels"] = *v.numChannelsValue;
  if (v.layerNormEpsValue) vision["layer_norm_eps"] = *v.layerNormEpsValue;
  json j{{"text_config", text},         {"vision_config", vision},       {"model_type", modelType},
         {"ignore_index", ignoreIndex}, {"vocab_size", vocabSize},       {"scale_factor", scaleFactor},
         {"image_token_id", imageTokenId}, {"image_token_index", imageTokenIndex}};
  if (tieWordEmbeddingsValue) j["tie_word_embeddings"] = *tieWordEmbeddingsValue;
  return j;
}

namespace idefics3 {

// ---- Connector -----------------------------------------------------------------------------------

ConnectorMLP::ConnectorMLP(std::int64_t input, std::int64_t output) {
  proj = std::make_shared<tn::Linear>(input, output, false);
  registerModule("proj", proj);
}

Connector::Connector(std::int64_t s, std::int64_t visionWidth, std::int64_t textWidth) : scaleFactor(s) {
  // The input is s * s times the vision width because pixelShuffle lays that many patches side by
  // side in one row.
  modalityProjection = std::make_shared<ConnectorMLP>(s * s * visionWidth, textWidth);
  registerModule("modality_projection", modalityProjection);
}

// Folds each s × s square of patches into one row without losing values: {b, n, d} becomes {b, n /
// s², d * s²}. With n = 16 and s = 2, the 4 × 4 grid yields 4 rows; row 0 holds patches 0, 1, 4, 5
// and row 1 holds 2, 3, 6, 7.
Array Connector::pixelShuffle(const Array& x, std::int64_t s) {
  const std::int64_t b = x.shape(0), n = x.shape(1), d = x.shape(2);
  // The root is truncated, so the check below multiplies it back: n = 15 gives side 3, and 9 is
  // not 15. Testing s < 1 first keeps the remainder from dividing by zero.
  const auto side = std::int64_t(std::sqrt(double(n)));
  if (s < 1 || side * side != n || side % s != 0)
    throw VLMError::processing("The image features do not form a square patch grid that the connector can fold.");
  // Joins s neighbouring columns of one grid row into the feature axis.
  Array y = tensor::reshape(x, {b, side, side / s, d * s});
  // Puts the grid rows next to the feature axis, so that the next reshape joins s neighbouring
  // rows. Reshaping without this swap would mix patches that are not neighbours.
  y = tensor::transpose(y, {0, 2, 1, 3});
  y = tensor::reshape(y, {b, side / s, side / s, d * s * s});
  // Swaps the axes back, so the folded rows come out in reading order, left to right and then top
  // to bottom.
  y = tensor::transpose(y, {0, 2, 1, 3});
  return tensor::reshape(y, {b, n / (s * s), d * s * s});
}

// ---- Language ------------------------------------------------------------------------------------

LanguageModel::LanguageModel(const Idefics3Configuration::TextConfiguration& c)
    : kvHeads(size_t(c.numHiddenLayers()), c.numKeyValueHeads) {
  const LlamaConfiguration llama = c.llama();
  embedTokens = std::make_shared<tn::Embedding>(c.vocabSize, c.hiddenSize);
  // The MLP's gate runs the activation "hidden_act" names, as Llama's does.
  const auto gateActivation = PixtralVision::FeedForward::gateActivation(c.hiddenAct(), "text_config.hidden_act");
  // The blocks are built from the shared Llama configuration, then each one's MLP gets the
  // configured gate activation. The same function object is handed to every layer.
  for (std::int64_t i = 0; i < c.numHiddenLayers(); ++i) {
    layers.push_back(std::make_shared<LlamaTransformerBlock>(llama));
    layers.back()->mlp->gateActivation = gateActivation;
  }
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  // With tied embeddings lmHead stays null, and the call operator scores with the embedding matrix
  // instead.
  if (!c.tieWordEmbeddings()) lmHead = std::make_shared<tn::Linear>(c.hiddenSize, c.vocabSize, false);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
  registerModule("lm_head", lmHead);
}

Array LanguageModel::operator()(const std::optional<Array>& ids, const std::vector<KVCachePtr>* caches,
                                const std::optional<Array>& inputEmbeddings) const {
  if (!ids && !inputEmbeddings)
    throw std::invalid_argument("At least one of inputs or inputs_embeds must be provided.");
  // The activations of a 16-bit model quantized in float32, as in Llama.
  const WideActivations wide(*embedTokens);
  // Given embeddings take precedence and ids are then ignored. They are cast to float32 for a
  // 16-bit model and to the norm weight's type otherwise; ids are looked up through
  // widenedResidual, the same path Idefics3::inputEmbeddings uses for text.
  Array h = inputEmbeddings ? tensor::asType(*inputEmbeddings, tensor::SixteenBitModel::type() ? tensor::float32
                                                                                              : norm->weight.dtype())
                            : widenedResidual(*embedTokens, *ids);
  h = (*norm)(runDecoderBlocks(h, layers, caches, "Idefics3"));
  return lmHead ? lmHead->scores(h) : embedTokens->scores(h);
}

// Replaces the k-th image token's embedding with the k-th feature row, counting through the images
// in order. Only batch row 0 is read and the result has batch size 1, so callers must pass a
// single sequence.
Array mergeImageFeatures(const Array& features, const Array& embeddings, const Array& ids, std::int64_t imageTokenIndex) {
  const std::int64_t images = features.shape(0), rowsPerImage = features.shape(1), hidden = embeddings.shape(-1);
  const std::int64_t length = ids.shape(-1);
  // Copies the ids to host memory, because the positions of the image tokens decide the gather
  // indices built below.
  const std::vector<std::int64_t> row = tensor::asType(tensor::slice(ids, 0, 0, 1), tensor::int64).toVector<std::int64_t>();
  std::vector<std::int64_t> positions;
  for (std::int64_t i = 0; i < length; ++i)
    if (row[size_t(i)] == imageTokenIndex) positions.push_back(i);
  // Every image token takes one feature row, as in the published model: a count that differs
  // leaves an image out of the answer or reads past the features, and is refused.
  if (std::int64_t(positions.size()) != images * rowsPerImage)
    throw VLMError::processing("The prompt holds " + std::to_string(positions.size()) + " image tokens for " +
                               std::to_string(images * rowsPerImage) + " image feature rows (" +
                               std::to_string(images) + " × " + std::to_string(rowsPerImage) + "); they must match.");
  // One gather over [text rows of batch row 0; all feature rows].
  std::vector<std::int32_t> source(static_cast<size_t>(length));
  // Starts with every position picking its own text row; image positions are then redirected past
  // the text rows. For ids [7, 9, 9, 8] with image token 9, length is 4 and source becomes [0, 4,
  // 5, 3].
  for (std::int64_t i = 0; i < length; ++i) source[size_t(i)] = std::int32_t(i);
  for (size_t k = 0; k < positions.size(); ++k) source[size_t(positions[k])] = std::int32_t(length + std::int64_t(k));
  // Features are cast to the text's type before joining, so the merged sequence keeps the type of
  // the text embeddings.
  Array text = tensor::reshape(tensor::slice(embeddings, 0, 0, 1), {length, hidden});
  Array table = tensor::concatenate(
      {text, tensor::asType(tensor::reshape(features, {images * rowsPerImage, hidden}), text.dtype())}, 0);
  return tensor::reshape(tensor::take(table, Array(source, {length}, tensor::int32), 0), {1, length, hidden});
}

} // namespace idefics3

// ---- Model ---------------------------------------------------------------------------------------

Idefics3::Idefics3(Idefics3Configuration configuration) : config(std::move(configuration)) {
  visionModel = std::make_shared<siglip::SigLipVisionModel>(config.visionConfig.siglip());
  Idefics3Configuration::TextConfiguration text = config.textConfig;
  // The tie decision is made by the whole configuration, and it is set on a copy so that
  // config.textConfig keeps its decoded value. sanitize asks the same config.tieWordEmbeddings(),
  // which keeps the built head and the loaded weights in agreement.
  text.tieWordEmbeddingsValue = config.tieWordEmbeddings();
  languageModel = std::make_shared<idefics3::LanguageModel>(text);
  connector = std::make_shared<idefics3::Connector>(config.scaleFactor, config.visionConfig.hiddenSize,
                                                    config.textConfig.hiddenSize);
  // These names are the key prefixes left after sanitize has renamed the weights, so a change here
  // needs one there too.
  registerModule("vision_model", visionModel);
  registerModule("language_model", languageModel);
  registerModule("connector", connector);
}

// Offers the decoder blocks only; the vision tower and the connector are not included. The
// pointers are the model's own blocks, not copies.
std::vector<tn::ModulePtr> Idefics3::loraLayers() {
  std::vector<tn::ModulePtr> layers;
  for (const auto& layer : languageModel->layers) layers.push_back(layer);
  return layers;
}

Array Idefics3::inputEmbeddings(const Array& ids, const std::optional<Array>& pixels,
                                const PrefillParameters* encoding) const {
  // Text is embedded for every position, image tokens included; those placeholder rows are swapped
  // out in the merge.
  Array text = widenedResidual(*languageModel->embedTokens, ids);
  if (!pixels) return text;
  Array features = (*visionModel)(*pixels);
  // The tower's output is cast to the type of the language model's norm weight before it enters
  // the connector.
  features = (*connector)(tensor::asType(features, languageModel->norm->weight.dtype()));
  // Hands over the finished features before the merge. Without prefill parameters this step is
  // skipped and the features simply stay part of the later computation.
  if (encoding) encoding->encodeImages({features});
  return idefics3::mergeImageFeatures(features, text, ids, config.imageTokenIndex);
}

PrepareResult Idefics3::prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                                const std::optional<LMOutputState>&, const PrefillParameters& prefill) {
  // A flat token list gets a batch axis, since the embedding slices below run along axis 1.
  Array ids = input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0) : input.text.tokens;
  std::optional<Array> pixels;
  if (input.image && input.image->pixels.valid()) pixels = input.image->pixels;
  // The merge looks at batch row 0 alone, so a larger batch with images cannot be served.
  if (pixels && ids.shape(0) != 1) throw VLMError::processing("Images are supported for one sequence at a time.");
  // The tiles go through the vision tower on their own, before the first chunk: the encoding is
  // most of such a prompt's work, and the chunks' background evaluation would run it unseen and
  // beyond the reach of a stop.
  const Array embeddings = inputEmbeddings(ids, pixels, &prefill);
  const std::vector<KVCachePtr>* cacheList = caches.empty() ? nullptr : &caches;
  // Each chunk is the slice [s, e) of the already merged embeddings, so a chunk border may fall in
  // the middle of an image's rows without harm.
  Array logits = prefillInChunks(embeddings.shape(1), caches, prefill, [&](std::int64_t s, std::int64_t e) {
    return (*languageModel)(std::nullopt, cacheList, tensor::slice(embeddings, 1, s, e));
  });
  return PrepareResult{std::nullopt, LMOutput(logits)};
}

// Looks at tokens only; images have to go through prepare, whose caches then carry their content.
LMOutput Idefics3::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*languageModel)(ids, caches.empty() ? nullptr : &caches));
}

// Maps checkpoint names to module names. "model.text_model.layers.0.x" loses "model." and becomes
// "language_model.layers.0.x", "lm_head.weight" becomes "language_model.lm_head.weight", and
// "model.vision_model.x" becomes "vision_model.x". Names already in the model's layout pass
// unchanged.
tn::ArrayMap Idefics3::sanitize(tn::ArrayMap weights) const {
  tn::ArrayMap out;
  for (auto& [key, value] : weights) {
    std::string k = key;
    if (k.rfind("model.", 0) == 0) k = k.substr(6);
    else if (k.rfind("lm_head.", 0) == 0) k = "language_model." + k;
    // Runs after "model." has been stripped, so it catches both "model.text_model." and a bare
    // "text_model." prefix.
    if (k.rfind("text_model.", 0) == 0) k = "language_model." + k.substr(11);
    // Rotary inverse frequencies can be computed from the configuration, so stored copies are
    // dropped.
    if (k.find("self_attn.rotary_emb.inv_freq") != std::string::npos) continue;
    // Two published names meeting on one key: the one already in the model's layout wins.
    if (k == key || !out.count(k)) out[k] = value;
  }
  // Must follow the renaming, because it works on keys under "language_model.". It receives both
  // the effective tie decision and whether the top-level key asked for tying explicitly, with an
  // absent key passed as false.
  out = sanitizeNestedOutputHead(std::move(out), "language_model.", config.tieWordEmbeddings(), languageModel->lmHead,
                                 config.textConfig.hiddenSize, config.textConfig.vocabSize, "Idefics3",
                                 config.tieWordEmbeddingsValue.value_or(false), "embed_tokens.");
  // The hub's own checkpoints keep the patch kernel channels-first, as PyTorch writes it; the
  // tower takes it channels-last.
  return siglip::VisionModel::sanitize(std::move(out));
}

} // namespace pellucor

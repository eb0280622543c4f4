/*
 * Decodes and checks a PaliGemma configuration, builds the vision tower, projector and decoder
 * from it, and runs prompts and decode steps. In prepare, pixels pass through the tower and the
 * projector, replace the embeddings of the image placeholders, and enter the decoder together with
 * the text. forward embeds plain tokens for the same decoder and caches. The decoder is one of two
 * Gemma generations, chosen by the text record, and the language model wrapper hides the choice
 * from the rest. Much of the run-time code relies on checks made while decoding, above all that
 * the projection width equals the text width.
 */
#include "PellucorVLM/Models/PaliGemma.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Models/LogitSoftcap.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/Gemma.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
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

using vlmconfig::nested;

// Serves the first Gemma decoder; a record with a gemma2 configuration bypasses it. Values come
// through the accessors, so an absent key arrives with its default already filled in, such as
// 10000 for the rotary base.
GemmaConfiguration decoderConfiguration(const PaliGemmaConfiguration::TextConfiguration& t) {
  GemmaConfiguration c;
  c.modelType = t.modelType;
  c.hiddenSize = t.hiddenSize;
  c.hiddenLayers = t.hiddenLayers;
  c.intermediateSize = t.intermediateSize;
  c.attentionHeads = t.attentionHeads;
  c.headDimensions = t.headDim();
  c.rmsNormEps = t.rmsNormEps();
  c.vocabularySize = t.vocabularySize;
  c.kvHeads = t.kvHeads;
  c.storedRopeTheta = t.ropeTheta();
  c.storedRopeTraditional = t.ropeTraditional();
  // The published decoder's feed-forward takes the tanh form of GELU (its "gelu" is read so).
  c.tanhGelu = true;
  return c;
}

} // namespace

// ---- Configuration -------------------------------------------------------------------------------

siglip::VisionConfiguration PaliGemmaConfiguration::VisionConfiguration::tower() const {
  // decode validates this result and the constructor builds the tower from it, so a field added
  // here is covered by both.
  siglip::VisionConfiguration c;
  c.modelType = modelType;
  c.hiddenSize = hiddenSize;
  c.hiddenLayers = hiddenLayers;
  c.intermediateSize = intermediateSize;
  c.attentionHeads = attentionHeads;
  c.patchSize = patchSize;
  c.imageSize = imageSize;
  c.channels = channels();
  c.layerNormEps = layerNormEps();
  // The published tower's final norm takes the record's epsilon too.
  c.postLayerNormEps = layerNormEps();
  return c;
}

// Reads the two sub-records, then the top-level keys, and checks sizes across records last, when
// all of them are known.
PaliGemmaConfiguration PaliGemmaConfiguration::decode(const json& j) {
  requireObject(j);
  PaliGemmaConfiguration c;
  // Without its records the published configuration builds PaliGemma 3B's.
  static const json text3B{{"model_type", "gemma"},           {"hidden_size", 2048},      {"num_hidden_layers", 18},
                           {"intermediate_size", 16384},      {"num_attention_heads", 8}, {"num_key_value_heads", 1},
                           {"vocab_size", 257152}};
  // Holds no projection width, so that comes from the top level or defaults to 2048, the text
  // width of the record above; with both records absent the two therefore agree.
  static const json vision3B{{"model_type", "siglip_vision_model"}, {"intermediate_size", 4096}, {"hidden_size", 1152},
                             {"patch_size", 14},                     {"image_size", 224},         {"num_hidden_layers", 27},
                             {"num_attention_heads", 16}};
  // An absent record and an empty one differ: without "text_config" the hidden size is 2048, but
  // with an empty object it is 3072, the type's default. The latter then needs a matching
  // projection width to pass the checks below.
  c.textConfiguration = nested(j, "text_config", [](const json& record) {
    const json t = withRopeParameters(record);
    TextConfiguration r;
    // Absent sizes take the published defaults of the text configuration's type (GemmaConfig's
    // without one, Gemma2Config's under "gemma2"); a vocabulary written null is refused, as the
    // published configuration refuses it.
    r.modelType = readString(t, "model_type", "gemma");
    // Selects the defaults for the sizes below, and later the decoder: filling r.gemma2 is what
    // makes the language model build its Gemma 2 variant.
    const bool gemma2 = r.modelType == "gemma2";
    r.hiddenSize = readInt(t, "hidden_size", gemma2 ? 2304 : 3072);
    r.hiddenLayers = readInt(t, "num_hidden_layers", gemma2 ? 26 : 28);
    r.intermediateSize = readInt(t, "intermediate_size", gemma2 ? 9216 : 24576);
    r.attentionHeads = readInt(t, "num_attention_heads", gemma2 ? 8 : 16);
    r.kvHeads = readInt(t, "num_key_value_heads", gemma2 ? 4 : 16);
    r.vocabularySize = readIntNotNull(t, "vocab_size", 256000);
    // GemmaConfig and Gemma2Config both give heads 256 wide, whatever the width; null is refused.
    r.headDimValue = readIntNotNull(t, "head_dim", 256);
    // Kept as optionals so that encode writes these keys only if they were given; the accessors
    // supply the defaults.
    r.rmsNormEpsValue = vlmconfig::optionalFloat(t, "rms_norm_eps");
    r.ropeThetaValue = vlmconfig::optionalFloat(t, "rope_theta");
    r.ropeTraditionalValue = vlmconfig::optionalBool(t, "rope_traditional");
    if (gemma2) {
      // Read as the Gemma 2 decoder reads it, with the sizes as read above.
      json whole = t;
      for (auto [key, value] : {std::pair<const char*, std::int64_t>{"hidden_size", r.hiddenSize},
                                {"num_hidden_layers", r.hiddenLayers},
                                {"intermediate_size", r.intermediateSize},
                                {"num_attention_heads", r.attentionHeads},
                                {"num_key_value_heads", r.kvHeads},
                                {"vocab_size", r.vocabularySize},
                                {"head_dim", r.headDim()}})
        whole[key] = value;
      // Runs inside the reader passed to nested, so a DecodingError raised here also gets the
      // "text_config" prefix.
      r.gemma2 = Gemma2Configuration::decode(whole);
    }
    return r;
  }, &text3B);
  // The tower's absent keys take SiglipVisionConfig's defaults. Its projection width is the
  // top-level "projection_dim" (2048 when absent), which the published configuration writes over
  // the tower's; a file that gives only the tower's keeps it, as 2048 would not fit a wider text.
  const json* topProjection = find(j, "projection_dim");
  // Captures the outer object because the projection width may come from the top level instead of
  // this record.
  c.visionConfiguration = nested(j, "vision_config", [&](const json& v) {
    VisionConfiguration r;
    r.modelType = readString(v, "model_type", "siglip_vision_model");
    r.hiddenSize = readIntNotNull(v, "hidden_size", 768);
    r.hiddenLayers = readIntNotNull(v, "num_hidden_layers", 12);
    r.intermediateSize = readIntNotNull(v, "intermediate_size", 3072);
    r.attentionHeads = readIntNotNull(v, "num_attention_heads", 12);
    r.patchSize = readIntNotNull(v, "patch_size", 16);
    r.projectionDimensions = topProjection ? readInt(j, "projection_dim") : readInt(v, "projection_dim", 2048);
    r.imageSize = readIntNotNull(v, "image_size", 224);
    r.channelsValue = readOptionalInt(v, "num_channels");
    r.layerNormEpsValue = vlmconfig::optionalFloat(v, "layer_norm_eps");
    return r;
  }, &vision3B);
  // PaliGemmaConfig's own keys; it reads no "ignore_index" or "pad_token_id" (kept for writing).
  c.modelType = readString(j, "model_type", "paligemma");
  c.vocabularySize = readIntNotNull(j, "vocab_size", 257152);
  c.ignoreIndex = readInt(j, "ignore_index", -100);
  // "image_token_id" is the published configuration's other name for the image token.
  c.imageTokenIndex = readIntNotNull(j, j.contains("image_token_index") ? "image_token_index" : "image_token_id", 256000);
  c.hiddenSize = readIntNotNull(j, "hidden_size", 2048);
  c.padTokenId = readInt(j, "pad_token_id", 0);

  // Sizes the model is built and run with, refused before anything is allocated.
  const ConfigurationReader r = limits("PaliGemmaConfiguration");
  const auto& t = c.textConfiguration;
  const auto& v = c.visionConfiguration;
  if (v.modelType != "siglip_vision_model")
    r.refuse("vision_config.model_type", "unsupported vision model \u201c" + v.modelType + "\u201d");
  // Checks the converted record, so the limits apply to the values the tower is really built with,
  // including the default channel count and epsilon.
  v.tower().validate("PaliGemmaConfiguration.vision_config");
  // Returns the width of one attention head, which the next check needs.
  const std::int64_t width =
      r.requireDecoderSizes(t.hiddenSize, t.hiddenLayers, t.intermediateSize, t.attentionHeads, t.kvHeads, t.headDimValue,
                            t.vocabularySize);
  // Rotary embedding turns pairs of components, so an odd width would leave one without a partner.
  if (width % 2 != 0)
    r.refuse("text_config.num_attention_heads", "rotary positions need an even head width, got " + std::to_string(width));
  // Written as a negated condition so that NaN, for which comparisons are false, is refused as
  // well.
  if (!(std::isfinite(t.rmsNormEps()) && t.rmsNormEps() >= 0.0f)) r.refuse("text_config.rms_norm_eps", "must be a finite number >= 0");
  if (!(std::isfinite(t.ropeTheta()) && t.ropeTheta() > 0.0f)) r.refuse("text_config.rope_theta", "must be a positive number");
  // inputEmbeddings lays the projected features out as rows of the token embedding width and mixes
  // them with the token embeddings, which works only when both widths are equal.
  if (v.projectionDimensions != t.hiddenSize)
    r.refuse("vision_config.projection_dim", "must equal the text hidden size " + std::to_string(t.hiddenSize) + ", got " +
                                                 std::to_string(v.projectionDimensions));
  // The two factors are the sides of the projector's weight matrix, for example 1152 x 2048 =
  // 2,359,296 entries.
  r.requireProduct("vision_config.projection_dim", {v.hiddenSize, v.projectionDimensions});
  r.requireAtLeast("hidden_size", c.hiddenSize, 1);
  // Placeholders are looked up in the embedding table like other tokens before their rows are
  // replaced, so the id must be a valid row. The default id 256000 fits the 3B vocabulary of
  // 257152, but not a text record that omits "vocab_size" and gets 256000, whose last id is
  // 255999.
  if (c.imageTokenIndex < 0 || c.imageTokenIndex >= t.vocabularySize)
    r.refuse("image_token_index", "must be a token of the text vocabulary (" + std::to_string(t.vocabularySize) + "), got " +
                                      std::to_string(c.imageTokenIndex));
  return c;
}

// Writes resolved sizes, so defaults taken during decoding become explicit keys and no longer
// depend on the model type when read again.
json PaliGemmaConfiguration::encode() const {
  const auto& t = textConfiguration;
  json text{{"model_type", t.modelType},
            {"hidden_size", t.hiddenSize},
            {"num_hidden_layers", t.hiddenLayers},
            {"intermediate_size", t.intermediateSize},
            {"num_attention_heads", t.attentionHeads},
            {"num_key_value_heads", t.kvHeads},
            {"vocab_size", t.vocabularySize}};
  if (t.headDimValue) text["head_dim"] = *t.headDimValue;
  if (t.rmsNormEpsValue) text["rms_norm_eps"] = *t.rmsNormEpsValue;
  if (t.ropeThetaValue) text["rope_theta"] = *t.ropeThetaValue;
  if (t.ropeTraditionalValue) text["rope_traditional"] = *t.ropeTraditionalValue;
  // The Gemma 2 record is merged over the basic keys and its values win where both have a key; the
  // model type is then put back, since decode picks the decoder by it.
  if (t.gemma2) {
    text.update(t.gemma2->encode());
    text["model_type"] = t.modelType;
  }
  const auto& v = visionConfiguration;
  // The projection width is written here and not at the top level. decode finds no top-level key
  // in such a file and falls back to this one, so the value survives a round trip.
  json vision{{"model_type", v.modelType},
              {"hidden_size", v.hiddenSize},
              {"num_hidden_layers", v.hiddenLayers},
              {"intermediate_size", v.intermediateSize},
              {"num_attention_heads", v.attentionHeads},
              {"patch_size", v.patchSize},
              {"projection_dim", v.projectionDimensions},
              {"image_size", v.imageSize}};
  if (v.channelsValue) vision["num_channels"] = *v.channelsValue;
  if (v.layerNormEpsValue) vision["layer_norm_eps"] = *v.layerNormEpsValue;
  // The image token goes out as "image_token_index", whichever of its two names it was read from.
  return json{{"text_config", text},           {"vision_config", vision},
              {"model_type", modelType},       {"vocab_size", vocabularySize},
              {"ignore_index", ignoreIndex},   {"image_token_index", imageTokenIndex},
              {"hidden_size", hiddenSize},     {"pad_token_id", padTokenId}};
}

// ---- Modules -------------------------------------------------------------------------------------

namespace paligemma {

// The registered name is part of the weight path, here "multi_modal_projector.linear", so renaming
// it would stop saved weights from matching.
MultiModalProjector::MultiModalProjector(const PaliGemmaConfiguration::VisionConfiguration& c) {
  linear = std::make_shared<tn::Linear>(c.hiddenSize, c.projectionDimensions, true);
  registerModule("linear", linear);
}

// Sets exactly one of model and model2, and the other methods branch on model2 alone. kvHeads gets
// one entry per layer: 18 layers with one key-value head give eighteen ones.
LanguageModel::LanguageModel(const PaliGemmaConfiguration::TextConfiguration& c)
    : kvHeads(size_t(c.hiddenLayers), c.kvHeads) {
  if (c.gemma2) {
    model2 = std::make_shared<Gemma2ModelInner>(*c.gemma2);
    logitSoftCap = c.gemma2->finalLogitSoftcapping;
    // Both variants register under "model", so their weight paths share the same prefix.
    registerModule("model", model2);
  } else {
    model = std::make_shared<GemmaModelInner>(decoderConfiguration(c));
    registerModule("model", model);
  }
}

const tn::Embedding& LanguageModel::embedTokens() const { return model2 ? *model2->embedTokens : *model->embedTokens; }

// The mask is handed on as given: an absent one leaves the choice to the decoder, whereas
// MaskMode::none() states that there is none.
Array LanguageModel::fromEmbeddings(const Array& embeddings, const std::vector<KVCachePtr>* cache,
                                    const std::optional<MaskMode>& mask) const {
  return model2 ? model2->fromEmbeddings(embeddings, cache, mask) : model->fromEmbeddings(embeddings, cache, mask);
}

// Projects onto the token embedding table, so the output has one logit per vocabulary row. A cap
// of zero means no capping, and is what the first Gemma decoder keeps from the field's initial
// value.
Array LanguageModel::logits(const Array& hidden) const {
  Array out = embedTokens().asLinear(hidden);
  return logitSoftCap != 0.0f ? gemma4LogitSoftcap(out, logitSoftCap) : out;
}

// Copied by range because a vector of derived pointers does not convert to a vector of base
// pointers. The copies point to the decoder's own layers, so a change made to a layer through them
// reaches the model.
std::vector<tn::ModulePtr> LanguageModel::layers() const {
  if (model2) return std::vector<tn::ModulePtr>(model2->layers.begin(), model2->layers.end());
  return std::vector<tn::ModulePtr>(model->layers.begin(), model->layers.end());
}

} // namespace paligemma

// The body reads config and not c, which has been moved from by then.
PaliGemma::PaliGemma(PaliGemmaConfiguration c) : config(std::move(c)) {
  visionTower = std::make_shared<siglip::VisionModel>(config.visionConfiguration.tower());
  languageModel = std::make_shared<paligemma::LanguageModel>(config.textConfiguration);
  multiModalProjector = std::make_shared<paligemma::MultiModalProjector>(config.visionConfiguration);
  registerModule("vision_tower", visionTower);
  registerModule("language_model", languageModel);
  registerModule("multi_modal_projector", multiModalProjector);
}

// Offers the decoder's layers for adaptation; the tower and the projector are left out.
std::vector<tn::ModulePtr> PaliGemma::loraLayers() { return languageModel->layers(); }

// Builds a lookup table of image features plus one zero row, gives each prompt position an index
// into it, and finally selects between table rows and token embeddings. Works on a single prompt
// row.
Array PaliGemma::inputEmbeddings(const Array& ids, const Array& pixels, const PrefillParameters* encoding) const {
  // Embeds the placeholders too; their rows are discarded in the last step, but they give the
  // result its shape and type.
  Array e = languageModel->embedTokens()(ids);
  if (!pixels.valid() || pixels.ndim() != 4 || pixels.shape(1) != config.visionConfiguration.channels())
    throw VLMError::processing("Image pixels must be [count, " + std::to_string(config.visionConfiguration.channels()) +
                               ", height, width].");
  const std::int64_t length = ids.shape(-1), hidden = e.shape(-1);
  // Pixels arrive channels first, [N, C, H, W], and are turned to [N, H, W, C] for the tower.
  Array channelsLast = tensor::asType(tensor::transpose(pixels, {0, 2, 3, 1}), e.dtype());
  Array states = tensor::slice((*visionTower)(channelsLast), 0, 0, 1); // the first image only
  // Still at the projector's own scale. For a text width of 2048 the scale below is about 45.25,
  // so a feature value of 90.5 is stored as 2 and the decoder's multiplication brings it back to
  // 90.5.
  Array features = (*multiModalProjector)(tensor::asType(states, e.dtype()));
  // The decoder multiplies every embedding by √(text hidden size); the features enter as the
  // projector gives them, as in the published model, so they are divided by that same scale (the
  // top-level "hidden_size", 2048 in PaliGemma 2 configurations whose text width is larger, is
  // not read).
  Array scaled = tensor::asType(
      tensor::divide(features, gemma::embeddingScale(config.textConfiguration.hiddenSize, false, e.dtype())), e.dtype());
  if (encoding) encoding->encodeImages({scaled});

  // The n-th placeholder takes feature n, wherever the placeholders start (a tokenizer may put
  // its own beginning-of-sequence token in front); placeholders past the features get zeros.
  const std::int64_t q = scaled.shape(1);
  // Brings the ids to the host as 64-bit integers, the type of the configured image token,
  // whatever integer type the tokens came in.
  const std::vector<std::int64_t> row = tensor::asType(tensor::slice(ids, 0, 0, 1), tensor::int64).toVector<std::int64_t>();
  // Each position starts at q, the index of the zero row. Ordinary tokens stay there, which is
  // harmless because their looked-up rows are not selected at the end.
  std::vector<std::int32_t> source(static_cast<size_t>(length), std::int32_t(q));
  std::int64_t n = 0;
  // With q = 3 and the prompt [bos, img, img, text, img, img], source becomes [3, 0, 1, 3, 2, 3]:
  // the fourth placeholder has no feature left, and min holds its index at the zero row.
  for (std::int64_t i = 0; i < length; ++i)
    if (row[size_t(i)] == config.imageTokenIndex) source[size_t(i)] = std::int32_t(std::min(n++, q));
  // The table has q + 1 rows, which keeps the index q valid in the take below.
  Array table = tensor::concatenate({tensor::reshape(scaled, {q, hidden}), tensor::zeros({1, hidden}, e.dtype())}, 0);
  Array placed = tensor::reshape(tensor::take(table, Array(source, {length}, tensor::int32), 0), {1, length, hidden});
  // A pad token keeps its embedding, as the published model reads it.
  Array image = tensor::expandDims(tensor::equal(ids, Array(std::int32_t(config.imageTokenIndex), ids.dtype())), -1);
  return tensor::where(image, tensor::broadcastTo(placed, e.shape()), e);
}

// Runs the prompt in one pass, since with attention in both directions an early position also
// depends on later ones and the prompt cannot be fed in causal chunks.
PrepareResult PaliGemma::prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>&,
                                 const PrefillParameters& prefill) {
  if (!input.image) throw VLMError::imageRequired();
  // Only the presence of the mask is checked; its contents are not used in this pass.
  if (!input.text.mask) throw VLMError::maskRequired();
  Array ids = batchedTokens(input.text.tokens);
  Array embeddings = inputEmbeddings(ids, input.image->pixels, &prefill);
  const std::vector<KVCachePtr>* list = caches.empty() ? nullptr : &caches;
  // A fresh cache: the whole prompt attends both ways. A warm one: causal after what it holds.
  const bool fresh = !list || !list->front() || list->front()->offset() <= 0;
  // The two cases differ in kind: MaskMode::none() asks for no mask at all, so image and text
  // positions see each other, while std::nullopt lets the decoder apply its causal default, which
  // positions following cached ones need.
  Array hidden = languageModel->fromEmbeddings(embeddings, list, fresh ? std::optional<MaskMode>(MaskMode::none()) : std::nullopt);
  LMOutput out(languageModel->logits(hidden));
  const std::int64_t length = embeddings.shape(1);
  prefill.finishPrompt({out.logits}, 0, length);
  return PrepareResult{std::nullopt, std::move(out)};
}

// Embeds tokens without looking for images, so an image placeholder passed here keeps its plain
// token embedding. No scaling is needed either, as the decoder scales embeddings itself.
LMOutput PaliGemma::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  const Array ids = batchedTokens(input.tokens);
  return LMOutput(languageModel->logits(
      languageModel->fromEmbeddings(languageModel->embedTokens()(ids), caches.empty() ? nullptr : &caches, std::nullopt)));
}

// The tower's renaming and reshaping rules run first, on the full map, and the filter then works
// on their result.
tn::ArrayMap PaliGemma::sanitize(tn::ArrayMap weights) const {
  weights = siglip::VisionModel::sanitize(std::move(weights));
  // Erasing invalidates the current iterator, so the loop continues from the one erase returns and
  // steps forward itself only when the entry is kept.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos ? weights.erase(it) : std::next(it);
  return weights;
}

} // namespace pellucor

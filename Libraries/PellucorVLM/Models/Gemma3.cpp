/*
 * Runs a vision-language model in which image features replace the embeddings of soft tokens in
 * the prompt. decode checks the sizes the constructor builds with, and sanitize renames checkpoint
 * tensors to the module names registered there. For a prompt, prepare embeds the ids, runs tower
 * and projector once if there are pixels, and feeds the decoder in chunks that fill the caches;
 * forward then continues from those caches with token ids alone. The image token id ties the steps
 * together: it marks the rows that take features, and its runs decide both the attention blocks
 * and where a chunk may end.
 */
#include "PellucorVLM/Models/Gemma3.h"

#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Models/LogitSoftcap.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/Gemma.h"
#include "PellucorLLM/Models/Gemma3Text.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

namespace {

using vlmconfig::nested;

/// The text zoo's record of the same decoder.
Gemma3TextConfiguration decoderConfiguration(const Gemma3Configuration::TextConfiguration& t) {
  // Copied field by field, with the optional values already resolved through their accessors. The
  // final logit soft cap has no place here, because LanguageModel applies it after its own output
  // layer.
  Gemma3TextConfiguration c;
  c.modelType = t.modelType;
  c.hiddenSize = t.hiddenSize;
  c.hiddenLayers = t.hiddenLayers;
  c.intermediateSize = t.intermediateSize;
  c.attentionHeads = t.attentionHeads();
  c.headDim = t.headDim();
  c.rmsNormEps = t.rmsNormEps;
  c.vocabularySize = t.vocabularySize;
  c.kvHeads = t.kvHeads();
  c.ropeTheta = t.ropeTheta;
  c.ropeLocalBaseFreq = t.ropeLocalBaseFreq;
  c.ropeTraditional = t.ropeTraditional;
  c.queryPreAttnScalar = t.queryPreAttnScalar();
  c.slidingWindow = t.effectiveSlidingWindow();
  c.slidingWindowPattern = t.slidingWindowPattern;
  c.maxPositionEmbeddings = t.maxPositionEmbeddings;
  c.ropeScaling = t.ropeScaling;
  c.layerTypes = t.layerTypes;
  return c;
}

// Gathers the state arrays of the caches that exist, so that prepare can evaluate them together;
// null entries are skipped.
std::vector<Array> cacheArrays(const std::vector<KVCachePtr>& caches) {
  std::vector<Array> arrays;
  for (const auto& cache : caches)
    if (cache)
      for (const auto& a : cache->state()) arrays.push_back(a);
  return arrays;
}

} // namespace

// ---- Configuration -------------------------------------------------------------------------------

siglip::VisionConfiguration Gemma3Configuration::VisionConfiguration::tower() const {
  // Hands the vision record to the shared SigLIP tower under that tower's field names; decode
  // validates the same converted record that the constructor later builds from.
  siglip::VisionConfiguration c;
  c.modelType = modelType;
  c.hiddenSize = hiddenSize;
  c.hiddenLayers = hiddenLayers;
  c.intermediateSize = intermediateSize;
  c.attentionHeads = attentionHeads;
  c.patchSize = patchSize;
  c.imageSize = imageSize;
  c.channels = numChannels;
  c.layerNormEps = layerNormEps;
  // The published tower's final norm takes the record's epsilon too.
  c.postLayerNormEps = layerNormEps;
  return c;
}

// The square root is rounded down, so a count that is not a square gives the next smaller grid:
// 256 gives 16 per side, 250 gives 15.
std::int64_t Gemma3Configuration::tokensPerSide() const {
  return std::int64_t(std::floor(std::sqrt(double(mmTokensPerImage))));
}

// Counts the rows the projector really yields for one image, from the patch grid and the pooling
// kernel and not from mm_tokens_per_image. Both divisions round down, as the projector's pooling
// does: image size 896, patch size 14 and kernel 4 give 64 patches, then 16 tokens per side, so
// 256.
std::int64_t Gemma3Configuration::softTokensPerImage() const {
  const std::int64_t side = visionConfiguration.imageSize / visionConfiguration.patchSize / poolingKernel();
  return side * side;
}

// Reads the text part with defaults and the vision part with almost every key required, then
// checks the combined record. Since the text and vision sizes meet in the projector, some limits
// can be tested only once both parts are read.
Gemma3Configuration Gemma3Configuration::decode(const json& j) {
  requireObject(j);
  Gemma3Configuration c;
  c.textConfiguration = nested(j, "text_config", [](const json& t) {
    TextConfiguration r;
    // Absent keys take the published text configuration's defaults (Gemma 3 2B's shape).
    r.modelType = readString(t, "model_type", "gemma3_text");
    r.hiddenSize = readInt(t, "hidden_size", 2304);
    r.hiddenLayers = readInt(t, "num_hidden_layers", 26);
    r.intermediateSize = readInt(t, "intermediate_size", 9216);
    r.slidingWindow = readInt(t, "sliding_window", 4096);
    r.slidingWindowPattern = readInt(t, "sliding_window_pattern", r.slidingWindowPattern);
    r.layerTypes = readStrings(t, "layer_types");
    r.rmsNormEps = readFloat(t, "rms_norm_eps", r.rmsNormEps);
    r.ropeScaling = readRopeMap(t, "rope_scaling");
    // The scaling found in the rope parameters is only a fallback: an explicit "rope_scaling"
    // wins.
    if (!r.ropeScaling) r.ropeScaling = gemma3ScalingFromRopeParameters(t);
    readGemma3RotaryBases(t, "Gemma3Configuration.text_config", r.ropeTheta, r.ropeLocalBaseFreq);
    r.finalLogitSoftcapping = vlmconfig::optionalFloat(t, "final_logit_softcapping");
    // These stay empty when the key is absent, which lets encode write back only what was given.
    // The checks below go through the accessors, which yield a plain value either way.
    r.attentionHeadsValue = readOptionalInt(t, "num_attention_heads");
    r.kvHeadsValue = readOptionalInt(t, "num_key_value_heads");
    r.headDimValue = readOptionalInt(t, "head_dim");
    r.queryPreAttnScalarValue = vlmconfig::optionalFloat(t, "query_pre_attn_scalar");
    return r;
  });
  c.visionConfiguration = nested(j, "vision_config", [](const json& v) {
    VisionConfiguration r;
    r.modelType = readString(v, "model_type");
    r.hiddenLayers = readInt(v, "num_hidden_layers");
    r.hiddenSize = readInt(v, "hidden_size");
    r.intermediateSize = readInt(v, "intermediate_size");
    r.attentionHeads = readInt(v, "num_attention_heads");
    r.patchSize = readInt(v, "patch_size");
    r.imageSize = readInt(v, "image_size");
    r.layerNormEps = readFloat(v, "layer_norm_eps", r.layerNormEps);
    return r;
  });
  c.modelType = readString(j, "model_type");
  c.mmTokensPerImage = readInt(j, "mm_tokens_per_image");
  if (const json* q = find(j, "quantization")) c.quantization = BaseConfiguration::Quantization::decode(*q);
  c.vocabularySizeValue = readOptionalInt(j, "vocab_size");
  c.padTokenIdValue = readOptionalInt(j, "pad_token_id");

  // Sizes the model is built and run with, refused before anything is allocated.
  const ConfigurationReader r = limits("Gemma3Configuration");
  const auto& t = c.textConfiguration;
  r.requireDecoderSizes(t.hiddenSize, t.hiddenLayers, t.intermediateSize, t.attentionHeads(), t.kvHeads(), t.headDim(),
                        t.vocabularySize);
  if (t.headDim() % 2 != 0) r.refuse("head_dim", "rotary positions need an even head width, got " + std::to_string(t.headDim()));
  r.requireAtLeast("sliding_window_pattern", t.slidingWindowPattern, 1);
  if (t.layerTypes) gemma::requireLayerKinds(r, *t.layerTypes, t.hiddenLayers);
  // Written as a negated condition so that NaN is refused along with infinities and negative
  // numbers.
  for (auto [key, eps] : {std::pair{"rms_norm_eps", t.rmsNormEps}, std::pair{"vision_config.layer_norm_eps", c.visionConfiguration.layerNormEps}})
    if (!(std::isfinite(eps) && eps >= 0.0f)) r.refuse(key, "must be a non-negative finite number");
  if (!(std::isfinite(t.queryPreAttnScalar()) && t.queryPreAttnScalar() > 0.0f))
    r.refuse("query_pre_attn_scalar", "must be a positive finite number");
  // Zero and negative caps are accepted here; LanguageModel applies the cap only when it is above
  // zero.
  if (t.finalLogitSoftcapping && !std::isfinite(*t.finalLogitSoftcapping))
    r.refuse("final_logit_softcapping", "must be a finite number");
  c.visionConfiguration.tower().validate("Gemma3Configuration.vision_config");
  // Checked before tokensPerSide is used, so the grid compared below has at least one token per
  // side.
  r.requireAtLeast("mm_tokens_per_image", c.mmTokensPerImage, 1);
  const std::int64_t patchesPerSide = c.visionConfiguration.imageSize / c.visionConfiguration.patchSize;
  // A soft-token grid finer than the patch grid would leave less than one patch to pool for each
  // token. With 64 patches per side, 4096 tokens still fit and 4225 (65 per side) do not.
  if (c.tokensPerSide() > patchesPerSide)
    r.refuse("mm_tokens_per_image", "the soft-token grid (" + std::to_string(c.tokensPerSide()) +
                                        " per side) is larger than the patch grid (" + std::to_string(patchesPerSide) + ")");
  // The two factors are the sides of the projector's weight matrix, so their product is its
  // element count.
  r.requireProduct("vision_config.hidden_size", {c.visionConfiguration.hiddenSize, t.hiddenSize});
  if (c.padTokenIdValue && *c.padTokenIdValue < 0) r.refuse("pad_token_id", "must not be negative");
  return c;
}

// Writes the record back under the keys decode reads. Optional values appear only when they are
// set, and the layer pattern and the two epsilons only when they differ from 6 and 1e-6.
json Gemma3Configuration::encode() const {
  const auto& t = textConfiguration;
  json text{{"model_type", t.modelType},
            {"hidden_size", t.hiddenSize},
            {"num_hidden_layers", t.hiddenLayers},
            {"intermediate_size", t.intermediateSize},
            {"sliding_window", t.slidingWindow},
            {"rope_theta", t.ropeTheta},
            {"rope_local_base_freq", t.ropeLocalBaseFreq}};
  // Scaling that came from the rope parameters is also written under "rope_scaling", the key
  // decode tries first.
  if (t.ropeScaling) text["rope_scaling"] = encodeScalingMap(*t.ropeScaling);
  if (t.finalLogitSoftcapping) text["final_logit_softcapping"] = *t.finalLogitSoftcapping;
  if (t.attentionHeadsValue) text["num_attention_heads"] = *t.attentionHeadsValue;
  if (t.kvHeadsValue) text["num_key_value_heads"] = *t.kvHeadsValue;
  if (t.headDimValue) text["head_dim"] = *t.headDimValue;
  if (t.queryPreAttnScalarValue) text["query_pre_attn_scalar"] = *t.queryPreAttnScalarValue;
  if (t.slidingWindowPattern != 6) text["sliding_window_pattern"] = t.slidingWindowPattern;
  if (t.layerTypes) text["layer_types"] = *t.layerTypes;
  if (t.rmsNormEps != 1e-6f) text["rms_norm_eps"] = t.rmsNormEps;
  const auto& v = visionConfiguration;
  json j{{"text_config", text},
         {"vision_config",
          {{"model_type", v.modelType},
           {"num_hidden_layers", v.hiddenLayers},
           {"hidden_size", v.hiddenSize},
           {"intermediate_size", v.intermediateSize},
           {"num_attention_heads", v.attentionHeads},
           {"patch_size", v.patchSize},
           {"image_size", v.imageSize}}},
         {"model_type", modelType},
         {"mm_tokens_per_image", mmTokensPerImage}};
  if (v.layerNormEps != 1e-6f) j["vision_config"]["layer_norm_eps"] = v.layerNormEps;
  if (quantization) j["quantization"] = quantization->encode();
  if (vocabularySizeValue) j["vocab_size"] = *vocabularySizeValue;
  if (padTokenIdValue) j["pad_token_id"] = *padTokenIdValue;
  return j;
}

// ---- Projector and language model ------------------------------------------------------------------

namespace gemma3vl {

// The weight maps vision width to text width. It is filled with ones only to fix its shape; the
// checkpoint supplies the values.
MultiModalProjector::MultiModalProjector(const Gemma3Configuration& c)
    : patchesPerImage(c.visionConfiguration.imageSize / c.visionConfiguration.patchSize),
      tokensPerSide(c.tokensPerSide()), kernelSize(c.poolingKernel()) {
  registerParameter("mm_input_projection_weight", mmInputProjectionWeight);
  mmInputProjectionWeight = tensor::ones({c.visionConfiguration.hiddenSize, c.textConfiguration.hiddenSize});
  mmSoftEmbNorm = std::make_shared<gemma::RMSNorm>(c.visionConfiguration.hiddenSize, c.visionConfiguration.layerNormEps);
  registerModule("mm_soft_emb_norm", mmSoftEmbNorm);
}

// Averages blocks of patches into soft tokens, normalises them at vision width and projects them
// to the decoder's width: [n, p * p, d] becomes [n, t * t, text width].
Array MultiModalProjector::operator()(const Array& x) const {
  const std::int64_t n = x.shape(0), d = x.shape(2), p = patchesPerImage;
  if (x.ndim() != 3 || x.shape(1) != p * p)
    throw VLMError::processing("The vision features hold " + std::to_string(x.shape(1)) + " patches; the projector pools " +
                               std::to_string(p * p) + ".");
  // Patch l sits at row l / P, column l % P of the grid; pool k × k blocks without padding.
  const std::int64_t t = p / kernelSize, used = t * kernelSize;
  Array grid = tensor::reshape(x, {n, p, p, d});
  // Patches that do not fill a whole block are cut from the bottom and right edges. With 64
  // patches per side and kernel 5, t is 12 and 60 are used, so the last four rows and columns drop
  // out.
  if (used != p) grid = tensor::slice(grid, {0, 0, 0, 0}, {n, used, used, d});
  // Each side is split into t blocks of kernelSize patches; axes 2 and 4 are the positions inside
  // a block, so averaging over them leaves [n, t, t, d].
  Array pooled = tensor::mean(tensor::reshape(grid, {n, t, kernelSize, t, kernelSize, d}), {2, 4});
  Array h = (*mmSoftEmbNorm)(tensor::reshape(pooled, {n, t * t, d}));
  // Cast back so that the projection weight's type does not change the type of the features.
  return tensor::asType(tensor::matmul(h, mmInputProjectionWeight), x.dtype());
}

LanguageModel::LanguageModel(const Gemma3Configuration::TextConfiguration& c)
    : finalLogitSoftcapping(c.finalLogitSoftcapping) {
  model = std::make_shared<Gemma3Model>(decoderConfiguration(c));
  // The output layer is a module of its own even when the checkpoint shares it with the
  // embeddings; sanitize then supplies its weight from the embedding table.
  lmHead = std::make_shared<tn::Linear>(c.hiddenSize, c.vocabularySize, false);
  registerModule("model", model);
  registerModule("lm_head", lmHead);
}

// Embeddings win when both inputs are given. The block of positions that may see each other is
// passed on only with embeddings, since a call with plain ids has no image rows.
Array LanguageModel::operator()(const std::optional<Array>& ids, const std::optional<Array>& embeddings,
                                const std::vector<KVCachePtr>* caches, const std::optional<Array>& together) const {
  if (!ids && !embeddings) throw std::logic_error("Either inputs or inputEmbedding must be provided");
  Array h = embeddings ? model->fromEmbeddings(*embeddings, caches, together) : (*model)(*ids, caches);
  Array logits = (*lmHead)(h);
  // Applied to the finished logits; an absent, zero or negative cap leaves them unchanged.
  if (finalLogitSoftcapping && *finalLogitSoftcapping > 0.0f) logits = gemma4LogitSoftcap(logits, *finalLogitSoftcapping);
  return logits;
}

} // namespace gemma3vl

// ---- Model ---------------------------------------------------------------------------------------

Gemma3::Gemma3(Gemma3Configuration c) : config(std::move(c)) {
  visionTower = std::make_shared<siglip::VisionModel>(config.visionConfiguration.tower());
  languageModel = std::make_shared<gemma3vl::LanguageModel>(config.textConfiguration);
  multiModalProjector = std::make_shared<gemma3vl::MultiModalProjector>(config);
  registerModule("vision_tower", visionTower);
  registerModule("language_model", languageModel);
  registerModule("multi_modal_projector", multiModalProjector);
}

// One entry per decoder layer, each with the same count.
std::vector<std::int64_t> Gemma3::kvHeads() const {
  return std::vector<std::int64_t>(size_t(config.textConfiguration.hiddenLayers), config.textConfiguration.kvHeads());
}

// Only the decoder's layers are offered for adapters; the tower and the projector are not among
// them.
std::vector<tn::ModulePtr> Gemma3::loraLayers() {
  return std::vector<tn::ModulePtr>(languageModel->model->layers.begin(), languageModel->model->layers.end());
}

// Builds one cache per decoder layer, in layer order. Global layers get a regular attention cache,
// the others one limited to the sliding window.
std::vector<KVCachePtr> Gemma3::newCache(const GenerateParameters& parameters) const {
  const auto cacheParameters = parameters.kvCacheParameters();
  const auto& t = config.textConfiguration;
  std::vector<KVCachePtr> caches;
  for (std::int64_t i = 0; i < t.hiddenLayers; ++i) {
    if (t.isGlobalLayer(i)) {
      KVCachePtr cache = makeAttentionKVCache(cacheParameters);
      // The step of 1024 is set only on a KVCacheSimple; whatever other type the parameters select
      // is left as it was made.
      if (auto* simple = dynamic_cast<KVCacheSimple*>(cache.get())) simple->setStep(1024);
      caches.push_back(std::move(cache));
    } else {
      caches.push_back(makeSlidingWindowKVCache(cacheParameters, t.effectiveSlidingWindow()));
    }
  }
  return caches;
}

// Embeds all ids, then swaps the rows at image tokens for projected image features. The output
// keeps the shape of the text embeddings, so callers can slice it by token position. The encoding
// argument may be null, in which case the features are simply not reported.
Array Gemma3::inputEmbeddings(const Array& ids, const std::optional<Array>& pixels,
                              const PrefillParameters* encoding) const {
  Array embeddings = (*languageModel->model->embedTokens)(ids);
  if (!pixels) return embeddings;
  if (!pixels->valid() || pixels->ndim() != 4 || pixels->shape(1) != config.visionConfiguration.numChannels)
    throw VLMError::processing("Image pixels must be [count, 3, height, width].");
  // Rows are counted over the flattened ids, so with several sequences the features are handed out
  // in row order across the batch.
  const std::int64_t d = embeddings.shape(-1), rows = ids.size();
  const std::vector<std::int64_t> tokens = tensor::asType(ids, tensor::int64).toVector<std::int64_t>();
  std::int64_t image = 0;
  for (std::int64_t id : tokens) image += id == imageTokenId;
  if (image == 0) return embeddings; // the image is ignored (the tower is not run)
  // A count the features cannot meet fails before the tower runs.
  const std::int64_t expected = pixels->shape(0) * config.softTokensPerImage();
  if (image != expected) throw Gemma3Error::featureCountMismatch(expected * d, image * d);
  // The tower takes channels last, while the processor's pixels arrive channels first.
  Array channelsLast = tensor::asType(tensor::transpose(*pixels, {0, 2, 3, 1}), embeddings.dtype());
  Array features = (*multiModalProjector)((*visionTower)(channelsLast));
  if (encoding) encoding->encodeImages({features});

  // The soft-token rows take the features in order, divided by the decoder's own embedding scale
  // (√hidden rounded to bfloat16) so that they enter the first layer unchanged; every other row,
  // pad tokens included, keeps its token's embedding as in the published model.
  const Array scaled =
      tensor::divide(features, gemma::embeddingScale(config.textConfiguration.hiddenSize, true, features.dtype()));
  const std::int64_t featureRows = scaled.size() / d;
  // Checked again on what the projector returned, because the gather below indexes one feature row
  // for each image token and would otherwise run past the table or leave features unused.
  if (image != featureRows) throw Gemma3Error::featureCountMismatch(scaled.size(), image * d);
  // Gather rows from [text rows; feature rows].
  std::vector<std::int32_t> source(static_cast<size_t>(rows));
  // k counts the image tokens met so far. For five ids with image tokens at positions 1 and 2,
  // source becomes 0, 5, 6, 3, 4: text rows point at themselves and image rows at the features
  // stored after the five text rows.
  std::int64_t k = 0;
  for (std::int64_t p = 0; p < rows; ++p) {
    const std::int64_t id = tokens[size_t(p)];
    source[size_t(p)] = std::int32_t(id == imageTokenId ? rows + k++ : p);
  }
  // The features are cast to the embeddings' type before joining, so the decoder's input type does
  // not depend on the tower.
  Array table = tensor::concatenate({tensor::reshape(embeddings, {rows, d}),
                                     tensor::asType(tensor::reshape(scaled, {featureRows, d}), embeddings.dtype())},
                                    0);
  return tensor::reshape(tensor::take(table, Array(source, {rows}, tensor::int32), 0), embeddings.shape());
}

// Gives each position the number of its run of image tokens, or -1 for text. Text, image, image,
// text, image becomes -1, 0, 0, -1, 1. A run ends only at another token, so images need a token
// between them to be numbered apart.
std::vector<std::int64_t> Gemma3::imageRuns(const Array& ids) {
  const std::vector<std::int64_t> tokens = tensor::asType(ids, tensor::int64).toVector<std::int64_t>();
  std::vector<std::int64_t> runs(tokens.size(), -1);
  std::int64_t count = -1;
  for (size_t p = 0; p < tokens.size(); ++p)
    if (tokens[p] == imageTokenId) runs[p] = (p > 0 && tokens[p - 1] == imageTokenId) ? count : ++count;
  return runs;
}

// Builds a square mask for positions start to end, true where both positions belong to the same
// run. For runs -1, 0, 0, -1 the true cells are the 2 x 2 block at rows and columns 1 and 2.
std::optional<Array> Gemma3::imagesTogether(const std::vector<std::int64_t>& runs, std::int64_t start, std::int64_t end) {
  bool any = false;
  for (std::int64_t p = start + 1; p < end && !any; ++p) any = runs[size_t(p)] >= 0 && runs[size_t(p)] == runs[size_t(p - 1)];
  // A range without two neighbours of one run gets no mask: a lone soft token has nothing to look
  // ahead to, and the quadratic block is not built for plain text.
  if (!any) return std::nullopt;
  const std::int64_t n = end - start;
  std::vector<std::uint8_t> block(size_t(n * n), 0);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j)
      block[size_t(i * n + j)] = runs[size_t(start + i)] >= 0 && runs[size_t(start + i)] == runs[size_t(start + j)];
  return Array(block, {n, n}, tensor::bool_);
}

// Feeds the prompt to the decoder in chunks and returns the logits of the last call. State from an
// earlier turn is not used.
PrepareResult Gemma3::prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>&,
                              const PrefillParameters& prefill) {
  Array ids = batchedTokens(input.text.tokens);
  const std::int64_t total = ids.shape(-1);
  if (total < 1) throw VLMError::processing("The prompt holds no tokens.");
  // An empty cache list is passed on as null, which means the decoder runs without caches.
  const std::vector<KVCachePtr>* list = caches.empty() ? nullptr : &caches;
  std::optional<Array> embeddings;
  // An image's soft tokens see one another in both directions, as the published model reads
  // them: each run of soft tokens is one image, and a chunk never ends inside one.
  std::vector<std::int64_t> image;
  // Done once for the whole prompt before chunking, so the tower runs a single time and the chunks
  // only slice its result. Without an image, image stays empty and the chunks are plain id slices.
  if (input.image) {
    embeddings = inputEmbeddings(ids, input.image->pixels, &prefill);
    image = imageRuns(ids);
  }
  // Slices along the token axis, and cuts the run mask to the same range so that its sides match
  // the chunk.
  auto run = [&](std::int64_t start, std::int64_t end) {
    if (embeddings)
      return (*languageModel)(std::nullopt, tensor::slice(*embeddings, 1, start, end), list, imagesTogether(image, start, end));
    return (*languageModel)(tensor::slice(ids, 1, start, end), std::nullopt, list);
  };
  // The chunks' own bounds move to the start of an image they would cut (or past its end when the
  // image began before the chunk); what they leave goes to the next chunk or the final call.
  std::int64_t done = 0;
  const std::int64_t consumed = prefill.forEachChunk(
      total, 1, 512, std::nullopt,
      [&](std::int64_t, std::int64_t end) {
        // A cut falls inside an image when the tokens on both sides of the bound carry the same
        // run number. Comparing with -1 first keeps neighbouring text tokens from counting as a
        // run.
        if (!image.empty() && end < total && image[size_t(end)] >= 0 && image[size_t(end)] == image[size_t(end - 1)]) {
          std::int64_t first = end - 1;
          while (first > 0 && image[size_t(first - 1)] == image[size_t(end)]) --first;
          // Take an image at positions 500 to 755 and a proposed end of 512: with done at 0, the
          // chunk ends at 500 and the image starts the next one. If done is already 500, moving
          // back would leave an empty chunk, so the end moves forward to 756 instead. Stopping at
          // total - 1 leaves a token for the final call, which has to produce logits.
          if (first > done) end = first;
          else
            while (end < total - 1 && image[size_t(end)] == image[size_t(end - 1)]) ++end;
        }
        // An earlier chunk that was extended past its image may already cover this one; running it
        // again would put the same positions into the caches twice.
        if (end <= done) return;
        run(done, end);
        done = end;
        // Starts evaluating the caches after each chunk, so the lazy graph does not grow over the
        // whole prompt.
        tensor::asyncEval(cacheArrays(caches));
      },
      prefill.cancellation);
  // Waits for the chunks' cache contents before the final call builds on them.
  if (consumed > 0) tensor::eval(cacheArrays(caches));
  // Starts at done and not at consumed, because moved bounds can leave the two apart; starting at
  // consumed could skip tokens or repeat them.
  LMOutput out(run(done, total));
  prefill.finishPrompt({out.logits}, consumed, total);
  return PrepareResult{std::nullopt, std::move(out)};
}

// Continues from ids alone: the image reaches later steps through the caches that prepare filled,
// so no pixels or run mask are needed here.
LMOutput Gemma3::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return LMOutput((*languageModel)(batchedTokens(input.tokens), std::nullopt, caches.empty() ? nullptr : &caches));
}

// Brings checkpoint keys to the names registered by the constructor, fills in a shared output
// layer, drops stored rotary frequencies and leaves the tower's own adjustments to SigLIP.
// Renaming comes first because the later steps look keys up by their new names.
tn::ArrayMap Gemma3::sanitize(tn::ArrayMap weights) const {
  // transformers' module names, and the tower as its save_pretrained writes it (no "vision_model.").
  tn::ArrayMap renamed;
  // At most one prefix is replaced per key: "model.language_model.layers.0" becomes
  // "language_model.model.layers.0", and a key that matches none keeps its name.
  for (auto& [key, value] : weights) {
    std::string name = key;
    for (const auto& [native, ours] : {std::pair<std::string, std::string>{"model.language_model.", "language_model.model."},
                                       {"model.vision_tower.", "vision_tower."},
                                       {"model.multi_modal_projector.", "multi_modal_projector."},
                                       {"lm_head.", "language_model.lm_head."}})
      if (name.starts_with(native)) {
        name = ours + name.substr(native.size());
        break;
      }
    // Runs after the prefix table, so "model.vision_tower.encoder" first becomes
    // "vision_tower.encoder" and then "vision_tower.vision_model.encoder". The 13 is the length of
    // "vision_tower.".
    if (name.starts_with("vision_tower.") && !name.starts_with("vision_tower.vision_model."))
      name = "vision_tower.vision_model." + name.substr(13);
    // Two source keys can end up with one name when a checkpoint mixes both spellings; this is
    // refused because keeping either would silently discard the other.
    if (!renamed.emplace(name, value).second)
      throw VLMError::processing("The checkpoint holds two tensors for \u201c" + name + "\u201d.");
  }
  weights = std::move(renamed);
  // A missing output weight means it is shared with the embedding table. The scales and biases of
  // a quantized table are copied too, since its packed weight cannot be read without them.
  if (!weights.count("language_model.lm_head.weight") && weights.count("language_model.model.embed_tokens.weight"))
    for (const char* suffix : {"weight", "scales", "biases"}) {
      auto it = weights.find(std::string("language_model.model.embed_tokens.") + suffix);
      if (it != weights.end()) weights[std::string("language_model.lm_head.") + suffix] = it->second;
    }
  // Rotary frequencies are computed from the configuration and are not parameters here. The
  // iterator is taken from erase because the erased one is no longer valid.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos ? weights.erase(it) : std::next(it);
  return siglip::VisionModel::sanitize(std::move(weights));
}

} // namespace pellucor

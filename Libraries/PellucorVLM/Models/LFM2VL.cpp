/*
 * Builds and runs a vision-language model: a patch encoder, a projector to the text width, and a
 * decoder that mixes attention and convolution layers. Configuration decoding settles the
 * attention layers and checks the sizes that the constructors later rely on. For a prompt, prepare
 * works out each image's patch grid, inputEmbeddings encodes the patches and puts the projected
 * rows in place of the image tokens, and the decoder runs over the result in chunks while filling
 * the caches. Later steps go through forward with token ids alone. Checkpoint names are rewritten
 * to the registered module names before weights are loaded.
 */
#include "PellucorVLM/Models/LFM2VL.h"
#include "PellucorLLM/Models/PreNormDecoder.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Models/Interpolation.h"
#include "PellucorCommon/Utilities/StringReplace.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include "Tensor/Primitive.h"

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;
using GridShapes = std::vector<std::pair<std::int64_t, std::int64_t>>;

namespace {

using vlmconfig::nested;

} // namespace

// ---- Configuration -------------------------------------------------------------------------------

std::int64_t LFM2VLConfiguration::VisionConfiguration::positionEmbeddingSize() const {
  // The root is cut down to a whole number: 256 patches give 16, while 200 give 14. decode refuses
  // the second case because 14 · 14 is not 200, so a decoded configuration has an exact root here.
  return std::int64_t(std::sqrt(double(numPatches())));
}

// The first flag that is present decides, even when it is false: the top-level "tie_embedding",
// then the top-level "tie_word_embeddings", then the text record's two in the same order. A
// top-level false therefore beats a text record's true. With no flag at all the head is tied.
bool LFM2VLConfiguration::tiedEmbeddings() const {
  for (const auto& flag : {tieEmbeddingValue, tieWordEmbeddingsValue, textConfiguration.tieEmbedding,
                           textConfiguration.tieWordEmbeddings})
    if (flag) return *flag;
  return true;
}

// Works in three stages: the text record, the vision record and the top-level keys are read first,
// and the checks that combine them come last. Defaults of the optional values are not stored; the
// accessors apply them, which lets encode tell a given value from an absent one.
LFM2VLConfiguration LFM2VLConfiguration::decode(const json& j) {
  requireObject(j);
  LFM2VLConfiguration c;
  // Absent records, and keys absent from them, take the published defaults: Lfm2Config's for the
  // text (as the text zoo's record reads them), Siglip2VisionConfig's for the tower. The sizes
  // written null are refused, as the types those configurations check refuse them.
  using vlmconfig::refuseNull;
  c.textConfiguration = nested(j, "text_config", [](const json& t) {
    TextConfiguration r;
    r.modelType = readString(t, "model_type", "lfm2");
    refuseNull(t, {"hidden_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads", "vocab_size"});
    json filled = t;
    // The default is put into a copy before the shared reader sees it; the record as it was
    // written stays untouched in t.
    if (!find(t, "norm_eps")) filled["norm_eps"] = 1e-5;
    // This record has no maximum length: whatever stands under that key is not read.
    filled.erase("max_position_embeddings");
    // The shared reader takes "rope_parameters" before "rope_theta"; a first pass without the
    // parameters reports a bad rotary base first, as this record reads them.
    json withoutRopeParameters = filled;
    withoutRopeParameters.erase("rope_parameters");
    // The result is dropped on purpose: this pass is run for the errors it throws, and the next
    // line does the reading that counts.
    LFM2Configuration::decode(withoutRopeParameters);
    r.decoder = LFM2Configuration::decode(filled);
    r.decoder.modelType = "lfm2";
    // The attention layers, as the published configuration derives them: the "full_attention"
    // entries of "layer_types" (any other string, and every layer past the list's end, is a
    // convolution layer), else "full_attn_idxs" as given (entries outside the stack never
    // match), else every layer.
    std::vector<std::int64_t> attention;
    const std::int64_t layers = r.decoder.hiddenLayers;
    if (r.decoder.layerTypes) {
      for (std::int64_t i = 0; i < layers && i < std::int64_t(r.decoder.layerTypes->size()); ++i)
        if ((*r.decoder.layerTypes)[size_t(i)] == "full_attention") attention.push_back(i);
    } else if (r.decoder.fullAttnIdxsValue) {
      // Keeps the order of the list and drops repeats and indices outside the stack: with 16
      // layers, [2, 5, 2, 40] becomes [2, 5].
      for (std::int64_t i : *r.decoder.fullAttnIdxsValue)
        if (i >= 0 && i < layers && std::find(attention.begin(), attention.end(), i) == attention.end())
          attention.push_back(i);
    } else {
      // The extra bound on i keeps an absurd layer count from filling memory here, since
      // validateModelConfiguration is called only after all records are read.
      for (std::int64_t i = 0; i < layers && i <= maximumLayerCount; ++i) attention.push_back(i);
    }
    // From here on the index list is the one statement of which layers attend. Clearing layerTypes
    // keeps a second, possibly differing one from surviving beside it.
    r.decoder.fullAttnIdxsValue = std::move(attention);
    r.decoder.layerTypes.reset();
    r.tieWordEmbeddings = vlmconfig::optionalBool(t, "tie_word_embeddings");
    r.tieEmbedding = vlmconfig::optionalBool(t, "tie_embedding");
    // The raw record is kept for encode, so the filled-in epsilon and the derived attention list
    // do not show up in what is written back.
    r.written = t.dump();
    return r;
  }, true);
  c.visionConfiguration = nested(j, "vision_config", [](const json& v) {
    VisionConfiguration r;
    r.modelType = readString(v, "model_type", "siglip2_vision_model");
    refuseNull(v, {"num_channels", "patch_size", "num_patches"});
    r.hiddenSize = readIntNotNull(v, "hidden_size", 768);
    r.intermediateSize = readIntNotNull(v, "intermediate_size", 3072);
    r.numHiddenLayers = readIntNotNull(v, "num_hidden_layers", 12);
    r.numAttentionHeads = readIntNotNull(v, "num_attention_heads", 12);
    r.numChannelsValue = readOptionalInt(v, "num_channels");
    r.imageSizeValue = readOptionalInt(v, "image_size");
    r.patchSizeValue = readOptionalInt(v, "patch_size");
    r.numPatchesValue = readOptionalInt(v, "num_patches");
    r.layerNormEpsValue = vlmconfig::optionalFloat(v, "layer_norm_eps");
    return r;
  }, true);
  c.modelType = readString(j, "model_type", "lfm2_vl");
  c.downsampleFactorValue = readOptionalInt(j, "downsample_factor");
  c.imageTokenIdValue = readOptionalInt(j, "image_token_id");
  c.projectorBiasValue = vlmconfig::optionalBool(j, "projector_bias");
  c.projectorHiddenSizeValue = readOptionalInt(j, "projector_hidden_size");
  c.projectorUseLayernormValue = vlmconfig::optionalBool(j, "projector_use_layernorm");
  c.visionFeatureLayerValue = readOptionalInt(j, "vision_feature_layer");
  c.doImageSplittingValue = vlmconfig::optionalBool(j, "do_image_splitting");
  c.maxImageTokensValue = readOptionalInt(j, "max_image_tokens");
  c.maxNumPatchesValue = readOptionalInt(j, "max_num_patches");
  c.minImageTokensValue = readOptionalInt(j, "min_image_tokens");
  c.minTilesValue = readOptionalInt(j, "min_tiles");
  c.useThumbnailValue = vlmconfig::optionalBool(j, "use_thumbnail");
  c.tieWordEmbeddingsValue = vlmconfig::optionalBool(j, "tie_word_embeddings");
  c.tieEmbeddingValue = vlmconfig::optionalBool(j, "tie_embedding");

  // Sizes the model is built and run with, refused before anything is allocated.
  c.textConfiguration.decoder.validateModelConfiguration();
  const auto& v = c.visionConfiguration;
  // The order of the checks below matters: the lower bounds come first because the divisibility
  // test would otherwise divide by a head count of zero.
  requireLayerCount(v.numHiddenLayers, "vision_config.num_hidden_layers");
  for (auto [value, key] : {std::pair{v.hiddenSize, "vision_config.hidden_size"},
                            std::pair{v.intermediateSize, "vision_config.intermediate_size"},
                            std::pair{v.numAttentionHeads, "vision_config.num_attention_heads"},
                            std::pair{v.patchSize(), "vision_config.patch_size"},
                            std::pair{v.numChannels(), "vision_config.num_channels"},
                            std::pair{v.numPatches(), "vision_config.num_patches"}})
    requireAtLeast(value, 1, key);
  // Each head takes an equal share of the width, for example 768 / 12 = 64.
  if (v.hiddenSize % v.numAttentionHeads != 0)
    throw DecodingError("vision_config.num_attention_heads", "hidden_size must be a multiple of num_attention_heads");
  // The learned positions are reshaped to a g × g grid before they are resized, so the table must
  // hold exactly g · g rows.
  if (v.positionEmbeddingSize() * v.positionEmbeddingSize() != v.numPatches())
    throw DecodingError("vision_config.num_patches", "the position table must be a square grid");
  requireAtLeast(c.downsampleFactor(), 1, "downsample_factor");
  requireAtLeast(c.projectorHiddenSize(), 1, "projector_hidden_size");
  // The shapes checked from here on are those of the position table, the encoder's feed-forward
  // weights, the patch embedding, and the projector's first and second linear layers.
  checkedElements({v.numPatches(), v.hiddenSize}, "vision_config.num_patches");
  checkedElements({v.hiddenSize, v.intermediateSize}, "vision_config.intermediate_size");
  checkedElements({v.hiddenSize, v.patchSize(), v.patchSize(), v.numChannels()}, "vision_config.patch_size");
  checkedElements({c.downsampleFactor(), c.downsampleFactor(), v.hiddenSize, c.projectorHiddenSize()}, "projector_hidden_size");
  checkedElements({c.projectorHiddenSize(), c.textConfiguration.decoder.hiddenSize}, "projector_hidden_size");
  return c;
}

// The text record is replayed from its saved text, while the vision record and the top level are
// rebuilt from fields. Optional values are written only when they were given.
json LFM2VLConfiguration::encode() const {
  const auto& v = visionConfiguration;
  json vision{{"model_type", v.modelType}, {"hidden_size", v.hiddenSize}, {"intermediate_size", v.intermediateSize},
              {"num_hidden_layers", v.numHiddenLayers}, {"num_attention_heads", v.numAttentionHeads}};
  if (v.numChannelsValue) vision["num_channels"] = *v.numChannelsValue;
  if (v.imageSizeValue) vision["image_size"] = *v.imageSizeValue;
  if (v.patchSizeValue) vision["patch_size"] = *v.patchSizeValue;
  if (v.numPatchesValue) vision["num_patches"] = *v.numPatchesValue;
  if (v.layerNormEpsValue) vision["layer_norm_eps"] = *v.layerNormEpsValue;
  json out{{"text_config", json::parse(textConfiguration.written)}, {"vision_config", vision}, {"model_type", modelType}};
  // An empty optional leaves its key out, so decoding the output again falls back to the same
  // default.
  auto put = [&](const char* key, const auto& value) {
    if (value) out[key] = *value;
  };
  put("downsample_factor", downsampleFactorValue);
  put("image_token_id", imageTokenIdValue);
  put("projector_bias", projectorBiasValue);
  put("projector_hidden_size", projectorHiddenSizeValue);
  put("projector_use_layernorm", projectorUseLayernormValue);
  put("vision_feature_layer", visionFeatureLayerValue);
  put("do_image_splitting", doImageSplittingValue);
  put("max_image_tokens", maxImageTokensValue);
  put("max_num_patches", maxNumPatchesValue);
  put("min_image_tokens", minImageTokensValue);
  put("min_tiles", minTilesValue);
  put("use_thumbnail", useThumbnailValue);
  put("tie_word_embeddings", tieWordEmbeddingsValue);
  put("tie_embedding", tieEmbeddingValue);
  return out;
}

namespace lfm2vl {

// ---- Vision --------------------------------------------------------------------------------------

std::int64_t encoderLayerCount(std::int64_t n, std::int64_t v) {
  // Gives how many of the n encoder layers must run to produce the hidden state that v selects,
  // with negative values counted from the end. With n = 12: -1 gives 12, -2 gives 11, -12 gives 1,
  // 0 gives 1 and 5 gives 6. A v outside the stack, such as 12 or -13, gives all 12.
  if (v == -1) return n;
  if (v >= 0) return v < n ? v + 1 : n;
  const std::int64_t j = v + n;
  return j < 0 ? n : j + 1;
}

// A patch arrives already flattened, so its embedding is a linear layer and not a convolution: 3
// channels and 16 × 16 pixels make 768 inputs. The registered names must match what checkpointName
// produces.
VisionEmbeddings::VisionEmbeddings(const LFM2VLConfiguration::VisionConfiguration& c)
    : positionEmbeddingSize(c.positionEmbeddingSize()) {
  patchEmbedding = std::make_shared<tn::Linear>(c.numChannels() * c.patchSize() * c.patchSize(), c.hiddenSize, true);
  positionEmbedding = std::make_shared<tn::Embedding>(c.numPatches(), c.hiddenSize);
  registerModule("patch_embedding", patchEmbedding);
  registerModule("position_embedding", positionEmbedding);
}

// Fits the learned g × g position grid to each image's own h × w patch grid. Every image gets
// maxLength rows, so the results stack to [images, maxLength, width]. The caller must ensure that
// h · w is not above maxLength; VisionModel tests this before the call.
Array VisionEmbeddings::resizePositionalEmbeddings(const Array& grid, const GridShapes& shapes, std::int64_t maxLength) {
  const std::int64_t width = grid.shape(2);
  Array channelsFirst = tensor::expandDims(tensor::transpose(grid, {2, 0, 1}), 0);
  std::vector<Array> rows;
  for (const auto& [h, w] : shapes) {
    // Bilinear and antialiased, as the published model resizes its learned grid.
    Array r = bilinearInterpolate(channelsFirst, InterpolationSize{h, w}, true);
    // Flattens the grid row by row to [h · w, width], so patch (r, c) takes row r · w + c. The
    // patches must come in that order.
    r = tensor::transpose(tensor::reshape(r, {width, h * w}), {1, 0});
    // The rows left over repeat the image's first position so that all images have equal length: a
    // 10 × 20 grid in 256 slots gets 200 real rows and 56 copies. The encoder's mask keeps the
    // padding slots from influencing the real patches.
    if (h * w < maxLength)
      r = tensor::concatenate({r, tensor::broadcastTo(tensor::slice(r, 0, 0, 1), {maxLength - h * w, width})}, 0);
    rows.push_back(r);
  }
  return tensor::stack(rows, 0);
}

Array VisionEmbeddings::operator()(const Array& pixels, const GridShapes& shapes) const {
  Array patches = (*patchEmbedding)(tensor::asType(pixels, patchEmbedding->weight.dtype()));
  const std::int64_t g = positionEmbeddingSize;
  // Looked up rather than read, so that a quantized table works too.
  Array table = (*positionEmbedding)(tensor::arange(0, int(g * g), 1));
  Array grid = tensor::reshape(table, {g, g, -1});
  // The positions are cast to the patches' type so that the sum keeps that type.
  return tensor::add(patches, tensor::asType(resizePositionalEmbeddings(grid, shapes, pixels.shape(1)), patches.dtype()));
}

// Only the layers up to the selected feature layer are built, so the tower has no unused layers
// after it. The final normalisation is applied to that layer's output whichever layer was chosen.
VisionModel::VisionModel(const LFM2VLConfiguration::VisionConfiguration& c, std::int64_t visionFeatureLayer)
    : modelType(c.modelType), patchInputs(c.numChannels() * c.patchSize() * c.patchSize()) {
  embeddings = std::make_shared<VisionEmbeddings>(c);
  siglip::VisionConfiguration layers;
  layers.hiddenSize = c.hiddenSize;
  layers.hiddenLayers = encoderLayerCount(c.numHiddenLayers, visionFeatureLayer);
  layers.intermediateSize = c.intermediateSize;
  layers.attentionHeads = c.numAttentionHeads;
  layers.layerNormEps = c.layerNormEps();
  encoder = std::make_shared<siglip::Encoder>(layers);
  postLayernorm = std::make_shared<tn::LayerNorm>(c.hiddenSize, c.layerNormEps());
  registerModule("embeddings", embeddings);
  registerModule("encoder", encoder);
  registerModule("post_layernorm", postLayernorm);
}

Array VisionModel::operator()(const Array& pixels, const GridShapes& shapes) const {
  const tensor::TwoBytePromptInput twoBytes; // the tower's products keep a prompt's input on two bytes
  // The rank is tested first because the other tests read axes 0 and 2. There must be one grid per
  // image, and each patch must have exactly the flattened size the embedding expects.
  if (pixels.ndim() != 3 || pixels.shape(0) != std::int64_t(shapes.size()) || pixels.shape(2) != patchInputs)
    throw VLMError::processing("The image patches do not fit the vision encoder.");
  for (const auto& [h, w] : shapes)
    if (h < 1 || w < 1 || h > pixels.shape(1) || w > pixels.shape(1) || h * w > pixels.shape(1))
      throw VLMError::processing("An image's patch grid does not fit its patch slots.");
  Array e = tensor::asType((*embeddings)(pixels, shapes), embeddings->patchEmbedding->weight.dtype());
  // The padding slots after an image's own patches are no keys of its patches, as the published
  // tower masks them; without padding there is nothing to mask.
  const std::int64_t slots = pixels.shape(1);
  std::vector<std::uint8_t> real;
  bool padded = false;
  // Writes one row of slots per image, in the order of shapes: a 3 × 4 grid in 16 slots gives 12
  // ones and then 4 zeros. The rows come out right only because no grid exceeds its slots, which
  // was tested above.
  for (const auto& [h, w] : shapes) {
    real.insert(real.end(), size_t(h * w), 1);
    real.insert(real.end(), size_t(slots - h * w), 0);
    padded = padded || h * w < slots;
  }
  // The two axes of length 1 spread the mask over all heads and all queries. Padding slots are
  // hidden as keys but still produce outputs of their own, which inputEmbeddings cuts off
  // afterwards.
  const auto mask = padded ? tensor::fast::AttentionMask::array(Array(real, {std::int64_t(shapes.size()), 1, 1, slots}, tensor::bool_))
                           : tensor::fast::AttentionMask::none();
  return (*postLayernorm)((*encoder)(e, mask));
}

// Joins each d × d block of [n, rows, columns, c] into one cell with c · d · d features, ordered
// by row offset, then column offset, then feature. Sides that are no multiple of d are filled with
// zeros at the bottom and right: with d = 2, a 5 × 7 grid becomes 6 × 8 and gives 3 × 4 cells.
Array pixelUnshuffle(Array x, std::int64_t d) {
  const std::int64_t n = x.shape(0), c = x.shape(3);
  for (int axis : {1, 2})
    if (x.shape(axis) % d != 0) {
      // The shape is read afresh for each axis, so the column padding also covers the rows that
      // were just added.
      tensor::Shape extra = x.shape();
      extra[size_t(axis)] = d - x.shape(axis) % d;
      x = tensor::concatenate({x, tensor::zeros(extra, x.dtype())}, axis);
    }
  const std::int64_t d1 = x.shape(1), d2 = x.shape(2);
  // A reshape can only join neighbouring axes. Columns are joined to the features first; the
  // transpose then brings the rows next to the features so that they can be joined too, and the
  // last transpose restores the order of rows before columns.
  x = tensor::reshape(x, {n, d1, d2 / d, c * d});
  x = tensor::transpose(x, {0, 2, 1, 3});
  x = tensor::reshape(x, {n, d2 / d, d1 / d, c * d * d});
  return tensor::transpose(x, {0, 2, 1, 3});
}

// The input width is that of a joined block: with a vision width of 768 and a factor of 2 it is
// 3072. The normalisation stays null when the configuration turns it off, and the call operator
// tests for that.
Projector::Projector(const LFM2VLConfiguration& c) {
  const std::int64_t d = c.downsampleFactor();
  const std::int64_t in = c.visionConfiguration.hiddenSize * d * d;
  if (c.projectorUseLayernorm()) layerNorm = std::make_shared<tn::LayerNorm>(in, 1e-5f);
  linear1 = std::make_shared<tn::Linear>(in, c.projectorHiddenSize(), c.projectorBias());
  linear2 = std::make_shared<tn::Linear>(c.projectorHiddenSize(), c.textConfiguration.decoder.hiddenSize, c.projectorBias());
  registerModule("layer_norm", layerNorm);
  registerModule("linear_1", linear1);
  registerModule("linear_2", linear2);
}

Array Projector::operator()(const Array& x) const {
  Array h = layerNorm ? (*layerNorm)(x) : x;
  return (*linear2)(tn::gelu((*linear1)(h)));
}

// Holds the tower and the projector together so that both can be loaded on demand as one unit. The
// names registered here are the same two that LFM2VL registers and that modelComponents lists.
Vision::Vision(const LFM2VLConfiguration& c) {
  visionTower = std::make_shared<VisionModel>(c.visionConfiguration, c.visionFeatureLayer());
  projector = std::make_shared<Projector>(c);
  registerModule("vision_tower", visionTower);
  registerModule("multi_modal_projector", projector);
}

// ---- Language ------------------------------------------------------------------------------------

LanguageModel::LanguageModel(const LFM2VLConfiguration::TextConfiguration& t, bool tied) {
  const LFM2Configuration& c = t.decoder;
  const std::vector<std::int64_t> attention = c.fullAttnIdxs();
  const std::set<std::int64_t> isAttention(attention.begin(), attention.end());
  const LFM2MixerShape shape = c.mixerShape();
  std::vector<std::shared_ptr<LFM2DecoderLayer>> layers;
  // Convolution layers keep a head count of 0, so the list has one entry per layer whatever the
  // layer's type.
  kvHeads.assign(size_t(c.hiddenLayers), 0);
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) {
    auto ff = std::make_shared<LFM2MLP>(c.blockDim(), c.rawFeedForwardDim(), c.blockMultipleOf, c.blockAutoAdjustFFDim,
                                        c.blockFFNDimMultiplier);
    layers.push_back(std::make_shared<LFM2DecoderLayer>(shape, i, isAttention.count(i) != 0, ff));
    if (isAttention.count(i)) kvHeads[size_t(i)] = c.kvHeads;
  }
  model = std::make_shared<LFM2ModelInner>(c.vocabularySize, c.hiddenSize, c.normEps, std::move(layers), attention);
  registerModule("model", model);
  // With tied embeddings the pointer stays null, and vocabularyLogits tests exactly that to choose
  // between the head and the embedding table.
  if (!tied) lmHead = std::make_shared<tn::Linear>(c.hiddenSize, c.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array LanguageModel::vocabularyLogits(const Array& hidden) const {
  return lmHead ? (*lmHead)(hidden) : model->embedTokens->asLinear(hidden);
}

} // namespace lfm2vl

// ---- Model ---------------------------------------------------------------------------------------

LFM2VL::LFM2VL(LFM2VLConfiguration configuration) : config(std::move(configuration)) {
  // The Vision object is only a temporary: its two modules are shared pointers, kept and
  // registered by the model itself.
  lfm2vl::Vision vision(config);
  visionTower = vision.visionTower;
  multiModalProjector = vision.projector;
  languageModel = std::make_shared<lfm2vl::LanguageModel>(config.textConfiguration, config.tiedEmbeddings());
  registerModule("vision_tower", visionTower);
  registerModule("multi_modal_projector", multiModalProjector);
  registerModule("language_model", languageModel);
  // The loader holds its own copy of the configuration and so does not depend on the model object
  // when it runs.
  onDemandVision = std::make_shared<OnDemandComponent<lfm2vl::Vision>>(
      ModelComponent::vision(), [c = config] { return std::make_shared<lfm2vl::Vision>(c); });
}

std::vector<tn::ModulePtr> LFM2VL::loraLayers() {
  std::vector<tn::ModulePtr> layers;
  // Only decoder layers are offered for adapters; the tower and the projector are left out.
  for (const auto& layer : languageModel->model->layers) layers.push_back(layer);
  return layers;
}

std::map<ModelComponent, std::vector<CheckpointComponent>> LFM2VL::modelComponents() const {
  // Both modules belong to one component because inputEmbeddings needs them as a pair and loads
  // both as soon as either is absent.
  return {{ModelComponent::vision(), CheckpointComponent::modules({"vision_tower", "multi_modal_projector"})}};
}

// Attention and convolution layers need different caches, so the same index list that built the
// stack is used again here. A causal convolution over k inputs needs the k - 1 before the current
// one, hence the subtraction: a length of 3 keeps 2.
std::vector<KVCachePtr> LFM2VL::newCache(const GenerateParameters& parameters) const {
  const auto attention = config.textConfiguration.decoder.fullAttnIdxs();
  return LFM2RuntimeSupport::makeHybridCache(config.textConfiguration.decoder.hiddenLayers,
                                            std::set<std::int64_t>(attention.begin(), attention.end()),
                                            config.textConfiguration.decoder.convLCache - 1,
                                            parameters.kvCacheParameters(),
                                            config.textConfiguration.decoder.hiddenSize /
                                                config.textConfiguration.decoder.attentionHeads);
}

// Returns the token embeddings, with image rows in place of the image tokens when pixels are
// given. Without pixels the ids are not scanned, so image tokens in the text keep their ordinary
// embeddings. The number of image tokens must equal the number of projected rows of all images
// together.
Array LFM2VL::inputEmbeddings(const Array& idsIn, const std::optional<Array>& pixels, const GridShapes& shapes,
                              const PrefillParameters* encoding) {
  Array ids = idsIn.ndim() == 1 ? tensor::expandDims(idsIn, 0) : idsIn;
  Array e = (*languageModel->model->embedTokens)(ids);
  if (e.ndim() == 2) e = tensor::expandDims(e, 0);
  if (!pixels) return e;
  std::shared_ptr<lfm2vl::VisionModel> tower = visionTower;
  std::shared_ptr<lfm2vl::Projector> projector = multiModalProjector;
  // The local pointers keep the loaded modules alive until this call ends, although the loaded
  // object itself goes out of scope at the end of the block.
  if (!tower || !projector) {
    auto loaded = onDemandVision->load();
    tower = loaded->visionTower;
    projector = loaded->projector;
  }
  Array features = (*tower)(*pixels, shapes);
  const std::int64_t d = config.downsampleFactor();
  std::vector<Array> perImage;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const auto [h, w] = shapes[i];
    // Drops the padding slots and restores the image's own grid, which the block joining needs.
    // With d = 2, a 10 × 13 grid is padded to 10 × 14 and yields 5 · 7 = 35 rows; the prompt must
    // hold 35 image tokens for that image.
    Array f = tensor::reshape(tensor::slice(tensor::slice(features, 0, std::int64_t(i), std::int64_t(i) + 1), 1, 0, h * w),
                              {1, h, w, -1});
    if (d > 1) f = lfm2vl::pixelUnshuffle(f, d);
    f = (*projector)(f);
    perImage.push_back(tensor::reshape(f, {-1, f.shape(-1)}));
  }
  // The rows follow the order of shapes, so the first image tokens in the prompt take the first
  // image's rows.
  Array imageFeatures = perImage.size() == 1 ? perImage[0] : tensor::concatenate(perImage, 0);
  if (encoding) encoding->encodeImages({imageFeatures});

  const std::vector<std::int64_t> flat = tensor::asType(ids, tensor::int64).toVector<std::int64_t>();
  const auto total = std::int64_t(flat.size()), rows = imageFeatures.shape(0), hidden = e.shape(-1);
  // Builds one index per position into a table that holds the text rows first and the image rows
  // after them. For four ids whose second and third are image tokens, the result is [0, 4, 5, 3].
  std::vector<std::int32_t> source(static_cast<size_t>(total));
  std::int64_t count = 0;
  for (std::int64_t p = 0; p < total; ++p)
    source[size_t(p)] = flat[size_t(p)] == config.imageTokenIndex() ? std::int32_t(total + count++) : std::int32_t(p);
  // Must come before the rows are taken: with more image tokens than features, the indices would
  // point past the end of the table.
  if (count != rows)
    throw VLMError::processing("Image features and image tokens do not match: tokens " + std::to_string(count) +
                               ", features " + std::to_string(rows) +
                               ". The processor expanded the placeholder with the tokenizer's id while the model scans "
                               "for image_token_id " +
                               std::to_string(config.imageTokenIndex()) + ".");
  if (e.shape(0) != 1) throw VLMError::processing("Images are supported for one sequence at a time.");
  // The features are cast to the embeddings' type, so the joined table keeps the type the decoder
  // gets for plain text.
  Array table = tensor::concatenate({tensor::reshape(e, {total, hidden}), tensor::asType(imageFeatures, e.dtype())}, 0);
  return tensor::reshape(tensor::take(table, Array(source, {total}, tensor::int32), 0), e.shape());
}

// Runs the whole prompt, images included, and returns the output for it with no tokens left over.
// The state argument is not used.
PrepareResult LFM2VL::prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>&,
                              const PrefillParameters& prefill) {
  std::optional<Array> pixels;
  GridShapes shapes;
  if (input.image && input.image->pixels.valid()) {
    pixels = input.image->pixels;
    if (pixels->ndim() != 3) throw VLMError::processing("The image patches must be [images, patches, values].");
    if (input.image->frames && !input.image->frames->empty()) {
      // One grid per entry, taken from its height and width; the time value is not read.
      for (const THW& f : *input.image->frames) shapes.emplace_back(f.h, f.w);
    } else {
      const std::int64_t x = pixels->shape(1);
      // Without grids a single image is assumed to be square: 1024 patches give 32 × 32. The root
      // is rounded down, so squaring it again is what exposes a count such as 1000, where 31 · 31
      // = 961.
      const auto side = std::int64_t(std::sqrt(double(x)));
      if (side * side != x || pixels->shape(0) != 1)
        throw VLMError::processing("Image patches without patch grids must form one square grid.");
      shapes.emplace_back(side, side);
    }
  }
  // The images are encoded and merged once for the whole prompt, before it is cut into chunks, so
  // a chunk border may fall inside an image's run.
  const Array embeddings = inputEmbeddings(input.text.tokens, pixels, shapes, &prefill);
  const std::vector<KVCachePtr>* cacheList = caches.empty() ? nullptr : &caches;
  return withPreparedCache(caches, input.text.sequenceLengths(), [&] {
    // The chunks are slices of the merged embeddings along the sequence. The vocabulary projection
    // stays outside, so it is applied once to the returned hidden states and not to every chunk.
    Array hidden = prefillInChunks(embeddings.shape(1), caches, prefill, [&](std::int64_t s, std::int64_t e) {
      return languageModel->model->forwardEmbeddings(tensor::slice(embeddings, 1, s, e), cacheList).hidden;
    });
    return PrepareResult{std::nullopt, LMOutput(languageModel->vocabularyLogits(hidden))};
  });
}

// Takes token ids only and does not look at images; what the model knows of them in later steps
// comes from the caches that prepare filled.
LMOutput LFM2VL::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  Array hidden = languageModel->model->forward(ids, caches.empty() ? nullptr : &caches).hidden;
  return LMOutput(languageModel->vocabularyLogits(hidden));
}

// Maps a checkpoint's tensor name to this model's module path. Names already in that form, such as
// "language_model.model.layers.0", come out unchanged, so applying it twice does no harm.
std::string LFM2VL::checkpointName(const std::string& name) {
  std::string k = name;
  if (k.find("vision_tower") != std::string::npos) {
    // This also removes "model." from inside "vision_model.", so
    // "model.vision_tower.vision_model.encoder" becomes "vision_tower.vision_encoder". The three
    // replacements after it repair the joined names and therefore must follow it.
    replaceAll(k, "model.", "");
    replaceAll(k, "vision_encoder", "encoder");
    replaceAll(k, "vision_embeddings", "embeddings");
    replaceAll(k, "vision_post_layernorm", "post_layernorm");
  }
  // Swaps the two parts: "model.language_model.layers.0" becomes "language_model.model.layers.0".
  if (k.find("language_model") != std::string::npos) replaceAll(k, "model.language_model", "language_model.model");
  if (k.find("multi_modal_projector") != std::string::npos)
    replaceAll(k, "model.multi_modal_projector", "multi_modal_projector");
  // Catches text-only names that lack the outer prefix: "lm_head.weight" becomes
  // "language_model.lm_head.weight". It runs last, when the names handled above no longer begin
  // with "model.".
  if (k.rfind("model.", 0) == 0 || k.rfind("lm_head.", 0) == 0) k = "language_model." + k;
  return k;
}

tn::ArrayMap LFM2VL::sanitize(tn::ArrayMap weights) const {
  tn::ArrayMap out;
  for (auto& [key, value] : weights) {
    const std::string k = checkpointName(key);
    Array v = value;
    // Moves the kernel axis from last to middle, as the channels-last convolution expects: [1024,
    // 1, 3] becomes [1024, 3, 1]. The size test tells the two layouts apart, so a weight that was
    // already turned stays as it is.
    if (k.find("conv.weight") != std::string::npos && v.ndim() == 3 && v.shape(1) < v.shape(2))
      v = tensor::transpose(v, {0, 2, 1});
    out[k] = v;
  }
  const auto& t = config.textConfiguration;
  // Separates a tie that some flag asks for from one that is merely the default: with no flags,
  // tiedEmbeddings() is true while this stays false.
  bool stated = false;
  for (const auto& flag : {config.tieEmbeddingValue, config.tieWordEmbeddingsValue, t.tieEmbedding, t.tieWordEmbeddings})
    stated = stated || flag.value_or(false);
  return sanitizeNestedOutputHead(std::move(out), "language_model.", config.tiedEmbeddings(), languageModel->lmHead,
                                  t.decoder.hiddenSize, t.decoder.vocabularySize, kind(), stated, "model.embed_tokens.");
}

// Renames through the checkpoint first, so that the weights and the metadata passed to the
// sanitising step both come from the renamed checkpoint.
ModelCheckpoint LFM2VL::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  ModelCheckpoint mapped =
      checkpoint.mapNames([](const std::string& name) -> std::optional<std::string> { return checkpointName(name); });
  mapped.weights = sanitizeWithMetadata(std::move(mapped.weights), mapped.metadata());
  return mapped;
}

} // namespace pellucor

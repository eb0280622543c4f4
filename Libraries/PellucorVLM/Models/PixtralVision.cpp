/*
 * Configures and runs a vision encoder and joins its features to a language model's embeddings.
 * Pixels are cut into patches by a strided convolution, normalised, then passed through a stack of
 * attention and gated feed-forward layers that share one set of rotary cosines and sines. The
 * number of patches per side from the configuration is both the stride of the position ids and the
 * side of the rotary table, so the two must agree. selectedFeatures picks one of the hidden states
 * collected on the way. The remaining helpers serve models built on the encoder: they swap image
 * features in for placeholder tokens, settle a tied output head and feed the prompt in chunks.
 */
#include "PellucorVLM/Models/PixtralVision.h"
#include "PellucorCommon/Models/RoPE.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorVLM/VLMModel.h"

#include "Tensor/Eval.h"
#include "Tensor/Fast.h"
#include "Tensor/nn/Activations.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include "Tensor/Primitive.h"

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

namespace {

// The rotary table holds P² rows of the head width; a corrupt image_size / patch_size pair must
// not ask for gigabytes.
constexpr std::int64_t maximumRotaryTableElements = std::int64_t(1) << 26;

} // namespace

// ---- Configuration -------------------------------------------------------------------------------

PixtralVisionConfiguration PixtralVisionConfiguration::decode(const json& record) {
  // transformers 5 writes the rotary base inside "rope_parameters".
  const json j = withRopeParameters(record);
  requireObject(j);
  PixtralVisionConfiguration c;
  // Absent keys take PixtralVisionConfig's defaults; the types it checks refuse a null.
  c.modelType = readString(j, "model_type", "pixtral");
  c.hiddenSize = readIntNotNull(j, "hidden_size", 1024);
  c.numHiddenLayers = readIntNotNull(j, "num_hidden_layers", 24);
  c.numAttentionHeads = readIntNotNull(j, "num_attention_heads", 16);
  c.intermediateSize = readIntNotNull(j, "intermediate_size", 4096);
  c.patchSize = readIntNotNull(j, "patch_size", 16);
  c.imageSize = readIntNotNull(j, "image_size", 1024);
  c.numChannelsValue = readOptionalInt(j, "num_channels");
  c.rmsNormEpsValue = vlmconfig::optionalFloat(j, "rms_norm_eps");
  c.headDimValue = readOptionalInt(j, "head_dim");
  c.ropeThetaValue = vlmconfig::optionalFloat(j, "rope_theta");
  c.hiddenActValue = readOptionalString(j, "hidden_act");
  // The result is dropped: the call is made so that an unknown activation fails while decoding,
  // with its key, and not later when the layers are built.
  PixtralVision::FeedForward::activationAt(c.hiddenAct(), "hidden_act");

  requireAtLeast(c.hiddenSize, 1, "hidden_size");
  requireLayerCount(c.numHiddenLayers, "num_hidden_layers");
  requireAtLeast(c.numAttentionHeads, 1, "num_attention_heads");
  requireAtLeast(c.intermediateSize, 1, "intermediate_size");
  requireAtLeast(c.patchSize, 1, "patch_size");
  // An image side of at least one patch means the rotary table has at least one row.
  requireAtLeast(c.imageSize, c.patchSize, "image_size");
  requireAtLeast(c.numChannels(), 1, "num_channels");
  const std::int64_t d = c.headDim();
  // Rotation pairs entry c with entry c + d/2, which needs two equal halves.
  if (d < 2 || d % 2 != 0) throw DecodingError("head_dim", "the head width must be even and at least 2");
  // Attention reshapes projections of hidden_size into heads × head_dim, so the two must match
  // exactly; 16 heads of 64 give 1024. The product is checked so that huge values cannot wrap
  // round to a match.
  if (checkedProduct(c.numAttentionHeads, d, "num_attention_heads") != c.hiddenSize)
    throw DecodingError("num_attention_heads", "num_attention_heads × head_dim must equal hidden_size");
  const std::int64_t p = c.maxPatchesPerSide();
  // With 64 patches a side and a head width of 64 the table has 64 × 64 × 64 = 262144 elements,
  // far below the limit of 2^26.
  if (checkedElements({p, p, d}, "image_size") > maximumRotaryTableElements)
    throw DecodingError("image_size", "image_size / patch_size gives a rotary table too large to build");
  // These two results are dropped as well. They are the element counts of a feed-forward weight
  // and of the patch convolution's weight, checked before either is allocated.
  checkedElements({c.hiddenSize, c.intermediateSize}, "intermediate_size");
  checkedElements({c.hiddenSize, c.patchSize, c.patchSize, c.numChannels()}, "patch_size");
  return c;
}

json PixtralVisionConfiguration::encode() const {
  // Keys that took a default while decoding are written out with that value; the optional ones
  // below appear only if they hold one.
  json j{{"model_type", modelType},          {"hidden_size", hiddenSize},
         {"num_hidden_layers", numHiddenLayers}, {"num_attention_heads", numAttentionHeads},
         {"intermediate_size", intermediateSize}, {"patch_size", patchSize},
         {"image_size", imageSize}};
  if (numChannelsValue) j["num_channels"] = *numChannelsValue;
  if (rmsNormEpsValue) j["rms_norm_eps"] = *rmsNormEpsValue;
  if (headDimValue) j["head_dim"] = *headDimValue;
  if (ropeThetaValue) j["rope_theta"] = *ropeThetaValue;
  if (hiddenActValue) j["hidden_act"] = *hiddenActValue;
  return j;
}

namespace PixtralVision {

// The value in absent stands in for a missing section, but not for one of the wrong type, which
// still throws.
void decodeSection(const json& j, const char* key, const std::function<void(const json&)>& read, const json* absent) {
  const json* inner = find(j, key);
  if (!inner) inner = absent;
  if (!inner) throw DecodingError(DecodingError::Kind::keyNotFound, key, std::string("No value associated with key ") + key + ".");
  if (!inner->is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected to decode an object but found another value.");
  try {
    read(*inner);
  } catch (const DecodingError& e) {
    // Rethrows with the section's key in front of the inner path and the kind and description
    // unchanged. Nested sections add one key per level, so the final path runs from the outermost
    // section inwards.
    throw DecodingError(e.kind(), std::string(key) + (e.codingPath().empty() ? "" : "." + e.codingPath()), e.description());
  }
}

// ---- Positions and masks -------------------------------------------------------------------------

Array positionIdsInMeshgrid(std::int64_t patchHeight, std::int64_t patchWidth, std::int64_t maxWidth) {
  std::vector<std::int32_t> ids;
  ids.reserve(size_t(patchHeight * patchWidth));
  for (std::int64_t i = 0; i < patchHeight; ++i)
    for (std::int64_t j = 0; j < patchWidth; ++j) ids.push_back(std::int32_t(i * maxWidth + j));
  return Array(ids, {std::int64_t(ids.size())}, tensor::int32);
}

// The mask is added to attention scores: 0 leaves a pair alone and -1e9 all but removes it. Patch
// counts of 2 and 1 give a 3 × 3 mask where the first two patches see each other and the third
// sees itself.
Array generateBlockAttentionMask(const std::vector<std::int64_t>& patchCounts, std::int64_t batchSize,
                                 tensor::Dtype dtype) {
  std::int64_t t = 0;
  for (std::int64_t c : patchCounts) t += c;
  std::vector<float> mask(size_t(t * t), -1e9f);
  std::int64_t s = 0;
  for (std::int64_t c : patchCounts) {
    for (std::int64_t r = s; r < s + c; ++r)
      for (std::int64_t k = s; k < s + c; ++k) mask[size_t(r * t + k)] = 0.0f;
    // Moves to the next image's block on the diagonal.
    s += c;
  }
  Array m = tensor::broadcastTo(Array(mask, {1, 1, t, t}), {batchSize, 1, t, t});
  return tensor::asType(m, dtype);
}

namespace {

// Turns [a, b, c, d] into [-c, -d, a, b] along the last axis.
Array rotateHalf(const Array& t) {
  const std::int64_t half = t.shape(-1) / 2;
  const int last = int(t.ndim()) - 1;
  return tensor::concatenate({tensor::negative(tensor::slice(t, last, half, t.shape(-1))), tensor::slice(t, last, 0, half)},
                             last);
}

} // namespace

// Rotates each pair (t[c], t[c + half]) by one angle, which works because the table repeats its
// angles in both halves. The cosines and sines have shape [patches, head width] and broadcast over
// batch and heads.
std::pair<Array, Array> applyRotaryPosEmb(const Array& q, const Array& k, const Array& cos, const Array& sin) {
  auto rotate = [&](const Array& t) { return tensor::add(tensor::multiply(t, cos), tensor::multiply(rotateHalf(t), sin)); };
  return {rotate(q), rotate(k)};
}

// Precomputes the angles for every patch position of the largest image, one table row per
// position. For a head width of 8 there are four frequencies f0 to f3, and the row for patch (i,
// j) is i·f0, i·f2, j·f1, j·f3, followed by the same four again.
RotaryEmbedding::RotaryEmbedding(const PixtralVisionConfiguration& config) : dim(config.headDim()) {
  const std::int64_t p = config.maxPatchesPerSide();
  std::vector<float> base;
  for (std::int64_t e = 0; e < dim; e += 2)
    base.push_back(1.0f / std::pow(checkedRotaryBase(config.ropeTheta()), float(e) / float(dim)));
  std::vector<float> rowFreqs, columnFreqs;
  // Even-numbered frequencies go to the patch row and odd-numbered ones to the column, so both
  // directions cover the range from fast to slow.
  for (size_t i = 0; i < base.size(); ++i) (i % 2 == 0 ? rowFreqs : columnFreqs).push_back(base[i]);
  const size_t half = base.size();
  std::vector<float> table(size_t(p * p * dim));
  for (std::int64_t i = 0; i < p; ++i)
    for (std::int64_t j = 0; j < p; ++j) {
      // The row number i * p + j is the id positionIdsInMeshgrid gives the same patch when its
      // maxWidth is p.
      float* row = &table[size_t((i * p + j) * dim)];
      size_t at = 0;
      for (float f : rowFreqs) row[at++] = float(i) * f;
      for (float f : columnFreqs) row[at++] = float(j) * f;
      // The second half repeats the first, so that both members of a rotated pair get the same
      // angle.
      for (size_t c = 0; c < half; ++c) row[half + c] = row[c];
    }
  invFreq = Array(table, {p * p, dim});
}

// Cosine and sine are taken at the table's float precision and converted afterwards, so a narrower
// dtype rounds the results and not the angles.
std::pair<Array, Array> RotaryEmbedding::operator()(tensor::Dtype dtype, const Array& positionIds) const {
  Array angles = tensor::take(invFreq, positionIds, 0);
  return {tensor::asType(tensor::cos(angles), dtype), tensor::asType(tensor::sin(angles), dtype)};
}

// ---- Layers --------------------------------------------------------------------------------------

Attention::Attention(const PixtralVisionConfiguration& c) : numHeads(c.numAttentionHeads), headDim(c.headDim()) {
  // One over the square root of the head width: 0.125 for a width of 64.
  scale = std::pow(float(headDim), -0.5f);
  qProj = std::make_shared<tn::Linear>(c.hiddenSize, c.hiddenSize, false);
  kProj = std::make_shared<tn::Linear>(c.hiddenSize, c.hiddenSize, false);
  vProj = std::make_shared<tn::Linear>(c.hiddenSize, c.hiddenSize, false);
  oProj = std::make_shared<tn::Linear>(c.hiddenSize, c.hiddenSize, false);
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
}

Array Attention::operator()(const Array& x, const std::pair<Array, Array>& positionEmbeddings,
                            const std::optional<Array>& mask) const {
  const std::int64_t b = x.shape(0), l = x.shape(1);
  // Splits [b, l, hidden] into [b, heads, l, head width], the layout in which the rotary tables
  // line up with the last two axes.
  auto heads = [&](const Array& a) { return tensor::transpose(tensor::reshape(a, {b, l, numHeads, headDim}), {0, 2, 1, 3}); };
  // Queries and keys are rotated and values are not: position affects how strongly patches attend,
  // not what they pass on.
  auto [q, k] = applyRotaryPosEmb(heads((*qProj)(x)), heads((*kProj)(x)), positionEmbeddings.first,
                                  positionEmbeddings.second);
  const auto attentionMask = mask ? tensor::fast::AttentionMask::array(*mask) : tensor::fast::AttentionMask::none();
  Array out = tensor::fast::scaledDotProductAttention(q, k, heads((*vProj)(x)), scale, attentionMask);
  // The axes must be swapped back before the reshape; otherwise the values of different patches
  // would be mixed in one row.
  return (*oProj)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, numHeads * headDim}));
}

// Names are matched exactly, and several spellings share one function. An unknown name gives no
// value here; activationAt turns that into an error.
std::optional<FeedForward::Activation> FeedForward::activationNamed(const std::string& name) {
  if (name == "silu" || name == "swish") return Activation::silu;
  if (name == "gelu") return Activation::gelu;
  if (name == "gelu_pytorch_tanh" || name == "gelu_new" || name == "gelu_fast") return Activation::tanhGelu;
  if (name == "quick_gelu") return Activation::quickGelu;
  return std::nullopt;
}

FeedForward::FeedForward(std::int64_t dims, std::int64_t hidden, Activation a) : LlamaMLP(dims, hidden, false), activation(a) {}

FeedForward::Activation FeedForward::activationAt(const std::string& name, const char* key) {
  if (auto activation = activationNamed(name)) return *activation;
  throw DecodingError(key, "the activation \"" + name + "\" is not one the vision models know");
}

// An empty function stands for SiLU, so a caller must test the result before calling it. An
// unknown name throws here, not when the function is first used.
std::function<Array(const Array&)> FeedForward::gateActivation(const std::string& name, const char* key) {
  const Activation activation = activationAt(name, key);
  if (activation == Activation::silu) return {};
  return [activation](const Array& x) { return apply(activation, x); };
}

Array FeedForward::apply(Activation activation, const Array& x) {
  switch (activation) {
  case Activation::silu: return tn::silu(x);
  case Activation::gelu: return tn::gelu(x);
  case Activation::tanhGelu: return tn::geluApprox(x);
  case Activation::quickGelu: return tn::geluFastApprox(x);
  }
  return x;
}

// SiLU takes the base class's own path. The others compute the same gated form here,
// down(activation(gate(x)) × up(x)), on the layers the base class holds.
Array FeedForward::operator()(const Array& x) const {
  if (activation == Activation::silu) return LlamaMLP::operator()(x);
  return (*down)(tensor::multiply(apply(activation, (*gate)(x)), (*up)(x)));
}

EncoderLayer::EncoderLayer(const PixtralVisionConfiguration& c) {
  attention = std::make_shared<Attention>(c);
  // Both norms use 1e-5 whatever "rms_norm_eps" says, as ln_pre does and as the published
  // encoder builds them; the key is kept in the configuration only to be written back.
  attentionNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, 1e-5f);
  feedForward = std::make_shared<FeedForward>(c.hiddenSize, c.intermediateSize, FeedForward::activationAt(c.hiddenAct(), "hidden_act"));
  ffnNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, 1e-5f);
  registerModule("attention", attention);
  registerModule("attention_norm", attentionNorm);
  registerModule("feed_forward", feedForward);
  registerModule("ffn_norm", ffnNorm);
}

Array EncoderLayer::operator()(const Array& x, const std::pair<Array, Array>& positionEmbeddings,
                               const std::optional<Array>& mask) const {
  // Each norm is applied to the input of its sublayer and the unnormalised value is added back, so
  // the residual path itself is never normalised. The second step reads h, which already includes
  // the attention result.
  Array h = tensor::add(x, (*attention)((*attentionNorm)(x), positionEmbeddings, mask));
  return tensor::add(h, (*feedForward)((*ffnNorm)(h)));
}

Encoder::Encoder(const PixtralVisionConfiguration& c) {
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<EncoderLayer>(c));
  registerModules("layers", layers);
}

PixtralVisionModelInner::PixtralVisionModelInner(const PixtralVisionConfiguration& c)
    : config(c), patchPositionalEmbedding(c) {
  // Kernel and stride both equal the patch size and there is no padding, so patches do not overlap
  // and each yields one vector of hidden_size.
  patchConv = std::make_shared<tn::Conv2d>(c.numChannels(), c.hiddenSize, c.patchSize, c.patchSize, 0, 1, 1, false);
  lnPre = std::make_shared<tn::RMSNorm>(c.hiddenSize, 1e-5f);
  transformer = std::make_shared<Encoder>(c);
  registerModule("patch_conv", patchConv);
  registerModule("ln_pre", lnPre);
  registerModule("transformer", transformer);
}

// Takes channels-last pixels and returns one vector per patch, in row-major order. Shapes are
// checked first, because the position ids and the reshape below rely on them.
EncoderOutput PixtralVisionModelInner::operator()(const Array& input, bool outputHiddenStates) const {
  if (input.ndim() != 4 || input.shape(3) != config.numChannels())
    throw VLMError::processing("The vision encoder takes images of shape [B, H, W, " +
                               std::to_string(config.numChannels()) + "].");
  const std::int64_t p = config.patchSize, side = config.maxPatchesPerSide();
  // The comparison with p is needed besides the remainder, since a side of 0 is a multiple of
  // anything.
  if (input.shape(1) % p != 0 || input.shape(2) % p != 0 || input.shape(1) < p || input.shape(2) < p)
    throw VLMError::processing("The image sides must be whole multiples of the patch size.");
  const std::int64_t rows = input.shape(1) / p, columns = input.shape(2) / p;
  // A column number of side or more would give the id of a patch in the next row, and a row number
  // that large would point past the end of the rotary table.
  if (rows > side || columns > side)
    throw VLMError::processing("The image is larger than the vision encoder's " + std::to_string(config.imageSize) +
                               " pixels per side.");
  Array x = input.dtype() == patchConv->weight.dtype() ? input : tensor::asType(input, patchConv->weight.dtype());
  Array h = (*patchConv)(x);
  const std::int64_t b = h.shape(0);
  // Flattens the patch grid row by row, the same order in which the position ids are generated.
  h = (*lnPre)(tensor::reshape(h, {b, rows * columns, config.hiddenSize}));
  // Computed once and shared by all layers, since the patch positions do not change between them.
  const auto positionEmbeddings =
      patchPositionalEmbedding(h.dtype(), positionIdsInMeshgrid(rows, columns, side));
  // Every batch entry is one image in its own sequence: its patches see one another and nothing
  // else, which needs no mask (the block mask of several images in one sequence is all zeros
  // for a single image).
  const std::optional<Array> mask;
  EncoderOutput result{h, std::nullopt};
  // The list starts with the normalised patch embeddings, so an encoder of N layers collects N + 1
  // states.
  if (outputHiddenStates) result.hiddenStates = std::vector<Array>{h};
  for (const auto& layer : transformer->layers) {
    h = (*layer)(h, positionEmbeddings, mask);
    if (outputHiddenStates) result.hiddenStates->push_back(h);
  }
  result.output = h;
  return result;
}

VisionModel::VisionModel(const PixtralVisionConfiguration& c) : config(c) {
  visionModel = std::make_shared<PixtralVisionModelInner>(c);
  registerModule("vision_model", visionModel);
}

VisionOutput VisionModel::operator()(const Array& x, bool outputHiddenStates) const {
  const tensor::TwoBytePromptInput twoBytes; // the tower's products keep a prompt's input on two bytes
  EncoderOutput inner = (*visionModel)(x, outputHiddenStates);
  // The first collected state, that is the input of the first layer; without collected states the
  // final output takes its place.
  Array first = inner.hiddenStates && !inner.hiddenStates->empty() ? inner.hiddenStates->front() : inner.output;
  return VisionOutput{inner.output, first, std::move(inner.hiddenStates)};
}

// Accepts an index into layers + 1 states, counted from either end. With 24 layers that is -25 to
// 24, where 0 and -25 both name the state before the first layer.
bool validFeatureLayer(std::int64_t layer, std::int64_t layers) { return layer >= -(layers + 1) && layer <= layers; }

// Takes channels-first pixels, with or without a batch axis. With 25 states, layer -2 selects
// index 23, the output of the last layer but one.
Array VisionModel::selectedFeatures(const Array& pixels, std::int64_t layer) const {
  Array channelsLast = tensor::transpose(pixels.ndim() == 3 ? tensor::expandDims(pixels, 0) : pixels, {0, 2, 3, 1});
  VisionOutput out = (*this)(channelsLast, true);
  const auto& states = *out.hiddenStates;
  const auto count = std::int64_t(states.size());
  const std::int64_t index = layer < 0 ? count + layer : layer;
  // Repeats the range test against the states really collected, so a bad layer throws instead of
  // reading outside the list.
  if (index < 0 || index >= count)
    throw VLMError::processing("The vision feature layer " + std::to_string(layer) + " is not one of the encoder's " +
                               std::to_string(count) + " hidden states.");
  return states[size_t(index)];
}

// Brings the patch convolution's weight from channels-first to channels-last, for instance from
// [1024, 3, 16, 16] to [1024, 16, 16, 3]. A weight whose last axis is already the channel count is
// left alone, so a second pass changes nothing; other weights go through as they are.
tn::ArrayMap VisionModel::sanitize(tn::ArrayMap weights, const std::string& prefix) const {
  auto it = weights.find(prefix + "vision_model.patch_conv.weight");
  if (it != weights.end()) {
    const Array& w = it->second;
    const std::int64_t c = config.numChannels(), p = config.patchSize;
    if (w.ndim() == 4 && w.shape(3) != c && w.shape(1) == c && w.shape(2) == p && w.shape(3) == p)
      it->second = tensor::transpose(w, {0, 2, 3, 1});
  }
  return weights;
}

// ---- Shared by the Pixtral-vision models -------------------------------------------------------

Array mergeInputIdsWithImageFeatures(std::int64_t imageTokenIndex, const Array& imageFeatures, const Array& inputsEmbeds,
                                     const Array& inputIds) {
  const std::int64_t n = imageFeatures.shape(1), total = inputsEmbeds.shape(1), hidden = inputsEmbeds.shape(-1);
  // Copies the ids to the host, which forces them to be evaluated, because the indices are built
  // in an ordinary loop.
  const std::vector<std::int64_t> ids =
      tensor::asType(tensor::slice(inputIds, 0, 0, 1), tensor::int64).toVector<std::int64_t>();
  std::vector<std::int32_t> source(static_cast<size_t>(total));
  std::int64_t count = 0;
  for (std::int64_t p = 0; p < total && p < std::int64_t(ids.size()); ++p)
    if (ids[size_t(p)] == imageTokenIndex) ++count;
  // Too many placeholders would index past the table and too few would drop features without
  // notice. Equal lengths also let the loop below read ids without a bound of its own.
  if (count != n || std::int64_t(ids.size()) != total)
    throw VLMError::processing("Image token count (" + std::to_string(count) + ") does not match image patches (" +
                               std::to_string(n) + "). Ensure the processor adds exactly numImagePatches image tokens.");
  if (imageFeatures.shape(-1) != hidden)
    throw VLMError::processing("The projected image features do not match the language model's width.");
  std::int64_t k = 0;
  for (std::int64_t p = 0; p < total; ++p)
    source[size_t(p)] = std::int32_t(ids[size_t(p)] == imageTokenIndex ? total + k++ : p);
  // Text rows fill 0 to total - 1 and image rows follow from total on. The features take the
  // embeddings' dtype, so the joined table keeps it.
  Array table = tensor::concatenate({tensor::reshape(tensor::slice(inputsEmbeds, 0, 0, 1), {total, hidden}),
                                     tensor::reshape(tensor::asType(imageFeatures, inputsEmbeds.dtype()), {n, hidden})},
                                    0);
  return tensor::reshape(tensor::take(table, Array(source, {total}, tensor::int32), 0), {1, total, hidden});
}

// With tied embeddings, settles whether the text model gets an output layer of its own. The
// weights are returned, and lmHead is changed in place through the reference.
tn::ArrayMap chooseOutputHead(tn::ArrayMap weights, bool tied, bool stated, std::shared_ptr<tn::Linear>& lmHead,
                              std::int64_t hiddenSize, std::int64_t vocabularySize, const std::string& model) {
  if (!tied) return weights;
  const std::string prefix = "language_model.";
  tn::ArrayMap text;
  // The map is ordered, so all keys with the prefix sit next to each other from lower_bound on.
  // The value is moved out before erase, which returns the next entry.
  for (auto it = weights.lower_bound(prefix); it != weights.end() && it->first.starts_with(prefix);) {
    text.emplace(it->first.substr(prefix.size()), std::move(it->second));
    it = weights.erase(it);
  }
  // The call stands first in the condition so that it runs, and can edit the text weights, even
  // when a head already exists. An existing head is kept.
  if (sanitizeTiedHeadWeights(text, true, model, stated) && !lmHead)
    lmHead = std::make_shared<tn::Linear>(hiddenSize, vocabularySize, false);
  // Puts back whatever the call left, under the full names. Nothing can collide, as all keys with
  // this prefix were taken out above.
  for (auto& [key, value] : text) weights.emplace(prefix + key, std::move(value));
  return weights;
}

// Ids and embeddings are cut with the same range along the sequence axis, so each chunk's ids
// still describe its embeddings. The length comes from the embeddings.
PrepareResult chunkedPrefill(const Array& ids, const Array& embeddings, std::vector<KVCachePtr>& caches,
                             const PrefillParameters& prefill, const EmbeddedForward& forward) {
  Array logits = prefillInChunks(embeddings.shape(1), caches, prefill, [&](std::int64_t s, std::int64_t e) {
    return forward(tensor::slice(ids, 1, s, e), tensor::slice(embeddings, 1, s, e));
  });
  return PrepareResult{std::nullopt, LMOutput(logits)};
}

} // namespace PixtralVision

} // namespace pellucor

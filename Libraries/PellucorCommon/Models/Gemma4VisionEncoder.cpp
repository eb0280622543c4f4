/*
 * Turns image pixels into feature vectors and projects features to the text model's width. The
 * configuration is decoded from JSON and checked in a separate validate call, which neither
 * decoding nor the constructors make. The tower checks the image size, cuts it into patches, runs
 * them through the transformer blocks, pools neighbouring patches into fewer outputs and
 * optionally standardizes them. One array of (column, row) pairs ties these steps together: it
 * selects the position embeddings, sets the rotary angles and assigns patches to pooling cells, so
 * its order must match the patch order. Constructors register parameters and modules under the
 * names by which they are looked up.
 */
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/Gemma4ConfigReaders.h"
#include "PellucorCommon/Models/Gemma4Encoders.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include "Tensor/Primitive.h"

namespace pellucor {

using tensor::Array;
using nlohmann::json;
namespace tn = tensor::nn;

namespace {

using gemma4config::present;
using gemma4config::integer;
using gemma4config::number;
using gemma4config::boolean;
using gemma4config::text;

/// Numbers, single-element lists and booleans as a float; anything else is absent.
std::optional<float> lenientFloat(const StringOrNumber& value) {
  switch (value.kind()) {
  case StringOrNumber::Kind::int_:
  case StringOrNumber::Kind::float_:
    return value.asFloat();
  case StringOrNumber::Kind::ints:
  case StringOrNumber::Kind::floats: {
    auto list = value.asFloats();
    if (list && list->size() == 1) return list->front();
    return std::nullopt;
  }
  case StringOrNumber::Kind::bool_:
    return std::get<bool>(value.value()) ? 1.0f : 0.0f;
  default:
    return std::nullopt;
  }
}

/// Sizes no real checkpoint comes near, so that a corrupt file cannot ask for terabytes.
void requireProduct(std::initializer_list<int64_t> factors, const char* key) {
  // The limit is 2^36. Dividing it by the next factor before multiplying keeps the product from
  // overflowing, and testing f < 1 first avoids a division by zero. A product of 2^30 accepts a
  // factor of 64 but refuses 65.
  constexpr int64_t limit = int64_t(1) << 36;
  int64_t product = 1;
  for (int64_t f : factors) {
    if (f < 1 || product > limit / f)
      throw ModelFactoryError::invalidConfiguration(std::string("Gemma4VisionConfiguration.") + key + " is out of range");
    product *= f;
  }
}

/// The inverse rotary frequencies of a block of width w: base^(−2j/w), j < w/2.
Array rotaryAngles(const Array& positions, int64_t width, float base) {
  std::vector<float> inv;
  // For width 4 and base 100 the frequencies are 1 and 0.1, so position 3 turns the two channel
  // pairs by 3 and 0.3 radians.
  for (int64_t j = 0; j < width / 2; ++j) inv.push_back(1.0f / std::pow(base, float(2 * j) / float(width)));
  Array freqs(inv, {int64_t(inv.size())}, tensor::float32);
  return tensor::multiply(tensor::expandDims(tensor::asType(positions, tensor::float32), -1), freqs);
}

// Maps channels [a, b, c, d] to [-c, -d, a, b], the partner each channel needs in the rotation
// below. The last axis must be even for the halves to match.
Array rotateHalf(const Array& t) {
  const int64_t m = t.shape(-1);
  return tensor::concatenate({tensor::negative(tensor::slice(t, -1, m / 2, m)), tensor::slice(t, -1, 0, m / 2)}, -1);
}

/// One rotary block: x [B, L, heads, w] rotated by positions [B, L].
Array rotateBlock(const Array& x, const Array& positions, float base) {
  const int64_t w = x.shape(-1);
  Array angles = rotaryAngles(positions, w, base); // [B, L, w/2]
  Array cos = tensor::cos(angles), sin = tensor::sin(angles);
  // Each angle is repeated in both halves because channel j is paired with channel j + w/2. The
  // new axis 2 broadcasts over the heads, so x must still have its heads after the sequence axis.
  // Angles are computed in 32-bit float and only their sines and cosines take x's dtype.
  cos = tensor::expandDims(tensor::asType(tensor::concatenate({cos, cos}, -1), x.dtype()), 2);
  sin = tensor::expandDims(tensor::asType(tensor::concatenate({sin, sin}, -1), x.dtype()), 2);
  return tensor::add(tensor::multiply(x, cos), tensor::multiply(rotateHalf(x), sin));
}

/// Rotary embedding over several position axes: positions [B, L, A]; axis i rotates channels
/// [i·w, (i+1)·w) with w = 2·⌊D / 2A⌋. Channels past A·w are not carried.
Array applyMultiDimensionalRoPE(const Array& x, const Array& positions, float base) {
  if (positions.ndim() == 2) return rotateBlock(x, positions, base);
  const int64_t axes = positions.shape(-1), d = x.shape(-1);
  // With 64 channels and two axes w is 32: channels 0 to 31 turn with the column and 32 to 63 with
  // the row. Rounding down to a multiple of 2 keeps every block splittable into halves.
  const int64_t w = 2 * (d / (2 * axes));
  std::vector<Array> blocks;
  for (int64_t i = 0; i < axes; ++i) {
    Array part = tensor::slice(x, -1, i * w, (i + 1) * w);
    blocks.push_back(rotateBlock(part, tensor::squeeze(tensor::slice(positions, -1, i, i + 1), -1), base));
  }
  return blocks.size() == 1 ? blocks.front() : tensor::concatenate(blocks, -1);
}

/// The dtype activations take before a linear layer: its float weight's, else float32.
tensor::Dtype inputDtypeOf(const tn::Linear& linear) {
  const tensor::Dtype d = linear.weight.dtype();
  // Packed integer weights fall to float32, since casting activations to an integer dtype would
  // destroy them.
  return d == tensor::float16 || d == tensor::bfloat16 || d == tensor::float32 ? d : tensor::float32;
}

} // namespace

// ---- Configuration -------------------------------------------------------------------------------

float Gemma4VisionConfiguration::ropeBaseFrequency() const {
  // Falls back to 100 both when the key is missing and when its value cannot be read as one
  // number, such as a list of two.
  auto it = ropeParameters.find("rope_theta");
  if (it == ropeParameters.end()) return 100.0f;
  return lenientFloat(it->second).value_or(100.0f);
}

// Each reader gets the field's current value as its fallback. Values are not range-checked here;
// that is left to validate().
Gemma4VisionConfiguration Gemma4VisionConfiguration::decode(const json& j) {
  if (!j.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected a configuration object.");
  Gemma4VisionConfiguration c;
  c.modelType = text(j, "model_type", c.modelType);
  c.hiddenLayers = integer(j, "num_hidden_layers", c.hiddenLayers);
  c.hiddenSize = integer(j, "hidden_size", c.hiddenSize);
  c.intermediateSize = integer(j, "intermediate_size", c.intermediateSize);
  c.attentionHeads = integer(j, "num_attention_heads", c.attentionHeads);
  // The fallback is the head count just read, not this field's own default, so num_attention_heads
  // must be decoded first. A file without the key gets one key-value head per query head.
  c.keyValueHeads = integer(j, "num_key_value_heads", c.attentionHeads);
  c.headDim = integer(j, "head_dim", c.headDim);
  c.patchSize = integer(j, "patch_size", c.patchSize);
  c.rmsNormEps = number(j, "rms_norm_eps", c.rmsNormEps);
  c.defaultOutputLength = integer(j, "default_output_length", c.defaultOutputLength);
  c.positionEmbeddingSize = integer(j, "position_embedding_size", c.positionEmbeddingSize);
  c.poolingKernelSize = integer(j, "pooling_kernel_size", c.poolingKernelSize);
  c.useClippedLinears = boolean(j, "use_clipped_linears", c.useClippedLinears);
  c.standardize = boolean(j, "standardize", c.standardize);
  if (const json* rope = present(j, "rope_parameters")) {
    if (!rope->is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "rope_parameters", "Expected an object.");
    // A given object replaces the default parameters as a whole, so no default entry survives
    // beside the file's own. Null entries are treated as absent.
    c.ropeParameters.clear();
    for (const auto& [key, value] : rope->items())
      if (!value.is_null()) c.ropeParameters[key] = StringOrNumber::decode(value, "rope_parameters." + key);
  }
  return c;
}

// Writes the same keys that decode() reads. The key-value head count is written explicitly, so
// reading it back does not depend on the fallback to the attention heads.
json Gemma4VisionConfiguration::encode() const {
  json rope = json::object();
  for (const auto& [key, value] : ropeParameters) rope[key] = value.encode();
  return json{{"model_type", modelType},
              {"num_hidden_layers", hiddenLayers},
              {"hidden_size", hiddenSize},
              {"intermediate_size", intermediateSize},
              {"num_attention_heads", attentionHeads},
              {"num_key_value_heads", keyValueHeads},
              {"head_dim", headDim},
              {"patch_size", patchSize},
              {"rms_norm_eps", rmsNormEps},
              {"default_output_length", defaultOutputLength},
              {"position_embedding_size", positionEmbeddingSize},
              {"pooling_kernel_size", poolingKernelSize},
              {"use_clipped_linears", useClippedLinears},
              {"standardize", standardize},
              {"rope_parameters", rope}};
}

// Throws at the first bad value. The hidden, intermediate and position table sizes have no test of
// their own; the product checks at the end refuse them when they are below 1 or too large.
void Gemma4VisionConfiguration::validate() const {
  auto refuse = [](const std::string& key, const std::string& why) {
    throw ModelFactoryError::invalidConfiguration("Gemma4VisionConfiguration." + key + ": " + why);
  };
  if (hiddenLayers < 0 || hiddenLayers > 4096) refuse("num_hidden_layers", "out of range");
  if (patchSize < 1 || patchSize > 1024) refuse("patch_size", "must be between 1 and 1024");
  if (poolingKernelSize < 1 || poolingKernelSize > 1024) refuse("pooling_kernel_size", "must be between 1 and 1024");
  // The tests for values below 1 come first and short-circuit, so the remainder is never taken by
  // zero.
  if (attentionHeads < 1 || keyValueHeads < 1 || attentionHeads % keyValueHeads != 0)
    refuse("num_key_value_heads", "must be positive and divide num_attention_heads");
  // The rotary embedding splits channels into two equal halves, which an odd width would not
  // allow.
  if (headDim < 2 || headDim % 2 != 0) refuse("head_dim", "must be positive and even");
  // Written as a negated comparison so that NaN is refused as well; infinity is caught by the
  // second test.
  if (!(rmsNormEps > 0) || !std::isfinite(rmsNormEps)) refuse("rms_norm_eps", "must be positive and finite");
  requireProduct({hiddenSize, intermediateSize, 3}, "intermediate_size");
  // This bounds the query and output projections. The key and value projections can be no larger,
  // because their head count divides this one.
  requireProduct({hiddenSize, attentionHeads, headDim}, "num_attention_heads");
  // The element count of the patch projection: three channels of patchSize squared pixels for each
  // hidden unit.
  requireProduct({hiddenSize, 3, patchSize, patchSize}, "patch_size");
  requireProduct({2, positionEmbeddingSize, hiddenSize}, "position_embedding_size");
}

// ---- Norms and the clippable linear layer --------------------------------------------------------

Array Gemma4RMSNormNoScale::operator()(const Array& x) const { return tensor::fast::rmsNorm(x, std::nullopt, eps); }

// The weight multiplies the normalized values directly, with no 1 added, so ones leave them
// unscaled until other values are loaded.
Gemma4RMSNormZeroShift::Gemma4RMSNormZeroShift(int64_t dimensions, float eps) : eps(eps), weight(tensor::ones({dimensions})) {
  registerParameter("weight", weight);
}

Array Gemma4RMSNormZeroShift::operator()(const Array& x) const { return tensor::fast::rmsNorm(x, weight, eps); }

namespace {

// Squares are taken in 32-bit float because half precision overflows early: 300 squared is 90000,
// above the float16 maximum of 65504. The eps inside the root keeps an all-zero vector at zero
// instead of dividing by zero. The result returns to x's dtype.
Array float32RMSNorm(const Array& x, const Array* weight, float eps) {
  Array f = tensor::asType(x, tensor::float32);
  Array scale = tensor::rsqrt(tensor::add(tensor::mean(tensor::square(f), -1, true), Array(eps)));
  Array out = tensor::multiply(f, scale);
  if (weight) out = tensor::multiply(out, tensor::asType(*weight, tensor::float32));
  return tensor::asType(out, x.dtype());
}

} // namespace

Gemma4VisionRMSNorm::Gemma4VisionRMSNorm(int64_t dimensions, float eps) : eps(eps), weight(tensor::ones({dimensions})) {
  registerParameter("weight", weight);
}

Array Gemma4VisionRMSNorm::operator()(const Array& x) const { return float32RMSNorm(x, &weight, eps); }

Array Gemma4VisionRMSNormNoScale::operator()(const Array& x) const { return float32RMSNorm(x, nullptr, eps); }

Gemma4ClippableLinear::Gemma4ClippableLinear(int64_t inFeatures, int64_t outFeatures, bool bias, bool clipping)
    : useClipping(clipping), linear(std::make_shared<tn::Linear>(inFeatures, outFeatures, bias)) {
  registerModule("linear", linear);
  if (clipping) {
    // Infinite limits make clipping a no-op until finite values replace them.
    const float inf = std::numeric_limits<float>::infinity();
    inputMin = Array(-inf, tensor::float32);
    inputMax = Array(inf, tensor::float32);
    outputMin = Array(-inf, tensor::float32);
    outputMax = Array(inf, tensor::float32);
  }
  // The four names are registered with or without clipping; without it the arrays stay unset, and
  // the call operator skips them.
  registerParameter("input_min", inputMin);
  registerParameter("input_max", inputMax);
  registerParameter("output_min", outputMin);
  registerParameter("output_max", outputMax);
}

Array Gemma4ClippableLinear::operator()(const Array& x) const {
  Array h = x;
  // Whether to clip is decided by the arrays, not by useClipping, and each side needs both of its
  // limits. The limits take the activations' dtype so that clipping does not change it.
  if (inputMin.valid() && inputMax.valid())
    h = tensor::clip(h, tensor::asType(inputMin, h.dtype()), tensor::asType(inputMax, h.dtype()));
  h = (*linear)(h);
  if (outputMin.valid() && outputMax.valid())
    h = tensor::clip(h, tensor::asType(outputMin, h.dtype()), tensor::asType(outputMax, h.dtype()));
  return h;
}

// ---- Vision tower --------------------------------------------------------------------------------

Gemma4VisionPatchEmbedder::Gemma4VisionPatchEmbedder(const Gemma4VisionConfiguration& c)
    : patchSize(c.patchSize), hiddenSize(c.hiddenSize), positionEmbeddingSize(c.positionEmbeddingSize),
      inputProj(std::make_shared<tn::Linear>(3 * c.patchSize * c.patchSize, c.hiddenSize, false)),
      positionEmbeddingTable(tensor::ones({2, c.positionEmbeddingSize, c.hiddenSize})) {
  registerModule("input_proj", inputProj);
  registerParameter("position_embedding_table", positionEmbeddingTable);
}

// Cuts [B, C, H, W] into [B, patches, p·p·C], row by row from the top left. Height and width must
// be multiples of the patch size, which the tower checks beforehand. A 3-channel image 32 high and
// 48 wide with 16-pixel patches gives 2 × 3 = 6 patches of 768 values, and the first patch of the
// second row has index 3.
Array Gemma4VisionPatchEmbedder::patchify(const Array& pixels) const {
  const int64_t b = pixels.shape(0), c = pixels.shape(1), h = pixels.shape(2) / patchSize, w = pixels.shape(3) / patchSize;
  const int64_t p = patchSize;
  Array x = tensor::reshape(pixels, {b, c, h, p, w, p});
  // Brings the grid axes to the front and the channels to the end, so the reshape below flattens
  // one whole patch at a time with its channels interleaved per pixel.
  x = tensor::transpose(x, {0, 2, 4, 3, 5, 1});
  return tensor::reshape(x, {b, h * w, p * p * c});
}

Array Gemma4VisionPatchEmbedder::operator()(const Array& pixels, const Array& positions) const {
  Array x = patchify(pixels);
  // Maps pixel values from the range 0 to 1 onto -1 to 1; for example 0.25 becomes -0.5.
  x = tensor::multiply(tensor::subtract(x, Array(0.5f, x.dtype())), Array(2.0f, x.dtype()));
  x = (*inputProj)(tensor::asType(x, inputDtypeOf(*inputProj)));
  const int64_t b = positions.shape(0), l = positions.shape(1);
  // A position past the table's end would read outside it; such a grid is refused by the tower.
  Array columns = tensor::reshape(tensor::slice(positions, -1, 0, 1), {b * l});
  Array rows = tensor::reshape(tensor::slice(positions, -1, 1, 2), {b * l});
  // Entry 0 of the table's first axis holds the column embeddings and entry 1 the row embeddings,
  // matching the (column, row) order of the positions. A patch gets the sum of the two.
  Array columnTable = tensor::squeeze(tensor::slice(positionEmbeddingTable, 0, 0, 1), 0);
  Array rowTable = tensor::squeeze(tensor::slice(positionEmbeddingTable, 0, 1, 2), 0);
  Array embedded = tensor::add(tensor::take(columnTable, tensor::asType(columns, tensor::int32), 0),
                               tensor::take(rowTable, tensor::asType(rows, tensor::int32), 0));
  embedded = tensor::reshape(embedded, {b, l, hiddenSize});
  return tensor::add(x, tensor::asType(embedded, x.dtype()));
}

// Heads times headDim need not equal the hidden size, since the output projection maps back to it.
// Key and value projections are narrower when there are fewer key-value heads.
Gemma4VisionAttention::Gemma4VisionAttention(const Gemma4VisionConfiguration& c)
    : numHeads(c.attentionHeads), numKVHeads(c.keyValueHeads), headDim(c.headDim), hiddenSize(c.hiddenSize),
      ropeBaseFrequency(c.ropeBaseFrequency()), vNorm(c.rmsNormEps) {
  const bool clip = c.useClippedLinears;
  qProj = std::make_shared<Gemma4ClippableLinear>(hiddenSize, numHeads * headDim, false, clip);
  kProj = std::make_shared<Gemma4ClippableLinear>(hiddenSize, numKVHeads * headDim, false, clip);
  vProj = std::make_shared<Gemma4ClippableLinear>(hiddenSize, numKVHeads * headDim, false, clip);
  oProj = std::make_shared<Gemma4ClippableLinear>(numHeads * headDim, hiddenSize, false, clip);
  qNorm = std::make_shared<Gemma4VisionRMSNorm>(headDim, c.rmsNormEps);
  kNorm = std::make_shared<Gemma4VisionRMSNorm>(headDim, c.rmsNormEps);
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

// Queries and keys are normalized with learned scales and then rotated. Values are normalized
// without a scale and never rotated, so position affects only the attention weights. Input and
// output are both [B, L, hidden].
Array Gemma4VisionAttention::operator()(const Array& x, const Array& positions, const std::optional<Array>& mask) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  Array q = (*qNorm)(tensor::reshape((*qProj)(x), {b, l, numHeads, headDim}));
  Array k = (*kNorm)(tensor::reshape((*kProj)(x), {b, l, numKVHeads, headDim}));
  Array v = vNorm(tensor::reshape((*vProj)(x), {b, l, numKVHeads, headDim}));
  // Rotation must come before the transposes below, because it expects the sequence on axis 1 and
  // the heads on axis 2.
  q = applyMultiDimensionalRoPE(q, positions, ropeBaseFrequency);
  k = applyMultiDimensionalRoPE(k, positions, ropeBaseFrequency);
  q = tensor::transpose(q, {0, 2, 1, 3});
  k = tensor::transpose(k, {0, 2, 1, 3});
  v = tensor::transpose(v, {0, 2, 1, 3});
  // The norms take the place of the 1/√d scaling. Our fused attention takes every head width.
  Array out = tensor::fast::scaledDotProductAttention(
      q, k, v, 1.0f, mask ? tensor::fast::AttentionMask::array(*mask) : tensor::fast::AttentionMask::none());
  // The heads go back behind the sequence axis before flattening; reshaping directly would mix
  // values of different patches.
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, numHeads * headDim});
  return (*oProj)(out);
}

Gemma4VisionMLP::Gemma4VisionMLP(const Gemma4VisionConfiguration& c) {
  const bool clip = c.useClippedLinears;
  gateProj = std::make_shared<Gemma4ClippableLinear>(c.hiddenSize, c.intermediateSize, false, clip);
  upProj = std::make_shared<Gemma4ClippableLinear>(c.hiddenSize, c.intermediateSize, false, clip);
  downProj = std::make_shared<Gemma4ClippableLinear>(c.intermediateSize, c.hiddenSize, false, clip);
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

Array Gemma4VisionMLP::operator()(const Array& x) const {
  // A gated layer: the GELU of one projection multiplies the other elementwise, and the product is
  // projected back to the hidden size.
  return (*downProj)(tensor::multiply(tn::geluApprox((*gateProj)(x)), (*upProj)(x)));
}

Gemma4VisionTransformerBlock::Gemma4VisionTransformerBlock(const Gemma4VisionConfiguration& c)
    : selfAttn(std::make_shared<Gemma4VisionAttention>(c)), mlp(std::make_shared<Gemma4VisionMLP>(c)) {
  // A factory rather than a shared object, so each of the four places has its own weight.
  auto norm = [&] { return std::make_shared<Gemma4RMSNormZeroShift>(c.hiddenSize, c.rmsNormEps); };
  inputLayerNorm = norm();
  postAttentionLayerNorm = norm();
  preFeedforwardLayerNorm = norm();
  postFeedforwardLayerNorm = norm();
  registerModule("self_attn", selfAttn);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("pre_feedforward_layernorm", preFeedforwardLayerNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

// Each sublayer is normalized both before and after it runs, and the residual is added after the
// second norm, so the running sum itself is never normalized here.
Array Gemma4VisionTransformerBlock::operator()(const Array& x, const Array& positions, const std::optional<Array>& mask) const {
  Array h = tensor::add(x, (*postAttentionLayerNorm)((*selfAttn)((*inputLayerNorm)(x), positions, mask)));
  return tensor::add(h, (*postFeedforwardLayerNorm)((*mlp)((*preFeedforwardLayerNorm)(h))));
}

// Holds the blocks only; Gemma4VisionModel loops over them itself. Zero layers is allowed and
// passes the patch embeddings straight to the pooler.
Gemma4VisionTransformerModel::Gemma4VisionTransformerModel(const Gemma4VisionConfiguration& c) {
  for (int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<Gemma4VisionTransformerBlock>(c));
  registerModules("layers", layers);
}

Gemma4VisionPooler::Gemma4VisionPooler(int64_t hidden) : hiddenSize(hidden), rootHiddenSize(std::sqrt(float(hidden))) {}

// Averages square groups of s × s patches into outputLength cells by multiplying with a
// patch-to-cell weight matrix. The result is in 32-bit float on both return paths, and the caller
// converts it back.
Array Gemma4VisionPooler::operator()(const Array& x, const Array& positions, int64_t patchesW, int64_t outputLength) const {
  const int64_t l = x.shape(1), k = std::max<int64_t>(outputLength, 1);
  // The √hidden scaling and what follows it run in 32-bit float: the scaled features can pass
  // the 16-bit range, and the standardization after them subtracts nearly equal values.
  const Array root(rootHiddenSize, tensor::float32);
  // No fewer outputs than patches means there is nothing to merge, so the features are only scaled
  // and keep their original count.
  if (k >= l) return tensor::multiply(tensor::asType(x, tensor::float32), root);
  // The side of a pooling square follows from the patches per output. For a 48 × 48 grid and 256
  // outputs, 2304 / 256 = 9 gives s = 3, and cellsPerRow is then 48 / 3 = 16.
  const int64_t s = std::max<int64_t>(int64_t(std::sqrt(double(l / k))), 1);
  // The grid of the first image decides for every image of the batch.
  const std::vector<int32_t> grid = tensor::asType(tensor::slice(positions, 0, 0, 1), tensor::int32).toVector<int32_t>();
  const int64_t cellsPerRow = std::max<int64_t>(patchesW / s, 1);
  std::vector<float> weights(size_t(l * k), 0.0f);
  // The share is fixed at 1/s² whatever number of patches lands in a cell, so a partly filled cell
  // yields a smaller sum than a true mean would.
  const float share = 1.0f / float(s * s);
  for (int64_t p = 0; p < l; ++p) {
    // The grid stores the column at 2p and the row at 2p + 1. With s = 3 and 16 cells per row, the
    // patch at column 7, row 4 has cx = 2 and cy = 1 and goes to cell 18.
    const int64_t cx = int64_t(std::floor(float(grid[size_t(2 * p)]) / float(s)));
    const int64_t cy = int64_t(std::floor(float(grid[size_t(2 * p + 1)]) / float(s)));
    const int64_t cell = cx + cellsPerRow * cy;
    // Patches whose cell lies past the requested outputs are left out, which also keeps the write
    // inside the weight matrix.
    if (cell >= 0 && cell < k) weights[size_t(p * k + cell)] = share;
  }
  Array w(weights, {l, k}, tensor::float32);
  // out[b, j] = Σ_l w[l, j] · x[b, l]
  Array out = tensor::matmul(tensor::transpose(w, {1, 0}), tensor::asType(x, tensor::float32));
  // The average is first rounded to the tower's dtype and only then widened and scaled, so the
  // scaling itself runs at full precision on a value of the tower's precision.
  return tensor::multiply(tensor::asType(tensor::asType(out, x.dtype()), tensor::float32), root);
}

Gemma4VisionModel::Gemma4VisionModel(const Gemma4VisionConfiguration& c)
    : config(c), patchSize(c.patchSize), poolingKernelSize(c.poolingKernelSize),
      patchEmbedder(std::make_shared<Gemma4VisionPatchEmbedder>(c)),
      encoder(std::make_shared<Gemma4VisionTransformerModel>(c)), pooler(std::make_shared<Gemma4VisionPooler>(c.hiddenSize)) {
  registerModule("patch_embedder", patchEmbedder);
  registerModule("encoder", encoder);
  registerModule("pooler", pooler);
  // Zero bias and unit scale leave features unchanged until loaded values replace them. Without
  // standardization both arrays stay unset, and the call operator tests for that.
  if (c.standardize) {
    stdBias = tensor::zeros({c.hiddenSize});
    stdScale = tensor::ones({c.hiddenSize});
  }
  registerParameter("std_bias", stdBias);
  registerParameter("std_scale", stdScale);
}

// Lists pairs in the row-by-row order of patchify(): a grid 2 high and 3 wide gives (0,0), (1,0),
// (2,0), (0,1), (1,1), (2,1). Every image of a batch shares the same pairs.
Array Gemma4VisionModel::patchPositions(int64_t batch, int64_t patchesH, int64_t patchesW) {
  std::vector<int32_t> pairs;
  pairs.reserve(size_t(2 * patchesH * patchesW));
  for (int64_t row = 0; row < patchesH; ++row)
    for (int64_t column = 0; column < patchesW; ++column) {
      pairs.push_back(int32_t(column));
      pairs.push_back(int32_t(row));
    }
  Array one(pairs, {1, patchesH * patchesW, 2}, tensor::int32);
  return batch > 1 ? tensor::broadcastTo(one, {batch, patchesH * patchesW, 2}) : one;
}

// Returns [B, outputs, hidden] in the dtype of the encoder's output. An image without a batch axis
// is treated as a batch of one, and the result keeps that axis.
Array Gemma4VisionModel::operator()(const Array& input) const {
  const tensor::TwoBytePromptInput twoBytes; // the tower's products keep a prompt's input on two bytes
  if (input.ndim() != 3 && input.ndim() != 4)
    throw std::invalid_argument("Gemma4VisionModel: pixels must be [batch, 3, height, width]");
  Array pixels = input.ndim() == 3 ? tensor::expandDims(input, 0) : input;
  const int64_t b = pixels.shape(0), height = pixels.shape(2), width = pixels.shape(3);
  if (pixels.shape(1) != 3 || height < patchSize || width < patchSize || height % patchSize != 0 ||
      width % patchSize != 0)
    throw std::invalid_argument("Gemma4VisionModel: an image of " + std::to_string(width) + " × " +
                                std::to_string(height) + " pixels is not made of whole " + std::to_string(patchSize) +
                                "-pixel patches in 3 channels");
  const int64_t patchesH = height / patchSize, patchesW = width / patchSize;
  // Both halves of the position table have the same length, so the longer side alone decides
  // whether every lookup stays inside it.
  if (std::max(patchesH, patchesW) > config.positionEmbeddingSize)
    throw std::invalid_argument("Gemma4VisionModel: the image has more patches per side than the position table");
  // One output per square of poolingKernelSize patches a side: 48 × 48 patches with a kernel of 3
  // give 256. An image smaller than one square still yields one output.
  const int64_t n = std::max<int64_t>(patchesH * patchesW / (poolingKernelSize * poolingKernelSize), 1);
  const Array positions = patchPositions(b, patchesH, patchesW);
  Array h = (*patchEmbedder)(pixels, positions);
  // No mask is passed, so every patch attends to every other patch of its image.
  for (const auto& layer : encoder->layers) h = (*layer)(h, positions, std::nullopt);
  // Must be read before pooling, which always returns float32; afterwards the tower's own dtype
  // could no longer be recovered.
  const tensor::Dtype dtype = h.dtype();
  h = (*pooler)(h, positions, patchesW, n);
  // The scale is a multiplier, not a divisor, and it is applied after the bias is subtracted.
  if (stdBias.valid() && stdScale.valid())
    h = tensor::multiply(tensor::subtract(h, tensor::asType(stdBias, tensor::float32)),
                         tensor::asType(stdScale, tensor::float32));
  return tensor::asType(h, dtype);
}

// ---- Embedder and checkpoint components ----------------------------------------------------------

Gemma4MultimodalEmbedder::Gemma4MultimodalEmbedder(int64_t embeddingDim, int64_t textHiddenSize, float eps)
    : embeddingProjection(std::make_shared<tn::Linear>(embeddingDim, textHiddenSize, false)),
      embeddingPreProjectionNorm(std::make_shared<Gemma4RMSNormNoScale>(eps)) {
  registerModule("embedding_projection", embeddingProjection);
  registerModule("embedding_pre_projection_norm", embeddingPreProjectionNorm);
}

// Normalizes before projecting, so the size of the incoming features does not carry over into the
// text embedding space. The norm has no learned weight; only the projection does.
Array Gemma4MultimodalEmbedder::operator()(const Array& features) const {
  return (*embeddingProjection)((*embeddingPreProjectionNorm)(features));
}

// Maps each optional component to the module names that belong to it. The table is built once, on
// the first call, and the returned reference stays valid for later callers.
const std::map<ModelComponent, std::vector<CheckpointComponent>>& Gemma4Checkpoint::components() {
  static const std::map<ModelComponent, std::vector<CheckpointComponent>> table{
      {ModelComponent::vision(), CheckpointComponent::modules({"vision_tower", "vision_embedder", "embed_vision"})},
      {ModelComponent::audio(), CheckpointComponent::modules({"audio_tower", "embed_audio"})}};
  return table;
}

} // namespace pellucor

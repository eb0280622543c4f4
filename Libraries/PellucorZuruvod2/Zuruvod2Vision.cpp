/*
 * Turns image patches into embeddings of the text model's width. encode() checks the grids, then
 * encodeImage() handles one image at a time: patch projection plus resampled learned positions, a
 * leading class token, the encoder layers with rotary positions on two axes, and a merger that
 * joins each m × m block into one row. The patches must arrive in merge-block order, since
 * positions and merging both rely on it.
 */
#include "PellucorZuruvod2/Zuruvod2Vision.h"
#include "PellucorCommon/Models/RoPE.h"

#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/VLMError.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <cmath>
#include "Tensor/Primitive.h"

namespace pellucor {

using tensor::Array;
using tensor::float32;
namespace tn = tensor::nn;

namespace {

Array f32(const Array& a) { return a.dtype() == float32 ? a : tensor::asType(a, float32); }

constexpr int64_t maximumHeadWidth = int64_t(1) << 16;

// Rotates neighbouring values as pairs: (x0, x1) becomes (x0·cos - x1·sin, x1·cos + x0·sin), so
// (1, 0) at 90° turns into (0, 1). The work is done in float32 and cast back to the type of x.
Array applyVisionRotary(const Array& x, const Array& cos, const Array& sin) {
  const int64_t t = x.shape(0), h = x.shape(1), d = x.shape(2);
  Array pairs = tensor::reshape(f32(x), {t, h, d / 2, 2});
  Array c = tensor::reshape(cos, {t, 1, d / 2, 2}), s = tensor::reshape(sin, {t, 1, d / 2, 2});
  auto part = [](const Array& a, int64_t i) { return tensor::squeeze(tensor::slice(a, 3, i, i + 1), 3); };
  Array x0 = part(pairs, 0), x1 = part(pairs, 1);
  Array out0 = tensor::subtract(tensor::multiply(x0, part(c, 0)), tensor::multiply(x1, part(s, 0)));
  Array out1 = tensor::add(tensor::multiply(x1, part(c, 1)), tensor::multiply(x0, part(s, 1)));
  return tensor::asType(tensor::reshape(tensor::stack({out0, out1}, -1), {t, h, d}), x.dtype());
}

Array exactGelu(const Array& x) { return tensor::asType(tn::gelu(f32(x)), x.dtype()); }

} // namespace

// Needs h and w to be multiples of m, which encode() checks; a w below m would make blocksPerRow
// zero and the division fail.
std::pair<Array, Array> gridPositions(int64_t h, int64_t w, int64_t m) {
  std::vector<int32_t> rows(size_t(h * w)), cols(size_t(h * w));
  const int64_t blocksPerRow = w / m;
  for (int64_t i = 0; i < h * w; ++i) {
    // Whole blocks are counted first, then the place inside the block. For a 4 × 4 grid with m 2,
    // i 6 is in block 1: row 0 + 1 = 1, column 2 + 0 = 2.
    rows[size_t(i)] = int32_t((i / (m * m * blocksPerRow)) * m + (i / m) % m);
    cols[size_t(i)] = int32_t(((i / (m * m)) % blocksPerRow) * m + i % m);
  }
  return {Array(rows, {h * w}), Array(cols, {h * w})};
}

// Maps patch centres on an axis of size patches onto a table of side entries and gives two
// neighbours with linear weights. Position 1 with size 4 and side 8 lands at 1.5 · 8 / 4 - 0.5 =
// 2.5, so entries 2 and 3 weigh 0.5 each.
std::pair<Array, Array> bilinearTaps(const Array& positions, int64_t size, int64_t side) {
  const auto p = positions.toVector<int32_t>();
  const int64_t n = int64_t(p.size());
  std::vector<int32_t> indices(size_t(2 * n));
  std::vector<float> weights(size_t(2 * n));
  for (int64_t i = 0; i < n; ++i) {
    float u = float(p[size_t(i)]) + 0.5f;
    u = u * float(side);
    u = u / float(size);
    u = u - 0.5f;
    const float base = std::floor(u);
    for (int64_t k = 0; k < 2; ++k) {
      const float tap = base + float(k);
      // Weights come from the unclamped tap, so they still add up to 1 at the border. Position 0
      // with size 8 and side 4 gives u -0.25: taps -1 and 0 weigh 0.25 and 0.75, and both read
      // entry 0.
      weights[size_t(2 * i + k)] = std::max(0.0f, 1.0f - std::fabs(u - tap));
      indices[size_t(2 * i + k)] = int32_t(std::clamp<float>(tap, 0.0f, float(side - 1)));
    }
  }
  return {Array(indices, {n, 2}), Array(weights, {n, 2})};
}

Zuruvod2VisionEmbeddings::Zuruvod2VisionEmbeddings(const Zuruvod2VisionConfiguration& c)
    : classEmbedding(tensor::zeros({c.hiddenSize})), classPositionEmbedding(tensor::zeros({c.hiddenSize})),
      mergeSize(c.mergeSize), gridSize(c.positionGridSize) {
  patchEmbedding = std::make_shared<tn::Linear>(3 * c.patchSize * c.patchSize, c.hiddenSize, false);
  positionEmbedding = std::make_shared<tn::Embedding>(c.positionGridSize * c.positionGridSize, c.hiddenSize);
  registerModule("patch_embedding", patchEmbedding);
  registerModule("position_embedding", positionEmbedding);
  registerParameter("class_embedding", classEmbedding);
  registerParameter("cls_position_embedding", classPositionEmbedding);
}

Array Zuruvod2VisionEmbeddings::operator()(const Array& patches, int64_t h, int64_t w) const {
  Array e = (*patchEmbedding)(patches);
  const int64_t n = patches.shape(0), g = gridSize;
  auto [row, col] = gridPositions(h, w, mergeSize);
  auto [ri, rw] = bilinearTaps(row, h, g);
  auto [ci, cw] = bilinearTaps(col, w, g);
  // Row and column taps broadcast to four table indices per patch, shape [n, 2, 2], in row-major
  // order: row 2, column 5 with g 64 is entry 133.
  Array index = tensor::add(tensor::multiply(tensor::expandDims(ri, 2), Array(int32_t(g), tensor::int32)),
                            tensor::expandDims(ci, 1));
  Array weight = tensor::multiply(tensor::expandDims(rw, 2), tensor::expandDims(cw, 1));
  Array table = (*positionEmbedding)(tensor::reshape(index, {n * 4}));
  Array pos = tensor::sum(tensor::multiply(tensor::reshape(f32(table), {n, 4, -1}), tensor::reshape(weight, {n, 4, 1})), 1);
  e = tensor::add(e, tensor::asType(pos, e.dtype()));
  // The class token has its own position vector and goes first; encodeImage() counts on it at row
  // 0 and removes it after the layers.
  Array cls = tensor::asType(tensor::add(classEmbedding, classPositionEmbedding), e.dtype());
  return tensor::concatenate({tensor::expandDims(cls, 0), e}, 0);
}

Zuruvod2VisionAttention::Zuruvod2VisionAttention(int64_t hidden, int64_t h)
    : heads(h), scale(1.0f / std::sqrt(float(hidden / h))) {
  queryProj = std::make_shared<tn::Linear>(hidden, hidden, true);
  keyProj = std::make_shared<tn::Linear>(hidden, hidden, true);
  valueProj = std::make_shared<tn::Linear>(hidden, hidden, true);
  outputProj = std::make_shared<tn::Linear>(hidden, hidden, true);
  registerModule("q_proj", queryProj);
  registerModule("k_proj", keyProj);
  registerModule("v_proj", valueProj);
  registerModule("out_proj", outputProj);
}

Array Zuruvod2VisionAttention::operator()(const Array& x, const Array& cos, const Array& sin) const {
  const int64_t t = x.shape(0), hidden = x.shape(1), d = hidden / heads;
  Array c = tensor::reshape(cos, {t, 1, d}), s = tensor::reshape(sin, {t, 1, d});
  // Queries and keys are rotated and values are not, so these positions affect the attention
  // scores alone.
  Array q = applyVisionRotary(tensor::reshape((*queryProj)(x), {t, heads, d}), c, s);
  Array k = applyVisionRotary(tensor::reshape((*keyProj)(x), {t, heads, d}), c, s);
  Array v = tensor::reshape((*valueProj)(x), {t, heads, d});
  q = tensor::transpose(q, {1, 0, 2});
  k = tensor::transpose(k, {1, 0, 2});
  v = tensor::transpose(v, {1, 0, 2});
  // With heads on axis 0, matmul treats them as a batch. No mask is applied, so each token attends
  // to its whole image, class token included.
  Array scores = tensor::multiply(tensor::matmul(f32(q), tensor::swapAxes(f32(k), -1, -2)), Array(scale));
  Array p = tensor::asType(tensor::softmax(scores, -1, true), v.dtype());
  Array o = tensor::transpose(tensor::matmul(p, v), {1, 0, 2});
  return (*outputProj)(tensor::reshape(o, {t, hidden}));
}

Zuruvod2VisionMLP::Zuruvod2VisionMLP(int64_t hidden, int64_t mlpHidden) {
  fc1 = std::make_shared<tn::Linear>(hidden, mlpHidden, true);
  fc2 = std::make_shared<tn::Linear>(mlpHidden, hidden, true);
  registerModule("fc1", fc1);
  registerModule("fc2", fc2);
}

Array Zuruvod2VisionMLP::operator()(const Array& x) const { return (*fc2)(exactGelu((*fc1)(x))); }

// The lambda vectors start at one, which leaves both branches unscaled until weights are loaded.
Zuruvod2VisionEncoderLayer::Zuruvod2VisionEncoderLayer(const Zuruvod2VisionConfiguration& c, int64_t mlpHidden)
    : lambda1(tensor::ones({c.hiddenSize})), lambda2(tensor::ones({c.hiddenSize})) {
  attention = std::make_shared<Zuruvod2VisionAttention>(c.hiddenSize, c.attentionHeads);
  mlp = std::make_shared<Zuruvod2VisionMLP>(c.hiddenSize, mlpHidden);
  normBefore = std::make_shared<tn::LayerNorm>(c.hiddenSize, c.layerNormEps);
  normAfter = std::make_shared<tn::LayerNorm>(c.hiddenSize, c.layerNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("layernorm_before", normBefore);
  registerModule("layernorm_after", normAfter);
  registerParameter("lambda_1", lambda1);
  registerParameter("lambda_2", lambda2);
}

// Both norms act on the input of their branch: normAfter comes after attention but before the MLP.
Array Zuruvod2VisionEncoderLayer::operator()(const Array& x, const Array& cos, const Array& sin) const {
  Array y = tensor::add(x, tensor::multiply(lambda1, (*attention)((*normBefore)(x), cos, sin)));
  return tensor::add(y, tensor::multiply(lambda2, (*mlp)((*normAfter)(y))));
}

Zuruvod2VisionMerger::Zuruvod2VisionMerger(int64_t input, int64_t hidden, int64_t output, bool bias) {
  linear1 = std::make_shared<tn::Linear>(input, hidden, bias);
  linear2 = std::make_shared<tn::Linear>(hidden, output, bias);
  registerModule("linear_1", linear1);
  registerModule("linear_2", linear2);
}

Array Zuruvod2VisionMerger::operator()(const Array& x) const { return (*linear2)(exactGelu((*linear1)(x))); }

Zuruvod2VisionModel::Zuruvod2VisionModel(const Zuruvod2VisionConfiguration& c, int64_t textHiddenSize) : config(c) {
  auto reader = decoderconfig::limits("Zuruvod2VisionConfiguration");
  for (auto [key, value] : {std::pair{"hidden_size", c.hiddenSize}, std::pair{"num_attention_heads", c.attentionHeads},
                            std::pair{"native_patch_size", c.patchSize}, std::pair{"adapter_merge_size", c.mergeSize},
                            std::pair{"posemb_grid_size", c.positionGridSize},
                            std::pair{"projection_hidden_dim", c.projectionHiddenSize}})
    reader.requireAtLeast(key, value, 1);
  reader.requireLayerCount("num_hidden_layers", c.hiddenLayers);
  // Half of a head encodes the column and half the row, each in pairs, hence the factor 4. 1024
  // over 16 heads gives 64 and passes; 60 over 10 gives 6 and is refused.
  if (c.hiddenSize % c.attentionHeads != 0 || (c.hiddenSize / c.attentionHeads) % 4 != 0)
    reader.refuse("num_attention_heads", "the head width must be a whole multiple of 4");
  reader.requireProduct("native_patch_size", {3, c.patchSize, c.patchSize, c.hiddenSize});
  reader.requireProduct("posemb_grid_size", {c.positionGridSize, c.positionGridSize, c.hiddenSize});
  reader.requireProduct("adapter_merge_size", {c.mergeSize, c.mergeSize, c.hiddenSize, c.projectionHiddenSize});
  const float ratioWidth = c.mlpRatio * float(c.hiddenSize);
  // Tested as a float first, because converting NaN or an out-of-range value to an integer is
  // undefined. A fraction is cut off later: 1.3 · 1152 = 1497.6 becomes 1497.
  if (!std::isfinite(ratioWidth) || ratioWidth < 1.0f || ratioWidth > float(int64_t(1) << 40))
    reader.refuse("mlp_ratio", "gives no usable feed-forward width");
  const int64_t mlpHidden = int64_t(ratioWidth);
  // The rotary frequencies are computed here, a quarter of the head width of them: a corrupt
  // width must not claim gigabytes before any weight is read (real towers have 64 to 128).
  if (c.hiddenSize / c.attentionHeads > maximumHeadWidth)
    reader.refuse("num_attention_heads", "the head width must be at most " + std::to_string(maximumHeadWidth));

  const int64_t headDim = c.hiddenSize / c.attentionHeads, d = headDim / 2;
  // A head width of 64 gives d 32 and 16 frequencies, 1 / base^(k / 32) for even k from 0 to 30.
  for (int64_t k = 0; k < d; k += 2) inverseFrequencies.push_back(1.0f / std::pow(checkedRotaryBase(c.ropeTheta), float(k) / float(d)));
  embeddings = std::make_shared<Zuruvod2VisionEmbeddings>(c);
  preNorm = std::make_shared<tn::LayerNorm>(c.hiddenSize, c.layerNormEps);
  for (int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<Zuruvod2VisionEncoderLayer>(c, mlpHidden));
  merger = std::make_shared<Zuruvod2VisionMerger>(c.mergeSize * c.mergeSize * c.hiddenSize, c.projectionHiddenSize,
                                                  textHiddenSize, c.projectorBias);
  registerModule("embeddings", embeddings);
  registerModule("pre_layernorm", preNorm);
  registerModules("layers", layers);
  registerModule("merger", merger);
}

// Builds one angle per head channel for each token: columns fill the first half and rows the
// second.
std::pair<Array, Array> Zuruvod2VisionModel::rotary(const Array& row, const Array& col) const {
  const int64_t t = row.shape(0), f = int64_t(inverseFrequencies.size());
  Array inv = tensor::reshape(Array(inverseFrequencies, {f}), {1, f});
  Array a = tensor::multiply(tensor::expandDims(f32(row), 1), inv);
  Array b = tensor::multiply(tensor::expandDims(f32(col), 1), inv);
  Array angles = tensor::concatenate({b, a}, 1);
  // Doubles each angle side by side, because applyVisionRotary needs the same angle for both
  // members of a pair; 16 frequencies yield 4 · 16 = 64 values.
  angles = tensor::reshape(tensor::repeat(tensor::expandDims(angles, -1), 2, 2), {t, 4 * f});
  return {tensor::cos(angles), tensor::sin(angles)};
}

Array Zuruvod2VisionModel::encodeImage(const Array& patchesIn, int64_t h, int64_t w) const {
  const tensor::TwoBytePromptInput twoBytes; // the tower's products keep a prompt's input on two bytes
  const int64_t m = config.mergeSize, n = h * w;
  const tensor::Dtype weightType = embeddings->patchEmbedding->weight.dtype();
  // Weights of a non-floating type, as in a quantised layer, leave the patches in their own type.
  Array patches = tensor::isFloating(weightType) ? tensor::asType(patchesIn, weightType) : patchesIn;
  Array x = (*preNorm)((*embeddings)(patches, h, w));
  auto [row, col] = gridPositions(h, w, m);
  // The class token sits at (0, 0) and patches shift by one, so the top-left patch rotates as (1,
  // 1). The learned positions in the embeddings stay unshifted.
  Array zero = tensor::zeros({1}, tensor::int32);
  Array rows = tensor::concatenate({zero, tensor::add(row, Array(1, tensor::int32))}, 0);
  Array cols = tensor::concatenate({zero, tensor::add(col, Array(1, tensor::int32))}, 0);
  auto [cos, sin] = rotary(rows, cols);
  for (const auto& layer : layers) x = (*layer)(x, cos, sin);
  x = tensor::slice(x, 0, 1, 1 + n);
  // Merge-block order makes m² consecutive rows one block, so a reshape is enough: a 4 × 6 grid
  // with m 2 turns 24 patches into 6 rows.
  return (*merger)(tensor::reshape(x, {n / (m * m), m * m * config.hiddenSize}));
}

Array Zuruvod2VisionModel::encode(const Array& pixels, const std::vector<THW>& grids) const {
  const int64_t m = config.mergeSize, width = 3 * config.patchSize * config.patchSize;
  if (pixels.ndim() != 2 || pixels.shape(1) != width)
    throw VLMError::processing("The image patches have the wrong shape");
  // All grids are checked before any image is encoded. The side limit of 2^20 keeps h · w at 2^40
  // or less, well inside int64.
  int64_t offset = 0;
  for (const auto& g : grids) {
    if (g.h < 1 || g.w < 1 || g.h % m != 0 || g.w % m != 0 || g.h > (int64_t(1) << 20) || g.w > (int64_t(1) << 20))
      throw VLMError::processing("The image grid is not a whole number of merge blocks");
    if (offset + g.h * g.w > pixels.shape(0)) throw VLMError::processing("The image grids need more patches than were given");
    offset += g.h * g.w;
  }
  std::vector<Array> outputs;
  offset = 0;
  for (const auto& g : grids) {
    outputs.push_back(encodeImage(tensor::slice(pixels, 0, offset, offset + g.h * g.w), g.h, g.w));
    offset += g.h * g.w;
  }
  // Without grids there is nothing to join, so the result is zero rows of the merger's output
  // width.
  if (outputs.empty()) return tensor::zeros({0, merger->linear2->outputDims()}, pixels.dtype());
  return tensor::concatenate(outputs, 0);
}

} // namespace pellucor

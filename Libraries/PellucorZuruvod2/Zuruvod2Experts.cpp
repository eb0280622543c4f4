/*
 * Picks each token's experts, runs the token through their quantized gate-up and down projections
 * and sums the results by routing weight. The router yields K indices with K matching weights, and
 * the two arrays stay paired by position along the whole path. `combined` takes them for any
 * number of tokens, from a streamed source when there is one and otherwise from the resident bank.
 * One-token decoding also folds the following convolution and the residual into the last pass,
 * through fused kernels where the tensors fit and otherwise through the general product and a
 * separate epilogue. Both decoding routes return the new hidden rows together with the next
 * convolution state, so the caller has to carry both forward.
 */
#include "PellucorZuruvod2/Zuruvod2Experts.h"

#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorZuruvod2/Zuruvod2Kernels.h"
#include "Tensor/Ops.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace pellucor {

using tensor::Array;
using tensor::float32;
namespace tn = tensor::nn;

std::optional<Zuruvod2ExpertFormat> Zuruvod2ExpertFormat::detect(const std::string& path, const std::map<std::string, Array>& weights,
                                                                 int64_t inputDims) {
  auto w = weights.find(path + ".weight");
  auto s = weights.find(path + ".scales");
  if (w == weights.end() || s == weights.end() || w->second.dtype() != tensor::uint32) return std::nullopt;
  if (w->second.ndim() < 1 || s->second.ndim() < 1 || inputDims <= 0) return std::nullopt;
  const int64_t packed = w->second.shape(-1), groups = s->second.shape(-1);
  // Tensors outside the format never reach a projection: a group size of 0 (no or too many
  // scale columns) or a packed width whose bit count overflows is no format.
  if (groups <= 0 || groups > inputDims || packed <= 0 || packed > std::numeric_limits<int64_t>::max() / 32)
    return std::nullopt;
  // A packed word holds 32 bits. With inputDims 4096, 512 words and 256 scale columns give
  // 512·32/4096 = 4 bits and 4096/256 = 16 weights a group.
  const int64_t bits = packed * 32 / inputDims, groupSize = inputDims / groups;
  // A width under one bit a weight has no codes (the kernels divide by the bit count); any other
  // affine width is the checkpoint's, and the kernels name the ones they cannot run.
  if (bits < 1 || bits > std::numeric_limits<int>::max() || groupSize > std::numeric_limits<int>::max())
    return std::nullopt;
  // Biases settle the mode before the widths are looked at: 4 bits in groups of 16 is affine when
  // biases exist and nvfp4 when they don't. A global scale next to biases is ignored.
  if (weights.count(path + ".biases"))
    return Zuruvod2ExpertFormat{tensor::QuantizationMode::affine, int(bits), int(groupSize), false};
  const bool global = weights.count(path + ".global_scale") > 0;
  // The bit count alone is ambiguous, since nvfp4 and mxfp4 both use 4 bits; the group size of 16
  // or 32 separates them.
  if (bits == 4 && groupSize == 16) return Zuruvod2ExpertFormat{tensor::QuantizationMode::nvfp4, 4, 16, global};
  if (bits == 8 && groupSize == 32) return Zuruvod2ExpertFormat{tensor::QuantizationMode::mxfp8, 8, 32, global};
  if (bits == 4 && groupSize == 32) return Zuruvod2ExpertFormat{tensor::QuantizationMode::mxfp4, 4, 32, global};
  return std::nullopt;
}

Zuruvod2ExpertProjection::Zuruvod2ExpertProjection(int64_t experts, int64_t inputDims, int64_t outputDims,
                                                   Zuruvod2ExpertFormat f)
    : format(f) {
  // A row must fill whole uint32 words and whole groups. Width 24 at 4 bits is 96 bits, or 3
  // words, but with groups of 16 it leaves 8 weights over and throws. Testing for values below 1
  // first also keeps the last remainder from dividing by zero.
  if (f.bits < 1 || f.groupSize < 1 || (inputDims * f.bits) % 32 != 0 || inputDims % f.groupSize != 0)
    throw std::invalid_argument("Zuruvod2ExpertProjection: the input width does not fit the expert format");
  const bool affine = f.mode == tensor::QuantizationMode::affine;
  weight = tensor::zeros({experts, outputDims, inputDims * f.bits / 32}, tensor::uint32);
  // Affine scales are real numbers in bfloat16, while the other modes store theirs as uint8 codes,
  // so the dtype has to follow the mode.
  scales = tensor::zeros({experts, outputDims, inputDims / f.groupSize}, affine ? tensor::bfloat16 : tensor::uint8);
  registerParameter("weight", weight);
  registerParameter("scales", scales);
  if (affine) {
    biases = tensor::zeros({experts, outputDims, inputDims / f.groupSize}, tensor::bfloat16);
    registerParameter("biases", biases);
  }
  if (f.hasGlobalScale) {
    globalScale = tensor::ones({experts});
    registerParameter("global_scale", globalScale);
  }
  freeze();
}

// `biases` and `globalScale` exist as members whatever the format, so the format, not the field,
// decides which of them are handed on. An unused one must stay nullopt, because
// `supportsFusedDecode` rejects biases on a non-affine format.
Zuruvod2ExpertTensors Zuruvod2ExpertProjection::tensors() const {
  Zuruvod2ExpertTensors t{weight, scales, std::nullopt, std::nullopt, format};
  if (format.mode == tensor::QuantizationMode::affine) t.biases = biases;
  if (format.hasGlobalScale) t.globalScale = globalScale;
  return t;
}

Array Zuruvod2ExpertProjection::operator()(const Array& x, const Array& indices, bool sorted) const {
  return tensors().gatherProduct(x, indices, sorted);
}

Array Zuruvod2ExpertTensors::gatherProduct(const Array& x, const Array& rhsIndices, bool sorted) const {
  std::optional<Array> g;
  // The scale is applied only when the format announces it and the tensor is there;
  // `expertTemplate` and `kernelInputs` use the same double condition, and the three have to
  // agree.
  if (format.hasGlobalScale && globalScale) g = *globalScale;
  return tensor::gatherQuantizedMM(x, weight, scales, biases, std::nullopt, rhsIndices, true, format.groupSize,
                                   format.bits, format.mode, sorted, g);
}

bool Zuruvod2ExpertTensors::supportsFusedDecode(int64_t inputDims) const {
  const bool affine = format.mode == tensor::QuantizationMode::affine;
  const bool known = affine || format.mode == tensor::QuantizationMode::nvfp4 ||
                     format.mode == tensor::QuantizationMode::mxfp4 || format.mode == tensor::QuantizationMode::mxfp8;
  // A format refused here can still run through `gatherProduct`; affine with 6 bits, for example,
  // takes that route. The last test ties the tensor to the expected width: 4096 inputs at 4 bits
  // need exactly 512 words a row.
  return known && (format.bits == 4 || format.bits == 8) && inputDims % 16 == 0 && format.groupSize % 16 == 0 &&
         biases.has_value() == affine && weight.ndim() == 3 && weight.shape(-1) * 32 == inputDims * format.bits;
}

// The list has four entries in every case, because callers append further inputs behind it and
// these are matched by position. The placeholders are neutral values: a bias of 0 and a scale of
// 1.
std::vector<Array> Zuruvod2ExpertTensors::kernelInputs() const {
  return {weight, scales, biases ? *biases : Array(std::vector<float>{0.0f}, {1}, float32),
          format.hasGlobalScale && globalScale ? tensor::asType(*globalScale, float32)
                                               : Array(std::vector<float>{1.0f}, {1}, float32)};
}

namespace {

/// The template values the fused kernels take for tensors `e` and activations of `dtype`.
tensor::fast::TemplateArgs expertTemplate(const Zuruvod2ExpertTensors& e, tensor::Dtype dtype) {
  return {{"T", dtype},
          {"BITS", e.format.bits},
          {"GS", e.format.groupSize},
          {"AFFINE", e.format.mode == tensor::QuantizationMode::affine},
          {"HAS_GS", e.format.hasGlobalScale && e.globalScale.has_value()}};
}

Array uint32Indices(const Array& indices) {
  return indices.dtype() == tensor::uint32 ? indices : tensor::asType(indices, tensor::uint32);
}

} // namespace

bool zuruvod2FusedExpertDecodeFits(const Zuruvod2ExpertTensors& gateUp, const Zuruvod2ExpertTensors& down,
                                   const Array& indices) {
  if (gateUp.weight.ndim() != 3 || down.weight.ndim() != 3 || indices.ndim() != 2) return false;
  // Gate and up share the rows of one projection, so the intermediate width is half its output.
  // Checking gate-up against `d` and down against `i` also proves that each projection's input
  // width matches the other's output.
  const int64_t d = down.weight.shape(1), i = gateUp.weight.shape(1) / 2;
  // The limit of 64 pairs is the one from which `outputs` sorts: 4 rows of 8 experts (32) fit, 8
  // rows of 8 (64) do not.
  return indices.size() < 64 && indices.shape(-1) <= 32 && i % 4 == 0 && d % 2 == 0 &&
         gateUp.supportsFusedDecode(d) && down.supportsFusedDecode(i);
}

Array zuruvod2ExpertGateUp(const Array& x, const Zuruvod2ExpertTensors& experts, const Array& indices,
                           const Array& softcaps) {
  const int64_t rows = x.shape(0), din = x.shape(-1), k = indices.shape(-1), i = experts.weight.shape(1) / 2;
  std::vector<Array> inputs{x};
  for (const Array& a : experts.kernelInputs()) inputs.push_back(a);
  inputs.push_back(uint32Indices(indices));
  inputs.push_back(tensor::asType(softcaps, float32));
  auto args = expertTemplate(experts, x.dtype());
  args.insert(args.end(), {{"DIN", int(din)}, {"I", int(i)}, {"KE", int(k)}, {"NSG", 4}});
  // The grid has one line per routed pair. Its width 32·i divides evenly into groups of 128 only
  // when i is a multiple of 4, which the fit test guarantees.
  return Zuruvod2DecodeKernels::shared().expertGateUp(inputs, args, {int(i) * 32, int(rows * k), 1}, {128, 1, 1},
                                                      {{rows, k, i}}, {x.dtype()})[0];
}

std::pair<Array, Array> zuruvod2FusedExpertDecode(const Array& x, const Zuruvod2ExpertTensors& gateUp,
                                                  const Zuruvod2ExpertTensors& down, const Array& indices,
                                                  const Array& weights, const Array& softcaps, const Array& residual,
                                                  const Array& state, const Array& convolutionWeight) {
  const int64_t rows = x.shape(0), k = indices.shape(-1), d = down.weight.shape(1);
  const tensor::Dtype t = x.dtype();
  Array act = zuruvod2ExpertGateUp(x, gateUp, indices, softcaps);
  std::vector<Array> inputs{act};
  for (const Array& a : down.kernelInputs()) inputs.push_back(a);
  // The reshapes let callers pass residual, state and weight with extra unit axes, as long as the
  // element counts match. The state is cast to x's dtype, whereas residual and convolution weight
  // go in with the dtype they have.
  inputs.insert(inputs.end(), {uint32Indices(indices), tensor::asType(weights, float32), tensor::reshape(residual, {rows, d}),
                               tensor::asType(tensor::reshape(state, {rows, 3, d}), t),
                               tensor::reshape(convolutionWeight, {d, 4}),
                               Array(std::vector<float>{std::sqrt(5.0f)}, {1}, float32)});
  auto args = expertTemplate(down, t);
  args.insert(args.end(), {{"K", int(act.shape(-1))}, {"D", int(d)}, {"KE", int(k)}, {"ROWS", 2}});
  // Groups are 32·k wide, so there are d/2 of them per row, one for every two output values; this
  // is why an odd hidden width is turned away beforehand.
  auto outs = Zuruvod2DecodeKernels::shared().expertDown(inputs, args, {int(32 * k * (d / 2)), int(rows), 1},
                                                         {int(32 * k), 1, 1}, {{rows, d}, {rows, 3, d}}, {t, t});
  return {outs[0], outs[1]};
}

Zuruvod2Experts::Zuruvod2Experts(const Zuruvod2TextConfiguration& c, Zuruvod2ExpertFormat gateUp,
                                 Zuruvod2ExpertFormat down)
    : activation(softcappedSwiGLU(c.gateSoftcap, c.upSoftcap)),
      softcaps{Array(std::vector<float>{c.gateSoftcap, c.upSoftcap}, {2}, float32)} {
  // The output is twice the intermediate width because gate and up values alternate in it;
  // `outputs` takes them apart.
  gateUpProj = std::make_shared<Zuruvod2ExpertProjection>(c.experts, c.hiddenSize, 2 * c.intermediateSize, gateUp);
  downProj = std::make_shared<Zuruvod2ExpertProjection>(c.experts, c.intermediateSize, c.hiddenSize, down);
  registerModule("gate_up_proj", gateUpProj);
  registerModule("down_proj", downProj);
}

Array Zuruvod2Experts::operator()(const Array& xIn, const Array& indices) const {
  auto [y, inverse] = outputs(xIn, indices);
  // Sorted rows are in expert order and must be put back before they can be matched with the
  // weights. Without an inverse the rows already follow the pairs, and a reshape is enough.
  if (inverse) return scatterUnsort(y, *inverse, indices.shape());
  tensor::Shape shape = indices.shape();
  shape.push_back(xIn.shape(-1));
  return tensor::reshape(y, shape);
}

std::pair<Array, std::optional<Array>> Zuruvod2Experts::outputs(const Array& xIn, const Array& indices) const {
  const int64_t d = xIn.shape(-1);
  // The two unit axes turn each token into a one-row matrix that broadcasts over its K experts.
  Array x = tensor::expandDims(xIn, {-2, -3});
  Array idx = indices;
  std::optional<Array> inverse;
  // With K = 8, 7 tokens make 56 pairs and stay in order, while 8 tokens make 64 and are sorted.
  // Both projections must get the same `idx` and flag, since the activations between them keep
  // that order.
  const bool sorted = indices.size() >= 64;
  if (sorted) std::tie(x, idx, inverse) = gatherSort(x, indices);
  Array h = (*gateUpProj)(x, idx, sorted);
  const int64_t width = h.shape(-1);
  // Even columns are gate and odd ones up: [g0, u0, g1, u1] becomes [g0, g1] and [u0, u1].
  // Splitting at the middle would pair the wrong values.
  Array gate = tensor::slice(h, h.ndim() - 1, 0, width, 2);
  Array up = tensor::slice(h, h.ndim() - 1, 1, width, 2);
  Array y = tensor::reshape((*downProj)(activation(gate, up), idx, sorted), {-1, d});
  return {y, inverse};
}

std::pair<Array, Array> Zuruvod2Experts::decode(const Array& x, const Array& indices, const Array& weights,
                                                const Array& residual, const Array& state,
                                                const Array& convolutionWeight) const {
  const Zuruvod2ExpertTensors gateUp = gateUpProj->tensors(), down = downProj->tensors();
  if (zuruvod2FusedExpertDecodeFits(gateUp, down, indices))
    return zuruvod2FusedExpertDecode(x, gateUp, down, indices, weights, softcaps.value, residual, state,
                                     convolutionWeight);
  // The experts' outputs of every routed pair [R, K, D], then one epilogue pass.
  return zuruvod2ExpertEpilogue((*this)(x, indices), weights, residual, state, convolutionWeight);
}

std::pair<Array, Array> zuruvod2ExpertEpilogue(const Array& outputs, const Array& weights, const Array& residual,
                                               const Array& state, const Array& convolutionWeight) {
  // The row count comes from the total size, so any leading axes are accepted; K and D must not be
  // zero.
  const int64_t d = outputs.shape(-1), k = outputs.shape(-2), rows = outputs.size() / (k * d);
  const tensor::Dtype t = outputs.dtype();
  auto outs = Zuruvod2DecodeKernels::shared().expertEpilogue(
      {tensor::reshape(outputs, {rows, k, d}), tensor::reshape(tensor::asType(weights, float32), {rows, k}),
       tensor::reshape(residual, {rows, d}), tensor::asType(tensor::reshape(state, {rows, 3, d}), t),
       tensor::reshape(convolutionWeight, {d, 4}), Array(std::vector<float>{std::sqrt(5.0f)}, {1}, float32)},
      {{"T", t}, {"D", int(d)}, {"KE", int(k)}}, {int(rows * d), 1, 1}, {256, 1, 1}, {{rows, d}, {rows, 3, d}}, {t, t});
  return {outs[0], outs[1]};
}

std::optional<std::pair<Array, Array>> Zuruvod2RoutedExperts::decodeStep(const Array& u, const Array& indices,
                                                                         const Array& weights, const Array& residual,
                                                                         const Array& state,
                                                                         const Array& convolutionWeight, int64_t pass) {
  const int64_t rows = u.shape(0), d = u.shape(-1), k = indices.shape(-1);
  // `combined` expects a sequence axis, so the single token of each row becomes a sequence of
  // length 1.
  std::optional<Array> y = combined(tensor::reshape(u, {rows, 1, d}), tensor::reshape(indices, {rows, 1, k}),
                                    tensor::reshape(weights, {rows, 1, k}), pass);
  if (!y) return std::nullopt;
  // The combined output is the row's only "expert", of weight 1.
  return zuruvod2ExpertEpilogue(tensor::reshape(tensor::asType(*y, u.dtype()), {rows, 1, d}), tensor::ones({rows, 1}),
                                residual, state, convolutionWeight);
}

Zuruvod2Router::Zuruvod2Router(const Zuruvod2TextConfiguration& c)
    : weight(tensor::zeros({c.experts, c.hiddenSize})), bias(tensor::zeros({c.experts})), topK(c.expertsPerToken),
      routeScale(c.routeScale) {
  registerParameter("weight", weight);
  registerParameter("e_score_correction_bias", bias);
}

std::pair<Array, Array> Zuruvod2Router::operator()(const Array& x) const {
  // Scores are computed in float32 even for a narrower x, so that close experts are not merged by
  // rounding before the selection.
  Array logits = tensor::matmul(tensor::asType(x, float32), tensor::transpose(tensor::asType(weight, float32)));
  if (zuruvod2KernelsEnabled()) {
    // One pass per token: sigmoid scores, the K best biased ones (ties to the lower expert),
    // weights from the unbiased scores.
    const int64_t e = logits.shape(-1), rows = logits.size() / e;
    tensor::Shape shape = logits.shape();
    shape.back() = topK;
    auto out = Zuruvod2Kernels::shared().expertRouting(
        {logits, tensor::asType(bias, float32), Array(1e-20f, float32), Array(routeScale, float32)},
        {{"E", int(e)}, {"K", int(topK)}}, {int(rows) * 32, 1, 1}, {256, 1, 1}, {shape, shape},
        {tensor::uint32, float32});
    return {out[0], out[1]};
  }
  Array scores = tensor::sigmoid(logits);
  // The bias affects the choice only. Scores 0.6, 0.5, 0.4 with biases 0, 0, 0.3 and K = 2 select
  // experts 0 and 2 (0.6 and 0.7), whose weights are 0.6 and 0.4 before the route scale.
  Array biased = tensor::add(scores, tensor::asType(bias, float32));
  // The partition puts the smallest values first, hence the negation. The K winners come in no
  // particular order, so their scores have to be gathered with these same indices.
  Array indices = tensor::slice(tensor::argPartition(tensor::negative(biased), int(topK - 1), -1), logits.ndim() - 1,
                                0, topK);
  Array chosen = tensor::takeAlong(scores, indices, -1);
  // The tiny addend keeps the division finite: if every chosen score underflows to 0, the weights
  // become 0 instead of NaN.
  Array weights = tensor::multiply(tensor::divide(chosen, tensor::add(tensor::sum(chosen, -1, true), Array(1e-20f))),
                                   Array(routeScale));
  return {tensor::asType(indices, tensor::uint32), weights};
}

Zuruvod2SparseMoE::Zuruvod2SparseMoE(const Zuruvod2TextConfiguration& c, std::shared_ptr<Zuruvod2RoutedExperts> s)
    : streamingSource(std::move(s)) {
  router = std::make_shared<Zuruvod2Router>(c);
  // The default format is nvfp4 with groups of 16, so the hidden and intermediate widths must be
  // multiples of 16 or the projections throw. With a streamed source `experts` stays null.
  if (!streamingSource) experts = std::make_shared<Zuruvod2Experts>(c, Zuruvod2ExpertFormat{}, Zuruvod2ExpertFormat{});
  registerModule("gate", router);
  registerModule("experts", experts);
}

std::optional<Array> Zuruvod2SparseMoE::combined(const Array& u, const Array& indices, const Array& weights,
                                                 int64_t pass) const {
  // A streamed source takes precedence, and its empty result is passed on unchanged; the resident
  // path either returns a value or throws.
  if (streamingSource) return streamingSource->combined(u, indices, weights, pass);
  if (!experts) throw std::logic_error("Zuruvod2SparseMoE: no resident experts and no streamed source");
  // The added last axis makes the weights [B, L, K, 1], so that each one scales a whole expert
  // output of width D.
  return weightedExperts((*experts)(u, indices), tensor::expandDims(weights, -1));
}

} // namespace pellucor

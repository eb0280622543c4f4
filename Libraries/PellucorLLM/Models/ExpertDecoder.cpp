/*
 * Provides the parts from which mixture-of-experts decoders are assembled: routing, expert blocks,
 * four attention variants, layers, the model shell and checkpoint conversion. Token ids are
 * embedded and pass through layers that each add an attention output and then a feed-forward
 * output, dense or sparse, to the residual stream. A sparse block scores the experts with its
 * gate, lets routeExperts pick k of them with weights, and sums their weighted outputs. Attention
 * rotates queries and keys before the cache takes the new keys, so the cache still holds the
 * earlier position when it is read. Checkpoint helpers rename, stack and rescale weights to match
 * the registered module keys.
 */
#include "PellucorLLM/Models/ExpertDecoder.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/CompressedCacheSeams.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/Models/TopKRouting.h"
#include "PellucorCommon/Models/VocabularyProjection.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/Llama.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <charconv>
#include <cmath>
#include <typeinfo>
#include <limits>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;

// ---- Routing ---------------------------------------------------------------------------------

namespace {

/// The first k positions of an argument partition of −scores: the k largest, in no fixed order.
Array largestK(const Array& scores, int k) {
  // Partitioning the negated scores at k − 1 puts the k largest first without a full sort. For
  // scores 0.1, 0.7, 0.2 and k = 2 the result holds indices 1 and 2 in either order. k must lie
  // between 1 and the number of experts.
  Array order = tensor::argPartition(tensor::negative(scores), k - 1, -1);
  return tensor::slice(order, -1, 0, k);
}

// Divides by the sum over the last axis, so 0.3 and 0.1 become 0.75 and 0.25. A nonzero epsilon
// keeps the divisor above zero when all chosen weights have underflowed to zero; with epsilon 0
// the plain sum is used.
Array renormalised(const Array& weights, float epsilon) {
  Array total = tensor::sum(weights, -1, true);
  if (epsilon != 0.0f) total = tensor::add(total, Array(epsilon, total.dtype()));
  return tensor::divide(weights, total);
}

/// One round of the sparse mixer over `candidates` (the logits with earlier rounds' experts at
/// −∞): the best candidate, weighed by a softmax over the candidates whose distance to it,
/// relative to max(|logit|, best), is at most 2ε. The distances are taken on the unmasked logits.
std::pair<Array, Array> sparseMixerRound(const Array& logits, const Array& candidates, float epsilon) {
  // The reduced axis is kept at length 1 so that the best value broadcasts against all logits.
  Array best = tensor::max(candidates, -1, true);
  Array index = tensor::argMax(candidates, -1, true);
  Array scale = tensor::maximum(tensor::abs(logits), best);
  // With ε = 0.01 and logits 2.0, 1.99 and 1.0, the relative distances are 0, 0.005 and 0.5
  // against a limit of 0.02. The first two remain, and the best gets a softmax weight of about
  // 0.5025.
  Array far = tensor::greater(tensor::divide(tensor::subtract(best, logits), scale),
                              Array(2.0f * epsilon, logits.dtype()));
  // The values kept come from the candidates, not the logits: an expert taken in an earlier round
  // may count as near, and must still enter the softmax at −∞.
  Array kept = tensor::where(far, Array(-std::numeric_limits<float>::infinity(), logits.dtype()), candidates);
  Array weight = tensor::takeAlong(tensor::softmax(kept, -1, true), index, -1);
  return {index, weight};
}

/// The sparse mixer's inference routing (two experts): the largest logit, then the largest of the
/// rest, each weighed by a softmax over the logits close to it; the two weights need not sum to 1.
std::pair<Array, Array> sparseMixer(const Array& logits, float epsilon) {
  auto [first, firstWeight] = sparseMixerRound(logits, logits, epsilon);
  // Masks the first pick so the second round cannot choose it again. The original logits are still
  // passed along for measuring distances.
  Array rest = tensor::putAlong(
      logits, first,
      tensor::full(first.shape(), Array(-std::numeric_limits<float>::infinity(), logits.dtype())), -1);
  auto [second, secondWeight] = sparseMixerRound(logits, rest, epsilon);
  return {tensor::concatenate({first, second}, -1), tensor::concatenate({firstWeight, secondWeight}, -1)};
}

} // namespace

// Overwrites the scores of all but the kept best groups, so a later top-k avoids their experts.
// Groups are consecutive runs of equal length, so the group count must divide the expert count.
// With 8 experts, 4 groups and 2 kept, the scores become 4 rows of 2, the 2 weakest rows are
// overwritten, and the original shape is restored.
Array zeroWeakGroups(const Array& scores, int64_t groups, int64_t kept, ExpertRouting::GroupScore score,
                     float dropped) {
  const int64_t weak = groups - kept;
  if (weak <= 0 || score == ExpertRouting::GroupScore::none) return scores;
  tensor::Shape grouped = scores.shape();
  const int64_t experts = grouped.back();
  grouped.back() = groups;
  grouped.push_back(experts / groups);
  Array g = tensor::reshape(scores, grouped);
  // A group is judged by its best expert or by the sum of its best two; the second form needs at
  // least two experts per group. Both keep the last axis, so groups stay on axis −2 for the
  // partition below.
  Array groupScores = score == ExpertRouting::GroupScore::maximum
                          ? tensor::max(g, -1, true)
                          : tensor::sum(tensor::topK(g, 2, -1), -1, true);
  // The scores are not negated here, so the partition puts the weakest groups first.
  Array weakest = tensor::argPartition(groupScores, int(weak - 1), -2);
  weakest = tensor::slice(weakest, -2, 0, weak);
  tensor::Shape target = grouped;
  target[target.size() - 2] = weak;
  // One index per weak group is widened to one per expert in it, since putAlong needs an index for
  // each element it overwrites.
  weakest = tensor::broadcastTo(weakest, target);
  g = tensor::putAlong(g, weakest, tensor::full(target, Array(dropped, g.dtype())), -2);
  return tensor::reshape(g, scores.shape());
}

// Returns expert indices and their weights, both with k entries on the last axis and in matching
// order. That order depends on the path taken, so callers must use the pairs rather than assume
// the strongest expert comes first.
std::pair<Array, Array> routeExperts(const Array& logits, const Array* correctionBias, const ExpertRouting& r) {
  const int k = r.topK;
  switch (r.family) {
  case ExpertRouting::Family::sparseMixer:
    if (k == 2) return sparseMixer(logits, r.jitterEpsilon);
    [[fallthrough]]; // the mixer weighs exactly two experts; other counts: a softmax over the k largest
  case ExpertRouting::Family::topKSoftmax: {
    Array indices, chosen;
    // The chosen logits, not probabilities, are gathered on both paths, because this family
    // applies softmax after the selection.
    if (r.fusedSelection && supportsFusedRouterTopK(logits, k)) {
      std::tie(indices, chosen) = fusedRouterTopK(logits, logits, k, false, FusedRouterTopKOrder::descending);
    } else {
      indices = largestK(logits, k);
      chosen = tensor::takeAlong(logits, indices, -1);
    }
    // Normalising over the chosen experts alone makes the weights sum to 1: logits 3, 2, 0 with k
    // = 2 give about 0.731 and 0.269.
    return {indices, tensor::softmax(chosen, -1, true)};
  }
  case ExpertRouting::Family::softmaxTopK: {
    // Here the softmax covers all experts before the selection, so the chosen weights can sum to
    // less than 1: logits 3, 2, 0 with k = 2 give about 0.705 and 0.260 unless they are
    // renormalised.
    Array probs = tensor::softmax(logits, -1, true);
    // Returns at once, so the group restriction, normEpsilon and scaling below do not apply on
    // this path.
    if (r.sharedTopK) return moeRouterTopK(probs, k, r.normalize);
    if (r.groupScore != ExpertRouting::GroupScore::none)
      probs = zeroWeakGroups(probs, r.groups, r.keptGroups, r.groupScore);
    Array indices, weights;
    if (r.fusedSelection && supportsFusedRouterTopK(logits, k)) {
      std::tie(indices, weights) = fusedRouterTopK(logits, probs, k, r.normalize, FusedRouterTopKOrder::descending);
    } else {
      // Rank the logits, not their 16-bit probabilities (which can round two experts to a tie),
      // unless the groups have overwritten some of the probabilities.
      indices = largestK(r.groupScore == ExpertRouting::GroupScore::none ? logits : probs, k);
      weights = tensor::takeAlong(probs, indices, -1);
      if (r.normalize) weights = renormalised(weights, r.normEpsilon);
    }
    if (r.scaling != 1.0f) weights = tensor::multiply(weights, Array(r.scaling, weights.dtype()));
    return {indices, weights};
  }
  case ExpertRouting::Family::biasedSigmoid: {
    // Scores are computed in float32 whatever the gate's type, so that close experts are not
    // rounded to a tie.
    Array f = tensor::asType(logits, tensor::float32);
    Array scores = r.sigmoidScores ? tensor::sigmoid(f) : tensor::softmax(f, -1, true);
    // Selection and weighting are kept apart: the correction bias and the group restriction change
    // which experts are chosen, while the weights are read from the unbiased scores.
    Array selection = scores;
    if (correctionBias && correctionBias->valid())
      selection = tensor::add(selection, tensor::asType(*correctionBias, tensor::float32));
    selection = zeroWeakGroups(selection, r.groups, r.keptGroups, r.groupScore, r.droppedGroupScore);
    Array indices = largestK(selection, k);
    Array weights = tensor::takeAlong(scores, indices, -1);
    // A single weight divided by itself would become 1 and lose its score, for instance 0.6. With
    // k = 1 it is therefore left alone unless normalizeSingle asks for the division.
    if (r.normalize && (k > 1 || r.normalizeSingle)) weights = renormalised(weights, r.normEpsilon);
    if (r.scaling != 1.0f) weights = tensor::multiply(weights, Array(r.scaling, tensor::float32));
    return {indices, r.float32Weights ? weights : tensor::asType(weights, logits.dtype())};
  }
  }
  // Each family above returns inside the switch; this satisfies the compiler for values outside
  // the enumeration.
  return {};
}

// Sets the numeric details together. The −∞ matters once a correction bias is in play: a kept
// expert may have a selection score of −0.1, which would lose to a dropped one set to 0 but not to
// one set to −∞.
void usePublishedGroupRouting(SparseExpertShape& shape) {
  shape.routerInFloat32 = true;
  shape.routing.normalizeSingle = true;
  shape.routing.normEpsilon = 1e-20f;
  shape.routing.droppedGroupScore = -std::numeric_limits<float>::infinity();
}

ExpertRouterGate::ExpertRouterGate(int64_t hidden, int64_t experts, bool withBias) {
  weight = tensor::zeros({experts, hidden});
  // Without a bias the array stays invalid, and routeExperts tests valid() before adding it.
  if (withBias) correctionBias = tensor::zeros({experts});
  registerParameter("weight", weight);
  registerParameter("e_score_correction_bias", correctionBias);
}

// The weight is stored as experts by hidden and transposed for the product. It is cast to the type
// of x, so the type the caller gives x decides the precision of the routing.
Array ExpertRouterGate::logits(const Array& x) const {
  return tensor::matmul(x, tensor::transpose(tensor::asType(weight, x.dtype())));
}

NestedRouterGate::NestedRouterGate(int64_t hidden, int64_t experts, const std::string& linearKey,
                                   const std::optional<std::string>& biasKey) {
  linear = std::make_shared<tn::Linear>(hidden, experts, false);
  registerModule(linearKey, linear);
  // The bias is registered under this module, so its checkpoint key sits beside the linear layer's
  // and below the gate's own key.
  if (biasKey) {
    correctionBias = tensor::zeros({experts});
    registerParameter(*biasKey, correctionBias);
  }
}

SparseExpertBlock::SparseExpertBlock(const SparseExpertShape& s)
    : routing(s.routing), routerInFloat32(s.routerInFloat32), routerInWeightDtype(s.routerInWeightDtype),
      weightedReduce(s.weightedReduce) {
  const int64_t experts = s.routing.experts;
  // Exactly one of the three gates is built, and a raw gate takes precedence over a nested one.
  // route relies on this: it tests rawGate, then nestedGate, and otherwise dereferences gate.
  if (s.rawGate) {
    rawGate = std::make_shared<ExpertRouterGate>(s.hiddenSize, experts, s.correctionBias);
    registerModule(s.gateKey, rawGate);
  } else if (s.nestedLinearKey) {
    nestedGate = std::make_shared<NestedRouterGate>(s.hiddenSize, experts, *s.nestedLinearKey, s.nestedBiasKey);
    registerModule(s.gateKey, nestedGate);
  } else {
    gate = std::make_shared<tn::Linear>(s.hiddenSize, experts, s.gateBias);
    registerModule(s.gateKey, gate);
  }
  switchMlp = s.activation
                  ? std::make_shared<SwitchGLU>(s.hiddenSize, s.expertWidth, experts, *s.activation, s.expertBias)
                  : std::make_shared<SwitchGLU>(s.hiddenSize, s.expertWidth, experts, s.expertBias);
  if (s.activationProduct) switchMlp->activationProduct = s.activationProduct;
  registerModule(s.expertsKey, switchMlp);
  // This bias belongs to the block itself rather than to its gate, and route uses it when no
  // nested gate supplies a valid one.
  if (s.blockBiasKey) {
    correctionBias = tensor::zeros({experts});
    registerParameter(*s.blockBiasKey, correctionBias);
  }
  // A width of 0 means no shared experts; the pointer stays null and the forward pass skips the
  // addition.
  if (s.sharedWidth > 0) sharedExperts = std::make_shared<LlamaMLP>(s.hiddenSize, s.sharedWidth, s.sharedBias);
  if (sharedExperts && s.activation) sharedExperts->gateActivation = *s.activation; // the experts' activation
  registerModule("shared_experts", sharedExperts);
}

// Chooses the input type for the gate, obtains logits and hands them to routeExperts with
// whichever correction bias applies. The casts affect the routing input only; the experts later
// receive x as it came.
std::pair<Array, Array> SparseExpertBlock::route(const Array& x) const {
  Array in = routerInFloat32 ? tensor::asType(x, tensor::float32) : x;
  // A packed (quantized) gate has no float weight type to round to: it reads the input as it is.
  const bool toWeightDtype = routerInWeightDtype && gate && tensor::isFloating(gate->weight.dtype());
  if (toWeightDtype) in = tensor::asType(x, gate->weight.dtype());
  // A float gate of a 16-bit model whose activations are float32 takes them in its 16 bits, as it
  // did before they were widened: float32 input would widen its weight at every call.
  else if (!routerInFloat32 && gate && typeid(*gate) == typeid(tn::Linear) && x.dtype() == tensor::float32 &&
           tensor::SixteenBitModel::type() && gate->weight.dtype() == *tensor::SixteenBitModel::type())
    in = tensor::asType(x, gate->weight.dtype());
  if (rawGate) return routeExperts(rawGate->logits(in), &rawGate->correctionBias, routing);
  Array logits = tn::applyRouter(in, nestedGate ? *nestedGate->linear : *gate);
  // The product may come back in another type than its input, so the logits are cast again before
  // any softmax or sigmoid.
  if (routerInFloat32) logits = tensor::asType(logits, tensor::float32);
  auto routed = routeExperts(logits, nestedGate && nestedGate->correctionBias.valid() ? &nestedGate->correctionBias
                                                                                     : &correctionBias,
                             routing);
  // Weights go back to the type of x, since float32 weights would widen the expert outputs they
  // multiply. float32Weights opts out of this.
  if ((routerInFloat32 || toWeightDtype) && !routing.float32Weights)
    routed.second = tensor::asType(routed.second, x.dtype());
  return routed;
}

Array SparseExpertBlock::operator()(const Array& x) const {
  auto [indices, weights] = route(x);
  // This path works on a flat list of tokens: x of shape 2 × 5 × hidden with k = 2 becomes 10 ×
  // hidden, with indices and weights of 10 × 2. The result takes the shape of x again before the
  // shared experts are added.
  if (weightedReduce) {
    const int64_t hidden = x.shape(-1), k = indices.shape(-1);
    Array flat = tensor::reshape(x, {-1, hidden});
    const int64_t n = flat.shape(0);
    Array out = switchMlp->callAndWeightedReduce(flat, tensor::reshape(indices, {n, k}),
                                                 tensor::reshape(weights, {n, k}), true);
    out = tensor::reshape(out, x.shape());
    if (sharedExperts) out = tensor::add(out, (*sharedExperts)(x));
    return out;
  }
  // The shared experts read the same x as the routed ones and their output is added unweighted, so
  // each token gets it whatever the routing chose.
  Array out = switchMlp->weightedOutput(x, indices, weights);
  if (sharedExperts) out = tensor::add(out, (*sharedExperts)(x));
  return out;
}

// ---- Attention -------------------------------------------------------------------------------

GroupedAttention::GroupedAttention(const GroupedAttentionShape& s) : shape(s) {
  // Keys and values may have fewer heads than queries. With 32 heads, 8 key-value heads and a head
  // width of 128, the query projection is 4096 wide and the other two 1024 each.
  qProj = std::make_shared<tn::Linear>(s.hiddenSize, s.heads * s.headDim, s.qkvBias);
  kProj = std::make_shared<tn::Linear>(s.hiddenSize, s.kvHeads * s.headDim, s.qkvBias);
  vProj = std::make_shared<tn::Linear>(s.hiddenSize, s.kvHeads * s.headDim, s.qkvBias);
  oProj = std::make_shared<tn::Linear>(s.heads * s.headDim, s.hiddenSize, s.outputBias);
  // The norm's width fixes where it is applied: one head wide it runs after the split into heads,
  // full width before it. The forward pass must make the same distinction.
  if (s.qkNorm == GroupedAttentionShape::QKNorm::perHead) {
    qNorm = std::make_shared<tn::RMSNorm>(s.headDim, s.normEps);
    kNorm = std::make_shared<tn::RMSNorm>(s.headDim, s.normEps);
  } else if (s.qkNorm == GroupedAttentionShape::QKNorm::fullWidth) {
    qNorm = std::make_shared<tn::RMSNorm>(s.heads * s.headDim, s.normEps);
    kNorm = std::make_shared<tn::RMSNorm>(s.kvHeads * s.headDim, s.normEps);
  }
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
  if (s.outputGate) gateProj = std::make_shared<tn::Linear>(s.hiddenSize, s.heads * s.headDim, false);
  registerModule("gate_proj", gateProj);
}

Array GroupedAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  const bool perHead = shape.qkNorm == GroupedAttentionShape::QKNorm::perHead;
  // Shapes one projection into batch, heads, length, width. A full-width norm must see the unsplit
  // vector and a per-head norm the split one, hence the two places. The clip applies to queries,
  // keys and values alike, even where no norm is given.
  auto split = [&](Array a, int64_t n, const std::shared_ptr<tn::RMSNorm>& norm) {
    if (norm && !perHead) a = (*norm)(a);
    a = tensor::reshape(a, {b, l, n, -1});
    if (norm && perHead) a = (*norm)(a);
    if (shape.clip) a = tensor::clip(a, Array(-*shape.clip), Array(*shape.clip));
    return tensor::transpose(a, {0, 2, 1, 3});
  };
  // The projections of x (and the output gate's) as one product where the weights allow.
  std::vector<const tn::Linear*> projections{qProj.get(), kProj.get(), vProj.get()};
  // The gate is appended last, so its result is p[3] and the indices of the first three do not
  // depend on it.
  if (gateProj) projections.push_back(gateProj.get());
  // A 16-bit model's float32 activations (ExpertDecoderInner::wideActivations): the keys and
  // values are computed in float32 and kept in the cache in float16 (tn::sixteenBitCacheRows).
  const bool sixteenBitCache = x.dtype() == tensor::float32 && tensor::SixteenBitModel::type();
  // The flags match the projections by position; the two that are set belong to the keys and
  // values, which are the parts a cache stores.
  const std::vector<Array> p = tn::applySharedInput(x, projections, {false, true, true, false});
  Array q = split(p[0], shape.heads, qNorm);
  Array k = split(p[1], shape.kvHeads, kNorm);
  Array v = split(p[2], shape.kvHeads, nullptr);
  // Both rotations come before the cache update. Afterwards the cache would report a later
  // position, and the keys it stored would lack their rotation.
  if (shape.rope) {
    q = applyRotaryPosition(*shape.rope, q, cache);
    k = applyRotaryPosition(*shape.rope, k, cache);
  }
  if (sixteenBitCache) k = tn::sixteenBitCacheRows(k), v = tn::sixteenBitCacheRows(v);
  Array o = attentionWithCacheUpdate(q, k, v, cache, shape.scale, mask);
  o = tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {b, l, -1});
  // The gate is computed from the layer's input, not from the attention result. Its sigmoid scales
  // each channel between 0 and 1 before the output projection mixes the heads.
  if (gateProj) o = tensor::multiply(o, tensor::sigmoid(p[3]));
  return (*oProj)(o);
}

FusedQKVAttention::FusedQKVAttention(const GroupedAttentionShape& s, bool outputBias) : shape(s) {
  // One matrix yields all three projections: with 32 heads, 8 key-value heads and width 128 it is
  // (32 + 16) × 128 = 6144 wide.
  queryKeyValue = std::make_shared<tn::Linear>(s.hiddenSize, (s.heads + 2 * s.kvHeads) * s.headDim, s.qkvBias);
  dense = std::make_shared<tn::Linear>(s.heads * s.headDim, s.hiddenSize, outputBias);
  // Any norm setting other than none gives per-head norms here; there is no full-width form in
  // this class.
  if (s.qkNorm != GroupedAttentionShape::QKNorm::none) {
    queryNorm = std::make_shared<tn::RMSNorm>(s.headDim, s.normEps);
    keyNorm = std::make_shared<tn::RMSNorm>(s.headDim, s.normEps);
  }
  registerModule("query_key_value", queryKeyValue);
  registerModule("dense", dense);
  registerModule("query_layernorm", queryNorm);
  registerModule("key_layernorm", keyNorm);
}

Array FusedQKVAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1), d = shape.headDim;
  // The split takes cut positions, not sizes. For 32 heads, 8 key-value heads and width 128 the
  // cuts at 4096 and 5120 leave parts of 4096, 1024 and 1024, in the order query, key, value.
  auto parts = tensor::split((*queryKeyValue)(x), tensor::Shape{shape.heads * d, (shape.heads + shape.kvHeads) * d}, -1);
  auto heads = [&](const Array& a, int64_t n, const std::shared_ptr<tn::RMSNorm>& norm) {
    Array r = tensor::reshape(a, {b, l, n, d});
    if (norm) r = (*norm)(r);
    return tensor::transpose(r, {0, 2, 1, 3});
  };
  Array q = heads(parts[0], shape.heads, queryNorm);
  Array k = heads(parts[1], shape.kvHeads, keyNorm);
  Array v = heads(parts[2], shape.kvHeads, nullptr);
  if (shape.rope) {
    q = applyRotaryPosition(*shape.rope, q, cache);
    k = applyRotaryPosition(*shape.rope, k, cache);
  }
  Array o = attentionWithCacheUpdate(q, k, v, cache, shape.scale, mask);
  return (*dense)(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {b, l, -1}));
}

SinkAttention::SinkAttention(const SinkAttentionShape& s) : shape(s) {
  // The scale follows the query and key width, not valueDim, because only queries and keys enter
  // the dot product.
  scale = 1.0f / std::sqrt(float(s.headDim));
  // Holds one value per head. It is created and registered even when hasSinks is false, which is
  // why acceptsMissingParameter exists.
  sinks = tensor::full({s.heads}, Array(s.sinkInit));
  qProj = std::make_shared<tn::Linear>(s.hiddenSize, s.heads * s.headDim, s.bias);
  kProj = std::make_shared<tn::Linear>(s.hiddenSize, s.kvHeads * s.headDim, s.bias);
  // Values may have another width than keys, so the output projection takes heads × valueDim
  // inputs rather than heads × headDim.
  vProj = std::make_shared<tn::Linear>(s.hiddenSize, s.kvHeads * s.valueDim, s.bias);
  oProj = std::make_shared<tn::Linear>(s.heads * s.valueDim, s.hiddenSize, s.bias && s.outputBias);
  registerParameter(s.sinkKey, sinks);
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
}

// Lets a checkpoint omit the sink parameter when the shape says there are none. With sinks in use
// a missing one is still not accepted.
bool SinkAttention::acceptsMissingParameter(const std::string& key) const {
  return !shape.hasSinks && key == shape.sinkKey;
}

Array SinkAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // The last dimension is inferred, so the same helper serves keys of width headDim and values of
  // width valueDim.
  auto split = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, -1}), {0, 2, 1, 3});
  };
  Array q = split((*qProj)(x), shape.heads), k = split(tn::applyKept(x, *kProj), shape.kvHeads);
  Array v = split(tn::applyKept(x, *vProj), shape.kvHeads);
  if (shape.valueScale != 1.0f) v = tensor::multiply(v, Array(shape.valueScale, v.dtype()));
  if (shape.rope) {
    q = applyRotaryPosition(*shape.rope, q, cache);
    k = applyRotaryPosition(*shape.rope, k, cache);
  }
  Array o;
  // The cache's interfaces decide who computes the attention. Some caches attend by themselves and
  // some return packed keys and values, so the branches below must test the more specific
  // abilities before falling back to a plain update.
  const bool quantized = cache && dynamic_cast<QuantizedKVCacheProtocol*>(cache);
  const bool selfAttending = cache && (dynamic_cast<KVCacheAttentionProtocol*>(cache) ||
                                       dynamic_cast<TurboQuantCacheCapability*>(cache));
  // Without sinks the common helper handles the cache, whatever its kind. Each cached case after
  // this one therefore has sinks.
  if (cache && !shape.hasSinks) {
    o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  } else if (cache && selfAttending && !quantized && shape.quantizedCachesAllowed) {
    o = attentionWithCacheUpdate(q, k, v, cache, scale, mask, sinks);
  } else if (quantized && shape.quantizedCachesAllowed) {
    // The packed keys and values stay quantized during the attention, which needs the cache's own
    // group size, bits and mode to read them.
    auto* packed = dynamic_cast<QuantizedKVCacheProtocol*>(cache);
    auto [qk, qv] = packed->updateQuantized(k, v);
    o = quantizedScaledDotProductAttention(q, qk, qv, scale, mask, packed->groupSize(), packed->bits(), packed->mode(),
                                           sinks);
  } else {
    // Refusing is necessary because the code below asks the cache for plain arrays, whereas this
    // cache is handled through updateQuantized.
    if (quantized) throw KVCacheError("A quantized cache cannot attend with attention sinks");
    // The cache returns its stored keys and values joined with the new ones, and these replace the
    // local k and v for the product.
    if (cache) std::tie(k, v) = cache->update(k, v);
    std::optional<Array> headSinks;
    // The sinks take the query's type so that they do not widen the computation; without sinks the
    // optional stays empty.
    if (shape.hasSinks) headSinks = tensor::asType(sinks, q.dtype());
    o = tensor::fast::scaledDotProductAttention(q, k, v, scale, mask, headSinks);
  }
  return (*oProj)(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {b, l, -1}));
}

// Starts from one over the square root of the head width and raises it for scaled rotary
// positions. For width 64, mscale_all_dim 1 and factor 40, s is 0.1 × ln 40 + 1, about 1.369, and
// the scale goes from 0.125 to about 0.234.
float latentAttentionScale(int64_t qHeadDim, const std::optional<RoPEScalingConfig>& ropeScaling) {
  float scale = std::pow(float(qHeadDim), -0.5f);
  if (!ropeScaling || ropeScaling->empty()) return scale;
  float mscale = 0.0f;
  if (auto it = ropeScaling->find("mscale_all_dim"); it != ropeScaling->end())
    mscale = it->second.asFloat().value_or(0.0f);
  float factor = 0.0f;
  if (auto it = ropeScaling->find("factor"); it != ropeScaling->end()) factor = it->second.asFloat().value_or(0.0f);
  // Missing or non-numeric entries were read as 0, so they fail this test and leave the plain
  // scale. A factor of 1 or less also changes nothing.
  if (mscale != 0.0f && factor > 1.0f) {
    const float s = 0.1f * mscale * std::log(factor) + 1.0f;
    scale = scale * s * s;
  }
  return scale;
}

LatentAttention::LatentAttention(const LatentAttentionShape& s) : shape(s) {
  const int64_t qHeadDim = s.qkNopeHeadDim + s.qkRopeHeadDim;
  // Queries come either through a low-rank pair with a norm between or from one direct projection.
  // Exactly one form is built, and the forward pass tells them apart by whether qProj is null.
  if (s.qLoraRank) {
    qAProj = std::make_shared<tn::Linear>(s.hiddenSize, *s.qLoraRank, s.attentionBias);
    qANorm = std::make_shared<tn::RMSNorm>(*s.qLoraRank, s.normEps);
    qBProj = std::make_shared<tn::Linear>(*s.qLoraRank, s.heads * qHeadDim, false);
  } else {
    qProj = std::make_shared<tn::Linear>(s.hiddenSize, s.heads * qHeadDim, false);
  }
  // The compressed vector carries kvLoraRank channels for all heads plus one rotary key part of a
  // single head's width, which the heads share.
  kvAProj = std::make_shared<tn::Linear>(s.hiddenSize, s.kvLoraRank + s.qkRopeHeadDim, s.attentionBias);
  kvANorm = std::make_shared<tn::RMSNorm>(s.kvLoraRank, s.normEps);
  kvBProj = std::make_shared<tn::Linear>(s.kvLoraRank, s.heads * (s.qkNopeHeadDim + s.vHeadDim), false);
  oProj = std::make_shared<tn::Linear>(s.heads * s.vHeadDim, s.hiddenSize, s.attentionBias);
  registerModule("q_proj", qProj);
  registerModule("q_a_proj", qAProj);
  registerModule("q_a_layernorm", qANorm);
  registerModule("q_b_proj", qBProj);
  registerModule("o_proj", oProj);
  registerModule("kv_a_proj_with_mqa", kvAProj);
  registerModule("kv_a_layernorm", kvANorm);
  registerModule("kv_b_proj", kvBProj);
}

// Builds each query and key from a part without position and a rotary part. Keys and values are
// expanded from the compressed vector before the cache sees them, so the cache stores full-width
// keys per head, not the compressed form.
Array LatentAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1), h = shape.heads;
  const int64_t qHeadDim = shape.qkNopeHeadDim + shape.qkRopeHeadDim;
  Array q = qProj ? (*qProj)(x) : (*qBProj)((*qANorm)((*qAProj)(x)));
  q = tensor::transpose(tensor::reshape(q, {b, l, h, qHeadDim}), {0, 2, 1, 3});
  auto qParts = tensor::split(q, tensor::Shape{shape.qkNopeHeadDim}, -1);
  Array compressed = (*kvAProj)(x);
  auto cParts = tensor::split(compressed, tensor::Shape{shape.kvLoraRank}, -1);
  // A head count of 1 marks the rotary key part as shared; it gets its copies for the h heads
  // further down.
  Array kPe = tensor::transpose(tensor::reshape(cParts[1], {b, l, 1, shape.qkRopeHeadDim}), {0, 2, 1, 3});
  Array kv = (*kvBProj)((*kvANorm)(cParts[0]));
  kv = tensor::transpose(tensor::reshape(kv, {b, l, h, -1}), {0, 2, 1, 3});
  auto kvParts = tensor::split(kv, tensor::Shape{shape.qkNopeHeadDim}, -1);
  Array qPe = applyRotaryPosition(*shape.rope, qParts[1], cache);
  kPe = applyRotaryPosition(*shape.rope, kPe, cache);
  // Broadcasting after the rotation means the shared part is rotated once instead of once per
  // head.
  kPe = tensor::broadcastTo(kPe, {b, h, l, shape.qkRopeHeadDim});
  // Keys and queries must join their parts in the same order, unrotated first, or the dot product
  // would pair channels that do not belong together.
  Array keys = tensor::concatenate({kvParts[0], kPe}, -1);
  Array queries = tensor::concatenate({qParts[0], qPe}, -1);
  Array o = attentionWithCacheUpdate(queries, keys, kvParts[1], cache, shape.scale, mask);
  return (*oProj)(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {b, l, -1}));
}

// ---- Layers and models -----------------------------------------------------------------------

ExpertDecoderLayer::ExpertDecoderLayer(int64_t hiddenSize, float eps, std::shared_ptr<DecoderAttention> attn,
                                       std::shared_ptr<SparseExpertBlock> sparseBlock,
                                       std::shared_ptr<LlamaMLP> denseBlock, const ExpertLayerOptions& options)
    : attention(std::move(attn)), sparse(std::move(sparseBlock)), dense(std::move(denseBlock)) {
  registerModule(options.attentionKey, attention);
  // Both kinds of feed-forward block register under the same key, and the sparse one wins when
  // both are given. The forward pass makes the same choice.
  if (sparse) registerModule(options.feedForwardKey, sparse);
  else registerModule(options.feedForwardKey, dense);
  if (options.sandwichNorms) {
    preMlpLayerNorm = std::make_shared<tn::RMSNorm>(hiddenSize, eps);
    postMlpLayerNorm = std::make_shared<tn::RMSNorm>(hiddenSize, eps);
    registerModule("pre_mlp_layernorm", preMlpLayerNorm);
    registerModule("post_mlp_layernorm", postMlpLayerNorm);
  }
  // The two kinds of norm share their checkpoint keys but live in separate members. The members
  // left null tell the forward pass which kind was built.
  if (options.layerNorms) {
    inputLayerNormWithBias = std::make_shared<tn::LayerNorm>(hiddenSize, eps);
    postAttentionLayerNormWithBias = std::make_shared<tn::LayerNorm>(hiddenSize, eps);
    registerModule("input_layernorm", inputLayerNormWithBias);
    registerModule("post_attention_layernorm", postAttentionLayerNormWithBias);
  } else {
    inputLayerNorm = std::make_shared<tn::RMSNorm>(hiddenSize, eps);
    postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(hiddenSize, eps);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
  }
}

Array ExpertDecoderLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  // With sandwich norms each sublayer is normed before and after, and only the normed output joins
  // the residual stream. This path reads the RMS input and attention norms, which exist only when
  // layerNorms is off.
  if (preMlpLayerNorm) {
    Array h = tensor::add(x, (*postAttentionLayerNorm)((*attention)((*inputLayerNorm)(x), mask, cache)));
    Array n = (*preMlpLayerNorm)(h);
    return tensor::add(h, (*postMlpLayerNorm)(sparse ? (*sparse)(n) : (*dense)(n)));
  }
  // The plain pre-norm form: each sublayer reads a normed copy and its raw output is added to the
  // stream.
  Array a = inputLayerNorm ? (*inputLayerNorm)(x) : (*inputLayerNormWithBias)(x);
  Array h = tensor::add(x, (*attention)(a, mask, cache));
  Array n = postAttentionLayerNorm ? (*postAttentionLayerNorm)(h) : (*postAttentionLayerNormWithBias)(h);
  return tensor::add(h, sparse ? (*sparse)(n) : (*dense)(n));
}

ExpertDecoderInner::ExpertDecoderInner(int64_t vocabularySize, int64_t hiddenSize, float eps,
                                       std::vector<std::shared_ptr<ExpertDecoderLayer>> blocks, bool layerNorm,
                                       const std::string& embeddingKey)
    : layers(std::move(blocks)) {
  embedTokens = std::make_shared<tn::Embedding>(vocabularySize, hiddenSize);
  registerModule(embeddingKey, embedTokens);
  registerModules("layers", layers);
  if (layerNorm) {
    normWithBias = std::make_shared<tn::LayerNorm>(hiddenSize, eps);
    registerModule("norm", normWithBias);
  } else {
    norm = std::make_shared<tn::RMSNorm>(hiddenSize, eps);
    registerModule("norm", norm);
  }
}

// Takes ids to the final normed hidden state, leaving the vocabulary projection to the model.
// Caches may be null; otherwise cache i belongs to layer i.
Array ExpertDecoderInner::operator()(const Array& ids, const std::vector<KVCachePtr>* caches,
                                     const char* modelName) const {
  std::optional<WideActivations> wide;
  // Held in a local variable so that the setting lasts until this pass returns.
  if (wideActivations()) wide.emplace(*embedTokens);
  Array h = wide ? widenedResidual(*embedTokens, ids) : (*embedTokens)(ids);
  // The factor is created in the type of h, so the multiplication does not change the activations'
  // type.
  if (embeddingScale) h = tensor::multiply(h, Array(*embeddingScale, h.dtype()));
  if (sliding.empty()) {
    h = dc::runDecoderBlocks(h, layers, caches, modelName);
  } else {
    caches = dc::checkedCaches(caches, layers.size(), modelName);
    std::optional<MaskMode> fullMask, windowMask;
    for (size_t i = 0; i < layers.size(); ++i) {
      // A mask is made when the first layer of its kind is reached. That layer's cache has not yet
      // been updated in this pass, so the mask still describes the earlier state; later layers of
      // the same kind reuse it.
      std::optional<MaskMode>& mask = isSliding(i) ? windowMask : fullMask;
      if (!mask)
        mask = makeAttentionMask(h.shape(1), dc::layerCache(caches, i),
                                 isSliding(i) ? std::optional<int64_t>(slidingWindow) : std::nullopt, false);
      h = (*layers[i])(h, *mask, dc::layerCache(caches, i));
    }
  }
  return norm ? (*norm)(h) : (*normWithBias)(h);
}

// Needs the flag and, in every layer, exactly GroupedAttention, the class here that stores float32
// keys and values in a 16-bit cache form. One layer with another attention, or a derived one,
// turns it off, as does an empty model.
bool ExpertDecoderInner::wideActivations() const {
  if (!floatActivations) return false;
  for (const auto& layer : layers)
    if (!layer->attention || typeid(*layer->attention) != typeid(GroupedAttention)) return false;
  return !layers.empty();
}

// Must run before newCache, which picks each layer's cache kind from these flags, and before a
// pass that uses those caches.
void ExpertDecoderInner::setSlidingLayers(std::vector<bool> slidingLayers, int64_t window) {
  sliding = std::move(slidingLayers);
  slidingWindow = window;
}

ExpertDecoderModel::ExpertDecoderModel(std::shared_ptr<ExpertDecoderInner> inner, int64_t vocabulary,
                                       int64_t hidden, int64_t kvHeads, bool tiedHead, bool headBias)
    : vocabularySize(vocabulary), hiddenSize(hidden), model(std::move(inner)) {
  // Reads the layer count from model because inner has already been moved from.
  kvHeadCounts.assign(model->layers.size(), kvHeads);
  registerModule("model", model);
  if (!tiedHead) lmHead = std::make_shared<tn::Linear>(hiddenSize, vocabulary, headBias);
  registerModule("lm_head", lmHead);
}

// The tied flag comes from the caller instead of from lmHead, and the prefix ends in a dot so that
// it names entries below the embedding key rather than longer keys that start alike.
tn::ArrayMap ExpertDecoderModel::sanitizeTiedHead(tn::ArrayMap weights, bool tied,
                                                  const std::string& embeddingKey) const {
  return sanitizeOutputHead(std::move(weights), tied, lmHead, hiddenSize, vocabularySize, kind(), true,
                            embeddingKey + ".");
}

Array ExpertDecoderModel::operator()(const Array& ids, const std::vector<KVCachePtr>* caches) const {
  std::optional<WideActivations> wide;
  // Opened here as well as inside the inner model, because the inner one ends when the hidden
  // state is returned and the vocabulary projection below must still run under it.
  if (model->wideActivations()) wide.emplace(*model->embedTokens);
  Array h = (*model)(ids, caches, kind());
  if (wide) return lmHead ? lmHead->scores(h) : model->embedTokens->scores(h);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

LMOutput ExpertDecoderModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // Passes the address of the list even when it is empty, so the layers below decide how an empty
  // list is treated.
  return LMOutput((*this)(asBatch(input.tokens), &caches));
}

// Differs from forward in preparing the hidden state for the vocabulary projection first. The
// state argument is not used.
LMOutput ExpertDecoderModel::nextTokenLogits(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                                             const std::optional<LMOutputState>&) {
  std::optional<WideActivations> wide;
  if (model->wideActivations()) wide.emplace(*model->embedTokens);
  Array h = (*model)(asBatch(input.tokens), &caches, kind());
  // In each of the four returns the layer given to quantizedVocabularyProjectionInput is the one
  // that then projects the result; the two must stay paired.
  if (wide && lmHead) return LMOutput(lmHead->scores(quantizedVocabularyProjectionInput(h, *lmHead)));
  if (wide) return LMOutput(model->embedTokens->scores(quantizedVocabularyProjectionInput(h, *model->embedTokens)));
  if (lmHead) return LMOutput((*lmHead)(quantizedVocabularyProjectionInput(h, *lmHead)));
  return LMOutput(model->embedTokens->asLinear(quantizedVocabularyProjectionInput(h, *model->embedTokens)));
}

std::vector<KVCachePtr> ExpertDecoderModel::newCache(const GenerateParameters& parameters) const {
  const auto cacheParameters = parameters.kvCacheParameters();
  std::vector<KVCachePtr> caches;
  for (size_t i = 0; i < model->layers.size(); ++i)
    caches.push_back(model->isSliding(i) ? makeSlidingWindowKVCache(cacheParameters, model->slidingWindow)
                                         : makeAttentionKVCache(cacheParameters));
  return caches;
}

// ---- Checkpoints -----------------------------------------------------------------------------

void stackExpertWeights(tn::ArrayMap& weights, int64_t layers, int64_t experts, const std::string& block,
                        const std::vector<ExpertProjection>& projections, const std::vector<std::string>& suffixes,
                        const std::string& destinationKey, int64_t firstLayer, MissingExpert missing) {
  // Gathers per-expert tensors into one with a leading expert axis. With block "mlp" and source
  // "up_proj", keys such as model.layers.3.mlp.experts.0.up_proj.weight are joined in expert order
  // under the destination key.
  for (int64_t layer = firstLayer; layer < layers; ++layer) {
    const std::string prefix = "model.layers." + std::to_string(layer) + "." + block + ".";
    for (const auto& projection : projections) {
      for (const auto& suffix : suffixes) {
        auto key = [&](int64_t e) {
          return prefix + "experts." + std::to_string(e) + "." + projection.source + "." + suffix;
        };
        // In refuse mode expert 0 decides: when it is absent the group is skipped, which leaves
        // already stacked weights alone. When it is present, each later expert must be there too.
        if (missing == MissingExpert::refuse && !weights.count(key(0))) continue;
        std::vector<Array> stack;
        stack.reserve(size_t(experts));
        for (int64_t e = 0; e < experts; ++e) {
          auto it = weights.find(key(e));
          if (it != weights.end()) stack.push_back(it->second);
          else if (missing == MissingExpert::refuse)
            throw tn::ModuleError("sanitize", "Missing expert tensor '" + key(e) + "' (expert 0 is present)");
        }
        // In the other mode missing experts are passed over, so the stack can hold fewer rows than
        // experts, or none at all.
        if (stack.empty()) continue;
        // Removal waits until the whole group has been collected, so a refusal never leaves it
        // half removed. The stack keeps its own Array handles to the data.
        for (int64_t e = 0; e < experts; ++e) weights.erase(key(e));
        weights[prefix + destinationKey + "." + projection.destination + "." + suffix] = tensor::stack(stack, 0);
      }
    }
  }
}

// Multiplies each 128 × 128 block of a matrix by its own scale. Sides that are not multiples of
// 128 are padded first: 300 rows need 84 more, giving 384 rows in 3 blocks, and the padding is cut
// off at the end.
Array dequantizeBlockScaled(const Array& weight, const Array& scales) {
  constexpr int64_t block = 128;
  const int64_t m = weight.shape(0), n = weight.shape(1);
  // The outer remainder turns a padding of 128 into 0 when the side already fits, as with 256.
  const int64_t padM = (block - m % block) % block, padN = (block - n % block) % block;
  const int64_t rows = (m + padM) / block, cols = (n + padN) / block;
  if (scales.ndim() != 2 || scales.shape(0) != rows || scales.shape(1) != cols)
    throw tn::ModuleError("sanitize", "Block scales do not match their weight");
  Array w = tensor::pad(weight, {0, 1}, {0, 0}, {padM, padN});
  // Splitting both axes into block index and position within the block lets one scale per block
  // broadcast over its 128 × 128 entries.
  w = tensor::reshape(w, {rows, block, cols, block});
  Array s = tensor::reshape(scales, {rows, 1, cols, 1});
  w = tensor::reshape(tensor::multiply(w, s), {rows * block, cols * block});
  return tensor::slice(w, {0, 0}, {m, n});
}

// Builds a new map in which each weight with a scale is replaced by its product and the scale
// entries are gone. A scale whose weight is absent is dropped without an error.
tn::ArrayMap dequantizeBlockScaledWeights(tn::ArrayMap weights, bool keepDtype) {
  tn::ArrayMap out;
  for (const auto& [key, value] : weights) {
    if (key.find("weight_scale_inv") != std::string::npos) {
      std::string weightKey = key;
      // Ten is the length of "_scale_inv", so "a.weight_scale_inv" becomes "a.weight", the key of
      // the matrix it scales.
      for (size_t at; (at = weightKey.find("_scale_inv")) != std::string::npos;) weightKey.erase(at, 10);
      auto it = weights.find(weightKey);
      if (it != weights.end()) {
        Array plain = dequantizeBlockScaled(it->second, value);
        // The multiplication may widen the type; keepDtype returns the result to the stored
        // weight's type.
        out[weightKey] = keepDtype ? tensor::asType(plain, it->second.dtype()) : plain;
      }
    } else if (!out.count(key)) {
      // The result does not depend on the visiting order. A weight seen first is copied and later
      // overwritten by its product; one seen after its scale is already in the output and is not
      // copied over it.
      out[key] = value;
    }
  }
  return out;
}

// Tells whether a key names a layer at or beyond the layer count: with 32 layers,
// "model.layers.32.x" is extra and "model.layers.31.x" is not. Keys with another prefix or without
// a whole number in that place are not.
bool isExtraLayerKey(const std::string& key, int64_t layerCount) {
  static const std::string prefix = "model.layers.";
  if (key.rfind(prefix, 0) != 0) return false;
  const size_t start = prefix.size();
  size_t end = key.find('.', start);
  if (end == std::string::npos) end = key.size();
  std::string_view number(key.data() + start, end - start);
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return false;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number too large for 64 bits still names a layer beyond any count, unless it is negative.
  // The pointer test makes sure that all of it was digits.
  if (ec == std::errc::result_out_of_range && ptr == number.data() + number.size()) return number.front() != '-';
  // Rejects trailing characters, so "3a" is not read as layer 3.
  if (ec != std::errc() || ptr != number.data() + number.size()) return false;
  return value >= layerCount;
}

// Checks the sizes before any tensor is created from them. The lower bounds come first, so the
// comparison and the product work on positive counts.
void requireExpertSizes(const ConfigurationReader& limits, int64_t experts, int64_t topK, int64_t hiddenSize,
                        int64_t expertWidth, const char* expertsKey, const char* topKKey, const char* widthKey) {
  limits.requireAtLeast(expertsKey, experts, 1);
  limits.requireAtLeast(widthKey, expertWidth, 1);
  limits.requireAtLeast(topKKey, topK, 1);
  if (topK > experts)
    limits.refuse(topKKey, std::to_string(topK) + " exceeds " + expertsKey + " " + std::to_string(experts));
  // Hands over the factors instead of multiplying them here, where large configuration values
  // could overflow before being checked.
  limits.requireProduct(expertsKey, {experts, 3, hiddenSize, expertWidth});
}

void requireExpertGroups(const ConfigurationReader& limits, int64_t experts, int64_t groups, int64_t kept,
                         bool topTwo, const char* groupsKey, const char* keptKey) {
  // Must precede the remainder below, which would otherwise divide by zero for a group count of 0.
  limits.requireAtLeast(groupsKey, groups, 1);
  if (experts % groups != 0)
    limits.refuse(groupsKey, std::to_string(groups) + " does not divide the " + std::to_string(experts) + " experts");
  // The top-two score needs two experts in each group. With a single group the rule is not needed:
  // kept must then be 1, no group is weak, and zeroWeakGroups returns before scoring.
  if (topTwo && groups > 1 && experts / groups < 2) limits.refuse(groupsKey, "groups need at least two experts");
  limits.requireAtLeast(keptKey, kept, 1);
  // Keeping all groups is allowed and means no restriction; keeping more than exist is refused.
  if (kept > groups) limits.refuse(keptKey, std::to_string(kept) + " exceeds " + groupsKey + " " + std::to_string(groups));
}

} // namespace pellucor

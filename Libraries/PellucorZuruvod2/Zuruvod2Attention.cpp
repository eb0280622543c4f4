/*
 * Computes attention with learned relative-position biases, a sink logit per head and a gated
 * output, for both global and sliding-window layers. Inputs are projected, keys and values pass
 * through a short convolution, and everything is clipped or normalised before the cache stores it.
 * A single cached token can take a dedicated kernel path; longer input takes a chunk kernel when
 * keys are in temporal order, and other cases fall back to plain tensor operations. These paths
 * must agree on clipping, temperature, distances and convolution state, because they hand the same
 * cache to one another. Fused projections are an optional shortcut, prepared after loading and
 * used only while their source weights are unchanged.
 */
#include "PellucorZuruvod2/Zuruvod2Attention.h"

#include "PellucorCommon/KVCache/CompressedCacheSeams.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorZuruvod2/Zuruvod2Kernels.h"
#include "PellucorZuruvod2/Zuruvod2SlidingKVCache.h"
#include "Tensor/Ops.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace pellucor {

using tensor::Array;
using tensor::float32;
using tensor::int32;
namespace tn = tensor::nn;

namespace {

Array f32(const Array& a) { return a.dtype() == float32 ? a : tensor::asType(a, float32); }

/// The activation types the named kernels take.
bool kernelType(tensor::Dtype t) { return t == float32 || t == tensor::bfloat16 || t == tensor::float16; }

// Counts and positions are 64-bit here but are narrowed to int32 for tensors and kernels. Throwing
// first prevents a silent wrap into a wrong distance.
void requireInt32(int64_t value, const char* what) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw KVCacheError(std::string("Zuruvod2 attention: ") + what + " does not fit in 32 bits");
}

} // namespace

// Gives, for each stored key, how many steps it lies behind the query: 0 is the query's own token
// and a negative value is a future token. The result is one row of s entries for a ring or a
// single query, otherwise a t by s matrix.
Array Zuruvod2DecodeMasks::distance(int64_t s, int64_t t, std::optional<int64_t> ring, int64_t keep,
                                    int64_t evicted) {
  // All five inputs that shape the result are in the key, so a stored array can be shared by every
  // layer with the same geometry. -1 stands for no ring.
  const std::string key = std::to_string(s) + ":" + std::to_string(t) + ":" + std::to_string(ring.value_or(-1)) +
                          ":" + std::to_string(keep) + ":" + std::to_string(evicted);
  if (auto it = distances.find(key); it != distances.end()) return it->second;
  requireInt32(s, "the key count");
  requireInt32(evicted + s, "the eviction count");
  Array j = tensor::arange(0, int(s));
  Array d;
  if (ring) {
    const int64_t span = s - keep;
    requireInt32(*ring + span, "the ring index");
    // The ring index is the next slot to be written, so the newest key sits just before it. With s
    // = 8, keep = 2 and ring = 4 the span is 6 and slot j gets (9 - j) mod 6: slot 3 is 0, slot 2
    // is 1, slot 7 is 2 and slot 4, the oldest, is 5.
    d = span > 0 ? tensor::remainder(tensor::subtract(Array(int32_t(*ring + span - 1), int32), j),
                                     Array(int32_t(span), int32))
                 : tensor::zeros({s}, int32);
  } else if (t == 1) {
    d = tensor::subtract(Array(int32_t(s - 1), int32), j);
  } else {
    Array i = tensor::expandDims(tensor::arange(0, int(t)), 1);
    // The queries are the last t of the s keys. With s = 5 and t = 2 the first row is 3 - j, so
    // key 4 gets -1 and is hidden from that query.
    d = tensor::subtract(tensor::add(i, Array(int32_t(s - t), int32)), tensor::expandDims(j, 0));
  }
  if (keep > 0) {
    // The first keep slots hold the start of the sequence, so their true distance also counts the
    // keys evicted in between. With s = 8 and 10 evicted, slot 0 is 17 steps back, not 7.
    Array pinned = tensor::add(tensor::subtract(Array(int32_t(s - 1), int32), j), Array(int32_t(evicted), int32));
    if (!ring && t > 1)
      pinned = tensor::add(tensor::subtract(tensor::add(tensor::expandDims(tensor::arange(0, int(t)), 1),
                                                        Array(int32_t(s - t), int32)),
                                            tensor::expandDims(j, 0)),
                           Array(int32_t(evicted), int32));
    d = tensor::where(tensor::less(j, Array(int32_t(keep), int32)), pinned, d);
  }
  distances.emplace(key, d);
  return d;
}

// Returns the next write slot when the keys are stored out of temporal order, or no slot when they
// are in order, along with the number of pinned leading keys. A null cache matches neither cast
// and yields no ring and no pinned keys.
std::pair<std::optional<int64_t>, int64_t> zuruvod2RingState(const KVCache* cache, int64_t keyLength) {
  if (const auto* sliding = dynamic_cast<const Zuruvod2SlidingKVCache*>(cache))
    return {sliding->ringWriteIndex(), sliding->keep()};
  const auto* rotating = dynamic_cast<const RotatingKVCache*>(cache);
  if (!rotating) return {std::nullopt, 0};
  const auto meta = rotating->metaState();
  // A state that is too short or does not parse is treated as being in temporal order with nothing
  // pinned.
  if (meta.size() < 5) return {std::nullopt, 0};
  auto keep = parseDecimalInteger(meta[0]), index = parseDecimalInteger(meta[4]);
  if (!keep || !index) return {std::nullopt, 0};
  // A guess from the index, used when the cache does not report the flag itself; an explicit true
  // or false in the seventh field overrides it.
  bool wrapped = *index < keyLength && *index < rotating->offset();
  if (meta.size() >= 7 && (meta[6] == "true" || meta[6] == "false")) wrapped = meta[6] == "true";
  // Needs all three conditions: a cache that still has room to rewind, or an index at the end of
  // the keys, is reported as ordered.
  if (wrapped && rotating->rewindCapacity() == 0 && *index < keyLength) return {*index, *keep};
  return {std::nullopt, *keep};
}

// Chooses one of two sets of sizes. A window of 0 marks a global layer, and the later steps then
// apply no distance limit.
Zuruvod2Attention::Zuruvod2Attention(const Zuruvod2TextConfiguration& c, bool sliding)
    : heads(sliding ? c.slidingAttentionHeads : c.attentionHeads), kvHeads(sliding ? c.slidingKVHeads : c.kvHeads),
      headDim(sliding ? c.slidingHeadDim : c.headDim), window(sliding ? c.slidingWindow : 0),
      scale(1.0f / std::sqrt(float(headDim))), isSliding(sliding), logScalingFloor(float(c.logScalingFloor)),
      logScalingAlpha(c.logScalingAlpha), qkThreshold(c.qkClipThreshold), relativeThreshold(c.relativeClipThreshold),
      keyClipScale{Array(1.0f, float32)}, keyClipThreshold{Array(c.qkClipThreshold, float32)} {
  const int64_t hidden = c.hiddenSize, v = kvHeads * headDim;
  // The number of distances that have a learned bias. A sliding layer covers its whole window,
  // while a global layer sees keys beyond the extent with no bias.
  const int64_t extent = sliding ? c.slidingWindow : c.relativeExtent;
  queryProj = std::make_shared<tn::Linear>(hidden, heads * headDim, false);
  keyProj = std::make_shared<tn::Linear>(hidden, v, false);
  valueProj = std::make_shared<tn::Linear>(hidden, v, false);
  relativeProj = std::make_shared<tn::Linear>(hidden, heads * c.relativeDim, false);
  outputProj = std::make_shared<tn::Linear>(heads * headDim, hidden, false);
  gateProj = std::make_shared<tn::Linear>(hidden, heads * headDim, false);
  sinkProj = std::make_shared<tn::Linear>(hidden, heads, false);
  relativeLogits = std::make_shared<Zuruvod2RelativeLogits>(c.relativeDim, extent);
  queryClip = std::make_shared<Zuruvod2ScaledL2Clip>(heads, headDim, c.qkClipThreshold);
  relativeClip = std::make_shared<Zuruvod2ScaledL2Clip>(heads, c.relativeDim, c.relativeClipThreshold);
  registerModule("q_proj", queryProj);
  registerModule("k_proj", keyProj);
  registerModule("v_proj", valueProj);
  registerModule("r_proj", relativeProj);
  registerModule("o_proj", outputProj);
  registerModule("gate_proj", gateProj);
  registerModule("sink_proj", sinkProj);
  registerModule("rel_logits_proj", relativeLogits);
  registerModule("q_l2_clip", queryClip);
  registerModule("rel_l2_clip", relativeClip);
  // Exactly one pair of convolutions is created, and the other pair stays null. The null pointers
  // are tested later to tell the kinds apart, and both pairs register under the same names, so
  // checkpoint keys do not depend on the kind.
  if (sliding) {
    keyConvolution = std::make_shared<Zuruvod2ShortConvolution>(v, c.convolutionKernelSize);
    valueConvolution = std::make_shared<Zuruvod2ShortConvolution>(v, c.convolutionKernelSize);
    registerModule("k_sconv", keyConvolution);
    registerModule("v_sconv", valueConvolution);
  } else {
    keyDynamicConvolution = std::make_shared<Zuruvod2DynamicShortConvolution>(hidden, v, c.convolutionKernelSize, kvHeads);
    valueDynamicConvolution =
        std::make_shared<Zuruvod2DynamicShortConvolution>(hidden, v, c.convolutionKernelSize, kvHeads);
    registerModule("k_sconv", keyDynamicConvolution);
    registerModule("v_sconv", valueDynamicConvolution);
  }
}

// The order here must match the order of fusion in prepareFusedProjections and the cuts in
// project. Sliding layers also fuse keys and values into this group, which is why the two groups
// below are empty for them.
std::vector<const tn::Linear*> Zuruvod2Attention::queryMembers() const {
  if (isSliding)
    return {queryProj.get(), relativeProj.get(), gateProj.get(), sinkProj.get(), keyProj.get(), valueProj.get()};
  return {queryProj.get(), relativeProj.get(), gateProj.get(), sinkProj.get()};
}

std::vector<const tn::Linear*> Zuruvod2Attention::keyMembers() const {
  if (!keyDynamicConvolution) return {};
  return {keyProj.get(), keyDynamicConvolution->weightProj.get()};
}

std::vector<const tn::Linear*> Zuruvod2Attention::valueMembers() const {
  if (!valueDynamicConvolution) return {};
  return {valueProj.get(), valueDynamicConvolution->weightProj.get()};
}

// Takes a snapshot of which modules and arrays a fusion was built from, by identity and not by
// content. Replacing a projection or assigning it a new weight changes the snapshot and so reveals
// a stale fusion. A null member is still recorded, which keeps positions aligned.
Zuruvod2Attention::GroupSources Zuruvod2Attention::sourcesOf(const std::vector<const tn::Linear*>& members) {
  GroupSources sources;
  for (const tn::Linear* m : members) {
    sources.layers.push_back(m);
    if (!m) continue;
    sources.arrays.push_back(m->weight.id());
    sources.arrays.push_back(m->bias.id());
    if (const auto* q = dynamic_cast<const tn::QuantizedLinear*>(m)) {
      sources.arrays.push_back(q->scales.id());
      sources.arrays.push_back(q->biases.id());
      sources.arrays.push_back(q->globalScale.id());
    }
  }
  return sources;
}

bool Zuruvod2Attention::fusedProjectionsCurrent() const {
  using State = Zuruvod2FusedQuantizedLinearProjectionCache::State;
  // A group that was never prepared counts as current, as there is nothing stale to drop.
  auto current = [](const Zuruvod2FusedQuantizedLinearProjectionCache& cache, const GroupSources& prepared,
                    const std::vector<const tn::Linear*>& members) {
    return cache.state() == State::unprepared || sourcesOf(members) == prepared;
  };
  return current(fusedQuery, queryViews, queryMembers()) && current(fusedKey, keyViews, keyMembers()) &&
         current(fusedValue, valueViews, valueMembers());
}

// Joins the quantized projections of each group so that one product can replace several, then
// points the separate projections at views of the joined weight. Stale fusions are dropped first,
// so calling it again after a weight change rebuilds them.
void Zuruvod2Attention::prepareFusedProjections() {
  using Linears = Zuruvod2FusedQuantizedLinearProjectionCache::Linears;
  if (!fusedProjectionsCurrent()) invalidateFusedProjections();
  // Installing the views replaces projections, which could look like an outside change. While the
  // flag is set, invalidateFusedProjections does nothing, so the fusion being built is not thrown
  // away.
  installingViews = true;
  try {
    if (isSliding) {
      const bool ready = fusedQuery.prepare(true, {queryProj, relativeProj, gateProj, sinkProj, keyProj, valueProj},
                                            [&](const Linears& v) {
                                              queryProj = v[0], relativeProj = v[1], gateProj = v[2], sinkProj = v[3];
                                              keyProj = v[4], valueProj = v[5];
                                            });
      // Taken after the views are installed, because they bring new modules and arrays. An earlier
      // snapshot would never match, and the fusion would go unused.
      queryViews = sourcesOf(queryMembers());
      if (ready && !queryRows) {
        const auto& f = *fusedQuery.fused();
        // Drops the key and value rows at the end. With 8 heads of 32, 4 key heads and a relative
        // size of 16, the fused weight has 904 rows and 904 - 2 * 128 = 648 remain for the query
        // side.
        const int64_t rows = f.weight.shape(0) - 2 * kvHeads * headDim;
        queryRows = std::make_shared<tn::QuantizedLinear>(
            tensor::slice(f.weight, 0, 0, rows), tensor::slice(f.scales, 0, 0, rows),
            f.biases.valid() ? tensor::slice(f.biases, 0, 0, rows) : Array(), Array(), f.groupSize(), f.bits(),
            f.mode());
      }
    } else {
      fusedQuery.prepare(true, {queryProj, relativeProj, gateProj, sinkProj}, [&](const Linears& v) {
        queryProj = v[0], relativeProj = v[1], gateProj = v[2], sinkProj = v[3];
      });
      queryViews = sourcesOf(queryMembers());
      fusedKey.prepare(true, {keyProj, keyDynamicConvolution->weightProj}, [&](const Linears& v) {
        keyProj = v[0], keyDynamicConvolution->weightProj = v[1];
      });
      keyViews = sourcesOf(keyMembers());
      fusedValue.prepare(true, {valueProj, valueDynamicConvolution->weightProj}, [&](const Linears& v) {
        valueProj = v[0], valueDynamicConvolution->weightProj = v[1];
      });
      valueViews = sourcesOf(valueMembers());
    }
  } catch (...) {
    // The flag must be cleared on failure too, otherwise all later invalidations would be ignored.
    installingViews = false;
    throw;
  }
  installingViews = false;
}

// Clears the fusions together with the sliced query rows and the snapshots, since the rows are cut
// from the fused weight and must not outlive it.
void Zuruvod2Attention::invalidateFusedProjections() {
  if (installingViews) return;
  fusedQuery.invalidate();
  fusedKey.invalidate();
  fusedValue.invalidate();
  queryRows.reset();
  queryViews = keyViews = valueViews = GroupSources{};
}

// Checks the snapshot on every use, so a weight changed after preparation makes the caller fall
// back to the separate projections instead of computing with old values.
const tn::QuantizedLinear* Zuruvod2Attention::liveFusion(const Zuruvod2FusedQuantizedLinearProjectionCache& cache,
                                                         const std::vector<const tn::Linear*>& members,
                                                         const GroupSources& prepared) const {
  if (!cache.fused() || sourcesOf(members) != prepared) return nullptr;
  return cache.fused().get();
}

// Yields queries, relative vectors, gate, sinks, keys and values, plus convolution taps on global
// layers, using fused products where they are live. The result has the same layout whichever route
// is taken.
Zuruvod2Attention::Projections Zuruvod2Attention::project(const Array& queryInput, const Array& keyInput,
                                                          const Array& valueInput) const {
  const int64_t hd = heads * headDim, f = relativeProj->outputDims(), v = kvHeads * headDim;
  Projections p;
  const tn::QuantizedLinear* fusedQ = liveFusion(fusedQuery, queryMembers(), queryViews);
  auto splitQuery = [&](const Array& y, bool withKeyValues) {
    // Cut points along the last axis, in member order. For 8 heads of 32, 4 key heads and a
    // relative size of 16 they are 256, 384, 640, 648 and 776, leaving 128 columns for the values.
    tensor::Shape cuts{hd, hd + f, 2 * hd + f};
    if (withKeyValues) {
      cuts.push_back(2 * hd + f + heads);
      cuts.push_back(2 * hd + f + heads + v);
    }
    auto parts = tensor::split(y, cuts, -1);
    p.queries = parts[0], p.relative = parts[1], p.gate = parts[2], p.sinks = parts[3];
    if (withKeyValues) p.keys = parts[4], p.values = parts[5];
  };
  // Compares array identity, not contents. One product over all six members is valid only when
  // query, key and value read the very same array.
  const bool sameInput = queryInput.id() == keyInput.id() && keyInput.id() == valueInput.id();
  if (isSliding && fusedQ && sameInput) {
    splitQuery((*fusedQ)(queryInput), true);
    return p;
  }
  // With differing inputs a sliding layer can still fuse its query side through the sliced rows. A
  // global layer's query group holds no key or value rows and is used whole.
  const tn::QuantizedLinear* querySide = isSliding ? (fusedQ ? queryRows.get() : nullptr) : fusedQ;
  if (querySide) {
    splitQuery((*querySide)(queryInput), false);
  } else {
    p.queries = (*queryProj)(queryInput), p.relative = (*relativeProj)(queryInput);
    p.gate = (*gateProj)(queryInput), p.sinks = (*sinkProj)(queryInput);
  }
  p.keys = (*keyProj)(keyInput);
  p.values = (*valueProj)(valueInput);
  if (keyDynamicConvolution) {
    // The first v columns are the keys and the rest are the taps; both come from the key input, so
    // one product covers them.
    if (auto* fused = liveFusion(fusedKey, keyMembers(), keyViews)) {
      auto parts = tensor::split((*fused)(keyInput), tensor::Shape{v}, -1);
      p.keys = parts[0], p.keyTaps = parts[1];
    } else {
      p.keyTaps = (*keyDynamicConvolution->weightProj)(keyInput);
    }
  }
  if (valueDynamicConvolution) {
    if (auto* fused = liveFusion(fusedValue, valueMembers(), valueViews)) {
      auto parts = tensor::split((*fused)(valueInput), tensor::Shape{v}, -1);
      p.values = parts[0], p.valueTaps = parts[1];
    } else {
      p.valueTaps = (*valueDynamicConvolution->weightProj)(valueInput);
    }
  }
  return p;
}

// Attention written in plain tensor operations. The two products are passed in, so the same
// masking, bias and sink logic serves both plain and quantized keys and values. Queries are
// grouped by key head, with g = h / kv query heads sharing each one.
Array Zuruvod2Attention::referenceAttention(const Array& queries, const Array& positionBias, const Array& sinks,
                                            const Array& distance, int64_t kv, const Product& scores,
                                            const Product& values) const {
  const int64_t b = queries.shape(0), h = queries.shape(1), t = queries.shape(2), d = queries.shape(3);
  const int64_t s = distance.shape(-1), g = h / kv, r = positionBias.shape(-1);
  Array visible = tensor::greaterEqual(distance, Array(0, int32));
  if (window > 0) visible = tensor::logicalAnd(visible, tensor::less(distance, Array(int32_t(window), int32)));
  // Clamping only keeps the lookup in range; the next two steps correct the clamped entries. With
  // r = 4, distances -1, 2 and 6 read entries 0, 2 and 3, and end up as minus infinity, the
  // learned bias and 0.
  Array index = tensor::broadcastTo(tensor::clip(distance, Array(0, int32), Array(int32_t(r - 1), int32)), {b, h, t, s});
  Array bias = f32(tensor::takeAlong(tensor::transpose(positionBias, {0, 2, 1, 3}), index, -1));
  bias = tensor::where(tensor::greaterEqual(distance, Array(int32_t(r), int32)), Array(0.0f), bias);
  bias = tensor::where(visible, bias, Array(-std::numeric_limits<float>::infinity()));
  bias = tensor::reshape(bias, {b, kv, g, t, s});
  Array logits = tensor::add(tensor::multiply(f32(scores(tensor::reshape(queries, {b, kv, g, t, d}))), Array(scale)), bias);
  // One extra logit per query, competing with the keys in the softmax. It also keeps a row without
  // visible keys well defined: a finite sink takes all the weight, where a softmax over nothing
  // but minus infinity would give NaN.
  Array sinkColumn = tensor::reshape(tensor::transpose(f32(sinks), {0, 2, 1}), {b, kv, g, t, 1});
  Array p = tensor::softmax(tensor::concatenate({logits, sinkColumn}, -1), -1, true);
  // The sink's share is dropped without renormalising, so the key weights may sum to less than 1.
  // One visible key with logit 0 against a sink of 0 gets 0.5.
  p = tensor::asType(tensor::slice(p, 4, 0, s), queries.dtype());
  Array o = values(p);
  return tensor::transpose(tensor::reshape(o, {b, h, t, d}), {0, 2, 1, 3});
}

// The single-token path calls the ordinary update and reads plain arrays back, so caches that
// store quantized keys or perform attention themselves are turned away. Null passes this test; the
// caller checks for it separately.
bool Zuruvod2Attention::supportsDecode(const KVCache* cache) {
  return !dynamic_cast<const QuantizedKVCacheProtocol*>(cache) && !dynamic_cast<const KVCacheAttentionProtocol*>(cache);
}

// Limits of the single-token kernels. A kernel size of 4 goes with the three earlier tokens kept
// as convolution state, and the relative size is the first dimension of the bias table.
bool Zuruvod2Attention::decodeKernelsFit() const {
  const int64_t kernelSize = isSliding ? keyConvolution->kernelSize : keyDynamicConvolution->kernelSize;
  return kernelSize == 4 && headDim % 32 == 0 && relativeLogits->proj.shape(0) <= 32;
}

// Handles one token per batch row: a first kernel prepares the token and its new convolution
// state, the cache stores the key and value, and further kernels attend. The offset is read before
// the update and so is the position of this token.
Zuruvod2Attention::DecodeResult Zuruvod2Attention::decode(const Array& queryInput, const Array& keyInput,
                                                          const Array& valueInput, KVCache& cache,
                                                          const Array& keyState, const Array& valueState) const {
  const int64_t b = queryInput.shape(0), offset = cache.offset();
  requireInt32(offset + 1, "the position");
  Projections p = project(queryInput, keyInput, valueInput);
  const tensor::Dtype type = p.queries.dtype();
  const int64_t c = kvHeads * headDim, dr = relativeLogits->proj.shape(0), extent = relativeLogits->proj.shape(1);
  Array zero = tensor::zeros({1}, type);
  Array keyWeight, valueWeight;
  float tau = 1.0f, divisor = std::sqrt(5.0f);
  if (!isSliding) {
    if (!valueDynamicConvolution || !p.keyTaps || !p.valueTaps)
      throw std::logic_error("Zuruvod2 attention decode: a global layer needs dynamic convolutions with taps");
    keyWeight = keyDynamicConvolution->staticWeight, valueWeight = valueDynamicConvolution->staticWeight;
    // The temperature stays at 1 until the position passes the floor, then grows with its
    // logarithm. With a floor of 1000 and alpha 0.1, offset 1999 gives a ratio of 2 and a tau of
    // about 1.069. The forward pass uses the same formula for each position.
    const float ratio = std::max((float(offset) + 1.0f) / logScalingFloor, 1.0f);
    tau = 1.0f + logScalingAlpha * std::log(ratio);
    divisor = 3.0f;
  } else {
    if (!keyConvolution || !valueConvolution)
      throw std::logic_error("Zuruvod2 attention decode: a sliding layer needs static convolutions");
    keyWeight = keyConvolution->conv1d->weight, valueWeight = valueConvolution->conv1d->weight;
  }
  const auto& kernels = Zuruvod2DecodeKernels::shared();
  const int hq = int(heads), hkv = int(kvHeads), d = int(headDim);
  // The input list is fixed, so a sliding layer passes a one-element zero in place of the taps it
  // does not have. Convolution, clipping and normalising happen here, before caching, so stored
  // keys and values are never processed again.
  auto prologue = kernels.attentionPrologue(
      {p.queries, p.relative, p.keys, p.values, p.keyTaps.value_or(zero), p.valueTaps.value_or(zero), keyWeight,
       valueWeight, tensor::asType(keyState, type), tensor::asType(valueState, type), queryClip->scale,
       relativeClip->scale, Array(std::vector<float>{tau}, {1}, float32),
       Array(std::vector<float>{qkThreshold, relativeThreshold, divisor}, {3}, float32)},
      {{"T", type}, {"DH", d}, {"HQ", hq}, {"HKV", hkv}, {"DR", int(dr)}, {"FULL", !isSliding}},
      {32 * (2 * hq + 2 * hkv), int(b), 1}, {32, 1, 1},
      {{b, heads, headDim}, {b, heads, dr}, {b, kvHeads, 1, headDim}, {b, kvHeads, 1, headDim}, {b, 3, c}, {b, 3, c}},
      {type, type, type, type, type, type});
  auto [keys, values] = cache.update(prologue[2], prologue[3]);
  const int64_t s = keys.shape(2);
  // Must follow the update, which moves the write slot.
  auto [ringIndex, keep] = zuruvod2RingState(&cache, s);
  // Tokens seen so far, including this one, minus the keys still held. With offset 600 and 512
  // keys, 89 were evicted.
  const int64_t evicted = offset + 1 - s;
  requireInt32(s, "the key count");
  requireInt32(evicted, "the eviction count");
  Array sizes(std::vector<int32_t>{int32_t(s), int32_t(ringIndex.value_or(-1)), int32_t(keep), int32_t(evicted)}, {4},
              int32);
  const std::vector<Array> inputs{prologue[0], keys, values, prologue[1], relativeLogits->proj, p.sinks, p.gate, sizes,
                                  Array(scale, float32)};
  tensor::fast::TemplateArgs args{{"T", type},          {"D", d},           {"HQ", hq},
                                  {"HKV", int(keys.shape(1))}, {"R", int(extent)}, {"DR", int(dr)},
                                  {"WINDOW", int(window)}};
  Array out;
  // Up to 1024 keys are handled in one pass. Beyond that, keys are divided into runs of 256 that
  // are attended separately and then merged; 1025 keys make 5 runs.
  if (s <= 1024) {
    args.emplace_back("NSG", 32);
    out = kernels.single(inputs, args, {int(b) * hq * 1024, 1, 1}, {1024, 1, 1}, {{b, heads * headDim}}, {type})[0];
  } else {
    const int splits = int((s + 255) / 256);
    args.emplace_back("NSG", 8);
    args.emplace_back("PER", 256);
    args.emplace_back("SPLITS", splits);
    auto parts = kernels.split(inputs, args, {int(b) * int(keys.shape(1)) * 256, splits, 1}, {256, 1, 1},
                               {{b * heads * splits, headDim}, {b * heads * splits, 2}}, {float32, float32});
    // The sink and the gate enter only in this step, because the softmax total is not known until
    // all runs are combined.
    out = kernels.reduce({parts[0], parts[1], p.sinks, p.gate},
                         {{"T", type}, {"D", d}, {"HQ", hq}, {"SPLITS", splits}}, {int(b) * hq * d, 1, 1}, {d, 1, 1},
                         {{b, heads * headDim}}, {type})[0];
  }
  // Both kernel routes already took the gate as input, so it is not applied again and only the
  // output projection remains.
  return {(*outputProj)(tensor::reshape(out, {b, 1, heads * headDim})), prologue[4], prologue[5]};
}

// Entry point for any number of tokens. It returns the output along with the key and value windows
// from which the caller carries the convolution state forward. The offset is read before the cache
// is updated, because positions, temperature and eviction counts all refer to the start of this
// input.
Zuruvod2Attention::Result Zuruvod2Attention::operator()(const Array& queryInput, const Array& keyInput,
                                                        const Array& valueInput, KVCache* cache,
                                                        const std::optional<Array>& keyState,
                                                        const std::optional<Array>& valueState,
                                                        const std::optional<Array>& mask,
                                                        Zuruvod2DecodeMasks& masks) const {
  if (dynamic_cast<KVCacheAttentionProtocol*>(cache))
    throw KVCacheError("Zuruvod2 attention cannot use a cache that performs attention itself");
  const int64_t b = queryInput.shape(0), t = queryInput.shape(1);
  const int64_t offset = cache ? cache->offset() : 0;
  requireInt32(offset + t, "the position");
  const int64_t channels = kvHeads * headDim;
  const auto type = queryInput.dtype();
  const bool floatType = kernelType(type);
  // A missing state is acceptable, since zeros take its place; one of any other shape sends the
  // call to the general path.
  auto fitsState = [&](const std::optional<Array>& state) {
    return !state || state->shape() == tensor::Shape{b, 3, channels};
  };
  // The fast path needs a single unmasked token, a plain cache, a supported type and sizes that
  // fit the kernels. When any test fails, the general path below does the work.
  if (t == 1 && !mask && cache && supportsDecode(cache) && floatType && decodeKernelsFit() && fitsState(keyState) &&
      fitsState(valueState) && zuruvod2KernelsEnabled()) {
    Array zeros = tensor::zeros({b, 3, channels}, type);
    const Array ks = keyState ? *keyState : zeros, vs = valueState ? *valueState : zeros;
    DecodeResult step = decode(queryInput, keyInput, valueInput, *cache, ks, vs);
    // The windows the forward gives (the old state followed by the token), for the layer's
    // convolution-state bookkeeping.
    auto window = [&](const Array& old, const Array& next) {
      // Rebuilds a window of four from two states of three: the old a, b, c and the new b, c, d
      // become a, b, c, d.
      return tensor::concatenate({tensor::asType(tensor::slice(old, 1, 0, 1), next.dtype()), next}, 1);
    };
    return {step.output, window(ks, step.keyState), window(vs, step.valueState)};
  }
  Projections p = project(queryInput, keyInput, valueInput);

  Array keys, values, keyWindow, valueWindow;
  if (isSliding) {
    std::tie(keys, keyWindow) = (*keyConvolution)(p.keys, keyState, mask);
    std::tie(values, valueWindow) = (*valueConvolution)(p.values, valueState, mask);
  } else {
    std::tie(keys, keyWindow) = (*keyDynamicConvolution)(p.keys, *p.keyTaps, keyState, mask);
    std::tie(values, valueWindow) = (*valueDynamicConvolution)(p.values, *p.valueTaps, valueState, mask);
  }

  // Only global layers have a temperature. It is computed per position and shaped to broadcast
  // over batch and heads.
  std::optional<Array> tau;
  if (!isSliding) {
    Array positions = tensor::arange(double(offset), double(offset + t), 1.0, float32);
    Array ratio = tensor::maximum(tensor::divide(tensor::add(positions, Array(1.0f)), Array(logScalingFloor)),
                                  Array(1.0f));
    tau = tensor::reshape(tensor::add(Array(1.0f), tensor::multiply(Array(logScalingAlpha), tensor::log(ratio))),
                          {1, t, 1, 1});
  }
  Array q, k, v, r;
  const tensor::Dtype pt = p.queries.dtype();
  const int64_t dr = relativeLogits->proj.shape(0);
  // The kernel is built for a single element type, so queries, relative vectors, keys and values
  // must all share it; a cast anywhere upstream selects the branch below instead. Both branches
  // give the same four arrays with the same shapes.
  if (kernelType(pt) && headDim % 32 == 0 && dr <= 32 && keys.dtype() == pt && values.dtype() == pt &&
      p.relative.dtype() == pt && zuruvod2KernelsEnabled()) {
    // Clips, temperature and value norm of the whole chunk in one pass.
    auto outs = Zuruvod2Kernels::shared().prefillPrologue(
        {p.queries, p.relative, keys, values, queryClip->scale, relativeClip->scale,
         tau ? tensor::reshape(*tau, {t}) : Array(std::vector<float>{1.0f}, {1}, float32),
         Array(std::vector<int32_t>{int32_t(t)}, {1}, int32),
         Array(std::vector<float>{qkThreshold, relativeThreshold}, {2}, float32)},
        {{"T", pt}, {"DH", int(headDim)}, {"HQ", int(heads)}, {"HKV", int(kvHeads)}, {"DR", int(dr)},
         {"FULL", tau.has_value()}},
        {32 * int(2 * heads + 2 * kvHeads), int(b * t), 1}, {32, 1, 1},
        {{b, t, heads, headDim}, {b, t, heads, dr}, {b, t, kvHeads, headDim}, {b, t, kvHeads, headDim}},
        {pt, pt, pt, pt});
    q = outs[0], r = outs[1], k = outs[2], v = outs[3];
  } else {
    q = (*queryClip)(tensor::reshape(p.queries, {b, t, heads, headDim}), tau);
    k = l2Clip(tensor::reshape(keys, {b, t, kvHeads, headDim}), keyClipScale.value, keyClipThreshold.value);
    v = valueNorm(tensor::reshape(values, {b, t, kvHeads, headDim}));
    r = (*relativeClip)(tensor::reshape(p.relative, {b, t, heads, -1}), tau);
  }
  // Holds one bias per distance for each query, not per key, so it does not grow with the cache.
  // The distance matrix later picks the entry for each key.
  Array positionBias = tensor::matmul(r, tensor::asType(relativeLogits->proj, r.dtype())); // [B, T, H, extent]

  q = tensor::transpose(q, {0, 2, 1, 3});
  k = tensor::transpose(k, {0, 2, 1, 3});
  v = tensor::transpose(v, {0, 2, 1, 3});
  Array out;
  // Such a cache returns quantized keys and values in temporal order, hence no ring, no pinned
  // keys and no evictions in the distances below.
  if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
    auto [qk, qv] = quantized->updateQuantized(k, v);
    const int gs = quantized->groupSize(), bits = quantized->bits();
    const auto mode = quantized->mode();
    auto grouped = [](const tensor::QuantizedWeight& w, int which) {
      const Array& a = which == 0 ? w.weight : which == 1 ? w.scales : *w.biases;
      // Adds the axis of query heads per key head, so one stored key head broadcasts over its
      // group.
      return tensor::expandDims(a, 2);
    };
    auto biases = [&](const tensor::QuantizedWeight& w) -> std::optional<Array> {
      return w.biases ? std::optional<Array>(grouped(w, 2)) : std::nullopt;
    };
    const int64_t s = qk.weight.shape(-2);
    Array distance = masks.distance(s, t, std::nullopt, 0, 0);
    out = referenceAttention(
        q, positionBias, p.sinks, distance, qk.weight.shape(1),
        [&](const Array& grouped5) {
          // Transposed here to score queries against keys, and not transposed below, where the
          // probabilities weight the values.
          return f32(tensor::quantizedMatmul(grouped5, grouped(qk, 0), grouped(qk, 1), biases(qk), true, gs, bits, mode));
        },
        [&](const Array& probabilities) {
          return tensor::quantizedMatmul(probabilities, grouped(qv, 0), grouped(qv, 1), biases(qv), false, gs, bits, mode);
        });
  } else {
    // Without a cache, the keys and values of this input are used as they are.
    if (cache) std::tie(k, v) = cache->update(k, v);
    const int64_t s = k.shape(2), end = offset + t;
    auto [ringIndex, keep] = zuruvod2RingState(cache, s);
    // This kernel assumes temporal order, so a wrapped ring must take the distance-based route
    // below, as must single tokens that missed the fast path.
    if (t > 1 && !ringIndex && kernelType(q.dtype()) && q.dtype() == k.dtype() && q.dtype() == v.dtype() &&
        zuruvod2KernelsEnabled()) {
      // Keys in temporal order: one pass per query row over its visible keys, no score matrix.
      requireInt32(end - s, "the eviction count");
      const int64_t extent = positionBias.shape(-1);
      // First valid key slot, above 0 only if the cache returns more slots than tokens seen: 10
      // slots after 8 tokens start at 2.
      Array keyStart = tensor::full({b}, Array(int32_t(std::max<int64_t>(s - end, 0)), int32));
      Array sizes(std::vector<int32_t>{int32_t(t), int32_t(s), int32_t(keep), int32_t(end - s)}, {4}, int32);
      out = Zuruvod2Kernels::shared().relativeAttention(
          {q, k, v, positionBias, f32(p.sinks), keyStart, sizes, Array(scale, float32)},
          {{"T", q.dtype()}, {"D", int(headDim)}, {"HQ", int(heads)}, {"HKV", int(k.shape(1))}, {"R", int(extent)},
           {"WINDOW", int(window)}, {"BQ", 32}, {"TG", 128}},
          {int((t + 31) / 32) * 128, int(heads), int(b)}, {128, 1, 1}, {{b, t, heads, headDim}}, {q.dtype()})[0];
      out = tensor::reshape(out, {b, t, heads * headDim});
      return {(*outputProj)(sigmoidGate(out, p.gate)), keyWindow, valueWindow};
    }
    // Here the ring index and the eviction count turn storage slots into true distances, so the
    // keys need not be reordered first.
    Array distance = masks.distance(s, t, ringIndex, keep, end - s);
    Array keys5 = tensor::expandDims(f32(k), 2), values5 = tensor::expandDims(v, 2);
    out = referenceAttention(
        q, positionBias, p.sinks, distance, k.shape(1),
        [&](const Array& grouped5) { return tensor::matmul(f32(grouped5), tensor::swapAxes(keys5, -1, -2)); },
        [&](const Array& probabilities) { return tensor::matmul(probabilities, values5); });
  }
  out = tensor::reshape(out, {b, t, heads * headDim});
  return {(*outputProj)(sigmoidGate(out, p.gate)), keyWindow, valueWindow};
}

} // namespace pellucor

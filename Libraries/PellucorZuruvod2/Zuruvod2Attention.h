#pragma once
// The attention of one Zuruvod2 decoder layer: no rotary positions; queries and keys are
// L2-clipped per head and position enters through learned relative-position logits looked up by
// query–key distance; each query head has a learned sink logit and a sigmoid output gate; keys
// and values pass through a causal short convolution (static in sliding-window layers,
// input-dependent in global layers) before clipping, and values are RMS-normalised; global
// layers scale queries by a logarithmic length factor.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorZuruvod2/Zuruvod2Blocks.h"
#include "PellucorZuruvod2/Zuruvod2Configuration.h"
#include "PellucorZuruvod2/Zuruvod2FusedQuantizedLinearProjectionCache.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace pellucor {

/// Query–key distance arrays of one forward pass, shared by all layers.
class Zuruvod2DecodeMasks {
public:
  /// [S] for one query, else [T, S] (int32): the distance of key j from query i, the last
  /// query aligned with the last key; ring order and pinned keys as the cache reports them.
  /// Equal arguments return the same array.
  tensor::Array distance(int64_t keys, int64_t queries, std::optional<int64_t> ringIndex, int64_t keep,
                         int64_t evicted);
  std::map<std::string, tensor::Array> distances;
};

/// Whether keys a cache returned lie in ring order (the next write slot, and the pinned count).
std::pair<std::optional<int64_t>, int64_t> zuruvod2RingState(const KVCache* cache, int64_t keyLength);

class Zuruvod2Attention : public tensor::nn::Module {
public:
  Zuruvod2Attention(const Zuruvod2TextConfiguration& config, bool sliding);
  const char* kind() const override { return "Zuruvod2Attention"; }

  struct Projections {
    tensor::Array queries, relative, gate, sinks, keys, values;
    std::optional<tensor::Array> keyTaps, valueTaps;
  };
  Projections project(const tensor::Array& queryInput, const tensor::Array& keyInput,
                      const tensor::Array& valueInput) const;

  struct Result {
    tensor::Array output, keyWindow, valueWindow;
  };
  /// Inputs [B, T, hidden]; `convolutions` the (key, value) convolution states; `convolutionMask`
  /// [B, T] (true = real token) of a padded batch.
  Result operator()(const tensor::Array& queryInput, const tensor::Array& keyInput, const tensor::Array& valueInput,
                    KVCache* cache, const std::optional<tensor::Array>& keyState,
                    const std::optional<tensor::Array>& valueState,
                    const std::optional<tensor::Array>& convolutionMask, Zuruvod2DecodeMasks& masks) const;

  /// False for a cache the one-token kernels cannot serve: a quantized one, or one that performs
  /// attention itself.
  static bool supportsDecode(const KVCache* cache);
  /// Whether the layer's shape suits the one-token kernels: a convolution of four taps, a head
  /// size that is a multiple of 32 and a relative dimension of at most 32.
  bool decodeKernelsFit() const;
  struct DecodeResult {
    tensor::Array output, keyState, valueState;
  };
  /// The one-token step through the decode kernels: inputs [B, 1, hidden], the layer's cache
  /// (see supportsDecode) and the (key, value) convolution states [B, 3, KV × D], oldest row
  /// first; gives the output [B, 1, hidden] and the next states. Same result as the forward.
  DecodeResult decode(const tensor::Array& queryInput, const tensor::Array& keyInput, const tensor::Array& valueInput,
                      KVCache& cache, const tensor::Array& keyState, const tensor::Array& valueState) const;

  /// Fuses the quantized projections of each input into one product (after loading); a group
  /// that is not uniformly quantized keeps its separate layers. Fusions whose sources changed
  /// since they were made (reloaded weights, a replaced or adapter-fused projection) are dropped
  /// first, so the call fuses the current weights.
  void prepareFusedProjections();
  /// Drops every fusion and the query rows (nothing while fused views are being installed).
  void invalidateFusedProjections();
  /// False when a projection of a prepared group no longer is the layer (or holds the arrays) it
  /// held when the group was prepared: its weights were reloaded or the layer replaced.
  bool fusedProjectionsCurrent() const;

  std::shared_ptr<tensor::nn::Linear> queryProj, keyProj, valueProj, relativeProj, outputProj, gateProj, sinkProj;
  std::shared_ptr<Zuruvod2RelativeLogits> relativeLogits;
  std::shared_ptr<Zuruvod2ScaledL2Clip> queryClip, relativeClip;
  std::shared_ptr<Zuruvod2ShortConvolution> keyConvolution, valueConvolution;               // sliding layers
  std::shared_ptr<Zuruvod2DynamicShortConvolution> keyDynamicConvolution, valueDynamicConvolution; // global layers
  int64_t heads, kvHeads, headDim, window;
  float scale;
  bool isSliding;
  float logScalingFloor, logScalingAlpha, qkThreshold, relativeThreshold;
  ConstantBox keyClipScale, keyClipThreshold;
  Zuruvod2FusedQuantizedLinearProjectionCache fusedQuery, fusedKey, fusedValue;
  std::shared_ptr<tensor::nn::QuantizedLinear> queryRows; // the query-side rows of a fused sliding group
  bool installingViews = false;

  /// The source layers of one fusion group and the arrays they held, as last prepared.
  struct GroupSources {
    std::vector<const tensor::nn::Linear*> layers;
    std::vector<const void*> arrays;
    bool operator==(const GroupSources&) const = default;
  };

private:
  std::vector<const tensor::nn::Linear*> queryMembers() const;
  std::vector<const tensor::nn::Linear*> keyMembers() const;
  std::vector<const tensor::nn::Linear*> valueMembers() const;
  static GroupSources sourcesOf(const std::vector<const tensor::nn::Linear*>& members);
  /// The fused layer of `cache` while its sources are still the ones it was made from (a later
  /// reload or replacement, such as an adapter, turns the fused path off until it is prepared again).
  const tensor::nn::QuantizedLinear* liveFusion(const Zuruvod2FusedQuantizedLinearProjectionCache& cache,
                                                const std::vector<const tensor::nn::Linear*>& members,
                                                const GroupSources& prepared) const;
  GroupSources queryViews, keyViews, valueViews;

  using Product = std::function<tensor::Array(const tensor::Array&)>;
  /// The array-operation attention; `scores` maps grouped queries [B, KV, G, T, D] to logits
  /// [B, KV, G, T, S] and `values` probabilities to outputs, so plain and quantized caches share it.
  tensor::Array referenceAttention(const tensor::Array& queries, const tensor::Array& positionBias,
                                   const tensor::Array& sinks, const tensor::Array& distance, int64_t kvHeads,
                                   const Product& scores, const Product& values) const;
};

} // namespace pellucor

#pragma once
// Decode segments of the linear-attention hybrids: a stack of linear-attention and
// full-attention layers is cut at every attention layer, so that each segment (the tail of one
// attention layer, the linear layers after it, the head of the next attention layer) can be
// compiled as one graph, while the attention cores with their caches stay outside.
#include "PellucorCommon/CompiledTrace.h"
#include "PellucorCommon/KVCache/ArraysCache.h"

#include <memory>
#include <optional>
#include <vector>

namespace pellucor {

struct CompiledDecodeSegment {
  std::optional<int> attentionPostLayer; // opens the segment; absent for the first
  std::vector<int> linearLayers;         // ascending
  std::optional<int> attentionPreLayer;  // closes the segment; absent for the last

  bool operator==(const CompiledDecodeSegment&) const = default;

  /// Index of the first recurrent-state input: 3 after an attention tail (hidden state,
  /// attention output, gate), else 1.
  int stateInputOffset() const { return attentionPostLayer ? 3 : 1; }
  /// Index of the first output of the closing attention layer: the hidden state, then two state
  /// outputs (convolution, recurrent) per linear layer.
  int attentionOutputOffset() const { return 2 * int(linearLayers.size()) + 1; }
  /// attentionPostLayer, the linear layers, attentionPreLayer (those present).
  std::vector<int> layerIndices() const;

  /// The segments of a stack (one flag per layer, true for linear attention): A attention
  /// layers give A + 1 segments.
  static std::vector<CompiledDecodeSegment> schedule(const std::vector<bool>& linearLayers);
};

/// One compiled trace per segment.
template <typename Owner> class CompiledDecodeSegmentCache : public CompiledTraceInvalidating {
public:
  using State = std::function<std::vector<tensor::nn::ModulePtr>(Owner&, int)>;
  using Body = std::function<std::vector<tensor::Array>(const std::vector<tensor::Array>&, Owner&, int)>;

  CompiledDecodeSegmentCache(int count, State state, Body body) {
    if (count < 1) fatalError("CompiledDecodeSegmentCache: at least one segment is needed");
    for (int i = 0; i < count; ++i)
      traces_.push_back(std::make_unique<CompiledTrace<Owner>>(
          [state, i](Owner& owner) { return state(owner, i); },
          [body, i](const std::vector<tensor::Array>& inputs, Owner& owner) { return body(inputs, owner, i); }));
  }

  int compiledCount() const {
    int n = 0;
    for (const auto& t : traces_) n += t->isCompiled() ? 1 : 0;
    return n;
  }
  std::vector<tensor::Array> operator()(const std::vector<tensor::Array>& inputs, int index, Owner& owner) {
    if (index < 0 || size_t(index) >= traces_.size()) fatalError("CompiledDecodeSegmentCache: index out of range");
    return (*traces_[size_t(index)])(inputs, owner);
  }
  void invalidate() override {
    for (auto& t : traces_) t->invalidate();
  }

private:
  std::vector<std::unique_ptr<CompiledTrace<Owner>>> traces_;
};

/// One decode step through the segments. A segment's inputs are the hidden state, the attention
/// output and gate carried from the attention layer before it, and its delta-net layers' two
/// state slots; the new states are written back and those caches advanced by one. Between
/// segments, `attend(layer, queries, keys, values)` runs the closing attention layer's rotation,
/// cache update and attention outside the traces and returns its output. Returns the hidden state
/// the last segment gives.
template <typename Owner, typename Attend>
tensor::Array runCompiledDecodeSegments(const std::vector<CompiledDecodeSegment>& segments,
                                        CompiledDecodeSegmentCache<Owner>& traces, Owner& owner, tensor::Array h,
                                        const std::vector<KVCachePtr>& caches, Attend&& attend) {
  std::vector<tensor::Array> carry;
  for (size_t s = 0; s < segments.size(); ++s) {
    const CompiledDecodeSegment& segment = segments[s];
    std::vector<tensor::Array> in{h};
    in.insert(in.end(), carry.begin(), carry.end());
    for (int k : segment.linearLayers) {
      auto& mamba = static_cast<MambaCache&>(*caches[size_t(k)]);
      in.push_back(*mamba[0]);
      in.push_back(*mamba[1]);
    }
    std::vector<tensor::Array> out = traces(in, int(s), owner);
    h = out[0];
    for (size_t j = 0; j < segment.linearLayers.size(); ++j) {
      auto& mamba = static_cast<MambaCache&>(*caches[size_t(segment.linearLayers[j])]);
      mamba.setSlot(0, out[2 * j + 1]);
      mamba.setSlot(1, out[2 * j + 2]);
      mamba.advance(1);
    }
    carry.clear();
    if (segment.attentionPreLayer) {
      const size_t u = size_t(segment.attentionOutputOffset());
      carry = {attend(*segment.attentionPreLayer, out[u], out[u + 2], out[u + 3]), out[u + 1]};
    }
  }
  return h;
}

} // namespace pellucor

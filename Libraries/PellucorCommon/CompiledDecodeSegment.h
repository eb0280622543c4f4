#pragma once
// Decode segments of the linear-attention hybrids: a stack of linear-attention and
// full-attention layers is cut at every attention layer, so that each segment (the tail of one
// attention layer, the linear layers after it, the head of the next attention layer) can be
// compiled as one graph, while the attention cores with their caches stay outside.
#include "PellucorCommon/CompiledTrace.h"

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

} // namespace pellucor

#pragma once
// One Zuruvod2 decoder layer. Its attention and expert inputs are depth readouts over a stack
// of block summaries (every `layersPerBlock`-th layer appends the normalised stream entering
// it); in passes after the first, the core layers of a looped model blend four messages read
// from earlier passes into their inputs. Short convolutions follow the attention and the experts.
//
// Per-visit cache: a CacheList of the attention's key-value cache and an ArraysCache of four
// convolution states (key, value, post-attention, post-experts).
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorZuruvod2/Zuruvod2Attention.h"
#include "PellucorZuruvod2/Zuruvod2Experts.h"
#include "Tensor/nn/Layers.h"

namespace pellucor {

/// The four message gates of a core layer stacked (query, key, value, feed-forward): down
/// [4, R, 2D], forget and gain [4, R, D] (transposed from the gates' [D, R]).
struct Zuruvod2MessageControllers {
  tensor::Array down, forget, gain;
};

class Zuruvod2DecoderLayer : public tensor::nn::Module {
public:
  Zuruvod2DecoderLayer(const Zuruvod2TextConfiguration& config, int64_t layer,
                       std::shared_ptr<Zuruvod2RoutedExperts> streaming = nullptr);
  const char* kind() const override { return "Zuruvod2DecoderLayer"; }

  struct Messages {
    tensor::Array bank; // [B, L, M, D]
    int64_t index;      // the layer's position in the core: rows 4·index … 4·index + 3
  };
  /// x [B, L, D] → (output [B, L, D], the block stack [NB, B, L, D] float32 after this layer).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x, const std::optional<tensor::Array>& blocks,
                                                     CacheList* cache, const std::optional<tensor::Array>& mask,
                                                     const std::optional<Messages>& messages,
                                                     Zuruvod2DecodeMasks& masks, int64_t pass) const;

  /// Whether a forward of x with this cache hands over to `decode`: one token per row in float32
  /// or bfloat16, no padding mask, a plain attention cache and shapes the decode kernels take.
  bool takesDecode(const tensor::Array& x, CacheList* cache, const std::optional<tensor::Array>& mask,
                   const std::optional<Messages>& messages) const;
  /// The one-token step through the decode kernels (see takesDecode): depth mixes, message
  /// controllers, the attention step and the experts' epilogue; stores the four convolution
  /// states in the cache's ArraysCache and advances it by one.
  std::pair<tensor::Array, tensor::Array> decode(const tensor::Array& x, const std::optional<tensor::Array>& blocks,
                                                 CacheList& cache, const std::optional<Messages>& messages,
                                                 int64_t pass) const;

  /// (query, key, value) inputs in x's dtype, from the readout rows (or x), message-gated and normalised.
  std::tuple<tensor::Array, tensor::Array, tensor::Array>
  attentionInputs(const tensor::Array& x, const std::optional<tensor::Array>& readout,
                  const std::optional<tensor::Array>& messages) const;

  /// The message gates that exist, in the order query, key, value, feed-forward.
  std::vector<std::shared_ptr<Zuruvod2MessageGate>> gates() const;
  /// The stacked controllers: the prepared ones while the gates still hold what they were made
  /// from, otherwise stacked afresh (not kept); none unless all four gates exist.
  std::optional<Zuruvod2MessageControllers> messageControllers() const;
  /// Stacks and keeps the controllers. Gates of plain float layers are rebound to views of the
  /// stacks, so the weights are held once; quantized gates keep their layers and the stacks hold
  /// their dequantized weights. A failed rebinding leaves the gates as they were and is thrown.
  void prepareMessageControllers();

  std::shared_ptr<Zuruvod2Attention> attention;
  std::shared_ptr<Zuruvod2SparseMoE> mlp;
  std::shared_ptr<Zuruvod2BlockAttentionResidual> attentionInput, mlpInput;
  std::shared_ptr<tensor::nn::RMSNorm> postAttentionNorm, inputNorm, queryInputNorm, keyInputNorm, valueInputNorm;
  std::shared_ptr<Zuruvod2ShortConvolution> postAttentionConvolution, postMLPConvolution;
  std::shared_ptr<Zuruvod2MessageGate> queryMessageGate, keyMessageGate, valueMessageGate, mlpMessageGate;
  int64_t layerIndex;
  bool isSliding;
  bool isBlockBoundary;
  int64_t convolutionStateLength;

private:
  /// The input norms' weights as [1, D] (sliding) or [3, D] (query, key, value).
  tensor::Array inputNormWeights() const;
  /// The layers and arrays of the four gates, to tell whether prepared controllers are stale.
  std::vector<const void*> gateSources() const;
  std::optional<Zuruvod2MessageControllers> stackControllers() const;
  std::optional<Zuruvod2MessageControllers> controllerBox;
  std::vector<const void*> controllerSources;
};

} // namespace pellucor

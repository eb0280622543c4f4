#pragma once
// Zuruvod2's mixture of routed experts: the quantization format of a stacked expert projection,
// the stacked projection itself, the expert bank with its soft-capped gated activation, the
// sigmoid router with its selection bias, and the container a decoder layer owns. All expert
// tensors are quantized.
#include "PellucorZuruvod2/Zuruvod2Blocks.h"
#include "PellucorZuruvod2/Zuruvod2Configuration.h"
#include "PellucorZuruvod2/Zuruvod2ExpertFormat.h"
#include "Tensor/Quantized.h"
#include "Tensor/nn/Module.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace pellucor {

/// All experts of one projection stacked on the first axis (frozen: loaded, never trained).
class Zuruvod2ExpertProjection : public tensor::nn::Module {
public:
  Zuruvod2ExpertProjection(int64_t experts, int64_t inputDims, int64_t outputDims, Zuruvod2ExpertFormat format);
  const char* kind() const override { return "Zuruvod2ExpertProjection"; }
  /// The gather quantized product of x with the experts of `indices`.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& indices, bool sorted) const;
  /// The stacked tensors as the expert computation takes them.
  Zuruvod2ExpertTensors tensors() const;
  tensor::Array weight, scales, biases, globalScale;
  Zuruvod2ExpertFormat format;
};

class Zuruvod2Experts : public tensor::nn::Module {
public:
  Zuruvod2Experts(const Zuruvod2TextConfiguration& config, Zuruvod2ExpertFormat gateUp, Zuruvod2ExpertFormat down);
  const char* kind() const override { return "Zuruvod2Experts"; }
  /// x [B, L, D], indices [B, L, K] → per-expert outputs [B, L, K, D].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& indices) const;
  /// The expert output rows [(B·L·K), D] of the pairs, and, when they were sorted by expert (64
  /// pairs or more), the row of each pair in pair order.
  std::pair<tensor::Array, std::optional<tensor::Array>> outputs(const tensor::Array& x, const tensor::Array& indices) const;
  /// One decoding step (one token a row): x [R, D], indices [R, K] (uint32), weights [R, K]
  /// (float32), the post-attention residual [R, D], the post-expert convolution's state [R, 3, D]
  /// and weight [D, 4] → (hidden [R, D], next state [R, 3, D]) in x's dtype: the weighted expert
  /// sum, its four-tap convolution and the residual in one epilogue pass.
  std::pair<tensor::Array, tensor::Array> decode(const tensor::Array& x, const tensor::Array& indices,
                                                 const tensor::Array& weights, const tensor::Array& residual,
                                                 const tensor::Array& state, const tensor::Array& convolutionWeight) const;
  std::shared_ptr<Zuruvod2ExpertProjection> gateUpProj, downProj;
  GatedActivation activation;
  /// [gate cap, up cap] as the fused kernels take them (outside the parameter tree).
  ConstantBox softcaps;
};

class Zuruvod2Router : public tensor::nn::Module {
public:
  explicit Zuruvod2Router(const Zuruvod2TextConfiguration& config);
  const char* kind() const override { return "Zuruvod2Router"; }
  /// (indices [..., K] uint32, weights [..., K] float32): the K experts of largest
  /// sigmoid(logit) + bias, weighted by their unbiased scores normalised over the chosen ones.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x) const;
  tensor::Array weight, bias;
  int64_t topK;
  float routeScale;
};

/// Where a layer's routed experts come from when they are not resident: the SSD streamer gives
/// each layer one of these. The call gets the routed tokens of one layer and returns their
/// combined expert output, or none after a failure (which the source records itself; the layer
/// then continues with its residual).
class Zuruvod2RoutedExperts {
public:
  virtual ~Zuruvod2RoutedExperts() = default;
  /// u [B, L, D], indices [B, L, K] (uint32), weights [B, L, K] (float32), the loop pass of the
  /// visit → Σ_k weight_k · expert_k(u) [B, L, D] in u's dtype.
  virtual std::optional<tensor::Array> combined(const tensor::Array& u, const tensor::Array& indices,
                                                const tensor::Array& weights, int64_t pass) = 0;
  /// One decoding step with the layer's post-expert convolution and residual, as
  /// `Zuruvod2Experts::decode` takes them (u [R, D], indices and weights [R, K]); none after a
  /// failure. By default the combined output runs through the expert epilogue.
  virtual std::optional<std::pair<tensor::Array, tensor::Array>>
  decodeStep(const tensor::Array& u, const tensor::Array& indices, const tensor::Array& weights,
             const tensor::Array& residual, const tensor::Array& state, const tensor::Array& convolutionWeight,
             int64_t pass);
};

/// Whether one decoding step of `indices` [R, K] over the gate-up and down tensors takes the
/// fused kernels: fewer than 64 routed pairs, at most 32 experts a row, an intermediate width
/// that is a multiple of 4 and an even hidden width, tensors the kernels read.
bool zuruvod2FusedExpertDecodeFits(const Zuruvod2ExpertTensors& gateUp, const Zuruvod2ExpertTensors& down,
                                   const tensor::Array& indices);
/// The soft-capped gated activations [R, K, I] of the routed experts (x [R, D], indices [R, K]
/// uint32, softcaps [gate cap, up cap]; a cap of 0 leaves its input uncapped), in x's dtype.
tensor::Array zuruvod2ExpertGateUp(const tensor::Array& x, const Zuruvod2ExpertTensors& experts,
                                   const tensor::Array& indices, const tensor::Array& softcaps);
/// One decoding step through the fused kernels (see zuruvod2FusedExpertDecodeFits): the gate-up
/// activations, then the down products with the epilogue of zuruvod2ExpertEpilogue in one pass.
/// (hidden [R, D], next state [R, 3, D]) in x's dtype.
std::pair<tensor::Array, tensor::Array>
zuruvod2FusedExpertDecode(const tensor::Array& x, const Zuruvod2ExpertTensors& gateUp, const Zuruvod2ExpertTensors& down,
                          const tensor::Array& indices, const tensor::Array& weights, const tensor::Array& softcaps,
                          const tensor::Array& residual, const tensor::Array& state,
                          const tensor::Array& convolutionWeight);

/// The expert epilogue of a decoding step: outputs [R, K, D] (the routed experts' outputs of
/// each row), weights [R, K], residual [R, D], the convolution state [R, 3, D] (oldest first) and
/// weight [D, 4] → (residual + ((taps rounded to T) + m) / √5, the next state (s1, s2, m)), both in
/// outputs' dtype T, where m is the weighted sum of the outputs rounded to T.
std::pair<tensor::Array, tensor::Array> zuruvod2ExpertEpilogue(const tensor::Array& outputs, const tensor::Array& weights,
                                                               const tensor::Array& residual, const tensor::Array& state,
                                                               const tensor::Array& convolutionWeight);

/// A snapshot of the streamed experts' counters: requests (in prefill one distinct expert of a
/// chunk, in decode one routed row-expert pair), slot hits and misses, bytes read (as asked and
/// as read in aligned units), time spent reading and the memory of the resident slots.
struct Zuruvod2StreamingStats {
  int64_t totalRequests = 0;
  int64_t cacheHits = 0;
  int64_t cacheMisses = 0;
  uint64_t bytesRead = 0;
  uint64_t alignedBytesRead = 0;
  uint64_t ioNanoseconds = 0;
  uint64_t residentSlotBytes = 0;
  double hitRate() const { return totalRequests >= 1 ? double(cacheHits) / double(totalRequests) : 0; }
  bool operator==(const Zuruvod2StreamingStats&) const = default;
};

/// The whole of a model's streamed experts (the SSD expert streamer): one source per layer, the
/// first failure recorded since it was last taken, and the resources it holds.
class Zuruvod2ExpertSource {
public:
  virtual ~Zuruvod2ExpertSource() = default;
  /// The routed experts of decoder layer `layer`.
  virtual std::shared_ptr<Zuruvod2RoutedExperts> layer(int64_t layer) = 0;
  /// Positions per prefill chunk while streaming.
  virtual int64_t prefillChunkSize() const = 0;
  /// Takes (and clears) the first failure recorded since the last take; null when none.
  virtual std::exception_ptr consumeError() = 0;
  /// The counters so far; none when the source keeps none.
  virtual std::optional<Zuruvod2StreamingStats> statistics() { return std::nullopt; }
  /// Releases buffers held only for prompt processing.
  virtual void releasePrefillBuffers() {}
  /// Closes files and slot buffers for good.
  virtual void close() {}
};

class Zuruvod2SparseMoE : public tensor::nn::Module {
public:
  Zuruvod2SparseMoE(const Zuruvod2TextConfiguration& config, std::shared_ptr<Zuruvod2RoutedExperts> streaming);
  const char* kind() const override { return "Zuruvod2SparseMoE"; }
  /// The combined output of the routed experts (resident bank or streamed source); none when a
  /// streamed source failed.
  std::optional<tensor::Array> combined(const tensor::Array& u, const tensor::Array& indices,
                                        const tensor::Array& weights, int64_t pass) const;
  std::shared_ptr<Zuruvod2Router> router;
  std::shared_ptr<Zuruvod2Experts> experts; // absent while streaming
  std::shared_ptr<Zuruvod2RoutedExperts> streamingSource;
};

} // namespace pellucor

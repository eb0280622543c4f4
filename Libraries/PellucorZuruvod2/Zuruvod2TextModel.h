#pragma once
// The Zuruvod2 decoder stack over embedded hidden states: a prefix of layers, a core run
// `passes` times (from the second pass on with messages read from the earlier passes' block
// summaries), a suffix, and a final depth readout with the output norm. Every run of a layer is
// a visit with a cache list of its own.
#include "PellucorZuruvod2/Zuruvod2DecoderLayer.h"
#include "Tensor/nn/Embedding.h"

#include <functional>
#include <utility>

namespace pellucor {

class Zuruvod2TextModel : public tensor::nn::Module {
public:
  /// Refuses (ModelFactoryError::invalidConfiguration) what no stack can be built from: no
  /// layers, a core starting at layer 0, `layersPerBlock` below 1, a kernel size below 1, head
  /// counts that do not group, a log-scaling floor below 1, experts per token outside 1…experts.
  /// `streaming`, when given, supplies layer i's routed experts.
  Zuruvod2TextModel(const Zuruvod2TextConfiguration& config,
                    const std::function<std::shared_ptr<Zuruvod2RoutedExperts>(int64_t)>& streaming = {});
  const char* kind() const override { return "Zuruvod2TextModel"; }

  /// h [B, L, D] (embedded, normalised); `caches` one CacheList per visit (or none); `outputRows`
  /// the positions to return.
  tensor::Array operator()(const tensor::Array& h, const std::vector<KVCachePtr>* caches,
                           std::optional<std::pair<int64_t, int64_t>> outputRows = std::nullopt) const;

  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::shared_ptr<tensor::nn::RMSNorm> embedNorm;
  std::vector<std::shared_ptr<Zuruvod2DecoderLayer>> layers;
  std::shared_ptr<Zuruvod2BlockAttentionResidual> finalInput;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::shared_ptr<Zuruvod2MessageInput> messageInput;
  Zuruvod2TextConfiguration config;
  std::vector<int64_t> visits;
};

/// Refuses a text configuration the decoder cannot be built from (see Zuruvod2TextModel).
void validateZuruvod2TextConfiguration(const Zuruvod2TextConfiguration& config);

} // namespace pellucor

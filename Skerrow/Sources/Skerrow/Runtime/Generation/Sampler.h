#pragma once
// Turns a producer's half-precision logits into one token id: optional repetition penalty in
// place, then a greedy pick on the host, or the compute device's sampling kernels (soft-capped
// softmax, then the general sampler or the top-64 chain) for a seeded draw.
#include "Skerrow/Runtime/Generation/GenerationConfig.h"
#include "Skerrow/Runtime/Generation/LogitProducer.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace skerrow {

enum class SamplePath { greedy, stochastic, penalized };

class MetalContext;
class LogitSoftcapSoftmax;
class Sample;
class SampleTopK64;

/// Which kernel draws a token: none for a greedy pick (made on the host, it reads the logits
/// directly), the top-64 chain at a temperature above 0 with topK exactly 64, else the general one.
enum class SamplingKernel { none, sample, topK64 };

class Sampler {
public:
  /// `logitSoftcap` 0 or below means none. Builds the soft-capped softmax, the general sampler
  /// and the top-64 chain for `vocab` in that order; their errors pass on, so a vocabulary
  /// outside 1 to 262,144 fails with SampleTopK64Error::unsupportedVocabulary.
  Sampler(MetalContext& context, int64_t vocab, float logitSoftcap);
  /// The same on the process's shared compute context.
  Sampler(int64_t vocab, float logitSoftcap);
  ~Sampler();
  Sampler(Sampler&&) noexcept;

  static SamplingKernel kernelFor(const GenerationConfig& config);

  struct Result {
    int32_t token;
    SamplePath path;
  };
  /// Samples the token at zero-based generated index `position` (which, like the vocabulary
  /// and topK, must fit in 32 bits). `probs` is kept for callers' scratch; the draws use the
  /// sampler's own device buffers.
  Result sample(std::span<uint16_t> logits, std::vector<float>& probs, std::span<const int32_t> history,
                const GenerationConfig& config, int64_t position) const;

  /// Penalises each id of `history` once, in place; with a softcap the penalty acts on the
  /// capped value and is mapped back.
  void applyRepetitionPenaltyInPlace(std::span<uint16_t> logits, std::span<const int32_t> history, float penalty) const;
  /// The per-token seed: from the clock when `config.seed` is unset, else SplitMix64 of seed + position.
  static uint64_t seedFor(const GenerationConfig& config, int64_t position);

  int64_t vocab() const { return vocabSize; }
  float logitSoftcap() const { return softcap; }

private:
  struct Kernels;
  int64_t vocabSize;
  float softcap;
  std::unique_ptr<Kernels> kernels;
};

}  // namespace skerrow

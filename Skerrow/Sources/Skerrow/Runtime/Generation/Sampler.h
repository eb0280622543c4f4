#pragma once
// Turns a producer's half-precision logits into one token id: optional repetition penalty in
// place, softcapped softmax, then greedy or seeded top-k / top-p sampling.
#include "Skerrow/Runtime/Generation/GenerationConfig.h"
#include "Skerrow/Runtime/Generation/LogitProducer.h"

#include <cstdint>
#include <span>
#include <vector>

namespace skerrow {

enum class SamplePath { greedy, stochastic, penalized };

class Sampler {
public:
  /// `logitSoftcap` 0 or below means none. The vocabulary must hold 1 to 262,144 entries.
  Sampler(int64_t vocab, float logitSoftcap);

  struct Result {
    int32_t token;
    SamplePath path;
  };
  /// Samples the token at zero-based generated index `position`. `probs` is scratch of one
  /// float per vocabulary entry, reused across calls.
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
  int64_t vocabSize;
  float softcap;
};

}  // namespace skerrow

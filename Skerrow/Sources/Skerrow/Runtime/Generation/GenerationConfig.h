#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace skerrow {

/// The sampling and stopping request of one completion.
struct GenerationConfig {
  int64_t maxNewTokens = 256;
  float temperature = 1.0f;
  std::optional<int64_t> topK;
  std::optional<float> topP;
  float repetitionPenalty = 1.0f;
  std::optional<uint64_t> seed;
  std::vector<std::string> stopStrings;
  std::unordered_set<int32_t> extraStopTokens;

  bool isPureGreedy() const { return temperature == 0.0f && repetitionPenalty == 1.0f; }
  /// Throws GeneratorError::invalidGenerationConfig with the first rule broken.
  void validate() const;
};

}  // namespace skerrow

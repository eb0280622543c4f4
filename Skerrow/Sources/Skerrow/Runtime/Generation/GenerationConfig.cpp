/*
 * Checks the numeric settings of a completion request one after another; the order decides which
 * message a request with several faults gets.
 */
#include "Skerrow/Runtime/Generation/GenerationConfig.h"

#include "Skerrow/Runtime/Generation/LogitProducer.h"

#include <cmath>

namespace skerrow {

void GenerationConfig::validate() const {
  auto bad = [](const char* m) { throw GeneratorError::invalidGenerationConfig(m); };
  if (maxNewTokens < 1) bad("maxNewTokens must be greater than zero");
  // NaN compares false with everything, so `temperature < 0` alone would let it through.
  if (!std::isfinite(temperature) || temperature < 0) bad("temperature must be finite and nonnegative");
  if (topK && (*topK < 1 || *topK > 256)) bad("topK must be between 1 and 256");
  if (topP && (!std::isfinite(*topP) || *topP > 1 || !(*topP > 0)))
    bad("topP must be greater than zero and at most one");
  // Temperature 0 passes with topP 0.5 and no topK, as does topP 1 at any accepted temperature.
  if (temperature > 0 && !topK && topP && *topP < 1)
    bad("topP below one requires topK; full-vocabulary nucleus sampling is not implemented");
  if (!std::isfinite(repetitionPenalty) || !(repetitionPenalty > 0))
    bad("repetitionPenalty must be finite and greater than zero");
}

}  // namespace skerrow

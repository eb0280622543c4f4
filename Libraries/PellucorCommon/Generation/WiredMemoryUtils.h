#pragma once

// Measures how much memory a model needs for a prompt of a given length by running a real
// prefill (nothing is sampled), so that callers can size wired-memory tickets.

#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Generation/WiredMemoryPolicies.h"
#include "PellucorCommon/Loading/ModelContext.h"
#include "PellucorCommon/Tokenizer.h"
#include "PellucorCommon/UserInput/UserInputProcessor.h"

#include <memory>
#include <string>

namespace pellucor {

namespace WiredMemoryUtils {

// A prefill of tokenCount synthetic tokens: the encoding of seedText, then of seedText twice, and
// so on, cut to tokenCount.
WiredMemoryMeasurement tune(const ModelContext& context, std::int64_t tokenCount, const GenerateParameters& parameters,
                            const std::string& seedText = "The quick brown fox jumps over the lazy dog. ",
                            bool resetPeakMemory = true);
WiredMemoryMeasurement tune(const LMInput& input, const ModelContext& context, const GenerateParameters& parameters,
                            bool resetPeakMemory = true);
WiredMemoryMeasurement tune(const UserInput& userInput, const ModelContext& context,
                            const GenerateParameters& parameters, bool resetPeakMemory = true);

std::vector<TokenId> syntheticPrompt(const Tokenizer& tokenizer, std::int64_t tokenCount, const std::string& seedText);

} // namespace WiredMemoryUtils

} // namespace pellucor

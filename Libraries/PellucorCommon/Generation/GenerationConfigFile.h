#pragma once

// The "generation_config.json" of a model directory: end-of-sequence ids, stop strings,
// suppressed token ids and the author's sampling defaults. Read leniently (JSON5).

#include "PellucorCommon/Loading/IntOrIntArray.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor {

struct GenerationConfigFile {
    std::optional<IntOrIntArray> eosTokenIds;          // "eos_token_id"
    std::set<std::string> stopStrings;                  // "stop_strings" and "stop"
    // "suppress_tokens": one integer or an array of integers, in file order.
    std::optional<std::vector<std::int64_t>> suppressTokens;
    std::optional<float> temperature;                   // "temperature"
    std::optional<float> topP;                          // "top_p"
    std::optional<std::int64_t> topK;                   // "top_k"
    std::optional<float> minP;                          // "min_p"
    std::optional<float> repetitionPenalty;             // "repetition_penalty"

    bool operator==(const GenerationConfigFile&) const = default;

    // Decodes a JSON object; throws DecodingError for a mistyped id list or sampling value.
    // Stop strings never fail: a value of another shape contributes nothing.
    static GenerationConfigFile decode(const nlohmann::json& json);
    // Parses the (JSON5) text; throws std::runtime_error (Json5Error, DecodingError) on failure.
    static GenerationConfigFile parse(std::string_view json);
    nlohmann::ordered_json encode() const;

    // A copy of `parameters` with the file's sampling values in place of its own (as they are,
    // without clamping). Works with any parameter record that has these five fields.
    template <typename Parameters>
    Parameters applyingSamplingDefaults(Parameters parameters) const {
        if (temperature) parameters.temperature = *temperature;
        if (topP) parameters.topP = *topP;
        if (topK) parameters.topK = *topK;
        if (minP) parameters.minP = *minP;
        if (repetitionPenalty) parameters.repetitionPenalty = *repetitionPenalty;
        return parameters;
    }
};

} // namespace pellucor

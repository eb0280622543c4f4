#pragma once

// The parsed "generation_config.json" of a model directory (the keys read here).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace pellucor {

struct GenerationConfigFile {
    // "suppress_tokens": one integer or an array of integers, in file order.
    std::optional<std::vector<std::int64_t>> suppressTokens;

    // Parses the JSON text; throws std::runtime_error for malformed JSON or a malformed value.
    static GenerationConfigFile parse(std::string_view json);
};

} // namespace pellucor

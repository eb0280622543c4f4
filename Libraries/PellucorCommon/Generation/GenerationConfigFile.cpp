#include "PellucorCommon/Generation/GenerationConfigFile.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace pellucor {

GenerationConfigFile GenerationConfigFile::parse(std::string_view text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) throw std::runtime_error("generation_config.json: not a JSON object");
    GenerationConfigFile out;
    auto it = json.find("suppress_tokens");
    if (it == json.end() || it->is_null()) return out;
    auto readInt = [](const nlohmann::json& v) -> std::int64_t {
        if (!v.is_number_integer()) throw std::runtime_error("generation_config.json: suppress_tokens: expected integers");
        return v.get<std::int64_t>();
    };
    std::vector<std::int64_t> ids;
    if (it->is_array()) {
        for (const auto& v : *it) ids.push_back(readInt(v));
    } else {
        ids.push_back(readInt(*it));
    }
    out.suppressTokens = std::move(ids);
    return out;
}

} // namespace pellucor

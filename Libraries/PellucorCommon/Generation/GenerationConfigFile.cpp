/*
 * Reads a model's generation defaults from JSON and writes them back in a fixed key order. Text is
 * parsed as JSON5 and then takes the same path as an already parsed object. Absent and null keys
 * both leave a field unset, while a mistyped number throws an error that names its key; stop
 * strings are the lenient exception.
 */
#include "PellucorCommon/Generation/GenerationConfigFile.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/IntOrIntArray.h"

namespace pellucor {
namespace {

void addStringSet(const nlohmann::json& object, const char* key, std::set<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (it->is_string()) {
        out.insert(it->get<std::string>());
        return;
    }
    if (!it->is_array()) return;
    // Strings gather in a local set first, so one element of another type discards the whole
    // array: ["a", 3] adds nothing, not even "a".
    std::set<std::string> strings;
    for (const auto& v : *it) {
        if (!v.is_string()) return;
        strings.insert(v.get<std::string>());
    }
    out.insert(strings.begin(), strings.end());
}

std::optional<float> optionalFloat(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected to decode Float but found " + std::string(it->type_name()) + " instead.");
    return decodeFloat32(*it, key);
}

std::optional<std::int64_t> optionalInt(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    // An empty result means the value can't be taken as a whole number, and that is an error here,
    // not an unset field.
    const auto value = wholeInteger(*it);
    if (!value) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected to decode Int but found " + std::string(it->type_name()) + " instead.");
    return value;
}

} // namespace

GenerationConfigFile GenerationConfigFile::decode(const nlohmann::json& json) {
    if (!json.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "generation_config.json: not a JSON object");
    GenerationConfigFile out;
    if (auto it = json.find("eos_token_id"); it != json.end() && !it->is_null())
        out.eosTokenIds = IntOrIntArray::decode(*it, "eos_token_id");
    // A single integer and an array both end up as a plain list, so which form the file used is
    // not kept.
    if (auto it = json.find("suppress_tokens"); it != json.end() && !it->is_null())
        out.suppressTokens = IntOrIntArray::decode(*it, "suppress_tokens").values;
    // Both keys fill the same set: "stop_strings" ["a", "b"] with "stop" "a" gives just "a" and
    // "b".
    addStringSet(json, "stop_strings", out.stopStrings);
    addStringSet(json, "stop", out.stopStrings);
    out.temperature = optionalFloat(json, "temperature");
    out.topP = optionalFloat(json, "top_p");
    out.topK = optionalInt(json, "top_k");
    out.minP = optionalFloat(json, "min_p");
    out.repetitionPenalty = optionalFloat(json, "repetition_penalty");
    return out;
}

GenerationConfigFile GenerationConfigFile::parse(std::string_view text) { return decode(json5().parse(text)); }

// Keys in the order of the record: ids, suppressed ids, stop strings, then the sampling values.
nlohmann::ordered_json GenerationConfigFile::encode() const {
    // The ordered JSON type keeps insertion order, so the order of the statements below is the
    // order of the output.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (eosTokenIds) j["eos_token_id"] = eosTokenIds->encode();
    if (suppressTokens) j["suppress_tokens"] = IntOrIntArray(*suppressTokens).encode();
    // Merged stop strings come out sorted under this one key, whichever key they came from. An
    // empty set is left out, whereas a present but empty suppressed list is still written.
    if (!stopStrings.empty()) j["stop_strings"] = std::vector<std::string>(stopStrings.begin(), stopStrings.end());
    if (temperature) j["temperature"] = *temperature;
    if (topP) j["top_p"] = *topP;
    if (topK) j["top_k"] = *topK;
    if (minP) j["min_p"] = *minP;
    if (repetitionPenalty) j["repetition_penalty"] = *repetitionPenalty;
    return j;
}

} // namespace pellucor

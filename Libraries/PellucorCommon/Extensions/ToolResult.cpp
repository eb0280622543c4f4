/*
 * Encodes a tool result by first building a copy of the value with its object keys rewritten, then
 * dumping that copy as compact JSON. An exception in either step ends in the text of an empty
 * object.
 */
#include "PellucorCommon/Extensions/ToolResult.h"

namespace pellucor {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
char lower(char c) { return isUpper(c) ? char(c - 'A' + 'a') : c; }

nlohmann::json rewritingKeys(const nlohmann::json& value, int depth) {
    // Deeper than any real tool result; the encoder refuses it rather than recursing without end.
    if (depth > 512) throw std::runtime_error("tool result nested too deeply");
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        // Only keys change; string values pass through untouched. Keys that become equal, such as
        // "aB" and "a_b", collapse into one entry with the value visited last.
        for (const auto& [key, item] : value.items()) out[snakeCaseKey(key)] = rewritingKeys(item, depth + 1);
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(rewritingKeys(item, depth + 1));
        return out;
    }
    return value;
}

} // namespace

std::string snakeCaseKey(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 4);
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (i > 0 && isUpper(c)) {
            const char previous = key[i - 1];
            const bool afterSmall = isLowerOrDigit(previous);
            // In "myURLProperty" the P follows a capital and precedes a small letter, so the break
            // falls before it. A digit does not end a run: "AB1" becomes "ab1".
            const bool endsCapitalRun = isUpper(previous) && i + 1 < key.size() && isLowerOrDigit(key[i + 1]) &&
                                        !(key[i + 1] >= '0' && key[i + 1] <= '9');
            if ((afterSmall || endsCapitalRun) && !out.empty() && out.back() != '_') out.push_back('_');
        }
        out.push_back(lower(c));
    }
    return out;
}

std::string toolResult(const nlohmann::json& value) {
    try {
        // Dumping throws on text that is not valid UTF-8, and the copy throws on excessive
        // nesting; both arrive in the handler below.
        return rewritingKeys(value, 0).dump();
    } catch (const std::exception&) {
        return "{}";
    }
}

} // namespace pellucor

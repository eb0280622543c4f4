#pragma once

// The text a tool result is sent back to the model as: compact JSON whose keys are rewritten
// from lower camel case to snake case.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace pellucor {

// myURLProperty -> my_url_property: a word ends before a capital that follows a small letter or
// digit, and a run of capitals followed by a small letter ends before its last capital.
std::string snakeCaseKey(std::string_view key);

// The value encoded as compact JSON with every object key in snake case; "{}" when it cannot be
// encoded (for example text that is not valid UTF-8).
std::string toolResult(const nlohmann::json& value);

} // namespace pellucor

#pragma once
// Lookup of configuration keys the way a snake-case-converting decoder matches them: a file key
// matches a field when its snake-case form converted to camel case ("max_frames" → "maxFrames")
// equals the field's name, so "max_frames" and "maxFrames" both match.
#include <nlohmann/json.hpp>

#include <string>

namespace pellucor::snakecase {

/// "max_frames" → "maxFrames"; leading and trailing underscores are kept.
std::string camelCase(const std::string& key);

/// The value of the first key of `object` that converts to `field`, or nullptr (also for null).
const nlohmann::json* find(const nlohmann::json& object, const std::string& field);

} // namespace pellucor::snakecase

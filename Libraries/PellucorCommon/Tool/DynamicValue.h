#pragma once
// Dynamic values: the untyped trees of tool declarations and of argument maps built by parsers.
// nlohmann's JSON type keeps every kind apart that the tool-call code needs: null, booleans,
// signed and unsigned integers, doubles, texts, lists and maps. The absent value (a slot that
// holds nothing, read by chat templates as none) is its `discarded` kind.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace pellucor {

using DynamicValue = nlohmann::json;
using DynamicMap = nlohmann::json::object_t;
/// A list of tool declarations (each a map), as the caller gave them.
using ToolDeclarations = std::vector<DynamicValue>;

/// The absent value.
inline DynamicValue absentValue() { return DynamicValue(nlohmann::json::value_t::discarded); }

/// Deepest nesting the tool-call code reads from model output.
inline constexpr int maximumJSONNesting = 256;

/// Reads one strict JSON document whose top level is an object or an array (no trailing text,
/// no comments). Documents nested deeper than `maximumJSONNesting`, or invalid UTF-8, give none.
std::optional<DynamicValue> readJSONDocument(std::string_view text);
/// The same, requiring an object at the top level.
std::optional<DynamicValue> readJSONObject(std::string_view text);
/// Reads any JSON value, scalars included (used where a bare scalar counts as JSON).
std::optional<DynamicValue> readJSONValue(std::string_view text);

/// Writes a dynamic value as compact JSON; invalid UTF-8 in texts is replaced.
std::string writeJSON(const DynamicValue& value);

} // namespace pellucor

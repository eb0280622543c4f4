#pragma once
// Stateless helpers shared by the dialect parsers: declaration look-ups and value typing.
#include "PellucorCommon/Tool/DynamicValue.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor {

/// The JSON type names a property schema allows ("type", "enum", combinators); never empty.
std::vector<std::string> extractTypesFromSchema(const DynamicValue* schema);
/// Whether a function name is declared (always true without declarations or with an empty list).
bool isDeclaredTool(std::string_view name, const ToolDeclarations* tools);
/// Types the raw text of one parameter by the declared schema; the raw text when it cannot.
DynamicValue convertParameterValue(std::string_view raw, std::string_view paramName, std::string_view funcName,
                                   const ToolDeclarations* tools);
/// The parameter's declared "type" text, looked up under "function".
std::optional<std::string> getParameterType(std::string_view funcName, std::string_view paramName,
                                            const ToolDeclarations* tools);
/// The "properties" maps of the declarations named `funcName`, in declaration order: what
/// getParameterType walks, found once for a call whose arguments are typed one by one.
std::vector<const DynamicValue*> parameterPropertyMaps(std::string_view funcName, const ToolDeclarations* tools);
/// The parameter's declared "type" text from those maps (the first that answers), as
/// getParameterType gives it; null when none does.
const std::string* parameterType(const std::vector<const DynamicValue*>& maps, std::string_view paramName);
/// The function's "properties" map, or an empty map.
DynamicValue getParameterConfig(std::string_view funcName, const ToolDeclarations* tools);
/// Trims spaces and tabs, then drops one pair of enclosing quotes.
std::string extractName(std::string_view text);
/// Normalises a string value with a property schema and returns it as a dynamic value.
DynamicValue normalizedStringValue(std::string_view value, const DynamicValue* schema);

/// The "function" map of a declaration, when it has one.
const DynamicValue* functionMap(const DynamicValue& declaration);
/// A member of a map, or null when the value is not a map or lacks it.
const DynamicValue* member(const DynamicValue* map, const char* key);

} // namespace pellucor

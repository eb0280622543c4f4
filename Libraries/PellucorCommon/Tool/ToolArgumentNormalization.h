#pragma once
// Coerces tool arguments toward the one type their schema leaves, never inventing values.
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/Tool/JSONValue.h"
#include "PellucorCommon/Tool/ToolCall.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pellucor {

struct ToolArgumentNormalization {
  static constexpr int maximumDepth = 32;
  /// Normalises every argument of a call with its property schema.
  static ToolCall normalize(const ToolCall& call, const ToolDeclarations* tools);
  /// Normalises one value with an optional schema at a nesting depth.
  static JSONValue normalize(const JSONValue& value, const DynamicValue* schema, int depth);

  /// The declared type set of a schema, or none when it is undefined.
  static std::optional<std::set<std::string>> declaredTypes(const DynamicValue& schema, int depth);
  static std::optional<std::string> canonicalType(std::string_view spelling);
  static std::optional<JSONValue> number(std::string_view text, bool integerOnly);
  static std::optional<int64_t> decimalInteger(std::string_view text);
};

} // namespace pellucor

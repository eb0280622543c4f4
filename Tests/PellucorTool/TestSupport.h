/*
 * Gives tool-call tests readable failure messages and short ways to build expected values.
 * GoogleTest finds the two printers by argument-dependent lookup, so they must stay in the
 * namespace of the types they print, while the builders live in the testing namespace. Expected
 * calls take their arguments as JSON text, which is parsed before any comparison.
 */
#pragma once
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/Tool/JSONValue.h"
#include "PellucorCommon/Tool/ToolCall.h"

#include <string>

#include <optional>
#include <ostream>
#include <vector>

namespace pellucor {
// The id follows the dump just when it is set; a call without one prints no suffix.
inline void PrintTo(const ToolCall& c, std::ostream* os) { *os << c.encode().dump() << (c.id ? " id=" + *c.id : ""); }
inline void PrintTo(const JSONValue& v, std::ostream* os) { *os << v.encode().dump(); }
} // namespace pellucor

namespace pellucor::testing {

/// Declarations of get_weather(city: string, days: integer) and get_time(zone: string).
inline ToolDeclarations weatherTools() {
  return {DynamicValue::parse(R"({"type":"function","function":{"name":"get_weather","description":"",
            "parameters":{"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"}},
            "required":["city"]}}})"),
          DynamicValue::parse(R"({"type":"function","function":{"name":"get_time","description":"",
            "parameters":{"type":"object","properties":{"zone":{"type":"string"}},"required":[]}}})")};
}

/// Arguments written as JSON, for comparisons.
inline JSONValue::Object args(const std::string& json) { return JSONValue::from(DynamicValue::parse(json)).asObject(); }

inline ToolCall call(const std::string& name, const std::string& argumentsJSON) {
  return ToolCall(ToolCall::Function(name, args(argumentsJSON)));
}

} // namespace pellucor::testing

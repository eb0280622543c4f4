#pragma once
// A small subset of JSON Schema with three outcomes: valid, invalid (with violations), unknown.
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/Tool/JSONValue.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor {

struct ToolSchemaValidator {
  struct Violation {
    std::string path;
    std::string requirement;
    std::string description() const { return path + " " + requirement; }
    bool operator==(const Violation&) const = default;
  };
  struct Result {
    enum class Kind { valid, invalid, unknown };
    Kind kind = Kind::valid;
    std::vector<Violation> violations;
    static Result valid() { return {}; }
    static Result unknown() { return {Kind::unknown, {}}; }
    bool operator==(const Result&) const = default;
  };
  static constexpr int maximumDepth = 64;

  /// Checks a call's arguments against the named tool's "parameters" schema.
  static Result validate(const JSONValue::Object& arguments, std::string_view toolName, const ToolDeclarations* tools);
  static Result validate(const JSONValue::Object& arguments, const DynamicValue* schema);
  static Result validate(const JSONValue& value, const DynamicValue& schema, const std::string& path = "$");

  /// The tool's "parameters" value (nested "function" or flat declaration), or null.
  static const DynamicValue* rawParametersSchema(std::string_view toolName, const ToolDeclarations* tools);
  /// The same when it is a map.
  static const DynamicValue* parametersSchema(std::string_view toolName, const ToolDeclarations* tools);
  /// The schema a "properties" map declares for an argument name: the exact key, else a key
  /// canonically equivalent to the name; null when it declares none.
  static const DynamicValue* propertySchema(const DynamicValue& properties, std::string_view name);
  /// One line describing at most `limit` violations.
  static std::string describe(const std::vector<Violation>& violations, int limit = 3);

  /// The rule of strict validation shared by the streaming processor and the frame-protocol
  /// routers: nothing when the arguments pass (`valid`, or `unknown`: what could not be evaluated
  /// does not count against the call), else the detail of the `invalidArguments` rejection.
  static std::optional<std::string> strictRejectionDetail(const JSONValue::Object& arguments, std::string_view toolName,
                                                          const ToolDeclarations* tools);
};

} // namespace pellucor

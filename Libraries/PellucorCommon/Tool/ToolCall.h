#pragma once
// One request of the model to run a function.
#include "PellucorCommon/Tool/JSONValue.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace pellucor {

class Tool;

/// Thrown by `ToolCall::execute` when the tool's name differs from the called function's.
class ToolError : public std::runtime_error {
public:
  ToolError(std::string toolName, std::string functionName)
      : std::runtime_error("Tool name mismatch: expected '" + toolName + "' but got '" + functionName + "'"),
        toolName(std::move(toolName)), functionName(std::move(functionName)) {}
  std::string toolName;
  std::string functionName;
};

struct ToolCall {
  struct Function {
    std::string name;
    JSONValue::Object arguments;

    Function() = default;
    Function(std::string name, JSONValue::Object arguments)
        : name(std::move(name)), arguments(std::move(arguments)) {}
    /// Builds the arguments from a map of dynamic values (each converted by `JSONValue::from`).
    static Function fromDynamic(std::string name, const DynamicValue& arguments);
    /// The arguments for a chat template (null becomes the absent value).
    DynamicMap argumentsObject() const;
    bool operator==(const Function& o) const;
    /// The name, then the arguments in an order-independent combination (equal functions hash alike).
    size_t hash() const;
    DynamicValue encode() const;
    static std::optional<Function> decode(const DynamicValue& json);
  };

  Function function;
  std::optional<std::string> id;

  ToolCall() = default;
  ToolCall(Function function, std::optional<std::string> id = std::nullopt)
      : function(std::move(function)), id(std::move(id)) {}

  bool operator==(const ToolCall& o) const;
  size_t hash() const;
  DynamicValue encode() const;
  static std::optional<ToolCall> decode(const DynamicValue& json);

  /// Runs a tool on this call: checks the name, passes the arguments through JSON text to the
  /// tool's handler and returns its output. Throws `ToolError`, JSON errors or the handler's.
  DynamicValue execute(const Tool& tool) const;
};

} // namespace pellucor

template <> struct std::hash<pellucor::ToolCall::Function> {
  size_t operator()(const pellucor::ToolCall::Function& f) const { return f.hash(); }
};
template <> struct std::hash<pellucor::ToolCall> {
  size_t operator()(const pellucor::ToolCall& c) const { return c.hash(); }
};

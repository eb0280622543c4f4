#pragma once
// Typed tool declarations: a declaration map paired with the function that runs a call.
#include "PellucorCommon/Tool/DynamicValue.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pellucor {

struct ToolParameter;

class ToolParameterType {
public:
  enum class Kind { string, boolean, integer, floating, data, array, object };
  static ToolParameterType string() { return ToolParameterType(Kind::string); }
  static ToolParameterType boolean() { return ToolParameterType(Kind::boolean); }
  static ToolParameterType integer() { return ToolParameterType(Kind::integer); }
  static ToolParameterType floating() { return ToolParameterType(Kind::floating); }
  static ToolParameterType data() { return ToolParameterType(Kind::data); }
  static ToolParameterType array(const ToolParameterType& element);
  static ToolParameterType object(std::vector<ToolParameter> properties);

  Kind kind() const { return kind_; }
  /// The JSON-schema fragment of the type.
  DynamicValue schemaType() const;

private:
  explicit ToolParameterType(Kind k) : kind_(k) {}
  Kind kind_;
  std::shared_ptr<const ToolParameterType> element_;
  std::shared_ptr<const std::vector<ToolParameter>> properties_;
};

struct ToolParameter {
  std::string name;
  ToolParameterType type = ToolParameterType::string();
  std::string description;
  bool isRequired = false;
  DynamicMap extraProperties;

  static ToolParameter required(std::string name, ToolParameterType type, std::string description,
                                DynamicMap extra = {});
  static ToolParameter optional(std::string name, ToolParameterType type, std::string description,
                                DynamicMap extra = {});
  /// The parameter's schema: its type fragment, its description, then the extra keywords.
  DynamicValue schema() const;
};

/// {"type": "object", "properties": ..., "required": [...]} from a parameter list.
DynamicValue objectSchema(const std::vector<ToolParameter>& parameters);

class Tool {
public:
  using Handler = std::function<DynamicValue(const DynamicValue& input)>;
  Tool(const std::string& name, const std::string& description, const std::vector<ToolParameter>& parameters,
       Handler handler);
  Tool(DynamicValue schema, Handler handler) : schema_(std::move(schema)), handler_(std::move(handler)) {}

  const DynamicValue& schema() const { return schema_; }
  const Handler& handler() const { return handler_; }
  /// "function"/"name" of the declaration, or the empty text.
  std::string name() const;

private:
  DynamicValue schema_;
  Handler handler_;
};

} // namespace pellucor

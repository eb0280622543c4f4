/*
 * Builds JSON-schema declarations from typed parameters and reads a tool's name back out of its
 * declaration. The `Tool` constructor calls `objectSchema`, which asks each parameter for its
 * schema, which in turn starts from the schema of its type. An object type leads back to
 * `objectSchema` and an array type to its element, so nested types are written out by recursion.
 */
#include "PellucorCommon/Tool/Tool.h"

namespace pellucor {

ToolParameterType ToolParameterType::array(const ToolParameterType& element) {
  ToolParameterType t(Kind::array);
  t.element_ = std::make_shared<const ToolParameterType>(element);
  return t;
}

ToolParameterType ToolParameterType::object(std::vector<ToolParameter> properties) {
  ToolParameterType t(Kind::object);
  // Held by pointer because `ToolParameter` is still incomplete where the header defines this
  // class; copies of the type share one constant list.
  t.properties_ = std::make_shared<const std::vector<ToolParameter>>(std::move(properties));
  return t;
}

DynamicValue ToolParameterType::schemaType() const {
  switch (kind_) {
  case Kind::string: return {{"type", "string"}};
  case Kind::boolean: return {{"type", "boolean"}};
  case Kind::integer: return {{"type", "integer"}};
  case Kind::floating: return {{"type", "number"}};
  case Kind::data: return {{"type", "string"}, {"contentEncoding", "base64"}};
  // `element_` is set only by `array()` and `properties_` only by `object()`, so a new way to
  // create these kinds must fill them too.
  case Kind::array: return {{"type", "array"}, {"items", element_->schemaType()}};
  case Kind::object: return objectSchema(*properties_);
  }
  return DynamicValue::object();
}

ToolParameter ToolParameter::required(std::string name, ToolParameterType type, std::string description,
                                      DynamicMap extra) {
  return ToolParameter{std::move(name), std::move(type), std::move(description), true, std::move(extra)};
}

ToolParameter ToolParameter::optional(std::string name, ToolParameterType type, std::string description,
                                      DynamicMap extra) {
  return ToolParameter{std::move(name), std::move(type), std::move(description), false, std::move(extra)};
}

DynamicValue ToolParameter::schema() const {
  DynamicValue s = type.schemaType();
  s["description"] = description;
  // Extras go in last, so an extra "description" or "type" replaces the value set above.
  for (const auto& [k, v] : extraProperties) s[k] = v;
  return s;
}

DynamicValue objectSchema(const std::vector<ToolParameter>& parameters) {
  DynamicValue properties = DynamicValue::object();
  DynamicValue required = DynamicValue::array();
  for (const auto& p : parameters) {
    properties[p.name] = p.schema();
    // A required "city" and an optional "unit" give two properties but `required` = ["city"].
    if (p.isRequired) required.push_back(p.name);
  }
  return {{"type", "object"}, {"properties", properties}, {"required", required}};
}

Tool::Tool(const std::string& name, const std::string& description, const std::vector<ToolParameter>& parameters,
           Handler handler)
    : handler_(std::move(handler)) {
  schema_ = {{"type", "function"},
             {"function", {{"name", name}, {"description", description}, {"parameters", objectSchema(parameters)}}}};
}

// A schema passed in whole may have any shape, so each level is checked before it is read; a
// "name" of 5 gives the empty text.
std::string Tool::name() const {
  if (!schema_.is_object()) return {};
  auto f = schema_.find("function");
  if (f == schema_.end() || !f->is_object()) return {};
  auto n = f->find("name");
  if (n == f->end() || !n->is_string()) return {};
  return n->get<std::string>();
}

} // namespace pellucor

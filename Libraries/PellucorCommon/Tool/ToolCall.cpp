/*
 * Builds, compares, hashes, serialises and runs tool calls. Equality and hashing have to change
 * together: names and ids compare by canonical Unicode equivalence, so their hashes are taken over
 * the NFC form. The decode functions accept the layout the encode functions write, and execute
 * sends the arguments through JSON text before the handler sees them.
 */
#include "PellucorCommon/Tool/ToolCall.h"

#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Tool/Tool.h"

#include <cmath>

namespace pellucor {

// Anything but an object yields a call without arguments, whereas decode rejects it.
ToolCall::Function ToolCall::Function::fromDynamic(std::string name, const DynamicValue& arguments) {
  JSONValue::Object args;
  if (arguments.is_object())
    for (auto it = arguments.begin(); it != arguments.end(); ++it) args.emplace(it.key(), JSONValue::from(it.value()));
  return Function(std::move(name), std::move(args));
}

DynamicMap ToolCall::Function::argumentsObject() const {
  DynamicMap m;
  for (const auto& [k, v] : arguments) m[k] = v.templateValue();
  return m;
}

bool ToolCall::Function::operator==(const Function& o) const {
  // Wrapping both maps as JSONValue objects applies that type's equality to the arguments.
  return text::canonicallyEqual(name, o.name) && JSONValue::object(arguments) == JSONValue::object(o.arguments);
}

DynamicValue ToolCall::Function::encode() const {
  DynamicValue args = DynamicValue::object();
  for (const auto& [k, v] : arguments) args[k] = v.encode();
  return {{"name", name}, {"arguments", args}};
}

// All or nothing: a missing or mistyped name or arguments, or arguments that fail to decode, give
// none.
std::optional<ToolCall::Function> ToolCall::Function::decode(const DynamicValue& json) {
  if (!json.is_object()) return std::nullopt;
  auto n = json.find("name");
  auto a = json.find("arguments");
  if (n == json.end() || !n->is_string() || a == json.end() || !a->is_object()) return std::nullopt;
  auto args = JSONValue::decode(*a);
  if (!args) return std::nullopt;
  return Function(n->get<std::string>(), args->asObject());
}

bool ToolCall::operator==(const ToolCall& o) const {
  // An id on one side only makes the calls unequal; two calls without ids are decided by their
  // functions alone.
  if (!(function == o.function) || id.has_value() != o.id.has_value()) return false;
  return !id || text::canonicallyEqual(*id, *o.id);
}

size_t ToolCall::Function::hash() const {
  size_t h = std::hash<std::string>()(text::nfc(name));
  return h ^ (JSONValue::object(arguments).hash() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

size_t ToolCall::hash() const {
  size_t h = function.hash();
  h = h * 31 + (id ? 1 : 0);
  if (id) h ^= std::hash<std::string>()(text::nfc(*id)) + (h << 6);
  return h;
}

DynamicValue ToolCall::encode() const {
  DynamicValue j = {{"function", function.encode()}};
  if (id) j["id"] = *id;
  return j;
}

std::optional<ToolCall> ToolCall::decode(const DynamicValue& json) {
  if (!json.is_object()) return std::nullopt;
  auto f = json.find("function");
  if (f == json.end()) return std::nullopt;
  auto function = Function::decode(*f);
  if (!function) return std::nullopt;
  std::optional<std::string> id;
  auto i = json.find("id");
  // A null id counts as absent, but an id of another type rejects the whole call.
  if (i != json.end() && !i->is_null()) {
    if (!i->is_string()) return std::nullopt;
    id = i->get<std::string>();
  }
  return ToolCall(std::move(*function), std::move(id));
}

DynamicValue ToolCall::execute(const Tool& tool) const {
  std::string toolName = tool.name();
  // Checked first, so a mismatched tool never runs.
  if (!text::canonicallyEqual(toolName, function.name)) throw ToolError(toolName, function.name);
  DynamicValue args = DynamicValue::object();
  for (const auto& [k, v] : function.arguments) args[k] = v.anyValue();
  // Non-finite doubles cannot be written as JSON.
  std::function<void(const DynamicValue&)> check = [&](const DynamicValue& v) {
    if (v.is_number_float() && !std::isfinite(v.get<double>()))
      throw std::invalid_argument("Invalid number value (NaN or infinity) in JSON write");
    // Descends into nested arrays and objects, so a NaN inside a list is found too.
    if (v.is_structured())
      for (const auto& e : v) check(e);
  };
  check(args);
  std::string text = args.dump();
  // The handler receives the value parsed back from the text, not args itself.
  return tool.handler()(DynamicValue::parse(text));
}

} // namespace pellucor

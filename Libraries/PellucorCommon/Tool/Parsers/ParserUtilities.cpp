/*
 * Looks up declared tools and their parameters, and types raw argument text by the schema it
 * finds. Declarations are read along the path "function", "parameters", "properties", and member
 * lets a step be absent without a check in between. Function names are compared by canonical
 * equality, not byte by byte. Nothing is stored between calls, and the pointers handed out lead
 * into the caller's declarations.
 */
#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"

#include "PellucorCommon/Tool/JSONValue.h"
#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Tool/ToolArgumentNormalization.h"
#include "PellucorCommon/Tool/ToolSchemaValidator.h"

#include <set>

namespace pellucor {

// A null map gives null, which is what allows nested look-ups such as member(member(f,
// "parameters"), "properties"). The result points at the element inside the map and must not be
// used after that element is gone.
const DynamicValue* member(const DynamicValue* map, const char* key) {
  if (!map || !map->is_object()) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &*it;
}

const DynamicValue* functionMap(const DynamicValue& declaration) {
  auto f = member(&declaration, "function");
  return f && f->is_object() ? f : nullptr;
}

namespace {
// Adds to a set, so duplicates merge and extractTypesFromSchema returns the names in sorted order.
// For example, {"type": ["integer", "null"], "enum": [1, "a"]} gives integer, null and string. The
// depth limit bounds recursion through nested combinators.
void collectTypes(const DynamicValue* schema, std::set<std::string>& names, int depth) {
  if (!schema || !schema->is_object() || depth > 32) return;
  if (auto t = member(schema, "type")) {
    if (t->is_string()) names.insert(t->get<std::string>());
    else if (t->is_array())
      for (const auto& e : *t)
        if (e.is_string()) names.insert(e.get<std::string>());
  }
  if (auto e = member(schema, "enum"); e && e->is_array()) {
    for (const auto& v : *e) {
      // The integer test stands before the general number test, so that 1 counts as "integer" and
      // 1.5 as "number".
      if (v.is_null()) names.insert("null");
      else if (v.is_boolean()) names.insert("boolean");
      else if (v.is_number_integer()) names.insert("integer");
      else if (v.is_number()) names.insert("number");
      else if (v.is_string()) names.insert("string");
      else if (v.is_array()) names.insert("array");
      else if (v.is_object()) names.insert("object");
    }
  }
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    auto list = member(schema, key);
    if (!list || !list->is_array()) continue;
    bool allMaps = true;
    for (const auto& m : *list) allMaps = allMaps && m.is_object();
    // A combinator counts only when all its members are maps; a single other member makes the
    // whole list ignored.
    if (!allMaps) continue;
    for (const auto& m : *list) {
      std::set<std::string> inner;
      collectTypes(&m, inner, depth + 1);
      // A branch that names no type counts as "string", so {"anyOf": [{"type": "integer"}, {}]}
      // gives integer and string.
      if (inner.empty()) inner.insert("string");
      names.insert(inner.begin(), inner.end());
    }
  }
}

/// Walks declarations under "function" for the first one named `funcName` that answers.
template <typename F> auto walkDeclarations(std::string_view funcName, const ToolDeclarations* tools, F&& answer)
    -> decltype(answer(std::declval<const DynamicValue&>())) {
  if (!tools) return {};
  for (const auto& d : *tools) {
    auto f = functionMap(d);
    auto n = member(f, "name");
    if (!n || !n->is_string() || !text::canonicallyEqual(n->get_ref<const std::string&>(), funcName)) continue;
    // An empty answer does not end the walk: a later declaration with the same name may still
    // supply one. The answer type must therefore test as a bool and have an empty default, as an
    // optional does.
    if (auto r = answer(*f)) return r;
  }
  return {};
}
} // namespace

std::vector<std::string> extractTypesFromSchema(const DynamicValue* schema) {
  if (!schema) return {"string"};
  std::set<std::string> names;
  collectTypes(schema, names, 0);
  if (names.empty()) return {"string"};
  return {names.begin(), names.end()};
}

bool isDeclaredTool(std::string_view name, const ToolDeclarations* tools) {
  if (!tools || tools->empty()) return true;
  for (const auto& d : *tools) {
    auto n = member(functionMap(d), "name");
    if (n && n->is_string() && text::canonicallyEqual(n->get_ref<const std::string&>(), name)) return true;
  }
  return false;
}

std::optional<std::string> getParameterType(std::string_view funcName, std::string_view paramName,
                                            const ToolDeclarations* tools) {
  return walkDeclarations(funcName, tools, [&](const DynamicValue& f) -> std::optional<std::string> {
    auto props = member(member(&f, "parameters"), "properties");
    if (!props || !props->is_object()) return std::nullopt;
    const DynamicValue* declared = ToolSchemaValidator::propertySchema(*props, paramName);
    if (!declared) return std::nullopt;
    auto t = member(declared, "type");
    // Only a single type name answers. A list such as ["string", "null"] counts as no answer here,
    // although extractTypesFromSchema reads it.
    if (!t || !t->is_string()) return std::nullopt;
    return t->get<std::string>();
  });
}

std::vector<const DynamicValue*> parameterPropertyMaps(std::string_view funcName, const ToolDeclarations* tools) {
  // The pointers lead into `tools`, which must stay alive and unchanged while the maps are in use.
  std::vector<const DynamicValue*> maps;
  if (!tools) return maps;
  for (const auto& d : *tools) {
    auto f = functionMap(d);
    auto n = member(f, "name");
    if (!n || !n->is_string() || !text::canonicallyEqual(n->get_ref<const std::string&>(), funcName)) continue;
    auto props = member(member(f, "parameters"), "properties");
    if (props && props->is_object()) maps.push_back(props);
  }
  return maps;
}

const std::string* parameterType(const std::vector<const DynamicValue*>& maps, std::string_view paramName) {
  for (const auto* props : maps) {
    const DynamicValue* declared = ToolSchemaValidator::propertySchema(*props, paramName);
    if (!declared) continue;
    auto t = member(declared, "type");
    if (t && t->is_string()) return &t->get_ref<const std::string&>();
  }
  return nullptr;
}

DynamicValue getParameterConfig(std::string_view funcName, const ToolDeclarations* tools) {
  auto r = walkDeclarations(funcName, tools, [&](const DynamicValue& f) -> std::optional<DynamicValue> {
    auto props = member(member(&f, "parameters"), "properties");
    if (!props || !props->is_object()) return std::nullopt;
    return *props;
  });
  // Returned by value, so a caller that keeps a pointer to one of the schemas must also keep its
  // own copy of the map, as MiniMaxM2ToolCallParser::parseAll does with `properties`.
  return r ? *r : DynamicValue::object();
}

DynamicValue normalizedStringValue(std::string_view value, const DynamicValue* schema) {
  return ToolArgumentNormalization::normalize(JSONValue::string(std::string(value)), schema, 0).sendableValue();
}

DynamicValue convertParameterValue(std::string_view raw, std::string_view paramName, std::string_view funcName,
                                   const ToolDeclarations* tools) {
  if (!tools) return DynamicValue(std::string(raw));
  auto params = ToolSchemaValidator::rawParametersSchema(funcName, tools);
  auto props = member(params, "properties");
  // Without a "properties" map the raw text is returned as a string. A parameter that is merely
  // absent from an existing map still goes through normalisation, with a null schema.
  if (!props || !props->is_object()) return DynamicValue(std::string(raw));
  const DynamicValue* schema = nullptr;
  const DynamicValue* declared = ToolSchemaValidator::propertySchema(*props, paramName);
  // A property schema that is not a map, such as a bare true, is treated as no schema.
  if (declared && declared->is_object()) schema = declared;
  return normalizedStringValue(raw, schema);
}

std::string extractName(std::string_view t) {
  t = text::trimSpaceSeparators(t);
  if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\'')))
    return std::string(t.substr(1, t.size() - 2));
  // A lone quote is both first and last character but no pair, so it gives an empty name, which
  // MiniMaxM2ToolCallParser::parseAll skips for a function. An unmatched quote on longer text, as
  // in `"get`, is kept.
  if (t.size() == 1 && (t[0] == '"' || t[0] == '\'')) return {};
  return std::string(t);
}

} // namespace pellucor

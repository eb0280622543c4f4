/*
 * Reads calls written as an invoke element with parameter children between a start and an end tag.
 * Parsing is strict: stray text, an undeclared function, a repeated or missing argument, or a
 * value that does not fit its declared type discards the whole call. At the end of the stream the
 * text is cut into tagged spans, each parsed on its own. The helpers locate elements and
 * attributes and reduce a tool's declaration to what the argument checks need.
 */
#include "PellucorCommon/Tool/Parsers/ZORIToolCallParser.h"

#include "PellucorCommon/Tool/JSONValue.h"
#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"
#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Tool/ToolArgumentNormalization.h"
#include "PellucorCommon/Tool/ToolSchemaValidator.h"

#include <algorithm>
#include <set>

namespace pellucor {

namespace {
bool blank(std::string_view s) { return text::trim(s).empty(); }

// Tells a whole element name from the start of a longer one: "<zori:invoke" counts before ">" or
// whitespace, but not before "s". The end of the text counts as a boundary too.
bool followedByBoundary(std::string_view s, size_t p) {
  if (p >= s.size()) return true;
  if (s[p] == '>') return true;
  size_t l = 0;
  return text::isWhitespace(text::decode(s, p, l));
}

size_t findElement(std::string_view s, std::string_view prefix, size_t from = 0) {
  while (true) {
    size_t f = s.find(prefix, from);
    if (f == std::string_view::npos || followedByBoundary(s, f + prefix.size())) return f;
    from = f + prefix.size();
  }
}

struct Element {
  std::string_view tag, body, before, after;
};

// Takes the first closing tag after the opening one, so elements of the same name do not nest. The
// text before and after is returned for the caller to refuse; all parts are views into s.
std::optional<Element> element(std::string_view s, std::string_view prefix, std::string_view close) {
  size_t start = findElement(s, prefix);
  if (start == std::string_view::npos) return std::nullopt;
  size_t gt = s.find('>', start);
  if (gt == std::string_view::npos) return std::nullopt;
  size_t c = s.find(close, gt + 1);
  if (c == std::string_view::npos) return std::nullopt;
  return Element{s.substr(start, gt + 1 - start), s.substr(gt + 1, c - gt - 1), s.substr(0, start),
                 s.substr(c + close.size())};
}

std::optional<std::string> quotedAttribute(std::string_view name, std::string_view tag) {
  std::string needle = std::string(name) + "=";
  size_t from = 0;
  while (true) {
    size_t f = tag.find(needle, from);
    if (f == std::string_view::npos) return std::nullopt;
    // The name must start the tag or follow whitespace, so the "name=" within "nickname=" is
    // passed over.
    bool qualifies = f == 0;
    if (!qualifies) {
      size_t prev = text::previousCharacter(tag, f);
      size_t l = 0;
      qualifies = text::isWhitespace(text::decode(tag, prev, l));
    }
    if (!qualifies) {
      from = f + 1;
      continue;
    }
    size_t q = f + needle.size();
    // The value needs quotes of either kind and ends at the next quote of the same kind. What
    // stands between them is returned as written.
    if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) return std::nullopt;
    size_t end = tag.find(tag[q], q + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(q + 1, end - q - 1));
  }
}

// The defaults describe a function that takes any arguments and requires none.
struct FunctionSchema {
  DynamicValue properties = DynamicValue::object();
  std::set<std::string> required;
  bool closed = false;
};

// Names are equal when canonically equivalent, as everywhere in tool calls, so a name the model
// wrote decomposed still finds its declaration (the validator's lookup of a member by name).
const DynamicValue* named(const DynamicValue& map, const std::string& name) {
  return ToolSchemaValidator::propertySchema(map, name);
}

// None means the function is not declared, or that there are no declarations, and makes parse
// refuse the call. A declared function without a parameters object gives the open default schema
// instead.
std::optional<FunctionSchema> functionSchema(const std::string& name, const ToolDeclarations* tools) {
  if (!tools) return std::nullopt;
  for (const auto& d : *tools) {
    const DynamicValue* f = functionMap(d);
    // A declaration may hold the function in a map of its own or be that map itself.
    if (!f) f = &d;
    auto n = member(f, "name");
    if (!n || !n->is_string() || !text::canonicallyEqual(n->get_ref<const std::string&>(), name)) continue;
    FunctionSchema schema;
    auto params = member(f, "parameters");
    if (!params || !params->is_object()) return schema;
    if (auto props = member(params, "properties"); props && props->is_object())
      for (auto it = props->begin(); it != props->end(); ++it)
        if (it->is_object()) schema.properties[it.key()] = *it;
    if (auto req = member(params, "required"); req && req->is_array()) {
      // The list counts as a whole or not at all: a single entry that is not a string leaves
      // nothing required.
      bool texts = std::all_of(req->begin(), req->end(), [](const DynamicValue& v) { return v.is_string(); });
      if (texts)
        for (const auto& r : *req) schema.required.insert(r.get<std::string>());
    }
    auto ap = member(params, "additionalProperties");
    // Only a literal false closes the schema; an absent entry, true or a nested schema leaves it
    // open.
    schema.closed = ap && ap->is_boolean() && !ap->get<bool>();
    return schema;
  }
  return std::nullopt;
}

bool matches(const DynamicValue& v, const std::set<std::string>& types) {
  auto has = [&](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return types.count(n) > 0; });
  };
  if (v.is_boolean()) return has({"boolean", "bool"});
  // An integer also fits "number", but a float does not fit "integer": 3 passes for both, 3.5 only
  // for "number".
  if (v.is_number_integer()) return has({"integer", "int", "number"});
  if (v.is_number_float()) return has({"number", "float"});
  if (v.is_string()) return has({"string", "str", "text"});
  if (v.is_array()) return has({"array"});
  if (v.is_object()) return has({"object"});
  if (v.is_null()) return has({"null"});
  return false;
}

std::optional<DynamicValue> parsedValue(std::string_view raw, const DynamicValue* schema) {
  // Without a declared type, text that reads as JSON becomes that value and the rest stays a
  // string, with its whitespace: "5" gives a number, "Paris " keeps its space.
  if (!schema) {
    if (auto j = readJSONValue(text::trim(raw))) return *j;
    return DynamicValue(std::string(raw));
  }
  auto declared = extractTypesFromSchema(schema);
  std::set<std::string> lower;
  for (const auto& t : declared) lower.insert(text::lowercased(t));
  std::set<std::string> nonNull = lower;
  nonNull.erase("null");
  // Text is taken literally only when each type besides null is a text type, so "5" stays a string
  // for "string" but goes to the normaliser for "string" with "integer". With "null" alone the set
  // is empty, and that case goes to the normaliser as well.
  bool textLike = !nonNull.empty() && std::all_of(nonNull.begin(), nonNull.end(), [](const std::string& t) {
    return t == "string" || t == "str" || t == "text";
  });
  if (textLike) {
    std::string l = text::lowercased(text::trim(raw));
    // These words mean null only where null is declared; for a plain string "none" remains text.
    if (lower.count("null") && (l == "null" || l == "none" || l == "nil")) return DynamicValue(nullptr);
    return DynamicValue(std::string(raw));
  }
  // The normaliser sees the type names alone, not the other rules of the property's schema.
  DynamicValue typeSchema = {{"type", declared}};
  auto value = ToolArgumentNormalization::normalize(JSONValue::string(std::string(text::trim(raw))), &typeSchema, 0)
                   .sendableValue();
  // A value the normaliser converted fits the types as it read them too ("list" as "array",
  // "float" as "number", which takes the integer it makes of 3.0): else the call would be lost.
  std::set<std::string> accepted = lower;
  if (auto read = ToolArgumentNormalization::declaredTypes(typeSchema, 0)) accepted.insert(read->begin(), read->end());
  if (!matches(value, accepted)) return std::nullopt;
  return value;
}
} // namespace

std::optional<ToolCall> ZORIToolCallParser::parse(std::string_view content, const ToolDeclarations* tools) const {
  if (!startTag_ || !endTag_ || startTag_->empty() || endTag_->empty()) return std::nullopt;
  size_t s = content.find(*startTag_);
  if (s == std::string_view::npos) return std::nullopt;
  size_t e = content.find(*endTag_, s + startTag_->size());
  if (e == std::string_view::npos) return std::nullopt;
  // Only whitespace may surround the tagged span, so parse handles exactly one.
  if (!blank(content.substr(0, s)) || !blank(content.substr(e + endTag_->size()))) return std::nullopt;
  auto inner = content.substr(s + startTag_->size(), e - s - startTag_->size());
  auto invoke = element(inner, "<zori:invoke", "</zori:invoke>");
  // A second invoke element would land in the text after the first, so a span with two gives no
  // call.
  if (!invoke || !blank(invoke->before) || !blank(invoke->after)) return std::nullopt;
  auto name = quotedAttribute("name", invoke->tag);
  if (!name || name->empty()) return std::nullopt;
  auto schema = functionSchema(*name, tools);
  if (!schema) return std::nullopt;
  DynamicValue args = DynamicValue::object();
  std::string_view rest = invoke->body;
  static constexpr std::string_view paramEnd = "</zori:parameter>";
  // Each round takes one parameter off the front of the rest; the loop ends well only when
  // whitespace alone remains.
  while (true) {
    size_t p = findElement(rest, "<zori:parameter");
    if (p == std::string_view::npos) {
      if (!blank(rest)) return std::nullopt;
      break;
    }
    if (!blank(rest.substr(0, p))) return std::nullopt;
    size_t gt = rest.find('>', p);
    if (gt == std::string_view::npos) return std::nullopt;
    size_t close = rest.find(paramEnd, gt + 1);
    if (close == std::string_view::npos) return std::nullopt;
    auto argName = quotedAttribute("name", rest.substr(p, gt + 1 - p));
    // The lookup matches canonically equivalent names, so an "é" written composed and then
    // decomposed counts as a repeat and the call is refused.
    if (!argName || argName->empty() || named(args, *argName)) return std::nullopt;
    auto raw = rest.substr(gt + 1, close - gt - 1);
    const DynamicValue* property = named(schema->properties, *argName);
    // In an open schema an undeclared argument goes on with a null property and is read as JSON or
    // text.
    if (schema->closed && !property) return std::nullopt;
    auto value = parsedValue(raw, property);
    if (!value) return std::nullopt;
    args[*argName] = std::move(*value);
    rest = rest.substr(close + paramEnd.size());
  }
  // Checked after the loop because arguments may come in any order.
  for (const auto& r : schema->required)
    if (!named(args, r)) return std::nullopt;
  return ToolCall(ToolCall::Function::fromDynamic(std::move(*name), args));
}

std::vector<ToolCall> ZORIToolCallParser::parseEOS(std::string_view s, const ToolDeclarations* tools) const {
  std::vector<ToolCall> calls;
  if (!startTag_ || !endTag_ || startTag_->empty() || endTag_->empty()) return calls;
  size_t pos = 0;
  while (true) {
    size_t a = s.find(*startTag_, pos);
    if (a == std::string_view::npos) break;
    size_t b = s.find(*endTag_, a + startTag_->size());
    // An unclosed start tag ends the search, but the calls found before it are kept.
    if (b == std::string_view::npos) break;
    // The span keeps both tags, since parse looks for them itself.
    if (auto c = parse(s.substr(a, b + endTag_->size() - a), tools)) calls.push_back(std::move(*c));
    // Moves on even when the span gave no call, so one bad call does not cost the later ones.
    pos = b + endTag_->size();
  }
  return calls;
}

} // namespace pellucor

/*
 * Turns the text of one GLM call into a name and arguments. Once the optional tags are peeled off,
 * the presence of "<arg_key>" picks the route: with it, key and value pairs are read in order;
 * without it, the text is tried as a declared name with a JSON object, then as a bare name.
 * Declared parameter types decide whether a value stays text.
 */
#include "PellucorCommon/Tool/Parsers/GLM4ToolCallParser.h"

#include "PellucorCommon/Tool/Parsers/NamedJSONCallScanner.h"
#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"
#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

namespace {
bool isBareName(std::string_view t) {
  if (t.empty() || text::containsWhitespace(t)) return false;
  return t.find_first_of("<>{}[]()\"'`,;=") == std::string_view::npos;
}
} // namespace

std::optional<ToolCall> GLM4ToolCallParser::parse(std::string_view content, const ToolDeclarations* tools) const {
  auto t = text::trim(content);
  // Either tag alone is enough to set this.
  bool framed = false;
  if (startTag_ && !startTag_->empty() && text::startsWith(t, *startTag_)) {
    t = text::trim(t.substr(startTag_->size()));
    framed = true;
  }
  if (endTag_ && !endTag_->empty() && text::endsWith(t, *endTag_)) {
    t = text::trim(t.substr(0, t.size() - endTag_->size()));
    framed = true;
  }
  size_t first = t.find("<arg_key>");
  if (first == std::string_view::npos) {
    if (auto call = parseNamedJSON(t, tools)) return call;
    // A call without arguments is the bare name between the tags, as GLM's chat template writes
    // it; a word outside the tags (prose before a call, at the end of the stream) is no call.
    if (framed && isBareName(t)) return ToolCall(ToolCall::Function(std::string(t), {}));
    return std::nullopt;
  }
  auto name = std::string(text::trim(t.substr(0, first)));
  if (name.empty()) return std::nullopt;
  DynamicValue args = DynamicValue::object();
  // The declaration is looked up once for the call, not once per argument.
  auto properties = parameterPropertyMaps(name, tools);
  size_t pos = 0;
  // The offsets 9, 10, 11 and 12 are the lengths of the four tags in the order they are searched.
  // A pair lacking one of them ends the loop, and the pairs read before it are kept.
  while (true) {
    size_t k = t.find("<arg_key>", pos);
    if (k == std::string_view::npos) break;
    size_t ke = t.find("</arg_key>", k + 9);
    if (ke == std::string_view::npos) break;
    size_t v = t.find("<arg_value>", ke + 10);
    if (v == std::string_view::npos) break;
    size_t ve = t.find("</arg_value>", v + 11);
    if (ve == std::string_view::npos) break;
    std::string key(text::trim(t.substr(k + 9, ke - k - 9)));
    auto value = text::trim(t.substr(v + 11, ve - v - 11));
    pos = ve + 12;
    auto type = parameterType(properties, key);
    // A declared string keeps 123 as text, while otherwise it becomes a number. Text that does not
    // read as JSON falls back to a string, and a repeated key keeps its last value.
    if (type && *type == "string") args[key] = std::string(value);
    else if (auto j = readJSONDocument(value)) args[key] = std::move(*j);
    else args[key] = std::string(value);
  }
  return ToolCall(ToolCall::Function::fromDynamic(std::move(name), args));
}

std::optional<ToolCall> GLM4ToolCallParser::parseNamedJSON(std::string_view t, const ToolDeclarations* tools) {
  auto split = NamedJSONCallScanner::split(t);
  // Requiring a declared name keeps ordinary words followed by braces from becoming a call.
  if (!split || !isDeclaredTool(split->name, tools)) return std::nullopt;
  auto args = readJSONObject(split->arguments);
  if (!args) return std::nullopt;
  return ToolCall(ToolCall::Function::fromDynamic(std::string(split->name), *args));
}

} // namespace pellucor

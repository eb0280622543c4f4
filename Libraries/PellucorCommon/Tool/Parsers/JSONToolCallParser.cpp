/*
 * Extracts a call from one JSON object. parse removes the tags, parsePayload tries the text as a
 * call object and then as one wrapped in an extra pair of braces, and parseToolCall does the
 * actual reading for both attempts.
 */
#include "PellucorCommon/Tool/Parsers/JSONToolCallParser.h"

#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

std::optional<ToolCall> JSONToolCallParser::parse(std::string_view content, const ToolDeclarations*) const {
  if (!startTag_ || !endTag_) return std::nullopt;
  auto t = text::trim(content);
  // Text that already opens with a brace is not searched, so a start tag inside one of its strings
  // cannot cut it.
  if (!text::startsWith(t, "{") && !startTag_->empty()) {
    size_t f = t.find(*startTag_);
    if (f != std::string_view::npos) t = text::trim(t.substr(f + startTag_->size()));
  }
  if (!endTag_->empty() && text::endsWith(t, *endTag_)) t.remove_suffix(endTag_->size());
  return parsePayload(t);
}

std::optional<ToolCall> JSONToolCallParser::parsePayload(std::string_view payload) const {
  auto t = text::trim(payload);
  if (auto c = parseToolCall(t)) return c;
  return parseRedundantOuterBraces(t);
}

// The name and arguments may sit at the top or under "function". An outer id wins over an inner
// one.
std::optional<ToolCall> JSONToolCallParser::parseToolCall(std::string_view json) {
  auto doc = readJSONObject(json);
  if (!doc) return std::nullopt;
  std::optional<std::string> id;
  if (auto i = doc->find("id"); i != doc->end() && i->is_string()) id = i->get<std::string>();
  // Points into doc, so it is valid only while doc lives.
  const DynamicValue* working = &*doc;
  if (auto f = doc->find("function"); f != doc->end() && f->is_object()) {
    working = &*f;
    if (!id)
      if (auto i = f->find("id"); i != f->end() && i->is_string()) id = i->get<std::string>();
  }
  auto name = working->find("name");
  auto args = working->find("arguments");
  if (name == working->end() || !name->is_string() || args == working->end()) return std::nullopt;
  DynamicValue arguments;
  // Arguments may come as a string that itself holds a JSON object, which is read again. Arrays,
  // numbers and null refuse the call.
  if (args->is_string()) {
    auto parsed = readJSONObject(args->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    arguments = std::move(*parsed);
  } else if (args->is_object()) {
    arguments = *args;
  } else {
    return std::nullopt;
  }
  return ToolCall(ToolCall::Function::fromDynamic(name->get<std::string>(), arguments), std::move(id));
}

// Dropping the first brace of {{"name":"f","arguments":{}}} leaves a whole object with "}"
// trailing.
std::optional<ToolCall> JSONToolCallParser::parseRedundantOuterBraces(std::string_view t) const {
  if (!text::startsWith(t, "{{")) return std::nullopt;
  auto split = jsonObjectScanner_.splitLeadingObject(t.substr(1));
  if (!split) return std::nullopt;
  // Symmetric doubling leaves one closing brace after the inner object; a doubled closer two.
  auto rest = text::trim(split->trailing);
  if (rest != "}" && rest != "}}") return std::nullopt;
  return parseToolCall(split->object);
}

} // namespace pellucor

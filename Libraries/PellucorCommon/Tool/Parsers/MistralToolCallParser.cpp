/*
 * Reads calls from one JSON list, or from a name, "[ARGS]" and an arguments object; the start tag
 * may be absent in both. parse and parseAll try parseCallList first and use the second form when
 * it gives nullopt. An empty vector from it is a final answer: the text was a list, but it holds
 * no usable calls.
 */
#include "PellucorCommon/Tool/Parsers/MistralToolCallParser.h"

#include "PellucorCommon/Tool/Parsers/JSONToolCallParser.h"
#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

std::optional<DynamicValue> argumentsObject(std::string_view text) { return readJSONObject(text); }

// Mistral 7B v0.3, Nemo and Small 2409 write every call of a turn as one JSON list after the
// marker, each element a call object with its "id"; later models write name, "[ARGS]" and the
// arguments object per call.
std::optional<std::vector<ToolCall>> MistralToolCallParser::parseCallList(std::string_view content) const {
  auto t = text::trim(content);
  if (startTag_ && text::startsWith(t, *startTag_)) t = text::trim(t.substr(startTag_->size()));
  if (!text::startsWith(t, "[")) return std::nullopt;
  auto list = readJSONDocument(t);
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  std::vector<ToolCall> calls;
  for (const auto& element : *list) {
    auto call = element.is_object() ? JSONToolCallParser::parseToolCall(element.dump()) : std::nullopt;
    // One bad element rejects the whole list. The empty vector, unlike nullopt, keeps the callers
    // from trying the "[ARGS]" form on it.
    if (!call) return std::vector<ToolCall>{};
    calls.push_back(std::move(*call));
  }
  return calls;
}

std::vector<ToolCall> MistralToolCallParser::parseAll(std::string_view content, const ToolDeclarations* tools) const {
  if (auto list = parseCallList(content)) return std::move(*list);
  return ToolCallParser::parseAll(content, tools);
}

std::optional<ToolCall> MistralToolCallParser::parse(std::string_view content, const ToolDeclarations*) const {
  if (auto list = parseCallList(content)) {
    if (list->empty()) return std::nullopt;
    return std::move(list->front());
  }
  auto t = text::trim(content);
  if (startTag_ && text::startsWith(t, *startTag_)) t = text::trim(t.substr(startTag_->size()));
  size_t a = t.find("[ARGS]");
  if (a == std::string_view::npos) return std::nullopt;
  auto head = text::trim(t.substr(0, a));
  auto argText = text::trim(t.substr(a + 6));
  std::string_view name = head;
  std::optional<std::string> id;
  // The id is sought only before the first "[ARGS]", so the same marker inside the arguments has
  // no effect. For example, `f[CALL_ID]ab1[ARGS]{}` gives the name "f" and the id "ab1"; a blank
  // id is left unset.
  if (size_t c = head.find("[CALL_ID]"); c != std::string_view::npos) {
    auto i = text::trim(head.substr(c + 9));
    if (!i.empty()) id = std::string(i);
    name = text::trim(head.substr(0, c));
  }
  if (name.empty()) return std::nullopt;
  auto args = argumentsObject(argText);
  if (!args) return std::nullopt;
  return ToolCall(ToolCall::Function::fromDynamic(std::string(name), *args), std::move(id));
}

} // namespace pellucor

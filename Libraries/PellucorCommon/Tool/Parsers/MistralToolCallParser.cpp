#include "PellucorCommon/Tool/Parsers/MistralToolCallParser.h"

#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

std::optional<DynamicValue> argumentsObject(std::string_view text) { return readJSONObject(text); }

std::optional<ToolCall> MistralToolCallParser::parse(std::string_view content, const ToolDeclarations*) const {
  auto t = text::trim(content);
  if (startTag_ && text::startsWith(t, *startTag_)) t = text::trim(t.substr(startTag_->size()));
  size_t a = t.find("[ARGS]");
  if (a == std::string_view::npos) return std::nullopt;
  auto head = text::trim(t.substr(0, a));
  auto argText = text::trim(t.substr(a + 6));
  std::string_view name = head;
  std::optional<std::string> id;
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

/*
 * Extracts several calls from one text: parseEOS cuts it at the start tag and gives each piece to
 * parseAll, which here yields at most the one call that parse finds.
 */
#include "PellucorCommon/Tool/ToolCallParser.h"

namespace pellucor {

// The pieces are views into text, which must outlive them.
std::vector<std::string_view> splitAtTag(std::string_view text, std::string_view tag) {
  std::vector<std::string_view> pieces;
  size_t p = 0;
  while (true) {
    // An empty tag would match at p forever without advancing, so it leaves the text whole.
    size_t f = tag.empty() ? std::string_view::npos : text.find(tag, p);
    auto piece = text.substr(p, f == std::string_view::npos ? std::string_view::npos : f - p);
    if (!piece.empty()) pieces.push_back(piece);
    if (f == std::string_view::npos) break;
    p = f + tag.size();
  }
  return pieces;
}

std::vector<ToolCall> ToolCallParser::parseAll(std::string_view content, const ToolDeclarations* tools) const {
  std::vector<ToolCall> calls;
  if (auto c = parse(content, tools)) calls.push_back(std::move(*c));
  return calls;
}

std::vector<ToolCall> ToolCallParser::parseEOS(std::string_view text, const ToolDeclarations* tools) const {
  std::vector<ToolCall> calls;
  if (!startTag()) {
    if (auto c = parse(text, tools)) calls.push_back(std::move(*c));
    return calls;
  }
  for (auto piece : splitAtTag(text, *startTag()))
    for (auto& c : parseAll(piece, tools)) calls.push_back(std::move(c));
  return calls;
}

} // namespace pellucor

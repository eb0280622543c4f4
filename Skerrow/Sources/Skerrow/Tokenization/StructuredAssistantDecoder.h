#pragma once
// Splits a streamed answer into visible text and parsed tool calls, dropping thought text.
#include "Skerrow/Tokenization/JSONValue.h"
#include "Skerrow/Tokenization/SkTokenizer.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace skerrow {

struct StructuredAssistantEvent {
  enum class Kind { content, toolCall };
  Kind kind;
  std::string text;     ///< content
  ParsedToolCall call;  ///< toolCall
  static StructuredAssistantEvent content(std::string t) { return {Kind::content, std::move(t), {}}; }
  static StructuredAssistantEvent toolCall(ParsedToolCall c) { return {Kind::toolCall, {}, std::move(c)}; }
  bool operator==(const StructuredAssistantEvent&) const = default;
};

class StructuredAssistantDecoder {
public:
  /// A tool call may hold at most this many tokens.
  static constexpr size_t maximumToolTokens = 65536;

  StructuredAssistantDecoder(SkTokenizer tokenizer, std::set<std::string, std::less<>> allowedTools,
                             std::function<std::string()> idGenerator);
  /// The events this token completes; throws ToolCallParserError (and after any error, malformed).
  std::vector<StructuredAssistantEvent> consume(int32_t tokenID, const std::string& delta);
  /// Throws malformed when the decoder failed or a tool call is still open.
  void finish();
  bool hasToolCalls() const { return emittedCalls > 0; }

private:
  enum class Channel { thought, visible, label };
  void route(const std::string& delta, std::vector<StructuredAssistantEvent>& out);
  [[noreturn]] void fail();
  StructuredAssistantEvent closeCall();
  void append(int32_t id);

  SkTokenizer tokenizer;
  std::set<std::string, std::less<>> allowedTools;
  std::function<std::string()> idGenerator;
  std::unordered_set<int32_t> markers;
  Channel channel = Channel::visible;
  std::string label;
  std::optional<std::vector<int32_t>> toolTokens;
  int64_t emittedCalls = 0;
  bool failed = false;
};

}  // namespace skerrow

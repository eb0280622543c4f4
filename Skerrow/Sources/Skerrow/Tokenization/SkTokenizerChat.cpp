// The engine tokenizer's prompt renderers, tool chat and continuations.
#include "Skerrow/Tokenization/SkTokenizer.h"

#include "Skerrow/Tokenization/UnicodeText.h"
#include "Tokenizers/Tokenizer.h"
#include "Tokenizers/Value.h"

#include <algorithm>

namespace skerrow {

namespace {

// Opens the model's turn and at once closes an empty thought channel, so the reply starts with
// thinking already over.
constexpr const char* kGemmaGenerationPrompt = "<|turn>model\n<|channel>thought\n<channel|>";

const char* roleName(SkTokenizer::Role r) {
  switch (r) {
    case SkTokenizer::Role::system: return "system";
    case SkTokenizer::Role::developer: return "developer";
    case SkTokenizer::Role::user: return "user";
    case SkTokenizer::Role::assistant: return "assistant";
    case SkTokenizer::Role::tool: return "tool";
  }
  // Reached only by a value outside the enumeration.
  return "user";
}

// Must run before a renderer reads `*m.content`, which is undefined for an empty optional. Empty
// text passes; absent content does not.
void checkTextMessages(const std::vector<SkTokenizer::Message>& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].content) throw SkTokenizerError::invalidChatTemplate("text-only messages require content");
    if (messages[i].role == SkTokenizer::Role::system && i != 0)
      throw SkTokenizerError::invalidChatTemplate("system message must be first");
  }
}

// `from` must not be empty, since an empty search text matches at every position. The search
// resumes behind the inserted text, so a replacement that contains `from` is not replaced again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    p += to.size();
  }
}

std::string cleaned(std::string text) {
  // NUL characters go first, so a marker interrupted by one is whole again before the replacements
  // look for it.
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  replaceAll(text, "<think>", "");
  replaceAll(text, "</think>", "");
  for (const char* marker : {"<|begin_of_text|>", "<|end_of_text|>", "<|system|>", "<|developer|>", "<|user|>",
                             "<|assistant|>", "<|observation|>"}) {
    std::string m = marker;
    // Swaps only the outer angle brackets: "<|user|>" becomes "&lt;|user|&gt;", which stays
    // readable but no longer spells the marker.
    std::string escaped = "&lt;" + m.substr(1, m.size() - 2) + "&gt;";
    replaceAll(text, m, escaped);
  }
  // Trimming comes last so that spaces left around a removed tag go too: "<think> hi" ends as
  // "hi".
  return unicode::trimmed(text);
}

}  // namespace

std::string SkTokenizer::applyChatTemplate(const std::vector<Message>& messages) const {
  switch (dialect) {
    case ChatDialect::gemma: return gemmaChatTemplate(messages);
    case ChatDialect::chatml: return chatMLChatTemplate(messages);
    case ChatDialect::flint: return flintChatTemplate(messages);
  }
  return {};
}

// A single user message "Hi" gives "<bos><|turn>user\nHi<turn|>\n" followed by the generation
// prompt. The text already carries its BOS, so encoding it with `addBOS` would put a second one in
// front.
std::string SkTokenizer::gemmaChatTemplate(const std::vector<Message>& messages) const {
  checkTextMessages(messages);
  std::string out = "<bos>";
  for (const auto& m : messages) {
    out += "<|turn>";
    // Only the assistant is renamed; the other roles keep their own names.
    out += m.role == Role::assistant ? "model" : roleName(m.role);
    out += "\n";
    out += unicode::trimmed(*m.content);
    out += "<turn|>\n";
  }
  out += kGemmaGenerationPrompt;
  return out;
}

// Both families get a closed, empty think block, but the line breaks in and after it differ.
std::string SkTokenizer::chatMLGenerationPrompt() const {
  return chatMLFamily == ChatMLFamily::lfm ? "<|im_start|>assistant\n<think></think>"
                                           : "<|im_start|>assistant\n<think>\n\n</think>\n\n";
}

std::string SkTokenizer::chatMLChatTemplate(const std::vector<Message>& messages) const {
  checkTextMessages(messages);
  // Matches the resolvers: LFM has a BOS prefix, Qwen has none.
  std::string out = chatMLFamily == ChatMLFamily::lfm ? "<|startoftext|>" : "";
  for (const auto& m : messages) {
    out += "<|im_start|>";
    out += roleName(m.role);
    out += "\n";
    out += unicode::trimmed(*m.content);
    out += "<|im_end|>\n";
  }
  out += chatMLGenerationPrompt();
  return out;
}

std::string SkTokenizer::flintChatTemplate(const std::vector<Message>& messages) const {
  checkTextMessages(messages);
  std::string system;
  std::vector<std::pair<std::string, std::string>> turns;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    // The check above allows a system message only at index 0, so none can reach the turns below.
    if (i == 0 && m.role == Role::system) {
      system = *m.content;
      continue;
    }
    // Developer and tool messages are rendered as user turns here.
    turns.emplace_back(m.role == Role::assistant ? "assistant" : "user", *m.content);
  }
  return flintPrompt(turns, system);
}

// System "Be brief" and user turn "Hi" give "<|system|>Be brief<|user|>Hi<|assistant|>". Turns
// have no end marker: the next role marker ends them, and the last one opens the reply.
std::string SkTokenizer::flintPrompt(const std::vector<std::pair<std::string, std::string>>& turns,
                                     const std::string& system) {
  std::string out;
  std::string sys = cleaned(system);
  // Tested after cleaning, so a system text made only of spaces or think tags produces no system
  // block.
  if (!sys.empty()) out += "<|system|>" + sys;
  for (const auto& [role, content] : turns) {
    // System text arrives through the `system` parameter; a turn with that role is dropped.
    if (role == "system") continue;
    // Assistant text is only trimmed, so think tags in earlier replies stay in the prompt.
    if (role == "assistant") out += "<|assistant|>" + unicode::trimmed(content);
    else out += "<|" + role + "|>" + cleaned(content);
  }
  out += "<|assistant|>";
  return out;
}

// Converts the messages and tools to library values and lets the tokenizer's own chat template
// render and encode them. Roles are passed under their plain names, so the assistant is not
// renamed to "model" here.
std::vector<int32_t> SkTokenizer::encodeToolChat(const std::vector<Message>& messages,
                                                 const std::vector<FunctionDefinition>& tools) const {
  if (!tokenizer->hasChatTemplate()) throw SkTokenizerError::missingToolTemplate();
  tokenizers::Value list = tokenizers::Value::list();
  for (const auto& m : messages) {
    tokenizers::Value map = tokenizers::Value::map();
    map.set("role", roleName(m.role));
    // Missing content is passed as an explicit null, while the optional keys below are left out
    // when they have no value.
    map.set("content", m.content ? tokenizers::Value(*m.content) : tokenizers::Value(nullptr));
    if (!m.toolCalls.empty()) {
      tokenizers::Value calls = tokenizers::Value::list();
      for (const auto& c : m.toolCalls) {
        tokenizers::Value fn = tokenizers::Value::map();
        fn.set("name", c.name);
        fn.set("arguments", c.arguments.jinjaSendableValue());
        calls.push(tokenizers::Value::map({{"id", c.id}, {"type", "function"}, {"function", fn}}));
      }
      map.set("tool_calls", calls);
    }
    if (m.toolCallID) map.set("tool_call_id", *m.toolCallID);
    if (m.name) map.set("name", *m.name);
    list.push(map);
  }
  tokenizers::Value toolList = tokenizers::Value::list();
  for (const auto& t : tools) {
    tokenizers::Value fn = tokenizers::Value::map();
    fn.set("name", t.name);
    fn.set("description", t.description);
    fn.set("parameters", t.parameters.jinjaSendableValue());
    toolList.push(tokenizers::Value::map({{"type", "function"}, {"function", fn}}));
  }
  tokenizers::ChatTemplateOptions options;
  options.addGenerationPrompt = true;
  // Turns thinking off, in line with the empty think blocks of the text renderers.
  auto ids = tokenizer->applyChatTemplate(list, toolList, tokenizers::Value::map({{"enable_thinking", false}}), options);
  std::vector<int32_t> out;
  out.reserve(ids.size());
  for (auto id : ids) out.push_back(static_cast<int32_t>(id));
  return out;
}

// Gives only the tokens to append to a conversation that is already cached. For Gemma and ChatML
// it first closes the reply with the end-of-turn id, then adds the line break the full template
// puts there, so the cached tokens must not already end with that id.
std::vector<int32_t> SkTokenizer::encodeTextContinuation(const std::string& userContent) const {
  std::string t = unicode::trimmed(userContent);
  std::vector<int32_t> out;
  std::string text;
  switch (dialect) {
    case ChatDialect::gemma:
      out.push_back(endOfTurnID);
      text = "\n<|turn>user\n" + t + "<turn|>\n" + kGemmaGenerationPrompt;
      break;
    case ChatDialect::chatml:
      out.push_back(endOfTurnID);
      text = "\n<|im_start|>user\n" + t + "<|im_end|>\n" + chatMLGenerationPrompt();
      break;
    // Flint needs no closing id because the user marker itself ends the previous turn.
    case ChatDialect::flint: text = "<|user|>" + t + "<|assistant|>"; break;
  }
  // No BOS, since these tokens go into the middle of a conversation.
  auto ids = encode(text, false);
  out.insert(out.end(), ids.begin(), ids.end());
  return out;
}

// Renders the conversation up to the assistant's tool calls and again with the incoming messages,
// finds the call tokens in the second and returns what follows. With S and E as call markers and R
// as the response opener, cached {5, S, 7, E, 9} gives the segment {S, 7, E}; in full {5, S, 7, E,
// R, 8} it starts at 1, so the result is {R, 8}.
std::vector<int32_t> SkTokenizer::encodeToolResultContinuation(const std::vector<Message>& cachedMessages,
                                                               const Message& assistant,
                                                               const std::vector<Message>& incomingMessages,
                                                               const std::vector<FunctionDefinition>& tools) const {
  if (dialect != ChatDialect::gemma) throw SkTokenizerError::unsupportedForDialect("tool-result KV continuation");
  auto withAssistant = cachedMessages;
  withAssistant.push_back(assistant);
  auto cached = encodeToolChat(withAssistant, tools);
  auto full = encodeToolChat(incomingMessages, tools);
  const auto missing = SkTokenizerError::invalidChatTemplate("cached assistant tool-call boundary is missing");
  size_t n = assistant.toolCalls.size();
  std::vector<size_t> starts;
  for (size_t i = 0; i < cached.size(); ++i)
    if (cached[i] == toolCallStartID) starts.push_back(i);
  // Also protects the index below: with no calls it would point past the end of `starts`, and with
  // too few openers the unsigned subtraction would wrap.
  if (n == 0 || starts.size() < n || cached.empty()) throw missing;
  // Ends up just behind the last call's end marker, which cuts off whatever the template renders
  // after it.
  size_t boundary = cached.size();
  while (boundary > 0 && cached[boundary - 1] != toolCallEndID) --boundary;
  if (boundary == 0) throw missing;
  // Counts back from the end so that calls of earlier turns are left out: three openers and one
  // call in `assistant` pick `starts[2]`.
  size_t segmentStart = starts[starts.size() - n];
  // The opener must lie before the boundary; anything else is no usable segment.
  if (segmentStart >= boundary) throw missing;
  std::vector<int32_t> segment(cached.begin() + static_cast<std::ptrdiff_t>(segmentStart),
                               cached.begin() + static_cast<std::ptrdiff_t>(boundary));
  auto matches = subsequenceStartIndices(full, segment);
  // No match means the calls were rendered differently this time; several mean an identical call
  // sequence occurs elsewhere in the history. Either way the cut is unknown, so it throws.
  if (matches.size() != 1)
    throw SkTokenizerError::invalidChatTemplate("cached assistant tool-call boundary is ambiguous");
  std::vector<int32_t> rest(full.begin() + static_cast<std::ptrdiff_t>(matches[0] + segment.size()), full.end());
  // The remainder must open with the tool response, or it would not join on directly behind the
  // cached calls.
  if (rest.empty() || rest.front() != toolResponseID)
    throw SkTokenizerError::invalidChatTemplate("tool-result continuation does not begin at the KV boundary");
  return rest;
}

}  // namespace skerrow

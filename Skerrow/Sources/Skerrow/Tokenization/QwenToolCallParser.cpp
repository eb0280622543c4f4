#include "Skerrow/Tokenization/QwenToolCallParser.h"

#include "Skerrow/Tokenization/ToolCallParserError.h"
#include "Skerrow/Tokenization/UnicodeText.h"

namespace skerrow {

namespace {

[[noreturn]] void fail() { throw ToolCallParserError::malformed(); }

// A line feed that is not the second half of a carriage return and line feed pair.
bool beginsWithLineFeed(std::string_view s) { return !s.empty() && s[0] == '\n'; }

bool validToolName(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

JSONValue parsedValue(std::string_view text) {
  std::string t = unicode::trimmed(text);
  if (!t.empty() && std::string_view("{[-0123456789tfn").find(t[0]) != std::string_view::npos) {
    auto v = JSONValue::parse(t);
    if (v && v->kind() != JSONValue::Kind::string) return *v;
  }
  return JSONValue::string(std::string(text));
}

bool onlyWhiteSpace(std::string_view s) {
  for (char32_t c : unicode::decode(s))
    if (!unicode::isWhiteSpace(c)) return false;
  return true;
}

}  // namespace

ParsedToolCall QwenToolCallParser::parse(std::string_view text, const std::set<std::string, std::less<>>& allowedTools,
                                         const std::string& id) {
  if (text.size() > maximumBytes) throw ToolCallParserError::oversized();
  // Model output may hold broken UTF-8: read it as text, each malformed byte a U+FFFD, so that
  // names, values and argumentsJSON are always valid UTF-8.
  std::string trimmedText = unicode::trimmed(unicode::encode(unicode::decode(text)));
  std::string_view rest = trimmedText;

  if (!rest.starts_with("<function=")) fail();
  rest.remove_prefix(10);
  size_t close = rest.find('>');
  if (close == std::string_view::npos) fail();
  std::string name(rest.substr(0, close));
  rest.remove_prefix(close + 1);
  if (!beginsWithLineFeed(rest)) fail();
  rest.remove_prefix(1);
  if (!validToolName(name)) fail();
  if (!allowedTools.count(name)) throw ToolCallParserError::unknownTool(name);

  JSONValue::Object args;
  for (;;) {
    if (rest.starts_with("</function>")) {
      rest.remove_prefix(11);
      if (!onlyWhiteSpace(rest)) fail();
      break;
    }
    if (!rest.starts_with("<parameter=")) fail();
    rest.remove_prefix(11);
    size_t gt = rest.find('>');
    if (gt == std::string_view::npos) fail();
    std::string_view key = rest.substr(0, gt);
    if (key.empty() || key.find('\n') != std::string_view::npos || key.find('<') != std::string_view::npos) fail();
    rest.remove_prefix(gt + 1);
    if (!beginsWithLineFeed(rest)) fail();
    rest.remove_prefix(1);
    std::string_view valueText;
    if (rest.starts_with("</parameter>\n")) {
      rest.remove_prefix(13);
    } else {
      // The closing line feed must be a line feed of its own: one that ends a carriage return
      // and line feed pair is part of the value's text.
      size_t end = rest.find("\n</parameter>\n");
      while (end != std::string_view::npos && end > 0 && rest[end - 1] == '\r')
        end = rest.find("\n</parameter>\n", end + 1);
      if (end == std::string_view::npos) fail();
      valueText = rest.substr(0, end);
      rest.remove_prefix(end + 14);
    }
    args.insert_or_assign(std::string(key), parsedValue(valueText));
  }

  ParsedToolCall call;
  call.id = id;
  call.name = std::move(name);
  call.arguments = JSONValue::object(std::move(args));
  call.argumentsJSON = call.arguments.encoded(true);
  return call;
}

}  // namespace skerrow

/*
 * Reads calls written as Python, either `f(a=1)` or `[f(a=1), g()]`; Llama3ToolCallParser tries
 * JSON calls first and falls back to this form. parseMultiple cuts off the tags, callBodies splits
 * the text at top-level commas, and each body yields a name before its parenthesis and an argument
 * list that parseArguments types piece by piece. One shared scanner, set up with both quote
 * characters, does the splitting and bracket matching. A piece that forms no call is skipped
 * without losing the others.
 */
#include "PellucorCommon/Tool/Parsers/PythonicToolCallParser.h"

#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"
#include "PellucorCommon/Tool/Parsers/PythonLiteralParser.h"
#include "PellucorCommon/Tool/Parsers/StructuredTextScanner.h"
#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

namespace {
const StructuredTextScanner& pythonicScanner() {
  static const StructuredTextScanner scanner("'\"");
  return scanner;
}

std::vector<std::string_view> callBodies(std::string_view t) {
  const auto& sc = pythonicScanner();
  std::string_view list = t;
  if (text::startsWith(t, "[")) {
    // Text after the closing bracket is ignored, so "[f(), g()] done" gives "f()" and " g()". A
    // list that does not close gives no bodies.
    auto close = sc.endOfGroup(t, 0);
    if (!close) return {};
    list = t.substr(1, *close - 1);
  }
  return sc.splitTopLevel(list, ',');
}

// A character counts by its first scalar, so a letter with combining marks (a decomposed "é",
// a Devanagari syllable) stays part of the name.
std::string identifierEnding(std::string_view body, size_t paren) {
  // Walks back from the parenthesis to the first character that cannot be in a name, which drops
  // prose and qualifiers: "call api.get(" gives "get".
  size_t start = paren;
  while (start > 0) {
    size_t prev = text::previousCharacter(body, start);
    size_t l = 0;
    char32_t c = text::decode(body, prev, l);
    if (!(c == '_' || text::isLetter(c) || text::isNumber(c))) break;
    start = prev;
  }
  return std::string(body.substr(start, paren - start));
}

bool isStringLiteral(std::string_view value, std::string& decoded) {
  char c = value.empty() ? 0 : value[0];
  if (c == 'r' || c == 'R' || c == 'u' || c == 'U') c = value.size() > 1 ? value[1] : 0;
  if (c != '\'' && c != '"') return false;
  auto v = PythonLiteralParser::parse(value);
  // A quoted start is not enough: 'a', 'b' parses as a tuple and is refused. `decoded` is written
  // only on success.
  if (!v || !v->is_string()) return false;
  decoded = v->get<std::string>();
  return true;
}

DynamicValue parseArgumentValue(std::string_view value, const std::string& key, const std::string& funcName,
                                const ToolDeclarations* tools) {
  // Containers are typed by their own syntax, without the schema. JSON comes first; Python then
  // takes forms such as ['a', None], and text that neither can read stays a string.
  if (text::startsWith(value, "{") || text::startsWith(value, "[")) {
    if (auto j = readJSONDocument(value)) return *j;
    if (auto p = PythonLiteralParser::parse(value)) return *p;
    return DynamicValue(std::string(value));
  }
  std::string decoded;
  if (isStringLiteral(value, decoded)) return convertParameterValue(decoded, key, funcName, tools);
  // Begins with a quote but is not one whole literal, for instance because the closing quote is
  // absent; the text goes on with its quote.
  if (text::startsWith(value, "'") || text::startsWith(value, "\""))
    return convertParameterValue(value, key, funcName, tools);
  // With a declared type the raw text is left to the schema, so 5 for a "string" parameter is not
  // turned into an integer here. Without one the value's look decides: 5 becomes a number and foo
  // stays text.
  if (getParameterType(funcName, key, tools)) return convertParameterValue(value, key, funcName, tools);
  if (auto p = PythonLiteralParser::parse(value)) return *p;
  return DynamicValue(std::string(value));
}

DynamicValue parseArguments(std::string_view argText, const std::string& funcName, const ToolDeclarations* tools) {
  const auto& sc = pythonicScanner();
  DynamicValue args = DynamicValue::object();
  for (auto piece : sc.splitTopLevel(argText, ',')) {
    auto eq = sc.firstTopLevelIndex('=', piece);
    // Positional arguments have no name to be stored under and are dropped: f(1, b=2) keeps only
    // b.
    if (!eq) continue;
    std::string key(text::trim(piece.substr(0, *eq)));
    if (key.empty()) continue;
    args[key] = parseArgumentValue(text::trim(piece.substr(*eq + 1)), key, funcName, tools);
  }
  // Unwraps a sole wrapper argument, so f(arguments={"x": 1}) gives {"x": 1}. If the function
  // declares a type for a parameter of that name, the argument is taken as real and left alone.
  if (args.size() == 1) {
    auto it = args.begin();
    std::string lower = text::lowercased(it.key());
    if (it->is_object() &&
        (lower == "properties" || lower == "parameters" || lower == "arguments" || lower == "args" ||
         lower == "kwargs") &&
        !getParameterType(funcName, it.key(), tools)) {
      DynamicValue inner = *it;
      return inner;
    }
  }
  return args;
}
} // namespace

std::vector<ToolCall> PythonicToolCallParser::parseMultiple(std::string_view content, const ToolDeclarations* tools) const {
  // Every call has an opening parenthesis: text without one (a brace in prose, a JSON object
  // another parser turned down) holds none.
  if (content.find('(') == std::string_view::npos) return {};
  std::string_view t = content;
  // The start tag is cut before the end tag is sought, so an end tag standing earlier in the text
  // does not cut the call away.
  if (startTag_ && !startTag_->empty())
    if (size_t s = t.find(*startTag_); s != std::string_view::npos) t = t.substr(s + startTag_->size());
  if (endTag_ && !endTag_->empty())
    if (size_t e = t.find(*endTag_); e != std::string_view::npos) t = t.substr(0, e);
  t = text::trim(t);
  const auto& sc = pythonicScanner();
  std::vector<ToolCall> calls;
  for (auto body : callBodies(t)) {
    body = text::trim(body);
    auto open = sc.firstTopLevelIndex('(', body);
    if (!open) continue;
    auto close = sc.endOfGroup(body, *open);
    if (!close) continue;
    std::string name = identifierEnding(body, *open);
    if (name.empty()) continue;
    auto args = parseArguments(body.substr(*open + 1, *close - *open - 1), name, tools);
    calls.emplace_back(ToolCall::Function::fromDynamic(std::move(name), args));
  }
  return calls;
}

std::optional<ToolCall> PythonicToolCallParser::parse(std::string_view content, const ToolDeclarations* tools) const {
  auto calls = parseMultiple(content, tools);
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

std::vector<ToolCall> PythonicToolCallParser::parseEOS(std::string_view s, const ToolDeclarations* tools) const {
  if (!startTag_) return parseMultiple(s, tools);
  std::vector<ToolCall> calls;
  // parseMultiple stops at the first end tag, so text with several tagged blocks is split first
  // and each piece read by itself.
  for (auto piece : splitAtTag(s, *startTag_))
    for (auto& c : parseMultiple(piece, tools)) calls.push_back(std::move(c));
  return calls;
}

namespace {
std::string_view llamaText(std::string_view content) {
  static constexpr std::string_view tag = "<|python_tag|>";
  if (size_t p = content.find(tag); p != std::string_view::npos) content = content.substr(p + tag.size());
  return text::trim(content);
}

std::optional<ToolCall> llamaFunction(const DynamicValue& o) {
  if (!o.is_object()) return std::nullopt;
  auto name = o.find("name");
  if (name == o.end() || !name->is_string()) return std::nullopt;
  std::optional<std::string> id;
  if (auto i = o.find("id"); i != o.end() && !i->is_null()) {
    // An absent or null id is accepted, but one of another type means the object is no call; the
    // arguments below follow the same rule.
    if (!i->is_string()) return std::nullopt;
    id = i->get<std::string>();
  }
  const DynamicValue* args = nullptr;
  for (const char* key : {"arguments", "parameters"}) {
    auto a = o.find(key);
    if (a == o.end() || a->is_null()) continue;
    if (!a->is_object()) return std::nullopt;
    // When both keys hold maps, "parameters" wins; when neither does, the call gets an empty map.
    if (!args || std::string_view(key) == "parameters") args = &*a;
  }
  return ToolCall(ToolCall::Function::fromDynamic(name->get<std::string>(), args ? *args : DynamicValue::object()),
                  std::move(id));
}
} // namespace

std::optional<ToolCall> Llama3ToolCallParser::parse(std::string_view content, const ToolDeclarations* tools) const {
  auto t = llamaText(content);
  if (auto o = readJSONObject(t))
    if (auto c = llamaFunction(*o)) return c;
  // Also reached by a JSON object that is no call. llamaText has already removed the marker, so
  // the fallback is built without tags.
  return PythonicToolCallParser(std::nullopt, std::nullopt).parse(t, tools);
}

std::vector<ToolCall> Llama3ToolCallParser::parseEOS(std::string_view s, const ToolDeclarations* tools) const {
  auto t = llamaText(s);
  if (auto doc = readJSONDocument(t)) {
    if (doc->is_array()) {
      std::vector<ToolCall> calls;
      bool all = true;
      for (const auto& e : *doc) {
        auto c = llamaFunction(e);
        if (!c) { all = false; break; }
        calls.push_back(std::move(*c));
      }
      // The list counts only as a whole: one element that is no call discards those collected, and
      // the full text goes to the Python form. An empty JSON list ends here with no calls.
      if (all) return calls;
    } else if (auto c = llamaFunction(*doc)) {
      return {std::move(*c)};
    }
  }
  return PythonicToolCallParser(std::nullopt, std::nullopt).parseEOS(t, tools);
}

} // namespace pellucor

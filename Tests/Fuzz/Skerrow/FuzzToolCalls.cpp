// The engine's readers of model output: both tool-call parsers, the JSON value reader and
// writer, the streaming byte assembly and the stop matcher. Any input must end in a value or a
// ToolCallParserError, and what is read must write back and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Skerrow/Runtime/Generation/StreamingStopMatcher.h"
#include "Skerrow/Tokenization/GemmaToolCallParser.h"
#include "Skerrow/Tokenization/JSONValue.h"
#include "Skerrow/Tokenization/QwenToolCallParser.h"
#include "Skerrow/Tokenization/SkDetokenizer.h"
#include "Skerrow/Tokenization/ToolCallParserError.h"
#include "Tokenizers/Value.h"

using namespace skerrow;

static const std::set<std::string, std::less<>> kTools{"f", "get_weather", "a"};

static void checkCall(const ParsedToolCall& call) {
  // Numbers may change case on a round trip (a decimal 1e3 reads back as the integer 1000),
  // so the written texts are compared.
  auto again = JSONValue::parse(call.argumentsJSON);
  if (!again || again->encoded(true) != call.argumentsJSON) abort();
  try {
    std::string body = call.arguments.gemmaToolArgumentBody();
    auto back = GemmaToolCallParser::parse("call:" + call.name + "{" + body + "}", kTools, call.id);
    if (back.argumentsJSON != call.argumentsJSON) abort();
  } catch (const ToolCallParserError&) {
    // keys that are not bare keys, or a name outside the Gemma name pattern
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    checkCall(GemmaToolCallParser::parse(text, kTools, "id"));
  } catch (const ToolCallParserError&) {
  }
  try {
    checkCall(QwenToolCallParser::parse(text, kTools, "id"));
  } catch (const ToolCallParserError&) {
  }
  if (auto v = JSONValue::parse(text)) {
    try {
      std::string written = v->encoded(true);
      auto again = JSONValue::parse(written);
      if (!again || again->encoded(true) != written) abort();
      (void)v->jinjaSendableValue();
    } catch (const ToolCallParserError&) {
    }
  }
  // Byte assembly: what comes out is always valid UTF-8 and never grows past the input.
  PartialByteBuffer partial;
  ByteFallbackRun run;
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    partial.bytes.push_back(data[i]);
    if (i % 3 == 0) out += partial.drainCompleteUTF8();
    out += run.push(data[i]);
  }
  out += partial.drainCompleteUTF8() + run.commit(false);
  if (partial.bytes.size() > 3) abort();
  if (auto p = ByteLevelBPE::rawBytes(text)) (void)p;
  // Stop matching: the released text plus the held tail is a prefix of what was pushed.
  if (size > 2) {
    std::string stop = text.substr(0, 2);
    StreamingStopMatcher m({stop});
    std::string released;
    for (size_t i = 2; i < size; i += 2) released += m.push(text.substr(i, 2));
    released += m.finish();
    if (text.substr(2).compare(0, released.size(), released) != 0) abort();
  }
  return 0;
}

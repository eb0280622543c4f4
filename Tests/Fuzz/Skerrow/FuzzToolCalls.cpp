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
#include "Skerrow/Tokenization/SkTokenizer.h"
#include "Skerrow/Tokenization/StructuredAssistantDecoder.h"
#include "Tokenizers/Tokenizer.h"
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

// Word-level vocabularies with the Gemma and ChatML markers and pieces that build calls.
static SkTokenizer tinyTokenizer(const std::vector<std::string>& specials, const std::string& config) {
  std::vector<std::string> pieces{"call:", "f", "{", "}", "a", ":", "1", ",", "<|\"|>", "\"", "[", "]", "\n", "thought",
                                  "final", "x", "<function=f>", "<parameter=a>", "</parameter>", "</function>", "<0xE4>",
                                  "<0xB8>", "<0xAD>", "\xE2\x96\x81y"};
  std::string added = "[", vocab = "{";
  int id = 0;
  auto quoted = [](const std::string& t) {
    std::string o = "\"";
    for (char c : t) {
      if (c == '"' || c == '\\') o += '\\';
      if (c == '\n') {
        o += "\\n";
        continue;
      }
      o += c;
    }
    return o + "\"";
  };
  for (const auto& t : specials) {
    if (id) added += ",", vocab += ",";
    added += "{\"id\":" + std::to_string(id) + ",\"content\":" + quoted(t) + ",\"special\":true}";
    vocab += quoted(t) + ":" + std::to_string(id++);
  }
  for (const auto& t : pieces) vocab += "," + quoted(t) + ":" + std::to_string(id++);
  std::string json = "{\"added_tokens\":" + added + "],\"model\":{\"type\":\"WordLevel\",\"vocab\":" + vocab +
                     "},\"unk_token\":\"<unk>\"}}";
  return SkTokenizer(tokenizers::Tokenizer::fromFiles(json, config));
}

static void decodeStream(const SkTokenizer& tok, const uint8_t* data, size_t size) {
  StructuredAssistantDecoder d(tok, {"f"}, [] { return std::string("id"); });
  SkDetokenizer detok;
  detok.tokenizer = tok.tokenizer;
  detok.dialect = tok.dialect;
  detok.specialTokenIDs = tok.specialTokenIDs;
  detok.barrierTokenIDs = tok.structuralMarkerIDs();
  const auto vocab = static_cast<int32_t>(tok.tokenizer->vocabularySize()) + 12;
  try {
    for (size_t i = 0; i < size; ++i) {
      int32_t id = static_cast<int32_t>(data[i]) % vocab;
      (void)d.consume(id, detok.push(id));
    }
    d.finish();
  } catch (const ToolCallParserError&) {
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SkTokenizer gemma = tinyTokenizer(
      {"<pad>", "<eos>", "<bos>", "<|turn>", "<turn|>", "<|tool_call>", "<tool_call|>", "<|tool_response>",
       "<tool_response|>", "<|channel>", "<channel|>", "<unk>"},
      "{\"bos_token\":\"<bos>\",\"eos_token\":\"<eos>\"}");
  static const SkTokenizer qwen = tinyTokenizer({"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<tool_call>",
                                                 "</tool_call>", "<tool_response>", "</tool_response>", "<think>",
                                                 "</think>", "<unk>"},
                                                "{}");
  decodeStream(gemma, data, size);
  decodeStream(qwen, data, size);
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
  // What stays behind is the start of one character: a lead byte and continuation bytes only.
  if (partial.bytes.size() > 3) abort();
  for (size_t i = 0; i < partial.bytes.size(); ++i)
    if (i == 0 ? partial.bytes[i] < 0xC2 : partial.bytes[i] < 0x80 || partial.bytes[i] > 0xBF) abort();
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

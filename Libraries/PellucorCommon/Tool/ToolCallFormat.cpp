/*
 * Maps tool-call formats to and from their names and creates the parser for each. A name is read
 * in one of two ways: toolCallFormat accepts exactly the wire names, while
 * toolCallFormatForParserType accepts aliases in any letter case. Either result can be passed to
 * createParser, which gives the caller sole ownership of the parser.
 */
#include "PellucorCommon/Tool/ToolCallFormat.h"

#include "PellucorCommon/Tool/Parsers/GLM4ToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/GemmaFunctionParser.h"
#include "PellucorCommon/Tool/Parsers/JSONToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/KimiK2ToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/MiniCPM5ToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/MiniMaxM2ToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/MistralToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/PythonicToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/Qwen35ToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/XMLFunctionParser.h"
#include "PellucorCommon/Tool/Parsers/ZORIToolCallParser.h"
#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

namespace {
// The order has to follow the enumerators of ToolCallFormat, because the functions below cast
// between index and enum: index 3 is both qwen35 and "qwen3_5". A new format needs its name at the
// same position.
constexpr std::array<std::string_view, 14> rawNames = {"json",  "lfm2",       "xml_function", "qwen3_5", "glm4",
                                                       "gemma", "gemma4",     "kimi_k2",      "minimax_m2",
                                                       "minicpm5", "zori",    "mistral",      "llama3",  "gpt_oss"};
}

// The index is not range-checked, so f must be a declared enumerator.
std::string_view rawValue(ToolCallFormat f) { return rawNames[static_cast<size_t>(f)]; }

std::optional<ToolCallFormat> toolCallFormat(std::string_view raw) {
  for (size_t i = 0; i < rawNames.size(); ++i)
    if (rawNames[i] == raw) return static_cast<ToolCallFormat>(i);
  return std::nullopt;
}

// Not every wire name is an alias here: "qwen3_5", "zori", "llama3" and "gpt_oss" give none, and
// resolvedToolCallFormat then goes on to the chat template.
std::optional<ToolCallFormat> toolCallFormatForParserType(std::string_view parserType) {
  std::string t = text::lowercased(parserType);
  using F = ToolCallFormat;
  if (t == "minimax_m2") return F::minimaxM2;
  if (t == "minicpm5") return F::miniCPM5;
  if (t == "gemma4") return F::gemma4;
  if (t == "function_gemma" || t == "gemma") return F::gemma;
  if (t == "glm4" || t == "glm47") return F::glm4;
  if (t == "pythonic" || t == "lfm2") return F::lfm2;
  if (t == "qwen3_coder" || t == "qwen3_xml" || t == "xml_function") return F::xmlFunction;
  if (t == "kimi_k2") return F::kimiK2;
  if (t == "mistral") return F::mistral;
  if (t == "json_tools" || t == "json") return F::json;
  return std::nullopt;
}

std::unique_ptr<ToolCallParser> createParser(ToolCallFormat format) {
  using F = ToolCallFormat;
  // Without a default label, compilers that check enum switches can report a format that has no
  // case.
  switch (format) {
  case F::json: return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>", true);
  // Same tags as json; only the last flag differs.
  case F::gptOSS: return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>", false);
  case F::lfm2: return std::make_unique<PythonicToolCallParser>("<|tool_call_start|>", "<|tool_call_end|>");
  case F::xmlFunction: return std::make_unique<XMLFunctionParser>("<tool_call>", "</tool_call>");
  case F::qwen35: return std::make_unique<Qwen35ToolCallParser>("<tool_call>", "</tool_call>");
  case F::glm4: return std::make_unique<GLM4ToolCallParser>();
  case F::gemma:
    return std::make_unique<GemmaFunctionParser>("<start_function_call>", "<end_function_call>", "<escape>");
  // Shares the parser class with gemma but has its own three markers.
  case F::gemma4: return std::make_unique<GemmaFunctionParser>("<|tool_call>", "<tool_call|>", "<|\"|>");
  case F::kimiK2: return std::make_unique<KimiK2ToolCallParser>();
  case F::minimaxM2: return std::make_unique<MiniMaxM2ToolCallParser>();
  case F::miniCPM5: return std::make_unique<MiniCPM5ToolCallParser>();
  case F::zori: return std::make_unique<ZORIToolCallParser>();
  case F::mistral: return std::make_unique<MistralToolCallParser>();
  case F::llama3: return std::make_unique<Llama3ToolCallParser>();
  }
  // Reached only by a value outside the enumerators; it gets the json parser, so the result is
  // never null.
  return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>", true);
}

} // namespace pellucor

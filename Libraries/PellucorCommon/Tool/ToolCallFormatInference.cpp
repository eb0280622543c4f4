// Settling a model's tool-call format from its tokenizer configuration and chat template.
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace pellucor {

namespace {
struct Signature {
  ToolCallFormat format;
  std::vector<std::vector<std::string>> markerGroups;
  bool matches(std::string_view t) const {
    for (const auto& group : markerGroups) {
      bool all = true;
      for (const auto& m : group) all = all && text::contains(t, m);
      if (all) return true;
    }
    return false;
  }
};

const std::vector<Signature>& signatures() {
  static const std::vector<Signature> table = {
      {ToolCallFormat::minimaxM2, {{"<minimax:tool_call>"}}},
      {ToolCallFormat::miniCPM5, {{"<function name=\"", "<param name=\""}}},
      {ToolCallFormat::gemma4, {{"<|tool_call>", "<tool_call|>"}}},
      {ToolCallFormat::gemma, {{"<start_function_call>"}}},
      {ToolCallFormat::glm4, {{"<arg_key>"}}},
      {ToolCallFormat::lfm2, {{"<|tool_list_start|>"}}},
      {ToolCallFormat::xmlFunction, {{"<tool_call>\n<function="}, {"<tool_call>\\n<function="}}},
      {ToolCallFormat::kimiK2, {{"<|tool_calls_section_begin|>"}}},
      {ToolCallFormat::mistral, {{"[TOOL_CALLS]"}}},
      {ToolCallFormat::json, {{"<tool_call>", "tool_call.name"}}},
  };
  return table;
}

/// The whole file, or nothing when it is missing or cannot be read.
std::optional<std::string> readWhole(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
  } catch (const std::exception&) {
    return std::nullopt; // too large to hold counts as unreadable
  }
}

/// The template text of a "chat_template" value: a string, or a list of name-and-template objects
/// ("tool_use" before "default"). Anything else fails the decoding of the whole file.
struct ChatTemplateValue {
  bool decoded = false;
  std::optional<std::string> text;
};

ChatTemplateValue decodeChatTemplate(const DynamicValue& c) {
  if (c.is_string()) return {true, c.get<std::string>()};
  if (!c.is_array()) return {};
  std::optional<std::string> toolUse, fallback;
  for (const auto& e : c) {
    if (!e.is_object()) return {};
    auto n = e.find("name");
    auto tpl = e.find("template");
    if (n == e.end() || !n->is_string() || tpl == e.end() || !tpl->is_string()) return {};
    if (!toolUse && n->get<std::string>() == "tool_use") toolUse = tpl->get<std::string>();
    if (!fallback && n->get<std::string>() == "default") fallback = tpl->get<std::string>();
  }
  return {true, toolUse ? toolUse : fallback};
}
} // namespace

TokenizerToolCallConfiguration::TokenizerToolCallConfiguration(const std::filesystem::path& directory) {
  // The configuration file counts only when its two keys decode: a "tool_parser_type" that is not a
  // string, or a "chat_template" that is neither a string nor a list of named templates, makes the
  // whole file count as absent, its parser type included.
  std::optional<std::string> configTemplate;
  if (auto data = readWhole(directory / "tokenizer_config.json")) {
    auto json = readJSONValue(*data);
    if (json && json->is_object()) {
      bool decoded = true;
      std::optional<std::string> parserType;
      if (auto t = json->find("tool_parser_type"); t != json->end() && !t->is_null()) {
        if (t->is_string()) parserType = t->get<std::string>();
        else decoded = false;
      }
      if (auto c = json->find("chat_template"); decoded && c != json->end() && !c->is_null()) {
        auto value = decodeChatTemplate(*c);
        decoded = value.decoded;
        configTemplate = std::move(value.text);
      }
      if (decoded) toolParserType = std::move(parserType);
      else configTemplate.reset();
    }
  }
  if (configTemplate) chatTemplate = std::move(configTemplate);
  else if (auto file = readWhole(directory / "chat_template.jinja"); file && text::validUTF8(*file) == *file)
    chatTemplate = std::move(*file); // a file that is not UTF-8 text holds no template
}

std::optional<ToolCallFormat> inferredToolCallFormat(std::string_view chatTemplate) {
  for (const auto& s : signatures())
    if (s.matches(chatTemplate)) return s.format;
  return std::nullopt;
}

std::optional<ToolCallFormat> resolvedToolCallFormat(const std::filesystem::path& directory,
                                                     std::optional<ToolCallFormat> modelFormat) {
  TokenizerToolCallConfiguration config(directory);
  if (config.toolParserType)
    if (auto f = toolCallFormatForParserType(*config.toolParserType)) return f;
  if (!config.chatTemplate) return modelFormat;
  auto inferred = inferredToolCallFormat(*config.chatTemplate);
  if (!inferred) return modelFormat;
  if (modelFormat == ToolCallFormat::gptOSS || modelFormat == ToolCallFormat::zori) return modelFormat;
  if (modelFormat == ToolCallFormat::qwen35 &&
      (*inferred == ToolCallFormat::json || *inferred == ToolCallFormat::xmlFunction))
    return ToolCallFormat::qwen35;
  return inferred;
}

} // namespace pellucor

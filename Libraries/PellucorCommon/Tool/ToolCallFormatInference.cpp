// Settling a model's tool-call format from its tokenizer configuration and chat template.
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"

#include <fstream>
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

/// The whole file when it exists, is a regular file and is within the size cap.
std::optional<std::string> readCapped(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > TokenizerToolCallConfiguration::maximumFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(static_cast<size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
  return data;
}
} // namespace

TokenizerToolCallConfiguration::TokenizerToolCallConfiguration(const std::filesystem::path& directory) {
  bool configPresent = false;
  std::optional<std::string> configTemplate;
  if (auto data = readCapped(directory / "tokenizer_config.json")) {
    auto json = readJSONValue(*data);
    if (json && json->is_object()) {
      configPresent = true;
      // A "tool_parser_type" of the wrong kind makes the file count as absent.
      if (auto t = json->find("tool_parser_type"); t != json->end() && !t->is_null()) {
        if (t->is_string()) toolParserType = t->get<std::string>();
        else configPresent = false;
      }
      if (auto c = json->find("chat_template"); configPresent && c != json->end() && !c->is_null()) {
        if (c->is_string()) {
          configTemplate = c->get<std::string>();
        } else if (c->is_array()) {
          // Entries that are not name-and-template objects are skipped (they do not hide the
          // rest of the file); "tool_use" wins over "default".
          std::optional<std::string> toolUse, fallback;
          for (const auto& e : *c) {
            if (!e.is_object()) continue;
            auto n = e.find("name");
            auto tpl = e.find("template");
            if (n == e.end() || !n->is_string() || tpl == e.end() || !tpl->is_string()) continue;
            if (!toolUse && n->get<std::string>() == "tool_use") toolUse = tpl->get<std::string>();
            if (!fallback && n->get<std::string>() == "default") fallback = tpl->get<std::string>();
          }
          configTemplate = toolUse ? toolUse : fallback;
        }
      }
      if (!configPresent) toolParserType.reset();
    }
  }
  if (configPresent && configTemplate) chatTemplate = std::move(configTemplate);
  else if (auto file = readCapped(directory / "chat_template.jinja")) chatTemplate = std::move(*file);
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

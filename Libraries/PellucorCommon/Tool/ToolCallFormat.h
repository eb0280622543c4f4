#pragma once
// The tool-call dialects of the supported model families.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellucor {

class ToolCallParser;

enum class ToolCallFormat {
  json, lfm2, xmlFunction, qwen35, glm4, gemma, gemma4, kimiK2, minimaxM2, miniCPM5, zori, mistral, llama3, gptOSS
};

inline constexpr std::array<ToolCallFormat, 14> allToolCallFormats = {
    ToolCallFormat::json,   ToolCallFormat::lfm2,      ToolCallFormat::xmlFunction, ToolCallFormat::qwen35,
    ToolCallFormat::glm4,   ToolCallFormat::gemma,     ToolCallFormat::gemma4,      ToolCallFormat::kimiK2,
    ToolCallFormat::minimaxM2, ToolCallFormat::miniCPM5, ToolCallFormat::zori,      ToolCallFormat::mistral,
    ToolCallFormat::llama3, ToolCallFormat::gptOSS};

/// The wire name of a format ("qwen3_5", "gpt_oss", ...).
std::string_view rawValue(ToolCallFormat format);
/// Exact, case-sensitive reading of a wire name.
std::optional<ToolCallFormat> toolCallFormat(std::string_view rawValue);
/// The lenient mapping of a tokenizer's "tool_parser_type" (lower-cased first).
std::optional<ToolCallFormat> toolCallFormatForParserType(std::string_view parserType);
/// The dialect's text parser with its markers and flags.
std::unique_ptr<ToolCallParser> createParser(ToolCallFormat format);
/// True for the frame protocols decoded at token level.
inline bool isFrameProtocol(ToolCallFormat f) { return f == ToolCallFormat::zori || f == ToolCallFormat::gptOSS; }

/// The format of the first marker signature that a chat template matches.
std::optional<ToolCallFormat> inferredToolCallFormat(std::string_view chatTemplate);

/// What a model directory says about tool calls: "tokenizer_config.json" and "chat_template.jinja".
struct TokenizerToolCallConfiguration {
  std::optional<std::string> chatTemplate;
  std::optional<std::string> toolParserType;
  /// Reads the two files whole; never fails.
  explicit TokenizerToolCallConfiguration(const std::filesystem::path& directory);
};

/// Settles a model's format from its directory and the format its model type declares.
std::optional<ToolCallFormat> resolvedToolCallFormat(const std::filesystem::path& tokenizerDirectory,
                                                     std::optional<ToolCallFormat> modelFormat);

} // namespace pellucor

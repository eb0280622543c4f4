#pragma once
#include <optional>
#include <string_view>

namespace skerrow {

/// The chat dialect of a model family, detected from its vocabulary.
enum class ChatDialect { gemma, chatml, flint };
/// The two ChatML families.
enum class ChatMLFamily { qwen, lfm };

inline std::string_view rawValue(ChatDialect d) {
  return d == ChatDialect::gemma ? "gemma" : d == ChatDialect::chatml ? "chatml" : "flint";
}
inline std::optional<ChatDialect> chatDialectFromRaw(std::string_view s) {
  if (s == "gemma") return ChatDialect::gemma;
  if (s == "chatml") return ChatDialect::chatml;
  if (s == "flint") return ChatDialect::flint;
  return std::nullopt;
}

}  // namespace skerrow

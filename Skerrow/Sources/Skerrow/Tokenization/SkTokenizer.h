#pragma once
// The streaming engine's tokenizer: a library tokenizer plus the chat dialect, the special
// tokens the engine relies on, and the dialects' prompt renderers.
#include "Skerrow/Tokenization/ChatDialect.h"
#include "Skerrow/Tokenization/JSONValue.h"
#include "Skerrow/Tokenization/SkTokenizerError.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tokenizers { class Tokenizer; }

namespace skerrow {

class SkTokenizer {
public:
  enum class Role { system, developer, user, assistant, tool };

  struct HistoricalToolCall {
    std::string id;
    std::string name;
    JSONValue arguments;
    bool operator==(const HistoricalToolCall&) const = default;
  };

  struct Message {
    Role role = Role::user;
    std::optional<std::string> content;
    std::vector<HistoricalToolCall> toolCalls;
    std::optional<std::string> toolCallID;
    std::optional<std::string> name;
    Message() = default;
    Message(Role r, std::string c) : role(r), content(std::move(c)) {}
    Message(Role r, std::optional<std::string> c, std::vector<HistoricalToolCall> calls,
            std::optional<std::string> callID, std::optional<std::string> toolName)
        : role(r), content(std::move(c)), toolCalls(std::move(calls)), toolCallID(std::move(callID)),
          name(std::move(toolName)) {}
    bool operator==(const Message&) const = default;
  };

  struct FunctionDefinition {
    std::string name;
    std::string description;
    JSONValue parameters;
    bool operator==(const FunctionDefinition&) const = default;
  };

  struct ResolvedSpecialTokens {
    int32_t bosID = 0;
    std::optional<int32_t> bosPrefixID;
    int32_t eosID = 0, padID = 0, endOfTurnID = 0;
    int32_t toolCallStartID = 0, toolCallEndID = 0, toolResponseID = 0, toolResponseEndID = 0;
    int32_t channelStartID = 0, channelEndID = 0;
    std::optional<int32_t> thinkStartID, thinkEndID;
    std::unordered_set<int32_t> stopTokenIDs;
    int64_t vocabSize = 0;
  };

  /// The hub repository whose tokenizer is used when nothing local is found.
  static constexpr const char* modelID = "google/gemma-4-26B-A4B-it";
  static constexpr const char* chatTemplateIdentity = "gemma4-it-text-no-tools-v1";
  static constexpr const char* toolChatTemplateIdentity = "gemma4-it-tools-jinja-v1";

  /// Detects the dialect and resolves the special tokens; throws SkTokenizerError.
  explicit SkTokenizer(std::shared_ptr<const tokenizers::Tokenizer> tokenizer);

  // Loading. Each distinct folder (or hub id) is loaded once per process; concurrent loads of
  // one source share the work, and a failed load is retried by the next call.
  /// The model directory's "tokenizer" folder, else $SKERROW_TOKENIZER_DIR, else the hub tokenizer.
  static SkTokenizer load(const std::filesystem::path& modelDirectory,
                          const std::map<std::string, std::string>& environment);
  static SkTokenizer loadFrom(const std::filesystem::path& folder);
  /// The hub tokenizer of `modelID`, through the loader set with `setPretrainedLoader`.
  static SkTokenizer loadPretrained();
  static std::optional<std::filesystem::path> tokenizerFolder(const std::filesystem::path& modelDirectory,
                                                              const std::map<std::string, std::string>& environment);
  /// How a hub repository id becomes a library tokenizer (the application installs the hub
  /// client's); without one, a pretrained load fails with a clear message.
  using PretrainedLoader = std::function<std::shared_ptr<const tokenizers::Tokenizer>(const std::string& repoID)>;
  static void setPretrainedLoader(PretrainedLoader loader);

  std::vector<int32_t> encode(std::string_view text, bool addBOS) const;
  std::string decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const;

  // Chat rendering (thinking off) and continuations.
  std::string applyChatTemplate(const std::vector<Message>& messages) const;
  static std::string flintPrompt(const std::vector<std::pair<std::string, std::string>>& turns,
                                 const std::string& system);
  std::vector<int32_t> encodeToolChat(const std::vector<Message>& messages,
                                      const std::vector<FunctionDefinition>& tools) const;
  std::vector<int32_t> encodeTextContinuation(const std::string& userContent) const;
  std::vector<int32_t> encodeToolResultContinuation(const std::vector<Message>& cachedMessages,
                                                    const Message& assistant,
                                                    const std::vector<Message>& incomingMessages,
                                                    const std::vector<FunctionDefinition>& tools) const;

  std::unordered_set<int32_t> structuralMarkerIDs() const;

  ChatDialect dialect;
  std::optional<ChatMLFamily> chatMLFamily;
  int32_t bosID, eosID, padID, endOfTurnID;
  int32_t toolCallStartID, toolCallEndID, toolResponseID, toolResponseEndID;
  int32_t channelStartID, channelEndID;
  std::optional<int32_t> thinkStartID, thinkEndID;
  std::unordered_set<int32_t> stopTokenIDs;
  int64_t vocabSize;
  std::unordered_set<int32_t> specialTokenIDs;
  std::optional<int32_t> bosPrefixID;
  std::shared_ptr<const tokenizers::Tokenizer> tokenizer;

private:
  std::string gemmaChatTemplate(const std::vector<Message>& messages) const;
  std::string chatMLChatTemplate(const std::vector<Message>& messages) const;
  std::string flintChatTemplate(const std::vector<Message>& messages) const;
  std::string chatMLGenerationPrompt() const;
};

/// Every index at which `pattern` starts in `items`, ascending (overlaps included).
std::vector<size_t> subsequenceStartIndices(const std::vector<int32_t>& items, const std::vector<int32_t>& pattern);

}  // namespace skerrow

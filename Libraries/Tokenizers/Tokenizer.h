#pragma once
#include "Tokenizers/Value.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simdjson { struct padded_string; }

namespace tokenizers {

class ChatTemplate;
class Normalizer;
class PreTokenizer;
class Model;
class PostProcessor;
class Decoder;
class AddedVocabulary;
class Regex;

/// How a chat is rendered through the chat template.
struct ChatTemplateOptions {
    bool addGenerationPrompt = true;    ///< end with the assistant's opening
    bool continueFinalMessage = false;  ///< leave the last message open for the model to continue
    std::string templateName;           ///< a named template; empty: "tool_use" when tools are given and
                                        ///< the tokenizer has one, else "default"
};

/// A tokenizer read from a model's hub tokenizer files: encoding and decoding, vocabulary
/// look-ups, the named special tokens and chat-template rendering. Immutable after loading
/// and safe to share between threads.
class Tokenizer {
public:
    /// Reads the tokenizer files of a local model folder: "tokenizer.json" (or, without it, a
    /// SentencePiece "tokenizer.model"), "tokenizer_config.json", "special_tokens_map.json",
    /// "chat_template.jinja", "chat_template.json" and "generation_config.json". Throws
    /// TokenizerFileError. A chat template that does not parse fails only when it is rendered.
    static std::shared_ptr<const Tokenizer> fromDirectory(const std::filesystem::path& directory);
    /// Builds a tokenizer from file contents held in memory (empty texts stand for absent files).
    static std::shared_ptr<const Tokenizer> fromFiles(std::string_view tokenizerJson,
                                                      std::string_view tokenizerConfigJson = {},
                                                      std::string_view chatTemplate = {},
                                                      std::string_view specialTokensMapJson = {},
                                                      std::string_view generationConfigJson = {});
    ~Tokenizer();

    /// Text to ids. Special-token texts written in `text` become their ids either way;
    /// `addSpecialTokens` adds the tokens of the post-processor (for example a BOS).
    std::vector<int64_t> encode(std::string_view text, bool addSpecialTokens = true) const;
    /// Ids to text; unknown ids are left out.
    std::string decode(std::span<const int64_t> ids, bool skipSpecialTokens = false) const;

    std::optional<int64_t> convertTokenToId(std::string_view token) const;
    std::optional<std::string> convertIdToToken(int64_t id) const;
    /// Whether the id is a special added token (left out by `decode` when asked).
    bool isSpecialToken(int64_t id) const;
    size_t vocabularySize() const;

    std::optional<std::string> bosToken() const { return bos; }
    std::optional<std::string> eosToken() const { return eos; }
    std::optional<std::string> unknownToken() const { return unk; }
    std::optional<std::string> padToken() const { return pad; }
    std::optional<int64_t> bosTokenId() const;
    std::optional<int64_t> eosTokenId() const;
    /// The end-of-sequence ids: those of "generation_config.json" when it names any, else the
    /// id of `eosToken`.
    std::vector<int64_t> eosTokenIds() const;

    /// Whether a chat template is present (under `name`, or any when `name` is empty).
    bool hasChatTemplate(std::string_view name = {}) const;
    std::vector<std::string> chatTemplateNames() const;
    /// Renders a chat through the chat template. `messages` is a list of maps ("role",
    /// "content", ...); `tools` a list of tool declarations or undefined (the template then sees
    /// none, as on the hub); `additionalContext`
    /// a map of extra template variables or undefined. Throws MissingChatTemplateError when
    /// there is no template, TemplateError when rendering fails.
    std::string renderChatTemplate(const Value& messages, const Value& tools = {},
                                   const Value& additionalContext = {},
                                   const ChatTemplateOptions& options = {}) const;
    /// `renderChatTemplate`, then encodes the prompt without adding special tokens.
    std::vector<int64_t> applyChatTemplate(const Value& messages, const Value& tools = {},
                                           const Value& additionalContext = {},
                                           const ChatTemplateOptions& options = {}) const;

private:
    Tokenizer();
    void loadTokenizerJson(const simdjson::padded_string& json);
    void loadSentencePiece(const std::string& model, std::string_view configJson);
    void loadConfig(std::string_view configJson, std::string_view chatTemplate, std::string_view specialMapJson,
                    std::string_view generationJson);
    void readConfig(std::string_view configJson, std::string_view chatTemplate, std::string_view specialMapJson,
                    std::string_view generationJson);
    void encodeSegment(std::string text, bool startsText, std::vector<int32_t>& out) const;

    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> preTokenizer;
    std::unique_ptr<Model> model;
    std::unique_ptr<PostProcessor> postProcessor;
    std::unique_ptr<Decoder> decoder;
    std::unique_ptr<AddedVocabulary> added;
    const Regex* byteLevelSplit = nullptr; // set when the fast byte-level path applies
    std::optional<std::string> bos, eos, unk, pad;
    std::vector<int64_t> generationEosIds;
    Value specialTokenVariables = Value::map();
    std::map<std::string, std::shared_ptr<const ChatTemplate>, std::less<>> templates; // null: did not parse
    std::map<std::string, std::string, std::less<>> templateErrors;
};

} // namespace tokenizers

/*
 * Writes tiny tokenizers to disk and checks that the loaded objects answer token lookups and
 * render chat prompts from those files. The loader gets a directory holding tokenizer.json and
 * tokenizer_config.json. One directory has a chat template and the other has none, so a single
 * vocabulary serves both the rendering and the failure case.
 */
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorCommon/Reasoning/ReasoningDelimiterTokens.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace pellucor;
namespace fs = std::filesystem;

namespace {

fs::path writeTokenizer(const std::string& name, bool withTemplate) {
    fs::path dir = fs::path(BRINDLE_BINARY_DIR) / "pellucor-tokenizers" / name;
    fs::create_directories(dir);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file.
    std::ofstream(dir / "tokenizer.json") << R"({
      "added_tokens": [
        {"id": 10, "content": "<think>", "lstrip": false, "rstrip": false, "normalized": false, "special": true, "single_word": false},
        {"id": 11, "content": "</think>", "lstrip": false, "rstrip": false, "normalized": false, "special": true, "single_word": false},
        {"id": 12, "content": "</s>", "lstrip": false, "rstrip": false, "normalized": false, "special": true, "single_word": false}],
      "pre_tokenizer": {"type": "WhitespaceSplit"},
      "model": {"type": "WordLevel", "vocab": {"<unk>": 0, "user": 1, "hello": 2, "assistant": 3, ":": 4}, "unk_token": "<unk>"}})";
    nlohmann::json config{{"eos_token", "</s>"}, {"unk_token", "<unk>"}};
    if (withTemplate)
        config["chat_template"] = "{% for m in messages %}{{ m.role }} : {{ m.content }} {% endfor %}"
                                  "{% if enable_thinking %}<think>{% endif %}";
    std::ofstream(dir / "tokenizer_config.json") << config.dump();
    return dir;
}

} // namespace

TEST(HuggingFaceTokenizerLoader, ForwardsToTheTokenizerLibrary) {
    auto tokenizer = HuggingFaceTokenizerLoader().load(writeTokenizer("with-template", true));
    EXPECT_EQ(tokenizer->singleTokenID("<think>"), 10);
    EXPECT_EQ(tokenizer->singleTokenID("nothing"), std::nullopt); // the unknown token does not count
    EXPECT_EQ(tokenizer->eosTokenId(), 12);
    // Succeeds because both think tags are single added tokens in the file.
    EXPECT_TRUE(ReasoningDelimiterTokens::make(ReasoningConfig::thinkTagsWithEnableThinking(), *tokenizer));
    nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "hello"}}});
    nlohmann::json context{{"enable_thinking", true}};
    auto ids = tokenizer->applyChatTemplate(messages, nullptr, &context);
    // The template renders user : hello <think>, which splits into 1, 4, 2 and the added token 10.
    EXPECT_EQ(ids, (std::vector<TokenId>{1, 4, 2, 10}));

    // Loading works without a template; only applying one fails.
    auto bare = HuggingFaceTokenizerLoader().load(writeTokenizer("without-template", false));
    try {
        bare->applyChatTemplate(messages);
        FAIL();
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerError::Kind::missingChatTemplate);
    }
}

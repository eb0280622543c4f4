// Cases where the tokenizer or the chat-template renderer once disagreed with the hub's own
// libraries on real model files, against the answers those libraries gave
// (fixtures/make_oracle_cases.py writes fixtures/oracle_cases.json).
#include "Fixtures.h"

#include "Tokenizers/ChatTemplate.h"
#include "Tokenizers/TokenizerError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tokenizers;
using namespace tokenizers::testing;

namespace {

// Ordered: the messages' key order is what templates that walk a message's items see.
const nlohmann::ordered_json& oracle() {
    static const nlohmann::ordered_json j = nlohmann::ordered_json::parse(readText(fixturePath("oracle_cases.json")));
    return j;
}

Value toValue(const nlohmann::ordered_json& j) { return Value::fromJson(j.dump()); }

// Normalizer and pre-tokenizer configurations of real tokenizer.json files (SmolLM2's
// digits-then-bytes, BERT's cleaning and accent stripping among them), seen through a word-level
// model that knows exactly the expected pieces.
TEST(OracleCases, PreTokenizersSplitAsTheHubLibraryDoes) {
    for (auto& c : oracle().at("pre_tokenizers")) {
        nlohmann::json vocab = {{"<unk>", 0}};
        for (auto& p : c.at("pieces"))
            if (!vocab.contains(p.get<std::string>())) vocab[p.get<std::string>()] = vocab.size();
        nlohmann::json json = {{"normalizer", nlohmann::json::parse(c.at("normalizer").dump())},
                               {"pre_tokenizer", nlohmann::json::parse(c.at("pre_tokenizer").dump())},
                               {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "<unk>"}}}};
        auto tok = Tokenizer::fromFiles(json.dump());
        std::vector<std::string> got;
        for (auto id : tok->encode(c.at("text").get<std::string>(), false)) got.push_back(*tok->convertIdToToken(id));
        EXPECT_EQ(got, c.at("pieces").get<std::vector<std::string>>())
            << c.at("normalizer").dump() << " " << c.at("pre_tokenizer").dump() << " on " << c.at("text");
    }
}

TEST(OracleCases, TemplatesRenderAsTheHubEnvironmentDoes) {
    for (auto& c : oracle().at("templates")) {
        auto source = c.at("source").get<std::string>();
        if (c.contains("error")) {
            EXPECT_THROW(ChatTemplate(source).render(toValue(c.at("context"))), TemplateError) << source;
            continue;
        }
        std::string got;
        try {
            got = ChatTemplate(source).render(toValue(c.at("context")));
        } catch (const std::exception& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, c.at("output").get<std::string>()) << source;
    }
}

// Whole conversations through `renderChatTemplate`: what the template is given (entries that
// are none left out, reasoning under both names, documents none) and the cut of a continued
// final message, against transformers' apply_chat_template.
TEST(OracleCases, ChatsRenderAsTransformersRendersThem) {
    auto tokenizerJson = readText(fixturePath("wordlevel_tokenizer.json"));
    for (auto& c : oracle().at("chats")) {
        nlohmann::json config = {{"chat_template", c.at("chat_template").get<std::string>()}};
        auto tok = Tokenizer::fromFiles(tokenizerJson, config.dump());
        ChatTemplateOptions options;
        options.addGenerationPrompt = c.value("add_generation_prompt", false);
        options.continueFinalMessage = c.value("continue_final_message", false);
        Value messages = toValue(c.at("messages"));
        std::string before = messages.toJson();
        if (c.contains("error")) {
            EXPECT_THROW(tok->renderChatTemplate(messages, {}, {}, options), TemplateError) << c.dump();
        } else {
            std::string got;
            try {
                got = tok->renderChatTemplate(messages, {}, {}, options);
            } catch (const std::exception& e) {
                got = std::string("error: ") + e.what();
            }
            EXPECT_EQ(got, c.at("output").get<std::string>()) << c.dump();
        }
        EXPECT_EQ(messages.toJson(), before) << "the caller's messages stay as they were";
    }
}

} // namespace

// Real models' tokenizer files, fetched into the hub cache at pinned commits, against what the
// hub's own libraries make of the same files (fixtures/make_hub_oracle.py writes
// fixtures/hub_oracle.json): ids and decodings from its tokenizers library over a table of hard
// texts, and chats rendered by transformers. Labelled `hub`: `ctest -LE hub` leaves them out.
#include "Fixtures.h"

#include "Hub/HubClient.h"
#include "Hub/HubEnvironment.h"
#include "Tokenizers/TokenizerError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

using namespace tokenizers;
using namespace tokenizers::testing;

namespace {

// Parsed on the first call and kept for the whole run, so the tests can hold references into it.
// The ordered type keeps the file's key order, which dump() then passes on to the messages and
// tools a template walks.
const nlohmann::ordered_json& oracle() {
    static const nlohmann::ordered_json j = nlohmann::ordered_json::parse(readText(fixturePath("hub_oracle.json")));
    return j;
}

// The model's tokenizer files (never its weights) at the commit the oracle read.
std::filesystem::path tokenizerFiles(const std::string& repo) {
    // at() throws for a repo the oracle doesn't list, and this happens outside the try below, so a
    // missing entry doesn't show up as a fetch failure.
    auto& model = oracle().at("models").at(repo);
    hub::HubClient client(hub::HubEnvironment::read().clientOptions());
    hub::SnapshotRequest request;
    request.repoID = repo;
    request.revision = model.at("revision").get<std::string>();
    for (auto& f : model.at("files")) request.patterns.push_back(f.get<std::string>());
    try {
        return client.snapshot(request);
    } catch (const std::exception& e) {
        // The files of a pinned commit already in the cache serve without the hub.
        request.localFilesOnly = true;
        // The second attempt reuses the same request and differs only in localFilesOnly. A folder
        // without tokenizer.json counts as a miss, and an exception here is dropped so that the
        // message below reports the first error.
        try {
            auto dir = client.snapshot(request);
            if (std::filesystem::exists(dir / "tokenizer.json")) return dir;
        } catch (const std::exception&) {
        }
        // ADD_FAILURE marks the test as failed but doesn't leave the function, which has to return
        // a path. The empty path tells the caller to stop.
        ADD_FAILURE() << "The tokenizer files of " << repo << " could not be fetched from the model hub or its cache ("
                      << e.what() << "). This test needs the hub; without it, run the other tests with: ctest -LE hub";
        return {};
    }
}

// The parameter is the repo id, used both to fetch the files and as the key under "models" in the
// oracle.
class HubOracle : public ::testing::TestWithParam<std::string> {};

TEST_P(HubOracle, EncodesAndDecodesAsTheHubLibrary) {
    auto dir = tokenizerFiles(GetParam());
    if (dir.empty()) return;
    auto tok = Tokenizer::fromDirectory(dir);
    auto& texts = oracle().at("texts");
    auto& cases = oracle().at("models").at(GetParam()).at("cases");
    // Cases and texts are paired by index alone, so a difference in length has to end the test
    // before the loop reads texts[i].
    ASSERT_EQ(cases.size(), texts.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string text = texts[i].get<std::string>();
        auto& c = cases[i];
        auto ids = tok->encode(text, true);
        EXPECT_EQ(showIds(ids), showIds(c.at("ids").get<std::vector<int64_t>>())) << "text: " << text;
        EXPECT_EQ(showIds(tok->encode(text, false)), showIds(c.at("plain").get<std::vector<int64_t>>())) << "text: " << text;
        // Both decodings start from the ids encoded with `true`, so special tokens added there are
        // part of what "decoded" and "skipped" are compared on.
        EXPECT_EQ(tok->decode(ids, false), c.at("decoded").get<std::string>()) << "text: " << text;
        EXPECT_EQ(tok->decode(ids, true), c.at("skipped").get<std::string>()) << "text: " << text;
    }
}

TEST_P(HubOracle, RendersChatsAsTransformers) {
    auto& model = oracle().at("models").at(GetParam());
    // A plain return makes the test pass rather than show as skipped, and it comes before any
    // files are fetched.
    if (!model.contains("chats")) return; // an encoder without a chat template
    auto dir = tokenizerFiles(GetParam());
    if (dir.empty()) return;
    auto tok = Tokenizer::fromDirectory(dir);
    // A date in the output would change from day to day, so the rest of its line is blanked:
    // "Today Date: abc\nHi" becomes "Today Date: X\nHi". Only the rendered text is rewritten, so
    // the stored output must already hold the X form.
    const std::regex date("Today Date: [^\n]*");
    for (auto& c : model.at("chats")) {
        auto& chat = oracle().at("chats").at(c.at("chat").get<std::string>());
        // Whatever else the chat holds besides messages and tools reaches the template as extra
        // variables, converted through JSON text.
        Value extra = Value::map();
        for (auto& [k, v] : chat.items())
            if (k != "messages" && k != "tools") extra.set(k, Value::fromJson(v.dump()));
        Value tools = chat.contains("tools") ? Value::fromJson(chat.at("tools").dump()) : Value();
        ChatTemplateOptions options;
        options.addGenerationPrompt = c.at("add_generation_prompt").get<bool>();
        options.continueFinalMessage = c.at("continue_final_message").get<bool>();
        Value messages = Value::fromJson(chat.at("messages").dump());
        // An error case has no output to compare. The exception must be a TemplateError; another
        // type fails the expectation.
        if (c.contains("error")) {
            EXPECT_THROW(tok->renderChatTemplate(messages, tools, extra, options), TemplateError) << c.dump();
            continue;
        }
        std::string got;
        try {
            got = std::regex_replace(tok->renderChatTemplate(messages, tools, extra, options), date, "Today Date: X");
        } catch (const std::exception& e) {
            // The exception becomes the text under comparison, so the failure shows its message
            // and the remaining chats still run.
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, c.at("output").get<std::string>()) << c.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Models, HubOracle,
                         ::testing::Values("HuggingFaceTB/SmolLM2-135M-Instruct", "HuggingFaceTB/SmolVLM-256M-Instruct",
                                           "HuggingFaceTB/SmolLM3-3B", "sentence-transformers/all-MiniLM-L6-v2",
                                           "google-t5/t5-small"),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "HuggingFaceTB/SmolLM3-3B" becomes "SmolLM3_3B". The owner is cut
                             // off, so two repos with the same last part would clash. Without a
                             // slash, npos + 1 wraps to 0 and the whole name is kept.
                             std::string name = info.param.substr(info.param.find('/') + 1);
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

} // namespace

// The tokenizer's public operations: special tokens, look-ups, decoding choices, chat-template
// selection and the companion files of a model folder, and clear errors for bad files.
#include "Fixtures.h"

#include "Tokenizers/TokenizerError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace tokenizers;
using namespace tokenizers::testing;

namespace {

// Checks names and ids in both directions on two fixtures that differ: qwen3 has neither a begin
// nor an unknown token, while gemma3 has both and puts the begin token in front when special
// tokens are asked for.
TEST(Tokenizer, NamedSpecialTokensAndLookups) {
    auto qwen = fixtureTokenizer("qwen3");
    SKIP_WITHOUT_FIXTURE(qwen, "qwen3");
    EXPECT_FALSE(qwen->bosToken());
    EXPECT_EQ(qwen->eosToken(), "<|im_end|>");
    EXPECT_EQ(qwen->eosTokenId(), 151645);
    EXPECT_FALSE(qwen->unknownToken());
    EXPECT_EQ(qwen->convertTokenToId("<|im_start|>"), 151644);
    EXPECT_EQ(qwen->convertTokenToId("<think>"), 151667);
    EXPECT_EQ(qwen->convertIdToToken(151644), "<|im_start|>");
    EXPECT_EQ(qwen->convertTokenToId("Hello"), 9707);
    EXPECT_EQ(qwen->convertIdToToken(9707), "Hello");
    // A missing token, a negative id and an id far past the vocabulary all give an empty result,
    // with no exception and no substitute.
    EXPECT_FALSE(qwen->convertTokenToId("no such token"));
    EXPECT_FALSE(qwen->convertIdToToken(-1));
    EXPECT_FALSE(qwen->convertIdToToken(1'000'000'000));
    EXPECT_TRUE(qwen->isSpecialToken(151644));
    EXPECT_FALSE(qwen->isSpecialToken(9707));

    auto gemma = fixtureTokenizer("gemma3");
    SKIP_WITHOUT_FIXTURE(gemma, "gemma3");
    EXPECT_EQ(gemma->bosToken(), "<bos>");
    EXPECT_EQ(gemma->bosTokenId(), 2);
    EXPECT_EQ(gemma->unknownToken(), "<unk>");
    // The second argument decides whether the begin id 2 is added; the text is the same in both
    // calls.
    EXPECT_EQ(gemma->encode("hi", true).front(), 2);
    EXPECT_NE(gemma->encode("hi", false).front(), 2);
}

TEST(Tokenizer, DecodeSkipsSpecialTokensAndMarksCutCharacters) {
    auto qwen = fixtureTokenizer("qwen3");
    SKIP_WITHOUT_FIXTURE(qwen, "qwen3");
    // Special tokens written out in the text are recognised even with the second argument false,
    // which only leaves out the ones the tokenizer would add itself. Decoding can therefore drop
    // them by id.
    auto ids = qwen->encode("<|im_start|>user\nhi 🙂<|im_end|>", false);
    EXPECT_EQ(qwen->decode(ids, false), "<|im_start|>user\nhi 🙂<|im_end|>");
    EXPECT_EQ(qwen->decode(ids, true), "user\nhi 🙂");
    // A character spread over several byte-level tokens: a cut inside it decodes to U+FFFD at the end.
    auto emoji = qwen->encode("\U00013000", false); // a rare hieroglyph: several byte tokens
    // With a single token, dropping the last one would leave nothing, and the cut would not fall
    // inside the character.
    ASSERT_GT(emoji.size(), 1u);
    std::vector<int64_t> head(emoji.begin(), emoji.end() - 1);
    std::string text = qwen->decode(head, false);
    // Guards the subtraction below: on a shorter text, size() - 3 would wrap around and substr
    // would throw. U+FFFD takes three bytes in UTF-8.
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 3), "\xEF\xBF\xBD");
    // Ids outside the vocabulary are left out.
    EXPECT_EQ(qwen->decode(std::vector<int64_t>{9707, -5, 99'999'999}, false), "Hello");
}

TEST(Tokenizer, AppliesChatTemplateWithToolsAndExtraContext) {
    auto qwen = fixtureTokenizer("qwen3");
    SKIP_WITHOUT_FIXTURE(qwen, "qwen3");
    Value messages = Value::list({Value::map({{"role", "user"}, {"content", "Hi"}})});
    // The third argument adds variables the template can read. Here enable_thinking = false makes
    // it end the prompt with an empty, already closed think block.
    std::string prompt = qwen->renderChatTemplate(messages, {}, Value::map({{"enable_thinking", false}}));
    EXPECT_EQ(prompt, "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
    auto ids = qwen->applyChatTemplate(messages, {}, Value::map({{"enable_thinking", false}}));
    // The rendered prompt already contains its special tokens as text, so applyChatTemplate must
    // match encoding it with none added; otherwise a model that adds a begin token would get it
    // twice.
    EXPECT_EQ(ids, qwen->encode(prompt, false));
    EXPECT_EQ(ids.front(), 151644);

    Value tools = Value::list({Value::map({{"type", "function"}, {"function", Value::map({{"name", "now"}, {"description", "Time"}})}})});
    std::string withTools = qwen->renderChatTemplate(messages, tools);
    // Fixes the exact JSON text of a tool: a space after each colon and comma, and keys in the
    // order they were given. Sorted keys would put "description" before "name" and change the
    // prompt the model sees.
    EXPECT_NE(withTools.find("<tools>\n{\"type\": \"function\", \"function\": {\"name\": \"now\", \"description\": \"Time\"}}\n</tools>"), std::string::npos);

    ChatTemplateOptions noPrompt;
    // The default is true, as the first prompt above shows by ending in an assistant turn. Turned
    // off, the text stops after the user's message.
    noPrompt.addGenerationPrompt = false;
    EXPECT_EQ(qwen->renderChatTemplate(messages, {}, {}, noPrompt), "<|im_start|>user\nHi<|im_end|>\n");
}

TEST(Tokenizer, MissingChatTemplateIsItsOwnError) {
    auto llama2 = fixtureTokenizer("llama2");
    SKIP_WITHOUT_FIXTURE(llama2, "llama2");
    EXPECT_FALSE(llama2->hasChatTemplate());
    Value messages = Value::list({Value::map({{"role", "user"}, {"content", "Hi"}})});
    // Written as try and catch, since the message is checked as well as the type. An exception of
    // another type is not caught here and fails the test.
    try {
        llama2->applyChatTemplate(messages);
        FAIL() << "expected MissingChatTemplateError";
    } catch (const MissingChatTemplateError& e) {
        EXPECT_STREQ(e.what(), "This tokenizer does not have a chat template.");
    }
    // The missing template affects rendering alone; the same object still encodes.
    EXPECT_FALSE(llama2->encode("still encodes", true).empty());
}

// A scratch folder for one test, emptied on construction and removed on destruction, also when a
// failed ASSERT leaves the test early. The path is built from the run's seed and the test's name,
// so create it inside a running test, where current_test_info() is not null. Use one per test and
// don't copy it: a second object would have the same path and clear or delete the first one's
// files.
class TempDir {
public:
    TempDir() {
        path = std::filesystem::path(BRINDLE_BINARY_DIR) / "tokenizer-tests" / std::to_string(::testing::UnitTest::GetInstance()->random_seed()) /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    // Binary mode keeps line ends as given. The temporary stream closes before the method returns,
    // so the file can be read straight away, and writing a name again replaces its old content.
    void write(const std::string& name, const std::string& text) const { std::ofstream(path / name, std::ios::binary) << text; }
    std::filesystem::path path;
};

// Builds a folder step by step and loads it anew after each change, so that each load shows which
// file wins for a given setting.
TEST(Tokenizer, ReadsCompanionFilesOfAModelFolder) {
    TempDir dir;
    dir.write("tokenizer.json", readText(fixturePath("wordlevel_tokenizer.json")));
    // Uses the longer forms of both settings: the token as an object with a "content" member, and
    // the templates as a list of named entries.
    dir.write("tokenizer_config.json", R"({
        "eos_token": {"content": "mat", "special": true},
        "chat_template": [{"name": "default", "template": "D{{ messages | length }}"},
                          {"name": "tool_use", "template": "T{{ (tools or []) | length }}"}]})");
    // The end token differs from the one in the tokenizer config, so the checks can tell which
    // file it came from. The additional tokens mix a plain string with an object; both forms must
    // be read.
    dir.write("special_tokens_map.json", R"({"bos_token": "the", "eos_token": "cat", "additional_special_tokens": ["sat", {"content": "on"}]})");
    dir.write("generation_config.json", R"({"eos_token_id": [5, 6]})");
    auto tok = Tokenizer::fromDirectory(dir.path);
    EXPECT_EQ(tok->bosToken(), "the");       // only in the special-tokens map
    EXPECT_EQ(tok->eosToken(), "mat");       // the tokenizer config wins
    EXPECT_EQ(tok->eosTokenIds(), (std::vector<int64_t>{5, 6}));
    Value messages = Value::list({Value::map({{"role", "user"}, {"content", "x"}})});
    // With no name and no tools the "default" template is used, and one message gives "D1".
    // Passing tools switches to "tool_use" by itself, and two tools give "T2".
    EXPECT_EQ(tok->renderChatTemplate(messages), "D1");
    EXPECT_EQ(tok->renderChatTemplate(messages, Value::list({Value::map(), Value::map()})), "T2");
    ChatTemplateOptions named;
    // An explicit name overrides that choice: "tool_use" is rendered although no tools are passed,
    // so its count is 0. A name that is not in the list is an error and does not fall back to
    // "default".
    named.templateName = "tool_use";
    EXPECT_EQ(tok->renderChatTemplate(messages, {}, {}, named), "T0");
    named.templateName = "rag";
    EXPECT_THROW(tok->renderChatTemplate(messages, {}, {}, named), MissingChatTemplateError);

    // A chat_template.jinja file takes the place of the config's templates.
    dir.write("chat_template.jinja", "J{{ bos_token }}{{ messages[0].content }}{{ additional_special_tokens | join(',') }}\n");
    auto withFile = Tokenizer::fromDirectory(dir.path);
    // The pieces are "J", the begin token "the", the message content "x", and "sat,on" from the
    // additional tokens. The newline that ends the file does not appear in the output.
    EXPECT_EQ(withFile->renderChatTemplate(messages), "Jthexsat,on");

    // A generation file that does not parse is left out: the end-of-sequence id is the token's.
    dir.write("generation_config.json", "{ not json");
    auto withoutIds = Tokenizer::fromDirectory(dir.path);
    // Must hold before the dereference in the next check.
    ASSERT_TRUE(withoutIds->eosTokenId());
    EXPECT_EQ(withoutIds->eosTokenIds(), (std::vector<int64_t>{*withoutIds->eosTokenId()}));
}

TEST(Tokenizer, BadFilesFailWithClearErrors) {
    std::string good = readText(fixturePath("wordlevel_tokenizer.json"));
    // One broken input per row: a label for failure output, the tokenizer.json text, and a part of
    // the message that the error must contain.
    struct Case {
        const char* what;
        std::string json;
        const char* message;
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2), "Malformed tokenizer.json"},
        {"not an object", "[1, 2, 3]", "not a JSON object"},
        {"no model", R"({"added_tokens": []})", "no \"model\""},
        {"unknown model", R"({"model": {"type": "Magic", "vocab": {}}})", "Unsupported tokenizer model"},
        {"vocab of strings", R"({"model": {"type": "WordLevel", "vocab": {"a": "zero"}}})", "not an integer"},
        {"merge outside vocab", R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a c"]}})", "outside the vocabulary"},
        {"bad regex", R"({"model": {"type": "WordLevel", "vocab": {}}, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(a"}, "behavior": "Isolated"}})", "regular expression"},
        {"unknown normalizer", R"({"model": {"type": "WordLevel", "vocab": {}}, "normalizer": {"type": "Shout"}})", "Unsupported normalizer"},
        {"type not a string", R"({"model": {"type": "WordLevel", "vocab": {}}, "decoder": {"type": 7}})", "not a string"},
        // An added token's id is a whole number from 0 that a vocabulary may use; read as an int32
        // these wrapped to another token or to a negative id.
        {"added id negative", R"({"added_tokens": [{"id": -5, "content": "<x>"}], "model": {"type": "WordLevel", "vocab": {}}})",
         "added token id out of range"},
        {"added id 2^40", R"({"added_tokens": [{"id": 1099511627776, "content": "<x>"}], "model": {"type": "WordLevel", "vocab": {}}})",
         "added token id out of range"},
        {"added id 2^31", R"({"added_tokens": [{"id": 2147483648, "content": "<x>"}], "model": {"type": "WordLevel", "vocab": {}}})",
         "added token id out of range"},
        {"added without id", R"({"added_tokens": [{"content": "<x>"}], "model": {"type": "WordLevel", "vocab": {}}})",
         "added token id out of range"},
        {"template id negative",
         R"({"model": {"type": "WordLevel", "vocab": {"a": 0}}, "post_processor": {"type": "TemplateProcessing",
             "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
             "special_tokens": {"<s>": {"id": "<s>", "ids": [-3], "tokens": ["<s>"]}}}})",
         "special token id out of range"},
        {"roberta id 2^32", R"({"model": {"type": "WordLevel", "vocab": {"a": 0}}, "post_processor": {"type": "RobertaProcessing",
             "cls": ["<s>", 4294967296], "sep": ["</s>", 2]}})",
         "special token id out of range"},
    };
    // ADD_FAILURE, unlike FAIL, does not leave the function, so one file that loads by mistake
    // does not hide the results of the rows after it.
    for (auto& c : cases) {
        try {
            Tokenizer::fromFiles(c.json);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const TokenizerFileError& e) {
            // Compares a part of the message, which leaves the rest of the wording free to change.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // The second argument is the text of the tokenizer config. If it does not parse, or has a
    // wrongly typed value such as "special": "yes", loading fails as it does for a bad
    // tokenizer.json.
    EXPECT_THROW(Tokenizer::fromFiles(good, "{not json"), TokenizerFileError);
    EXPECT_THROW(Tokenizer::fromFiles(good, R"({"added_tokens_decoder": {"7": {"content": "x", "special": "yes"}}})"), TokenizerFileError);
    // A configuration's added token under a key that is no id a vocabulary may use is passed over.
    for (const char* key : {"-5", "2000000000"}) {
        // Both keys are whole numbers, one below 0 and one too large for a vocabulary. Loading
        // must succeed, with the entry's content left unknown to look-ups.
        auto passedOver = Tokenizer::fromFiles(
            good, std::string(R"({"added_tokens_decoder": {")") + key + R"(": {"content": "<odd>", "special": true}}})");
        EXPECT_FALSE(passedOver->convertTokenToId("<odd>")) << key;
    }
    // A template with a syntax error must not stop the tokenizer from loading or encoding; the
    // error is raised when a template is rendered.
    auto brokenTemplate = Tokenizer::fromFiles(good, R"({"chat_template": "{% if %}"})");
    EXPECT_EQ(brokenTemplate->encode("the cat", false), (std::vector<int64_t>{1, 2}));
    EXPECT_THROW(brokenTemplate->renderChatTemplate(Value::list()), TemplateError);

    TempDir dir;
    // Two separate cases: a folder that does not exist, and one that exists but is empty.
    EXPECT_THROW(Tokenizer::fromDirectory(dir.path / "missing"), TokenizerFileError);
    EXPECT_THROW(Tokenizer::fromDirectory(dir.path), TokenizerFileError); // no tokenizer.json
}

TEST(Tokenizer, AddedTokenOptions) {
    // lstrip/rstrip absorb the spaces around a token; single_word only matches whole words;
    // normalized tokens match after normalization.
    std::string json = R"({
      "added_tokens": [
        {"id": 10, "content": "<mask>", "lstrip": true, "rstrip": false, "normalized": false, "special": true, "single_word": false},
        {"id": 11, "content": "<end>", "lstrip": false, "rstrip": true, "normalized": false, "special": true, "single_word": false},
        {"id": 12, "content": "cat", "lstrip": false, "rstrip": false, "normalized": false, "special": false, "single_word": true},
        {"id": 13, "content": "dog", "lstrip": false, "rstrip": false, "normalized": true, "special": false, "single_word": false}],
      "normalizer": {"type": "Lowercase"},
      "pre_tokenizer": {"type": "WhitespaceSplit"},
      "model": {"type": "WordLevel", "vocab": {"<unk>": 0, "a": 1, "b": 2, "cats": 3, "x": 4}, "unk_token": "<unk>"}})";
    auto tok = Tokenizer::fromFiles(json);
    EXPECT_EQ(tok->encode("a   <mask> b", false), (std::vector<int64_t>{1, 10, 2}));
    EXPECT_EQ(tok->encode("a <end>   b", false), (std::vector<int64_t>{1, 11, 2}));
    // The first "cat" stands alone and becomes the added token 12. In "cats" a letter follows, so
    // single_word rejects the match and the whole word is looked up in the vocabulary as 3.
    EXPECT_EQ(tok->encode("cat cats", false), (std::vector<int64_t>{12, 3}));
    // Token 13 is stored as "dog" and marked normalized, so it is found once the text has been
    // lowercased.
    EXPECT_EQ(tok->encode("x DOG", false), (std::vector<int64_t>{4, 13}));
    // Skipping goes by the special flag, not by being an added token: 10 is dropped, while 12 is
    // added but not special and stays.
    EXPECT_EQ(tok->decode(std::vector<int64_t>{1, 10, 12}, true), "a cat");
}

} // namespace

namespace {

// Several threads encode and decode with one shared tokenizer at once, and their results are
// compared with ones computed beforehand on a single thread.
TEST(Tokenizer, SharedBetweenThreads) {
    auto qwen = fixtureTokenizer("qwen3");
    SKIP_WITHOUT_FIXTURE(qwen, "qwen3");
    std::vector<std::string> texts;
    for (int i = 0; i < 8; ++i) texts.push_back("thread " + std::to_string(i) + " says: naïve café, x = [1, 2, 3]; 🙂\n");
    std::vector<std::vector<int64_t>> expected;
    for (auto& t : texts) expected.push_back(qwen->encode(t, false));
    std::vector<std::thread> threads;
    // Threads count mismatches in an atomic instead of asserting, which leaves the one assertion
    // to the main thread.
    std::atomic<int> mismatches{0};
    // k is captured by value because the loop changes it while threads are already running; the
    // rest is shared by reference.
    for (size_t k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            for (int round = 0; round < 200; ++round) {
                // Each thread starts at its own offset, so in a given round the four work on
                // different texts: in round 6 they take 6, 7, 0 and 1.
                size_t i = (k + static_cast<size_t>(round)) % texts.size();
                if (qwen->encode(texts[i], false) != expected[i]) ++mismatches;
                if (qwen->decode(expected[i], false) != texts[i]) ++mismatches;
            }
        });
    // Joining first makes the count final and keeps the captured locals alive until no thread uses
    // them.
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace

// LoRA training data beyond plain text: conversations, tool conversations and prompt/completion
// pairs read from JSON lines (good and malformed records), tokenized through a small chat
// template, with only the assistant turns left as targets of the loss.
#include "DecoderTestSupport.h"

#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorLLM/Models/Llama.h"
#include "PellucorLLM/Training/LoRAData.h"
#include "PellucorLLM/Training/LoRATrain.h"
#include "Tensor/Random.h"
#include "Tokenizers/Tokenizer.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes `text` under the shared "lora-chat" scratch folder and returns the full path. The stream
// is a temporary, so it is flushed and closed at the end of its statement, before a caller opens
// the file. Binary mode keeps "\r\n" as given. A repeated name overwrites the earlier file, which
// the loop over bad records relies on.
fs::path scratchFile(const std::string& name, const std::string& text) {
  fs::path dir = testing::decoderScratch("lora-chat");
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << text;
  return dir / name;
}

// A word-level tokenizer whose template writes "<|role|> content <|end|>" per message, the tool
// names first, and "<|assistant|>" as the generation prompt. With `thinkOnLast`, the last
// assistant turn opens with "<think>" (a template that renders a turn differently once more
// messages follow it).
std::shared_ptr<Tokenizer> chatTokenizer(bool thinkOnLast = false) {
  // Ids follow the order of the list: "<unk>" is 0, "you" is 4, "fine" 5 and "thanks" 6. The batch
  // test spells out some of these numbers, so new words belong at the end of the list.
  json vocab = json::object();
  int id = 0;
  for (const char* w : {"<unk>", "hi", "how", "are", "you", "fine", "thanks", "weather", "sunny", "get_weather"})
    vocab[w] = id++;
  // Special tokens carry on from the same counter, so they take ids 10 to 16. The template builds
  // its markers from the role name, so each role used in a test needs its own token here to stay a
  // single known id.
  json added = json::array();
  for (const char* s : {"<|user|>", "<|assistant|>", "<|system|>", "<|tool|>", "<|end|>", "<|tools|>", "<think>"})
    added.push_back({{"id", id++}, {"content", s}, {"special", true}, {"lstrip", false}, {"rstrip", false},
                     {"normalized", false}, {"single_word", false}});
  json tokenizer{{"added_tokens", added},
                 {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
                 {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "<unk>"}}}};
  std::string think = thinkOnLast ? "{% if m.role == 'assistant' and loop.last %}<think> {% endif %}" : "";
  // Every piece ends in a space, so message words stay apart under the whitespace split. The final
  // assistant marker appears only when a generation prompt is asked for.
  std::string chatTemplate = "{% if tools %}<|tools|> {% for t in tools %}{{ t.name }} {% endfor %}{% endif %}"
                             "{% for m in messages %}<|{{ m.role }}|> " + think + "{{ m.content }} <|end|> {% endfor %}"
                             "{% if add_generation_prompt %}<|assistant|> {% endif %}";
  return std::make_shared<TokenizerBridge>(tokenizers::Tokenizer::fromFiles(tokenizer.dump(), "{}", chatTemplate));
}

// The target tokens of a sample, spelt.
std::vector<std::string> targetWords(const LoRATokens& t, const Tokenizer& tokenizer) {
  // `target` runs parallel to `tokens`, one flag per token, so the result keeps sequence order and
  // drops the context between turns.
  std::vector<std::string> words;
  for (size_t i = 0; i < t.tokens.size(); ++i)
    if (t.target[i]) words.push_back(*tokenizer.convertIdToToken(t.tokens[i]));
  return words;
}

// The literals join without a newline between them, so the whole conversation is one JSON line and
// can be put into a JSON lines file as it stands.
const char* kConversation =
    R"({"messages": [{"role": "system", "content": "hi"}, {"role": "user", "content": "how are you"},)"
    R"( {"role": "assistant", "content": "fine thanks"}, {"role": "user", "content": "weather"},)"
    R"( {"role": "assistant", "content": "sunny"}], "tools": [{"name": "get_weather"}]})";

TEST(LoRAChatData, ReadsEveryRecordFormatBesideText) {
  fs::path file = scratchFile("formats.jsonl", std::string("{\"text\": \"hi you\"}\n") +
                                                   R"({"messages": [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "fine"}]})" "\n" +
                                                   kConversation + "\n" +
                                                   R"({"prompt": "how are you", "completion": "fine thanks", "id": 3})" "\n"
                                                   "{\"id\": 4}\n"
                                                   R"({"text": "you", "messages": "ignored beside text"})" "\n");
  std::vector<LoRASample> samples = loadLoRASamples(file);
  // Six lines give five samples, because the record holding only "id" matches no format and is
  // skipped without an error.
  ASSERT_EQ(samples.size(), 5u);
  using F = LoRASample::Format;
  EXPECT_EQ(samples[0].format, F::text);
  EXPECT_EQ(samples[1].format, F::chat);
  EXPECT_EQ(samples[2].format, F::tools);
  EXPECT_EQ(samples[2].tools, json::parse(R"([{"name": "get_weather"}])"));
  EXPECT_EQ(samples[3].format, F::completions);
  // A prompt/completion pair is turned into a user message and an assistant message, so it can go
  // through the chat template like any conversation. The extra "id" leaves no trace.
  EXPECT_EQ(samples[3].messages, json::parse(R"([{"role": "user", "content": "how are you"},
                                                 {"role": "assistant", "content": "fine thanks"}])"));
  EXPECT_EQ(samples[4].text, "you");
  // The plain reader keeps reading only "text".
  EXPECT_EQ(loadLoRAData(file), (std::vector<std::string>{"hi you", "you"}));
  // Plain lines are text samples.
  EXPECT_EQ(loadLoRASamples(scratchFile("lines.txt", "hi\n\nyou\n")).size(), 2u);

  struct Bad {
    const char* record;
    const char* what;
  };
  // Message numbers in the errors count from 1. The record with a numeric "text" beside a valid
  // prompt and completion must still fail, which shows that "text" is looked at first.
  const Bad bad[] = {
      {R"({"messages": "hi"})", "\"messages\" must be a non-empty array"},
      {R"({"messages": []})", "\"messages\" must be a non-empty array"},
      {R"({"messages": [3]})", "message 1 is not an object"},
      {R"({"messages": [{"role": "user", "content": "hi"}, {"content": "x"}]})", "message 2 has no \"role\" string"},
      {R"({"messages": [{"role": "assistant", "content": 3}]})", "message 1: \"content\" must be a string, not number"},
      {R"({"messages": [{"role": "user", "content": "hi"}]})", "no assistant message to learn from"},
      {R"({"messages": [{"role": "assistant", "content": "hi"}], "tools": {"name": "x"}})", "\"tools\" must be an array of objects"},
      {R"({"prompt": "hi"})", "\"completion\" is missing"},
      {R"({"prompt": 1, "completion": "hi"})", "\"prompt\" must be a string, not number"},
      {R"({"text": 2, "prompt": "hi", "completion": "you"})", "\"text\" must be a string, not number"},
      {R"({"prompt": "hi", "completion": "you"} x)", "not valid JSON"},
  };
  for (const Bad& b : bad) {
    fs::path f = scratchFile("bad.jsonl", std::string("{\"text\": \"hi you\"}\r\n\n") + b.record + "\n");
    try {
      loadLoRASamples(f);
      // Reached only when the loader accepts the record. An exception of another type is not
      // caught here and fails the test by itself.
      ADD_FAILURE() << b.record;
    } catch (const LoRADataError& e) {
      EXPECT_EQ(e.kind, LoRADataError::Kind::malformedLine) << b.record;
      EXPECT_EQ(e.line, 3) << b.record;
      EXPECT_NE(std::string(e.what()).find(b.what), std::string::npos) << e.what();
    }
  }
}

TEST(LoRAChatData, OnlyAssistantTurnsAreTargets) {
  LoRASample conversation;
  conversation.format = LoRASample::Format::tools;
  json record = json::parse(kConversation);
  conversation.messages = record["messages"];
  conversation.tools = record["tools"];
  LoRASample completion;
  completion.format = LoRASample::Format::completions;
  completion.messages = json::parse(R"([{"role": "user", "content": "how are you"}, {"role": "assistant", "content": "fine thanks"}])");
  // Made from a copy, so dropping the tools and adding a last user turn leaves `conversation`
  // intact for the other cases.
  LoRASample endsWithUser = conversation;
  endsWithUser.format = LoRASample::Format::chat;
  endsWithUser.tools = nullptr;
  endsWithUser.messages.push_back({{"role", "user"}, {"content", "thanks"}});

  using Words = std::vector<std::string>;
  struct Case {
    const char* name;
    // A reference avoids copying the samples. The plain text case binds it to a temporary, whose
    // life the braced initialization extends to that of the array.
    const LoRASample& sample;
    bool thinkOnLast;
    Words targets;
  };
  // A turn's targets include its closing "<|end|>" but not its "<|assistant|>" marker. Plain text
  // has every token but the first as a target, since nothing comes before the first to predict it
  // from. In the rewritten case "fine thanks" opens with "<think>" only while it is the last
  // message, so its rendering there differs from the one in the full conversation.
  const Case cases[] = {
      {"tools", conversation, false, Words{"fine", "thanks", "<|end|>", "sunny", "<|end|>"}},
      {"completion", completion, false, Words{"fine", "thanks", "<|end|>"}},
      {"ends with a user turn", endsWithUser, false, Words{"fine", "thanks", "<|end|>", "sunny", "<|end|>"}},
      // An earlier turn that the template writes otherwise when it is last stays context.
      {"rewritten earlier turn", conversation, true, Words{"<think>", "sunny", "<|end|>"}},
      {"text", LoRASample("hi how are you"), false, Words{"how", "are", "you"}},
  };
  for (const Case& c : cases) {
    auto tokenizer = chatTokenizer(c.thinkOnLast);
    EXPECT_EQ(targetWords(tokenizeLoRASample(c.sample, *tokenizer), *tokenizer), c.targets) << c.name;
  }

  // In a batch the context targets are -1 and the loss counts only the assistant tokens.
  auto tokenizer = chatTokenizer();
  // The expected rows below depend on the batch keeping the order given here, which passing false
  // for the last argument does.
  LoRABatchIterator batches(std::vector<LoRASample>{completion, LoRASample("hi you")}, *tokenizer, 2, false);
  auto batch = batches.next();
  ASSERT_TRUE(batch);
  // Targets are the tokens shifted left by one: the nine tokens of the completion give eight
  // targets, five of context and three to learn. The second row has one real target, then zeros.
  const int32_t end = int32_t(*tokenizer->convertTokenToId("<|end|>")), fine = 5, thanks = 6, you = 4;
  // "<|user|> how are you <|end|> <|assistant|> fine thanks <|end|>" and "hi you" padded.
  EXPECT_EQ(batch->targets.toVector<int32_t>(),
            (std::vector<int32_t>{-1, -1, -1, -1, -1, fine, thanks, end, you, 0, 0, 0, 0, 0, 0, 0}));
  // Lengths count the tokens before the shift, so they are one more than the number of real
  // targets in an unmasked row.
  EXPECT_EQ(batch->lengths.toVector<int32_t>(), (std::vector<int32_t>{9, 2}));
  tensor::random::seed(1);
  // The vocabulary size of 32 must stay above the highest tokenizer id, which is 16.
  auto model = std::make_shared<LlamaModel>(LlamaConfiguration::decode(
      json{{"model_type", "llama"},   {"hidden_size", 16},        {"num_hidden_layers", 1},
           {"intermediate_size", 32}, {"num_attention_heads", 2}, {"num_key_value_heads", 1},
           {"rms_norm_eps", 1e-5},    {"vocab_size", 32},         {"tie_word_embeddings", true}}));
  testing::randomizeWeights(*model, false);
  auto [loss, count] = LoRATrain::loss(*model, batch->inputs, batch->targets, batch->lengths);
  // Three assistant tokens from the first row and "you" from the second make 4. The -1 entries and
  // the padding zeros are both left out.
  EXPECT_EQ(count.item<float>(), 4.0f);
  EXPECT_TRUE(std::isfinite(loss.item<float>()));

  // Without a chat template a conversation cannot be tokenized; training refuses it up front.
  auto plain = std::make_shared<TokenizerBridge>(tokenizers::Tokenizer::fromFiles(
      json{{"model", {{"type", "WordLevel"}, {"vocab", {{"<unk>", 0}, {"hi", 1}}}, {"unk_token", "<unk>"}}},
           {"pre_tokenizer", {{"type", "WhitespaceSplit"}}}}
          .dump()));
  EXPECT_THROW(LoRATrain::checkSamples({completion}, LoRATrainError::Dataset::train, *plain), TokenizerError);
}

} // namespace
} // namespace pellucor

// A real chat model end to end: SmolLM2-135M-Instruct from the hub cache, in float32 and in our
// own 8-bit and 4-bit conversions, answering five fixed conversations through the chat session
// the app uses (greedy). Each reply is held against fixtures/real_chat.json, which
// fixtures/make_real_chat.py makes with transformers (the float32 weights, or the weights
// dequantized from our converted files) and the hub's tokenizers: the prompt's token ids, the
// reply's tokens (all of them, up to the end token; the first `compared_tokens` at least), that
// the reply ends by itself at the end token, and the text shown, byte for byte.
#include "RealModels.h"

#include "Hub/Sha256.h"
#include "PellucorCommon/ChatSession/ChatSession.h"
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorCommon/Loading/ModelContext.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace pellucor;

namespace {

const json& fixture() {
  static const json value = [] {
    std::ifstream in(fs::path(BRINDLE_SOURCE_DIR) / "Tests/RealChat/fixtures/real_chat.json");
    if (!in) throw std::runtime_error("Tests/RealChat/fixtures/real_chat.json is missing");
    return json::parse(in);
  }();
  return value;
}

/// What one response showed the logit processors: its prompt and every token sampled (the loop
/// may sample one more step ahead of what it hands on).
struct Recording {
  std::mutex lock;
  std::vector<TokenId> prompt;
  std::vector<TokenId> sampled;
};

class Recorder final : public LogitProcessor {
public:
  explicit Recorder(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}
  void prompt(const tensor::Array& tokens) override {
    auto ids = tensor::reshape(tensor::asType(tokens, tensor::int64), {-1}).toVector<int64_t>();
    std::lock_guard guard(recording_->lock);
    recording_->prompt.assign(ids.begin(), ids.end());
  }
  tensor::Array process(const tensor::Array& logits) override { return logits; }
  void didSample(const tensor::Array& token) override {
    auto id = tensor::reshape(tensor::asType(token, tensor::int64), {-1}).toVector<int64_t>();
    std::lock_guard guard(recording_->lock);
    recording_->sampled.insert(recording_->sampled.end(), id.begin(), id.end());
  }
  std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<Recorder>(recording_); }

private:
  std::shared_ptr<Recording> recording_;
};

std::vector<TokenId> ids(const json& array) { return array.get<std::vector<TokenId>>(); }

std::string shown(const Tokenizer& tokenizer, TokenId id) {
  std::vector<TokenId> one{id};
  return json(tokenizer.decode(one, false)).dump();
}

/// The model folder of one precision: the float32 copy is made once per revision and kept; the
/// conversions are made again by every run, so they test today's converter.
fs::path modelFolder(const std::string& precision) {
  const json& f = fixture();
  const fs::path base = fs::path(BRINDLE_BINARY_DIR) / "real-chat" / f.at("revision").get<std::string>();
  const fs::path snapshot = realchat::fetchModel(f.at("repo"), f.at("revision"));
  const fs::path float32 = realchat::float32Copy(snapshot, base / "float32");
  if (precision == "float32") return float32;
  const int bits = precision == "q8" ? 8 : 4;
  return realchat::quantizedCopy(float32, base / (precision + "-" + std::to_string(::getpid())), bits);
}

/// Removes a folder when it goes out of scope (a conversion made for one run).
struct RemovedAtEnd {
  fs::path folder;
  ~RemovedAtEnd() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

class RealChat : public ::testing::TestWithParam<std::string> {};

TEST_P(RealChat, RepliesMatchTheReference) {
  const std::string precision = GetParam();
  const json& f = fixture();
  const json& reference = f.at("references").at(precision);
  fs::path folder;
  try {
    folder = modelFolder(precision);
  } catch (const realchat::HubUnavailable& error) {
    FAIL() << error.what();
  }
  RemovedAtEnd cleanup{precision == "float32" ? fs::path() : folder};
  std::string staleNote;
  for (const auto& [file, digest] : reference.at("weights").items()) {
    if (hub::sha256HexOfFile(folder / file) != digest.get<std::string>())
      staleNote = "\n(" + file + " differs from the file the fixture was made on: the conversion changed, so run "
                  "Tests/RealChat/fixtures/make_real_chat.py again if the change is meant)";
  }

  ModelContext context = LLMModelFactory::shared().load(ResolvedModelConfiguration::forDirectory(folder.string()),
                                                         HuggingFaceTokenizerLoader());
  const auto& tokenizer = *context.tokenizer;
  const auto compared = f.at("compared_tokens").get<size_t>();
  const auto& conversations = f.at("conversations");
  ASSERT_EQ(conversations.size(), reference.at("replies").size());
  for (size_t c = 0; c < conversations.size(); ++c) {
    const json& conversation = conversations[c];
    const json& expected = reference.at("replies")[c];
    SCOPED_TRACE(precision + ", conversation \"" + conversation.at("name").get<std::string>() + "\"");

    auto recording = std::make_shared<Recording>();
    ChatSession::Options options;
    if (conversation.contains("system")) options.instructions = conversation.at("system").get<std::string>();
    options.generateParameters.temperature = 0;
    options.generateParameters.maxTokens = f.at("max_tokens").get<int64_t>();
    options.components.logitProcessorFactory = [recording] { return std::make_unique<Recorder>(recording); };
    std::vector<Chat::Message> history;
    for (const auto& m : conversation.value("history", json::array()))
      history.push_back(m.at("role") == "user" ? Chat::Message::user(m.at("content"))
                                               : Chat::Message::assistant(m.at("content")));
    ChatSession session(context, std::move(history), std::move(options));

    std::string text;
    std::optional<GenerateCompletionInfo> info;
    auto stream = session.streamDetails(conversation.at("user").get<std::string>());
    while (auto event = stream.next()) {
      if (event->kind == Generation::Kind::chunk) text += event->text;
      if (event->kind == Generation::Kind::info) info = *event->info;
    }

    std::lock_guard guard(recording->lock);
    EXPECT_EQ(recording->prompt, ids(conversation.at("prompt_ids"))) << "the prompt's token ids";
    const auto want = ids(expected.at("tokens"));
    // The reply: what was sampled before the first end token, which must follow it.
    const auto& eos = context.configuration.eosTokenIds;
    const auto end = std::find_if(recording->sampled.begin(), recording->sampled.end(),
                                  [&](TokenId t) { return eos.count(t) > 0; });
    const std::vector<TokenId> got(recording->sampled.begin(), end);
    EXPECT_NE(end, recording->sampled.end()) << "no end token was sampled";
    size_t same = 0;
    while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
    if (same < std::min(got.size(), want.size())) {
      ADD_FAILURE() << "token " << same << " of the reply: ours " << got[same] << " " << shown(tokenizer, got[same])
                    << ", the reference's " << want[same] << " " << shown(tokenizer, want[same])
                    << " (its lead over the next candidate there: " << expected.at("gaps")[same].get<double>()
                    << "); the first " << same << " agree" << (same >= compared ? " (enough to pass the first check)" : "")
                    << staleNote;
    }
    EXPECT_GE(same, std::min(compared, want.size())) << "the first tokens of the reply" << staleNote;
    EXPECT_EQ(got.size(), want.size()) << "the reply's length in tokens" << staleNote;
    ASSERT_TRUE(expected.at("ended").get<bool>()) << "the fixture's reply must end by itself";
    ASSERT_TRUE(info.has_value()) << "the response gave no completion";
    EXPECT_EQ(info->stopReason, GenerateStopReason::stop) << "the reply must end at the end token, not the limit";
    EXPECT_EQ(text, expected.at("text").get<std::string>()) << "the text shown";
  }
}

INSTANTIATE_TEST_SUITE_P(SmolLM2, RealChat, ::testing::Values("float32", "q8", "q4"),
                         [](const auto& info) { return info.param; });

} // namespace

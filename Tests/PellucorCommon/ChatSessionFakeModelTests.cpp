// The chat session over fake models: the multi-token-prediction path drafts and answers at
// temperature 0 exactly as a plain session, across turns, and a drafter that needs greedy
// sampling falls back under sampling and says why; a block-diffusion model answers by its own
// path and refuses speculative decoding; a prompt that renders to nothing fails the turn; after a
// format's restart at a tool call the token record describes what the caches hold.
#include "FakeTokenizer.h"
#include "GenerationFakeModel.h"

#include "PellucorCommon/ChatSession/ChatSession.h"
#include "PellucorCommon/ChatSession/ChatTurn.h"
#include "PellucorCommon/Generation/MTPSpeculativeTokenIterator.h"
#include "PellucorCommon/Loading/ModelContainer.h"
#include "PellucorCommon/Loading/ModelContext.h"

#include <gtest/gtest.h>

namespace pellucor::testing {
namespace {

std::int64_t greedyAfter(const FakeLanguageModel& model, std::int64_t token, std::int64_t position) {
  int best = 0;
  for (int v = 1; v < model.vocabulary; ++v)
    if (model.logit(token, position, v) > model.logit(token, position, best)) best = v;
  return best;
}

// The fake model as an MTP target: asked to, it publishes one hidden state per position (its
// token and absolute position) and its cache's keys as the shared "full_attention" state.
class Target final : public FakeLanguageModel {
public:
  Target() : FakeLanguageModel(16, false) {}
  const char* kind() const override { return "FakeTarget"; }

  using FakeLanguageModel::forward;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                   const std::optional<LMOutputState>& state) override {
    const std::int64_t offset = caches.empty() ? 0 : caches[0]->offset();
    LMOutput out = FakeLanguageModel::forward(input, caches);
    LMOutputState next = state ? *state : LMOutputState();
    if (state && state->get(mtp::emitFlagKey).value_or(false)) {
      auto ids = tensor::asType(tensor::reshape(input.tokens, {-1}), tensor::float32).toVector<float>();
      std::vector<float> hidden;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        hidden.push_back(ids[i]);
        hidden.push_back(float(offset + std::int64_t(i)));
      }
      next.set(mtp::lastHiddenStatesKey, tensor::Array(hidden, {1, std::int64_t(ids.size()), 2}));
      if (!caches.empty()) {
        auto kv = caches[0]->currentKeyValues().value();
        next.set(mtp::sharedKVStatesKey, MTPSharedKV{{"full_attention", {kv.first, kv.second}}});
        next.set(mtp::sharedKVSourceIndicesKey, std::map<std::string, std::int64_t>{{"full_attention", 0}});
        next.set(mtp::sharedKVOffsetsKey, std::map<std::string, std::int64_t>{{"full_attention", caches[0]->offset()}});
      }
    }
    out.state = next;
    return out;
  }
  using FakeLanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>& state,
                        const PrefillParameters& prefill) override {
    if (!state || !state->get(mtp::emitFlagKey).value_or(false)) return FakeLanguageModel::prepare(input, caches, prefill);
    LMInput::Text all{tensor::expandDims(tensor::reshape(input.text.tokens, {-1}), 0), std::nullopt};
    return PrepareResult{std::nullopt, forward(all, caches, state)};
  }
};

// Drafts the target's greedy chain; needs greedy sampling.
class Drafter final : public MTPDrafterModel {
public:
  explicit Drafter(std::shared_ptr<Target> target) : target(std::move(target)) {}
  std::shared_ptr<Target> target;

  void validateCompatibility(const LanguageModel& model) const override {
    if (!dynamic_cast<const Target*>(&model))
      throw MTPDrafterCompatibilityError::incompatibleTarget("Drafter", "FakeTarget", model.typeName());
  }
  bool requiresGreedySampling() const override { return true; }
  tensor::Array draftBlock(LanguageModel&, const tensor::Array& lastToken, const tensor::Array&, const MTPSharedKV&,
                           const std::optional<tensor::Array>&, std::int64_t queryOffset, std::int64_t blockSize,
                           LogitSampler&) override {
    std::int64_t token = tensor::asType(tensor::reshape(lastToken, {-1}), tensor::int64).toVector<std::int64_t>().back();
    std::vector<std::int32_t> out;
    for (std::int64_t i = 0; i < blockSize - 1; ++i) {
      token = greedyAfter(*target, token, queryOffset + i);
      out.push_back(std::int32_t(token));
    }
    return tensor::Array(out, {1, blockSize - 1});
  }
};

// Renders each message as its role's index followed by its bytes folded into the 16-token
// vocabulary, then a generation marker.
class FoldingProcessor final : public UserInputProcessor {
public:
  LMInput prepare(const UserInput& input) const override {
    std::vector<std::int32_t> ids;
    for (const auto& message : input.prompt().chat) {
      ids.push_back(std::int32_t(message.role));
      for (unsigned char c : message.content) ids.push_back(std::int32_t(c % 16));
    }
    ids.push_back(15);
    return promptInput(ids);
  }
};

std::shared_ptr<ModelContainer> container(std::shared_ptr<Target> target) {
  auto tokenizer = FakeTokenizer::withBytes();
  ModelConfiguration configuration("test/fake-target");
  return ModelContainer::make(ModelContext(configuration, target, std::make_shared<FoldingProcessor>(), tokenizer));
}

struct Answer {
  std::string text;
  GenerateCompletionInfo info;
  std::string failure;
};

Answer ask(ChatSession& session, const std::string& content) {
  Answer answer;
  auto stream = session.streamDetails(content);
  try {
    while (auto event = stream.next()) {
      if (event->kind == Generation::Kind::chunk) answer.text += event->text;
      if (event->kind == Generation::Kind::info) answer.info = *event->info;
    }
  } catch (const std::exception& error) {
    answer.failure = error.what();
  }
  return answer;
}

TEST(ChatSessionFakeModels, MTPTurnsDraftGreedilyAndAnswerAsThePlainPath) {
  ChatSession::Options options;
  options.generateParameters.temperature = 0;
  options.generateParameters.maxTokens = 12;
  ChatSession plain(container(std::make_shared<Target>()), options);
  const auto plainFirst = ask(plain, "hello");
  const auto plainSecond = ask(plain, "again");

  auto target = std::make_shared<Target>();
  auto drafter = std::make_shared<MTPDrafterContainer>(MTPDrafterContext{ModelConfiguration("test/drafter"),
                                                                         std::make_shared<Drafter>(target)});
  options.speculativeDecoding = SpeculativeDecodingConfig::mtp(drafter, 3);
  ChatSession mtp(container(target), options);
  const auto first = ask(mtp, "hello");
  ASSERT_EQ(first.failure, "");
  EXPECT_EQ(first.text, plainFirst.text);
  EXPECT_FALSE(first.info.speculativeDecodingFallbackReason);
  EXPECT_GT(first.info.proposedDraftTokens.value_or(0), 0);
  const auto second = ask(mtp, "again");
  ASSERT_EQ(second.failure, "");
  EXPECT_EQ(second.text, plainSecond.text);
  EXPECT_GT(second.info.cachedPromptTokenCount, 0);
  EXPECT_FALSE(second.info.speculativeDecodingFallbackReason);

  // Under sampling the greedy-only drafter is set aside.
  mtp.generateParameters.temperature = 0.7f;
  const auto sampled = ask(mtp, "more");
  ASSERT_EQ(sampled.failure, "");
  EXPECT_EQ(sampled.info.speculativeDecodingFallbackReason, SpeculativeDecodingFallbackReason::unsupportedSampling);
}

// Denoises a canvas to the position-indexed tokens.
class Diffusion final : public BlockDiffusionLanguageModel {
public:
  std::int64_t diffusionCanvasLength() const override { return 8; }
  std::int64_t diffusionMaxDenoisingSteps() const override { return 4; }
  float diffusionEntropyBound() const override { return 0.5f; }
  std::int64_t diffusionVocabularySize() const override { return 32; }
  float diffusionConfidenceThreshold() const override { return 0.5f; }
  std::int64_t diffusionMinimumCanvasLength() const override { return 4; }
  std::string typeName() const override { return "Diffusion"; }
  std::vector<KVCachePtr> newCache(const GenerateParameters&) const override { return {std::make_shared<KVCacheSimple>()}; }
  void encode(std::int64_t n, std::vector<KVCachePtr>& caches) {
    auto kv = tensor::zeros({1, 1, n, 1});
    caches[0]->update(kv, kv);
  }
  void prepareDiffusion(const LMInput& input, std::vector<KVCachePtr>& caches, std::optional<std::int64_t>) override {
    encode(input.text.tokens.shape().back(), caches);
  }
  void acceptDiffusionTokens(const tensor::Array& tokens, std::vector<KVCachePtr>& caches, std::optional<std::int64_t>) override {
    encode(tokens.shape().back(), caches);
  }
  tensor::Array diffusionLogits(const tensor::Array& canvasTokens, std::vector<KVCachePtr>& caches,
                                const std::optional<tensor::Array>&) override {
    const auto length = canvasTokens.shape().back();
    const auto offset = caches[0]->offset();
    std::vector<float> values(std::size_t(length * 32), 0.0f);
    for (std::int64_t i = 0; i < length; ++i) values[std::size_t(i * 32 + 16 + (offset + i) % 16)] = 30.0f;
    return tensor::Array(values, {1, length, 32});
  }
};

// Renders every prompt to no token at all.
class SilentProcessor final : public UserInputProcessor {
public:
  LMInput prepare(const UserInput&) const override { return promptInput({}); }
};

TEST(ChatSessionFakeModels, BlockDiffusionAnswersAndRefusesSpeculativeDecoding) {
  ChatSession::Options options;
  options.generateParameters.temperature = 0;
  options.generateParameters.maxTokens = 8;
  auto tokenizer = FakeTokenizer::withBytes();
  auto diffusion = ModelContainer::make(
      ModelContext(ModelConfiguration("test/diffusion"), std::make_shared<Diffusion>(), std::make_shared<FoldingProcessor>(), tokenizer));
  ChatSession session(diffusion, options);
  const auto answer = ask(session, "hello");
  ASSERT_EQ(answer.failure, "");
  EXPECT_EQ(answer.info.generationTokenCount, 8);

  options.speculativeDecoding = SpeculativeDecodingConfig(container(std::make_shared<Target>()), 2);
  ChatSession speculative(diffusion, options);
  EXPECT_EQ(ask(speculative, "hello").failure,
            "Speculative decoding is only supported for autoregressive language models; Diffusion generates tokens "
            "with block diffusion.");
}

TEST(ChatSessionFakeModels, APromptThatRendersToNothingFailsTheTurn) {
  auto silent = ModelContainer::make(ModelContext(ModelConfiguration("test/silent"), std::make_shared<Target>(),
                                                  std::make_shared<SilentProcessor>(), FakeTokenizer::withBytes()));
  ChatSession session(silent);
  EXPECT_EQ(ask(session, "hello").failure, "The chat template produced no uncached tokens for generation.");
  // The failed round left the caches realized and the transcript as it was.
  EXPECT_EQ(session.cacheStatus().phase, KVCacheStatus::Phase::realized);
}

// Renders like FoldingProcessor, and an assistant message's tool calls as two filler tokens and
// the call control: the template writes the call otherwise (and longer) than the model did.
class CallRenderingProcessor final : public UserInputProcessor {
public:
  explicit CallRenderingProcessor(std::int32_t call) : call(call) {}
  std::int32_t call;
  LMInput prepare(const UserInput& input) const override {
    std::vector<std::int32_t> ids;
    for (const auto& message : input.prompt().chat) {
      ids.push_back(std::int32_t(message.role));
      for (unsigned char c : message.content) ids.push_back(std::int32_t(c % 16));
      if (message.tool && message.tool->calls()) ids.insert(ids.end(), {9, 9, call});
    }
    ids.push_back(15);
    return promptInput(ids);
  }
};

// Turn settings over the fake model as a Harmony checkpoint (its control tokens, the gpt-oss
// format and so its restart rule at "<|call|>"), sampling greedily.
struct HarmonyTurn {
  std::int32_t call;
  chatsession::TurnSettings settings;
};

HarmonyTurn harmonyTurn() {
  auto tokenizer = FakeTokenizer::withBytes();
  for (const char* control : {"<|start|>", "<|channel|>", "<|message|>", "<|end|>", "<|call|>", "<|return|>", "<|constrain|>"})
    tokenizer->add(control, true);
  HarmonyTurn harmony;
  harmony.call = std::int32_t(*tokenizer->singleTokenID("<|call|>"));
  ModelConfiguration configuration("test/harmony");
  configuration.toolCallFormat = ToolCallFormat::gptOSS;
  harmony.settings.control = std::make_shared<SteeringControl>();
  harmony.settings.steering = std::make_shared<SessionSteering>();
  harmony.settings.model = ModelContainer::make(ModelContext(configuration, std::make_shared<Target>(),
                                                             std::make_shared<CallRenderingProcessor>(harmony.call), tokenizer));
  harmony.settings.parameters.temperature = 0;
  return harmony;
}

// After a tool call the Harmony rule keeps the whole cache, which holds the call as the model
// wrote it, and reads only what follows the call in the new prompt. The token record must then
// describe the cache, not the re-rendered prompt: a record two tokens longer than the cache at
// the call shifted every later token against the cache by two, and once the answer's tokens had
// been fed the counts agreed again, so the next turn trusted a record of the wrong tokens.
TEST(ChatSessionFakeModels, AfterAToolCallRestartTheTokenRecordDescribesTheCache) {
  auto harmony = harmonyTurn();
  const auto call = harmony.call;
  auto& settings = harmony.settings;
  settings.toolDispatch = [](const ToolCall&) { return std::string("ok"); };
  settings.messages = {Chat::Message::user("hi")};
  chatsession::Cache cache;
  int round = 0;
  std::vector<TokenId> answered;  // the second round's tokens, in order
  chatsession::RunRound runRound = [&](chatsession::RoundLaunch launch, chatsession::AssistantGeneration& record,
                                       std::vector<ToolCall>& pending) {
    RecordedGenerationResult result;
    if (round++ == 0) {
      // The model's call ends at its control token, sampled and never fed.
      launch.iterator->next();
      ToolCall made(ToolCall::Function("f", {}), "call-1");
      record.toolCalls.push_back(made);
      pending.push_back(made);
      result.generatedTokens = {call};
    } else {
      for (int k = 0; k < 4; ++k) answered.push_back(*launch.iterator->next());
      record.content = "done";
      result.generatedTokens = answered;
    }
    record.stopReason = GenerateStopReason::stop;
    return result;
  };
  chatsession::runTurn(settings, cache, [](const Generation&) {}, runRound);
  ASSERT_EQ(round, 2);

  // What the cache holds: the first prompt (as read), the second prompt from the call on, then
  // the answer's tokens that were fed.
  const std::vector<TokenId> first = {0, 'h' % 16, 'i' % 16, 15};
  const std::vector<TokenId> second = {0, 'h' % 16, 'i' % 16, 1, 9, 9, call, 3, 'o' % 16, 'k' % 16, 15};
  std::vector<TokenId> held = first;
  held.insert(held.end(), second.begin() + 6, second.end());
  held.insert(held.end(), answered.begin(), answered.end());
  ASSERT_EQ(cache.kind, chatsession::Cache::Kind::kvcache);
  const auto processed = cache.realized->main->processedTokenCount();
  ASSERT_LE(processed, std::int64_t(held.size()));
  held.resize(std::size_t(processed));
  EXPECT_EQ(cache.realized->conversation->cachedTokens, held);
}

// A transcript replaced in place (a stopped, regenerated or edited answer) no longer describes
// what the caches were built from, even when it ends in a call as the old one did: results sent
// next are no continuation of the cached call, so the whole cache is not kept and the prompt is
// read from where it differs. Before, the Harmony rule kept the cache of the old conversation and
// the answer was generated after "hi" where the transcript says "yo".
TEST(ChatSessionFakeModels, ResultsAfterAReplacedTranscriptAreReadFromTheReplacedTranscript) {
  auto harmony = harmonyTurn();
  const auto call = harmony.call;
  auto& settings = harmony.settings;
  const ToolCall made(ToolCall::Function("f", {}), "call-1");
  chatsession::RunRound runRound = [&](chatsession::RoundLaunch launch, chatsession::AssistantGeneration& record,
                                       std::vector<ToolCall>& pending) {
    RecordedGenerationResult result;
    launch.iterator->next();
    record.toolCalls.push_back(made);
    pending.push_back(made);
    result.generatedTokens = {call};
    record.stopReason = GenerateStopReason::stop;
    return result;
  };
  // Without a dispatcher the call ends the response: the transcript ends in it.
  settings.messages = {Chat::Message::user("hi")};
  chatsession::Cache cache;
  chatsession::runTurn(settings, cache, [](const Generation&) {}, runRound);
  ASSERT_EQ(cache.kind, chatsession::Cache::Kind::kvcache);
  const auto before = cache.realized->main;

  Chat::Message called(Chat::Role::assistant, "");
  called.tool = Chat::ToolAttachment::calls({made});
  cache.replaceTranscript({Chat::Message::user("yo"), called});
  EXPECT_EQ(cache.realized->main, before) << "the caches are kept in place";
  settings.messages = {Chat::Message::toolResult("ok", "call-1")};
  chatsession::runTurn(settings, cache, [](const Generation&) {}, runRound);

  // The prompt of the replaced transcript and its result, read as a fresh session reads it.
  const std::vector<TokenId> prompt = {0, 'y' % 16, 'o' % 16, 1, 9, 9, call, 3, 'o' % 16, 'k' % 16, 15};
  ASSERT_EQ(cache.kind, chatsession::Cache::Kind::kvcache);
  const auto& held = cache.realized->conversation->cachedTokens;
  ASSERT_GE(held.size(), prompt.size());
  EXPECT_EQ(std::vector<TokenId>(held.begin(), held.begin() + std::ptrdiff_t(prompt.size())), prompt);
  EXPECT_EQ(cache.realized->main->processedTokenCount(), std::int64_t(held.size()));
  EXPECT_EQ(cache.realized->main, before) << "rewound in place: the caches were this session's alone";
}

} // namespace
} // namespace pellucor::testing

// The text-model interface: the chunked prefill's schedule, its caches and masks, and the
// message generators (the default one, the one without system messages, Llama's probe).
#include "DecoderTestSupport.h"
#include "PellucorCommon/Chat/NoSystemMessageGenerator.h"
#include "PellucorCommon/Generation/TokenIterator.h"
#include "PellucorCommon/Generation/WiredMemoryUtils.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorCommon/Utilities/CancellationError.h"
#include "PellucorLLM/Models/Llama.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Tensor/nn/Quantize.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

/// Records each forward call: its token row, its mask row and whether caches came with it.
class RecordingModel final : public LLMModel {
public:
  struct Call {
    std::vector<int64_t> tokens;
    std::vector<int64_t> mask;
    size_t cacheCount = 0;
  };
  std::vector<Call> calls;

  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override {
    EXPECT_EQ(input.tokens.ndim(), 2);
    Call call{tensor::reshape(tensor::asType(input.tokens, tensor::int64), {-1}).toVector<int64_t>(), {}, caches.size()};
    if (input.mask) call.mask = tensor::reshape(tensor::asType(*input.mask, tensor::int64), {-1}).toVector<int64_t>();
    calls.push_back(call);
    return LMOutput(tensor::zeros({1, input.tokens.shape(1), 4}));
  }
  using LanguageModel::forward;

  std::vector<size_t> chunkSizes() const {
    std::vector<size_t> sizes;
    for (const auto& c : calls) sizes.push_back(c.tokens.size());
    return sizes;
  }
};

LMInput llmModelPrompt(int64_t n, bool withMask = false) {
  std::vector<int64_t> ids(n);
  for (int64_t i = 0; i < n; ++i) ids[i] = i;
  LMInput input{{Array(ids, tensor::Shape{n}, tensor::int64), std::nullopt}, {}, {}, {}};
  if (withMask) {
    std::vector<int64_t> mask(n);
    for (int64_t i = 0; i < n; ++i) mask[i] = i % 2;
    input.text.mask = Array(mask, tensor::Shape{n}, tensor::int64);
  }
  return input;
}

std::vector<int64_t> llmModelValues(const Array& a) { return tensor::asType(a, tensor::int64).toVector<int64_t>(); }

PrefillParameters llmModelChunking(std::optional<int64_t> step, PrefillParameters::Chunking mode) {
  return PrefillParameters(step, mode);
}

TEST(LLMModelPrepare, ChunkScheduleFollowsStepSizeAndChunking) {
  using C = PrefillParameters::Chunking;
  struct Case {
    int64_t length;
    std::optional<int64_t> step;
    C mode;
    std::vector<size_t> chunks;
    int64_t tail;
  };
  const std::vector<Case> cases = {
      {512, std::nullopt, C::balanced, {511}, 1},      // within the window: all but the last token
      {2, std::nullopt, C::balanced, {1}, 1},
      {1, std::nullopt, C::balanced, {}, 1},
      {512, std::nullopt, C::remainder, {}, 512},      // remainder mode leaves the last step whole
      {513, std::nullopt, C::balanced, {512}, 1},
      {1000, std::nullopt, C::balanced, {500, 499}, 1},
      {1000, std::nullopt, C::remainder, {512}, 488},
      {1000, std::nullopt, C::unchunked, {}, 1000},
      {4, 0, C::balanced, {1, 1, 1}, 1},               // a step below 1 counts as 1
      {4, -3, C::remainder, {1, 1, 1}, 1},
  };
  for (const auto& c : cases) {
    RecordingModel model;
    std::vector<KVCachePtr> caches;
    auto input = llmModelPrompt(c.length);
    auto result = model.prepare(input, caches, llmModelChunking(c.step, c.mode));
    ASSERT_TRUE(result.tokens) << c.length;
    EXPECT_EQ(model.chunkSizes(), c.chunks) << c.length;
    const auto tail = llmModelValues(result.tokens->tokens);
    ASSERT_EQ(int64_t(tail.size()), c.tail);
    EXPECT_EQ(tail.front(), c.length - c.tail); // the unconsumed end of the prompt, in order
    EXPECT_EQ(tail.back(), c.length - 1);
    for (const auto& call : model.calls) EXPECT_EQ(call.cacheCount, 0u); // no caches given: none passed
  }
}

TEST(LLMModelPrepare, ChunksAndTailCarryTheirSliceOfTheMask) {
  RecordingModel model;
  std::vector<KVCachePtr> caches;
  auto result = model.prepare(llmModelPrompt(7, true), caches, llmModelChunking(3, PrefillParameters::Chunking::remainder));
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[0].tokens, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(model.calls[0].mask, (std::vector<int64_t>{0, 1, 0}));
  EXPECT_EQ(model.calls[1].mask, (std::vector<int64_t>{1, 0, 1}));
  ASSERT_TRUE(result.tokens && result.tokens->mask);
  EXPECT_EQ(llmModelValues(result.tokens->tokens), (std::vector<int64_t>{6}));
  EXPECT_EQ(llmModelValues(*result.tokens->mask), (std::vector<int64_t>{0}));
}

// A two-layer Llama with random weights, written to and loaded from `file`.
static std::shared_ptr<LanguageModel> tinyLlama(const std::string& file) {
  json config{{"model_type", "llama"},   {"hidden_size", 32},        {"num_hidden_layers", 2},
              {"intermediate_size", 48}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-5},    {"vocab_size", 40}};
  auto make = [config] { return std::make_shared<LlamaModel>(LlamaConfiguration::decode(config)); };
  testing::writeRandomCheckpoint(make, file, 3);
  return testing::loadCheckpoint(make, file);
}

// Balanced chunks take the prompt's last token into the last one and give its logits from that
// pass; remainder chunks and carried state leave a tail for the first decoding step.
TEST(LLMModelPrepare, CachesHoldThePromptAndTheLastPositionGetsItsLogits) {
  auto model = tinyLlama("prepare-llama.safetensors");
  auto& llama = dynamic_cast<LlamaModel&>(*model);

  Array ids = testing::decoderTestTokens(40); // [1, 12]
  Array full = testing::fullLogits(llama, ids);
  const Array lastRow = tensor::slice(full, 1, 11, 12);
  LMInput input{{tensor::reshape(ids, {-1}), std::nullopt}, {}, {}, {}};
  using C = PrefillParameters::Chunking;

  struct Case {
    PrefillParameters prefill;
    std::optional<LMOutputState> state;
    int64_t tail; // 0: logits
  };
  for (const Case& c : {Case{llmModelChunking(5, C::balanced), std::nullopt, 0},
                        Case{PrefillParameters(), std::nullopt, 0},
                        Case{llmModelChunking(5, C::remainder), std::nullopt, 2},
                        Case{llmModelChunking(5, C::balanced), LMOutputState(), 1}}) {
    auto caches = llama.newCache(GenerateParameters());
    std::vector<std::pair<int64_t, int64_t>> progress;
    PrefillParameters prefill = c.prefill;
    prefill.progress = [&](int64_t done, int64_t total) { progress.emplace_back(done, total); };
    auto result = llama.prepare(input, caches, c.state, prefill);
    for (const auto& cache : caches) EXPECT_EQ(cache->offset(), 12 - c.tail);
    if (c.tail == 0) {
      ASSERT_TRUE(result.logits && !result.tokens);
      EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{12, 12})); // the whole prompt read
      EXPECT_EQ(result.logits->logits.shape(), (tensor::Shape{1, 1, 40}));
      EXPECT_LT(testing::maxAbsDiff(result.logits->logits, lastRow), 1e-4f);
      continue;
    }
    ASSERT_TRUE(result.tokens && !result.logits);
    EXPECT_EQ(result.tokens->tokens.size(), c.tail);
    Array last = llama.forward(LMInput::Text{tensor::expandDims(result.tokens->tokens, 0), std::nullopt}, caches).logits;
    EXPECT_LT(testing::maxAbsDiff(tensor::slice(last, 1, c.tail - 1, c.tail), lastRow), 1e-4f);
  }
}

// A 4-bit model in bfloat16, large enough for the prompt kernels (byte panels, bfloat16 panels,
// the float panels of the keys and values), at every length where the rows before the last
// change kernel and on a warm cache whose decoding step splits its keys into pieces: the last
// token read with the prompt gets the logits and the cache rows of the decoding step that read it
// after the others, to the bit, on every path of the machine.
TEST(LLMModelPrepare, TheLastTokenReadWithThePromptGetsTheDecodingStepsValues) {
  json config{{"model_type", "llama"},    {"hidden_size", 128},       {"num_hidden_layers", 2},
              {"intermediate_size", 256}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-5},     {"vocab_size", 96}};
  tensor::random::seed(11);
  LlamaModel model(LlamaConfiguration::decode(config));
  auto weights = model.parameters();
  for (auto& [key, w] : weights)
    w = tensor::asType(tensor::multiply(tensor::random::normal(w.shape()), tensor::Array(0.2f)), tensor::bfloat16);
  model.update(weights);
  tensor::nn::quantize(model, 64, 4);
  for (auto& [key, w] : model.parameters()) tensor::eval(w);

  std::vector<int64_t> ids(300);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = int64_t((i * 37 + 11) % 96);
  auto tokens = [&](int64_t lo, int64_t hi) {
    return Array(std::vector<int64_t>(ids.begin() + lo, ids.begin() + hi), tensor::Shape{hi - lo}, tensor::int64);
  };
  auto bits = [](const Array& a) { return tensor::asType(a, tensor::float32).toVector<float>(); };
  // Turns of these lengths, each read by prepare, then by its rows but the last and a step on it.
  const std::vector<std::vector<int64_t>> conversations = {{2}, {5}, {12}, {13}, {14}, {16}, {17}, {18}, {33}, {34}, {70},
                                                           {260, 9}};
  auto check = [&](const std::string& path) {
    for (const auto& turns : conversations) {
      auto single = model.newCache(GenerateParameters());
      auto twoPass = model.newCache(GenerateParameters());
      int64_t at = 0;
      for (int64_t length : turns) {
        SCOPED_TRACE(path + ", a turn of " + std::to_string(length) + " after " + std::to_string(at));
        auto result = model.prepare(LMInput(LMInput::Text{tokens(at, at + length), std::nullopt}), single, PrefillParameters());
        ASSERT_TRUE(result.logits);
        if (length > 1)
          model.forward(LMInput::Text{tensor::expandDims(tokens(at, at + length - 1), 0), std::nullopt}, twoPass);
        Array step = model.forward(LMInput::Text{tensor::expandDims(tokens(at + length - 1, at + length), 0), std::nullopt},
                                   twoPass).logits;
        EXPECT_EQ(bits(result.logits->logits), bits(step));
        for (size_t layer = 0; layer < single.size(); ++layer) {
          const auto a = single[layer]->state(), b = twoPass[layer]->state();
          ASSERT_EQ(a.size(), b.size());
          for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(bits(a[i]), bits(b[i])) << "layer " << layer;
        }
        at += length;
      }
    }
  };
  struct Restore {
    ~Restore() {
      tensor::setKernelIsa(tensor::Isa::avx512);
      tensor::qk::setByteDotProducts(true);
    }
  } restore;
  std::vector<tensor::Isa> isas{tensor::Isa::portable};
  if (tensor::cpuFeatures().avx2) isas.push_back(tensor::Isa::avx2);
  if (tensor::cpuFeatures().avx512) isas.push_back(tensor::Isa::avx512);
  for (tensor::Isa isa : isas)
    for (bool dotProducts : {true, false}) {
      if (!dotProducts && isa == tensor::Isa::portable) continue;
      tensor::setKernelIsa(isa);
      tensor::qk::setByteDotProducts(dotProducts);
      check(std::string(tensor::isaName(isa)) + (dotProducts ? "" : ", no byte dot products"));
    }
}

// The first write sizes the growing caches for the prompt and, when the generation's limit is
// known, for its positions too (at most one usual step of 256): a generation that stays within
// its limit never copies them into a larger buffer.
TEST(LLMModelPrepare, CachesTakeRoomForThePromptAndTheGenerationLimit) {
  auto model = tinyLlama("prepare-room-llama.safetensors");
  Array ids = testing::decoderTestTokens(40); // [1, 12]
  LMInput input{{tensor::reshape(ids, {-1}), std::nullopt}, {}, {}, {}};

  struct Case {
    std::optional<int64_t> following;
    int64_t capacity;
  };
  for (const Case& c : {Case{std::nullopt, 12 + 256}, Case{5, 17}, Case{0, 12}, Case{1000, 12 + 256}}) {
    auto caches = model->newCache(GenerateParameters());
    PrefillParameters prefill;
    prefill.followingTokens = c.following;
    model->prepare(input, caches, prefill);
    for (const auto& cache : caches) {
      auto* simple = dynamic_cast<KVCacheSimple*>(cache.get());
      ASSERT_NE(simple, nullptr);
      EXPECT_EQ(simple->offset(), 12);
      EXPECT_EQ(simple->capacity(), c.capacity) << (c.following ? *c.following : -1);
      EXPECT_EQ(simple->step(), 256); // the usual step is back for later growth
    }
  }

  // Through generation: the token limit reaches the first write, and the whole generation fits.
  GenerateParameters parameters;
  parameters.maxTokens = 3;
  parameters.temperature = 0;
  auto caches = model->newCache(parameters);
  TokenIterator iterator(input, model, caches, std::nullopt, parameters);
  int64_t generated = 0;
  while (iterator.next()) ++generated;
  EXPECT_EQ(generated, 3);
  for (const auto& cache : caches) {
    auto* simple = dynamic_cast<KVCacheSimple*>(cache.get());
    ASSERT_NE(simple, nullptr);
    EXPECT_EQ(simple->offset(), 15);
    EXPECT_EQ(simple->capacity(), 15);
  }
}

TEST(LLMModelPrepare, CancellationStopsBeforeTheNextChunkAndKeepsWhatRan) {
  RecordingModel model;
  std::vector<KVCachePtr> caches;
  std::stop_source source;
  PrefillParameters prefill(4, PrefillParameters::Chunking::remainder,
                            [&](int64_t done, int64_t) { if (done >= 8) source.request_stop(); });
  prefill.cancellation = source.get_token();
  EXPECT_THROW(model.prepare(llmModelPrompt(20), caches, prefill), CancellationError);
  EXPECT_EQ(model.chunkSizes(), (std::vector<size_t>{4, 4}));
}

// ---- Message generators ---------------------------------------------------------------------

/// A tokenizer whose chat template refuses system messages (or is missing).
class TemplateTokenizer final : public Tokenizer {
public:
  enum class Template { accepting, refusingSystem, missing } kind;
  explicit TemplateTokenizer(Template k) : kind(k) {}
  std::vector<TokenId> encode(std::string_view text, bool) const override {
    return std::vector<TokenId>(text.size(), 1);
  }
  std::string decode(std::span<const TokenId>, bool) const override { return {}; }
  std::optional<TokenId> convertTokenToId(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(TokenId) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<TokenId> applyChatTemplate(const json& messages, const json*, const json*) const override {
    if (kind == Template::missing) throw TokenizerError(TokenizerError::Kind::missingChatTemplate);
    for (const auto& m : messages)
      if (kind == Template::refusingSystem && m.at("role") == "system")
        throw std::runtime_error("System role not supported");
    return {1, 2, 3};
  }
};

TEST(LLMModelPrepare, MemoryMeasurementOfAnEmptyAndAShortPrompt) {
  json config{{"model_type", "llama"},   {"hidden_size", 32},        {"num_hidden_layers", 2},
              {"intermediate_size", 48}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-5},    {"vocab_size", 40}};
  auto model = std::make_shared<LlamaModel>(LlamaConfiguration::decode(config));
  ModelContext context(ModelConfiguration::directory("/models/test"), model, nullptr, nullptr);
  auto prompt = [](std::vector<int64_t> ids) {
    const auto n = int64_t(ids.size());
    return LMInput{{Array(ids, tensor::Shape{n}, tensor::int64), std::nullopt}, {}, {}, {}};
  };
  // An empty prompt is measured (weights and empty caches) instead of failing in the decoder.
  GenerateParameters quantizedCache;
  quantizedCache.kvBits = 4;
  for (const GenerateParameters& parameters : {GenerateParameters(), quantizedCache}) {
    const auto empty = WiredMemoryUtils::tune(prompt({}), context, parameters);
    EXPECT_EQ(empty.tokenCount, 0);
    EXPECT_EQ(empty.kvBytes, 0);
    EXPECT_GT(empty.weightBytes, 0);
  }
  const auto three = WiredMemoryUtils::tune(prompt({1, 2, 3}), context, GenerateParameters());
  EXPECT_EQ(three.tokenCount, 3);
  EXPECT_GT(three.kvBytes, 0);
}

TEST(MessageGenerators, NoSystemGeneratorDropsSystemMessagesOnly) {
  std::vector<Chat::Message> messages(4);
  messages[0].role = Chat::Role::system, messages[0].content = "rules";
  messages[1].role = Chat::Role::user, messages[1].content = "hi";
  messages[2].role = Chat::Role::system, messages[2].content = "more rules";
  messages[3].role = Chat::Role::assistant, messages[3].content = "hello";
  auto rendered = NoSystemMessageGenerator().generate(messages);
  ASSERT_EQ(rendered.size(), 2u);
  EXPECT_EQ(rendered[0], (json{{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(rendered[1], (json{{"role", "assistant"}, {"content", "hello"}}));
  EXPECT_TRUE(NoSystemMessageGenerator().generate(std::vector<Chat::Message>{messages[0]}).empty());
  // Ready message maps pass untouched, system entries included.
  UserInput ready = UserInput::fromMessages({json{{"role", "system"}, {"content", "x"}}});
  EXPECT_EQ(NoSystemMessageGenerator().generate(ready).size(), 1u);
}

TEST(MessageGenerators, LlamaProbesTheTemplateWithASystemMessage) {
  json config{{"model_type", "llama"},   {"hidden_size", 32},        {"num_hidden_layers", 1},
              {"intermediate_size", 48}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-5},    {"vocab_size", 40}};
  LlamaModel model(LlamaConfiguration::decode(config));
  auto accepting = model.messageGenerator(TemplateTokenizer(TemplateTokenizer::Template::accepting));
  auto refusing = model.messageGenerator(TemplateTokenizer(TemplateTokenizer::Template::refusingSystem));
  EXPECT_EQ(dynamic_cast<const NoSystemMessageGenerator*>(accepting.get()), nullptr);
  EXPECT_NE(dynamic_cast<const NoSystemMessageGenerator*>(refusing.get()), nullptr);
  // Other text models take the default generator whatever the tokenizer.
  RecordingModel other;
  auto generator = other.messageGenerator(TemplateTokenizer(TemplateTokenizer::Template::refusingSystem));
  EXPECT_EQ(dynamic_cast<const NoSystemMessageGenerator*>(generator.get()), nullptr);
}

} // namespace
} // namespace pellucor

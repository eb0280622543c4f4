// The generation loop's own cost per token: a model whose forward pass costs nothing (its logits
// are a lazy row lookup), greedy sampling, detokenizing through the text handler and event
// delivery to a consumer thread. What is left per token is the loop's overhead. And the
// samplers' cost per token over a real vocabulary's logits.

#include "PellucorCommon/Decoding/StandardTokenStreamDecoder.h"
#include "PellucorCommon/Decoding/TokenLoopHandler.h"
#include "PellucorCommon/Generation/GenerateLoopTask.h"
#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Generation/Samplers.h"
#include "PellucorCommon/Generation/TokenIterator.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

using namespace pellucor;

namespace {

constexpr int vocabulary = 256;

// Processor time of the whole process (every thread), in seconds.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Tokens are bytes; the printable ones decode to themselves.
class ByteTokenizer final : public Tokenizer {
public:
    std::vector<TokenId> encode(std::string_view text, bool) const override {
        return std::vector<TokenId>(text.begin(), text.end());
    }
    std::string decode(std::span<const TokenId> ids, bool) const override {
        std::string out;
        for (auto id : ids) out.push_back(char(id));
        return out;
    }
    std::optional<TokenId> convertTokenToId(std::string_view token) const override {
        if (token.size() == 1) return TokenId(static_cast<unsigned char>(token[0]));
        return std::nullopt;
    }
    std::optional<std::string> convertIdToToken(TokenId id) const override { return std::string(1, char(id)); }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::vector<TokenId> applyChatTemplate(const nlohmann::json&, const nlohmann::json*, const nlohmann::json*) const override {
        return {};
    }
};

// Next token = the following letter, a line feed after 'z' and 'a' after anything else: lines of
// 26 letters, by a one-hot logit row per token. The step is a lazy row lookup, so the model costs
// next to nothing.
class ZeroCostModel final : public LanguageModel {
public:
    ZeroCostModel() {
        std::vector<float> values(std::size_t(vocabulary) * vocabulary, 0.0f);
        for (int t = 0; t < vocabulary; ++t) {
            const int next = (t >= 'a' && t < 'z') ? t + 1 : t == 'z' ? '\n' : 'a';
            values[std::size_t(t) * vocabulary + std::size_t(next)] = 1.0f;
        }
        table = tensor::Array(values, {vocabulary, vocabulary});
        tensor::eval(table);
    }
    // No prompt pass and no caches: every step looks its rows up.
    PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>&, const PrefillParameters&) override {
        return wholePromptLeft(input);
    }
    using LanguageModel::prepare;
    std::vector<KVCachePtr> newCache(const GenerateParameters&) const override { return {}; }
    LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>&) override {
        // [1, L] ids -> [1, L, V] rows.
        return LMOutput{tensor::take(table, tensor::asType(input.tokens, tensor::int32), 0)};
    }
    tensor::Array table;
};

void BM_GenerationLoopPerToken(benchmark::State& state) {
    const std::int64_t tokens = state.range(0);
    auto tokenizer = std::make_shared<ByteTokenizer>();
    auto model = std::make_shared<ZeroCostModel>();
    double seconds = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        GenerateParameters parameters;
        parameters.temperature = 0;
        parameters.maxTokens = tokens;
        LMInput input{LMInput::Text{tensor::Array(std::vector<std::int32_t>{'a'}, {1}), std::nullopt}, {}, {}, {}};
        auto iterator = std::make_unique<TokenIterator>(input, model, std::vector<KVCachePtr>{}, std::nullopt, parameters);
        auto handler = std::make_unique<TextToolTokenLoopHandler>(tokenizer, std::set<std::string>{}, std::nullopt,
                                                                  std::nullopt, ToolCallPolicy{}, std::nullopt);
        auto stream = generateLoopTask<Generation>(1, {}, tokenizer, std::move(iterator), false, std::move(handler));
        std::size_t bytes = 0;
        while (auto event = stream.events.next()) bytes += event->text.size();
        stream.task.value();
        benchmark::DoNotOptimize(bytes);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetItemsProcessed(state.iterations() * tokens);
    state.counters["us_per_token"] = seconds * 1e6 / double(state.iterations() * tokens);
    state.counters["cpu_us_per_token"] = (processCpuSeconds() - cpuStart) * 1e6 / double(state.iterations() * tokens);
}

// The iterator alone on the calling thread: model step, sampling and the read of each token.
void BM_TokenIteratorPerToken(benchmark::State& state) {
    const std::int64_t tokens = state.range(0);
    auto model = std::make_shared<ZeroCostModel>();
    double seconds = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        GenerateParameters parameters;
        parameters.temperature = 0;
        parameters.maxTokens = tokens;
        LMInput input{LMInput::Text{tensor::Array(std::vector<std::int32_t>{'a'}, {1}), std::nullopt}, {}, {}, {}};
        TokenIterator iterator(input, model, std::vector<KVCachePtr>{}, std::nullopt, parameters);
        std::int64_t sum = 0;
        while (auto token = iterator.next()) sum += *token;
        benchmark::DoNotOptimize(sum);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["us_per_token"] = seconds * 1e6 / double(state.iterations() * tokens);
    state.counters["cpu_us_per_token"] = (processCpuSeconds() - cpuStart) * 1e6 / double(state.iterations() * tokens);
}

// One token drawn from a row of logits over a vocabulary of range(0) tokens (bf16, as a model's
// head gives them), by the sampler that range(1) names: 0 greedy, 1 temperature alone, 2 top-p
// 0.95 with top-k 20 (Qwen3's generation_config.json), 3 top-p 0.9 alone; range(2) 0: a few
// tokens well ahead of a long tail (a chat model's usual step), 1: no token ahead (the flat
// rows of a model unsure what comes next).
void BM_SamplerPerToken(benchmark::State& state) {
    const std::int64_t vocabularySize = state.range(0);
    std::mt19937 random(7);
    std::normal_distribution<float> tail(0.0f, 2.0f);
    std::vector<float> values(static_cast<std::size_t>(vocabularySize));
    for (float& v : values) v = tail(random);
    if (state.range(2) == 0)
        for (int i = 0; i < 8; ++i) values[std::size_t(random() % vocabularySize)] = 14.0f - float(i);
    else
        for (float& v : values) v *= 0.5f;
    const tensor::Array logits = tensor::asType(tensor::Array(values, {1, vocabularySize}), tensor::bfloat16);
    tensor::eval({logits});
    GenerateParameters parameters;
    parameters.seed = 1;
    switch (state.range(1)) {
    case 0: parameters.temperature = 0; break;
    case 1: parameters.temperature = 0.6f; break;
    case 2: parameters.temperature = 0.6f, parameters.topP = 0.95f, parameters.topK = 20; break;
    default: parameters.temperature = 0.7f, parameters.topP = 0.9f; break;
    }
    const auto sampler = parameters.sampler();
    for (auto _ : state) {
        tensor::Array token = sampler->sample(logits);
        tensor::eval({token});
        benchmark::DoNotOptimize(token.item<std::int32_t>());
    }
}

} // namespace

BENCHMARK(BM_SamplerPerToken)
    ->ArgsProduct({{151936, 128256}, {0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"vocabulary", "sampler", "flat"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TokenIteratorPerToken)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GenerationLoopPerToken)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

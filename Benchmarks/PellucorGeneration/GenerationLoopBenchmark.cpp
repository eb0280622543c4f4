// The generation loop's own cost per token: a model whose forward pass costs nothing (its logits
// are one prepared array), greedy sampling, detokenizing through the text handler and event
// delivery to a consumer thread. What is left per token is the loop's overhead.

#include "PellucorCommon/Decoding/StandardTokenStreamDecoder.h"
#include "PellucorCommon/Decoding/TokenLoopHandler.h"
#include "PellucorCommon/Generation/GenerateLoopTask.h"
#include "PellucorCommon/Generation/TokenIterator.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <benchmark/benchmark.h>

#include <chrono>

#include <nlohmann/json.hpp>

using namespace pellucor;

namespace {

constexpr int vocabulary = 256;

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

// Next token = (last + 1) within the letters 'a'..'z', by a one-hot logit row per token.
class ZeroCostModel final : public LanguageModel {
public:
    ZeroCostModel() {
        for (int t = 0; t < vocabulary; ++t) {
            std::vector<float> row(vocabulary, 0.0f);
            int next = (t >= 'a' && t < 'z') ? t + 1 : 'a';
            row[std::size_t(next)] = 1.0f;
            rows.push_back(tensor::Array(row, {1, 1, vocabulary}));
            tensor::eval(rows.back());
        }
    }
    LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>&) override {
        auto last = tensor::reshape(input.tokens, {-1});
        auto id = tensor::asType(last, tensor::int64).toVector<std::int64_t>().back();
        return LMOutput{rows[std::size_t(id)], std::nullopt};
    }
    std::vector<tensor::Array> rows;
};

void BM_GenerationLoopPerToken(benchmark::State& state) {
    const std::int64_t tokens = state.range(0);
    auto tokenizer = std::make_shared<ByteTokenizer>();
    auto model = std::make_shared<ZeroCostModel>();
    double seconds = 0;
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
}

} // namespace

BENCHMARK(BM_GenerationLoopPerToken)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

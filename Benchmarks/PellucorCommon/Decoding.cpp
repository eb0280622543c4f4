// Throughput of the token path that runs once per generated token: streaming detokenizer, stop
// filter, reasoning split and tool-call processor. Generation produces tens of tokens per second,
// so this must stay far below a millisecond per token even on long lines.

#include "PellucorCommon/Decoding/TokenLoopHandler.h"
#include "PellucorCommon/Decoding/StandardTokenStreamDecoder.h"
#include "PellucorCommon/NaiveStreamingDetokenizer.h"
#include "PellucorCommon/StopStringFilter.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <map>

using namespace pellucor;

namespace {

// Ids 0-255 are bytes; 256 and 257 are "<think>" and "</think>".
class ByteTokenizer final : public Tokenizer {
public:
    using Tokenizer::decode;
    using Tokenizer::encode;
    // Going through unsigned char keeps bytes of 0x80 and above at 128 to 255, where a plain char
    // could be negative. Markers get no special treatment: "<think>" in the text becomes seven
    // byte ids, so sampleTokens adds 256 and 257 itself.
    std::vector<TokenId> encode(std::string_view text, bool) const override {
        std::vector<TokenId> out;
        for (unsigned char c : text) out.push_back(c);
        return out;
    }
    std::string decode(std::span<const TokenId> ids, bool skip) const override {
        std::string out;
        for (auto id : ids) {
            // A byte is passed on as it is, so one id can be half a character: é is 195 then 169,
            // and neither is valid UTF-8 alone. Skipping drops the markers but no bytes.
            if (id < 256) out.push_back(static_cast<char>(id));
            else if (!skip) out += id == 256 ? "<think>" : "</think>";
        }
        return out;
    }
    std::optional<TokenId> convertTokenToId(std::string_view t) const override {
        if (t == "<think>") return 256;
        if (t == "</think>") return 257;
        if (t.size() == 1) return static_cast<unsigned char>(t[0]);
        return std::nullopt;
    }
    // Skipping is off so that 256 and 257 still give their text.
    std::optional<std::string> convertIdToToken(TokenId id) const override { return decode(std::vector<TokenId>{id}, false); }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::vector<TokenId> applyChatTemplate(const nlohmann::json&, const nlohmann::json*, const nlohmann::json*) const override {
        return {};
    }
};

// Eight lines between the markers, then eight after them, so both sides of the reasoning split get
// work. A line length of 80 gives 1 + 8 * 81 + 1 + 8 * 81 = 1298 ids, newlines included.
std::vector<TokenId> sampleTokens(std::size_t lineLength) {
    std::vector<TokenId> tokens{256};
    std::string line;
    for (std::size_t i = 0; i < lineLength; ++i) line += "word caf\xC3\xA9 "[i % 14];
    for (int l = 0; l < 8; ++l)
        for (unsigned char c : line + "\n") tokens.push_back(c);
    tokens.push_back(257);
    for (int l = 0; l < 8; ++l)
        for (unsigned char c : line + "\n") tokens.push_back(c);
    return tokens;
}

void StandardDecoder(benchmark::State& state) {
    auto tokenizer = std::make_shared<ByteTokenizer>();
    auto tokens = sampleTokens(static_cast<std::size_t>(state.range(0)));
    std::size_t events = 0;
    for (auto _ : state) {
        // Each pass needs a new decoder because the last one was finished. Building it is timed
        // too, spread over the pass's tokens.
        auto decoder = makeTokenStreamDecoder(tokenizer, ToolCallFormat::json, std::nullopt, {"<|im_end|>", "STOP"},
                                              ToolCallPolicy{}, ReasoningPair{QwenReasoningProtocol::tagged(), false});
        auto emit = [&](const TokenStreamEvent&) { ++events; return true; };
        for (auto t : tokens) decoder->push(t, emit);
        decoder->finish(emit);
    }
    benchmark::DoNotOptimize(events);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tokens.size()));
    state.SetLabel("items = tokens");
}
// Both runs have the same number of lines, so a lower rate at 2000 than at 80 means the work per
// token grows with line length.
BENCHMARK(StandardDecoder)->Arg(80)->Arg(2000);

void StopStringFilterOnly(benchmark::State& state) {
    std::string piece = "some text ";
    for (auto _ : state) {
        StopStringFilter filter(std::vector<std::string>{"<|im_end|>", "STOP", "\n\nUser:"});
        // The piece has no '<', 'S' or newline, so no stop string can even begin in it: this times
        // text that passes without a full or partial match.
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(filter.process(piece));
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(StopStringFilterOnly);

} // namespace

BENCHMARK_MAIN();

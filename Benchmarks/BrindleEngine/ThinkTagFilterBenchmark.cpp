// The thinking split runs on every streamed token of a reply: it must cost next to nothing per
// chunk, whatever the reply looks like (long reasoning, long answers, runs of blank lines).

#include "Engine/CatalogModel.h"
#include "Engine/ThinkTagFilter.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace brindle;

namespace {

const ThinkingConfig config{"<think>", "</think>", false, true};

// A reply cut into token-sized chunks: reasoning, the close marker, then the answer.
std::vector<std::string> reply(std::size_t tokens) {
    const std::vector<std::string> words = {"Let", " me", " think", " about", " ", "é", "\n", " the", " problem", "👩‍👩‍👧",
                                            " carefully", ".", " So", "<", "/", "th"};
    std::vector<std::string> out = {"<think>"};
    for (std::size_t i = 0; i < tokens; ++i) out.push_back(words[i % words.size()]);
    out.push_back("</think>");
    out.push_back("\n\n");
    for (std::size_t i = 0; i < tokens; ++i) out.push_back(words[(i * 7) % words.size()]);
    return out;
}

void streamChunks(benchmark::State& state, const std::vector<std::string>& chunks) {
    std::size_t bytes = 0;
    for (const auto& c : chunks) bytes += c.size();
    for (auto _ : state) {
        ThinkingEventRouter router(config.makeFilter(true, false));
        std::size_t events = 0;
        auto emit = [&](EngineEvent) { ++events; };
        for (const auto& c : chunks) router.consume(c, emit);
        router.finish(emit);
        benchmark::DoNotOptimize(events);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ReasoningReply(benchmark::State& state) {
    streamChunks(state, reply(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ReasoningReply)->Arg(4096);

// A model stuck emitting blank lines before it starts: each chunk must not rescan the run.
void BM_BlankLinesBeforeTheReply(benchmark::State& state) {
    std::vector<std::string> chunks(static_cast<std::size_t>(state.range(0)), "\n");
    chunks.push_back("Hello");
    streamChunks(state, chunks);
}
BENCHMARK(BM_BlankLinesBeforeTheReply)->Arg(1 << 16);

} // namespace

BENCHMARK_MAIN();

// What a save costs as the history grows: each turn saves after its user message, its assistant
// message and its end, and a save compares every record with what was last written.

#include "Data/ConversationStore.h"
#include "Data/ObjectContext.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

using namespace brindle;

namespace {

std::filesystem::path freshFile() {
    auto p = std::filesystem::temp_directory_path() / "brindle-bench-history.sqlite";
    for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(p.string() + suffix);
    return p;
}

// A history of `conversations` chats of 20 messages of about 1 KB each.
void fill(ConversationStore& store, int conversations) {
    const std::string text(1000, 'x');
    store.saveExecutor = [] {}; // fill without saving, then save once
    for (int c = 0; c < conversations; ++c) {
        auto conversation = store.createConversation();
        for (int m = 0; m < 20; ++m) store.appendMessage(m % 2 ? "assistant" : "user", text, conversation, "model");
    }
    store.saveExecutor = [&store] { store.context().save(); };
    store.persist();
}

void BM_SaveOneStreamedAnswer(benchmark::State& state) {
    auto context = ObjectContext::open(freshFile());
    ConversationStore store(*context);
    fill(store, int(state.range(0)));
    auto conversation = context->conversations().back();
    auto answer = store.appendMessage("assistant", "", conversation, "model");
    for (auto _ : state) {
        answer->content += "more text ";
        store.persist();
    }
    state.counters["messages"] = double(state.range(0) * 20);
}
BENCHMARK(BM_SaveOneStreamedAnswer)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_OpenHistory(benchmark::State& state) {
    auto file = freshFile();
    {
        auto context = ObjectContext::open(file);
        ConversationStore store(*context);
        fill(store, int(state.range(0)));
    }
    for (auto _ : state) benchmark::DoNotOptimize(ObjectContext::open(file));
    state.counters["messages"] = double(state.range(0) * 20);
}
BENCHMARK(BM_OpenHistory)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

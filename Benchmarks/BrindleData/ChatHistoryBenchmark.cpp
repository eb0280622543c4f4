// What a save costs as the history grows: each turn saves after its user message, its assistant
// message and its end, and a save compares every record with what was last written. And what the
// open of a large history (50,000 messages, pictures) costs from a cold page cache and a warm one:
// the open checks the whole file before it reads the rows.

#include "Data/ConversationStore.h"
#include "Data/ObjectContext.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

// Drops the file's pages from the page cache, as after a reboot or a day of other work.
void evict(const std::filesystem::path& file) {
    for (auto suffix : {"", "-wal"}) {
        const int fd = ::open((file.string() + suffix).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// 2,500 conversations of 20 messages of about 2 KB, and 150 pictures of 600 KB: about 200 MB.
// Argument 1: from a cold page cache; 0: warm.
void BM_OpenLargeHistory(benchmark::State& state) {
    static const std::filesystem::path file = [] {
        auto p = freshFile();
        auto context = ObjectContext::open(p);
        ConversationStore store(*context);
        store.saveExecutor = [] {};
        const std::string text(2000, 'x');
        for (int c = 0; c < 2500; ++c) {
            auto conversation = store.createConversation();
            for (int m = 0; m < 20; ++m) {
                std::optional<std::vector<std::uint8_t>> picture;
                if (m == 0 && c % 16 == 0 && c / 16 < 150) picture.emplace(600000, std::uint8_t(c));
                store.appendMessage(m % 2 ? "assistant" : "user", text, conversation, "model", picture);
            }
        }
        store.saveExecutor = [&store] { store.context().save(); };
        store.persist();
        return p;
    }();
    const bool cold = state.range(0) != 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            evict(file);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(ObjectContext::open(file));
    }
    state.counters["MB"] = double(std::filesystem::file_size(file)) / 1e6;
}
BENCHMARK(BM_OpenLargeHistory)->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

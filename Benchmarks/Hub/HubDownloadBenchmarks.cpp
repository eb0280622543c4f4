// Hub download throughput against the loopback hub (one large file through the storage redirect,
// verified by SHA-256), the same file fetched into the hub cache, and SHA-256 of a file on disk.
// Bytes per second are reported by Google Benchmark; compare with `cat` of the same file.
#include "Hub/HubClient.h"
#include "Hub/Sha256.h"
#include "Hub/SnapshotDownloader.h"

#include "LoopbackHub.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using skerrow::testing::LoopbackHub;

namespace {

constexpr uint64_t kBytes = 256ull << 20;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / "bench-hub";
  fs::path source = dir / "source.bin";
  std::string digest;
  LoopbackHub hub;
  Fixture() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<char> chunk(1 << 20);
    std::mt19937_64 rng(7);
    for (auto& c : chunk) c = static_cast<char>(rng());
    {
      std::ofstream out(source, std::ios::binary);
      for (uint64_t i = 0; i < kBytes / chunk.size(); ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    digest = hub::sha256HexOfFile(source);
    std::map<std::string, LoopbackHub::File> files;
    files["config.json"] = {"{}", "", 0, false};
    files["model.safetensors"] = {"", source.string(), kBytes, true};
    hub.setRepository("bench/model", std::string(40, 'b'), files);
    // Serve the real digest in listings.
    hub.setListingOverride(200, R"([{"type":"file","path":"config.json","size":2},
        {"type":"file","path":"model.safetensors","size":)" + std::to_string(kBytes) +
                                    R"(,"lfs":{"oid":")" + digest + R"("}}])");
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SnapshotDownload(benchmark::State& state) {
  auto& f = fixture();
  hub::SnapshotSettings settings;
  settings.endpoint = f.hub.baseURL();
  for (auto _ : state) {
    fs::path dest = f.dir / "out" / "model";
    fs::remove_all(f.dir / "out");
    hub::SnapshotDownloader::download("bench/model", std::nullopt, dest, {}, {}, settings);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_SnapshotDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Sha256File(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(hub::sha256HexOfFile(f.source));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

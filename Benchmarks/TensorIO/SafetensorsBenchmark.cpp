// Safetensors speed: opening a 1 GB file (a mapping plus the header, so close to nothing),
// parsing a header of many tensors, paging the data in with progress, and writing.
// The 1 GB file is made once under the build folder (bench-data/) and reused.
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/io/SafetensorsHeader.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tensor;

// "prefix" + i + "suffix", built in steps (g++ 12 warns falsely on the chained form).
std::string numbered(const char* prefix, int i, const char* suffix) {
  std::string s = prefix;
  s += std::to_string(i);
  s += suffix;
  return s;
}

fs::path dataFolder() {
  fs::path folder = fs::path(BENCH_DATA_DIR);
  fs::create_directories(folder);
  return folder;
}

// 256 bfloat16 tensors of 2048 x 1024 (4 MiB each): 1 GiB of data.
const std::string& gigabyteFile() {
  static const std::string path = [] {
    const fs::path p = dataFolder() / "one-gigabyte.safetensors";
    if (!fs::exists(p) || fs::file_size(p) < (size_t(1) << 30)) {
      std::map<std::string, Array> arrays;
      for (int i = 0; i < 256; ++i)
        arrays[numbered("model.layers.", i, ".weight")] = full({2048, 1024}, Array(float(i)), bfloat16);
      saveSafetensors(p.string(), arrays, {{"format", "mlx"}});
    }
    return p.string();
  }();
  return path;
}

void dropFromPageCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void openGigabyteFile(benchmark::State& state) {
  const std::string& path = gigabyteFile();
  for (auto _ : state) {
    SafetensorsContents contents = loadSafetensors(path);
    benchmark::DoNotOptimize(contents.arrays.size());
  }
  state.counters["tensors"] = 256;
}
BENCHMARK(openGigabyteFile)->Unit(benchmark::kMicrosecond);

void parseLargeHeader(benchmark::State& state) {
  std::vector<SafetensorsTensorInfo> infos;
  for (int i = 0; i < 20000; ++i)
    infos.push_back({numbered("model.layers.", i, ".mlp.down_proj.weight"), SafetensorsDtype::bf16, {0}});
  SafetensorsLayout layout = layoutSafetensors(infos, {}, "bench");
  std::vector<std::byte> bytes(layout.header.size());
  std::memcpy(bytes.data(), layout.header.data(), bytes.size());
  for (auto _ : state) {
    SafetensorsHeader h = parseSafetensorsHeader(bytes, "bench");
    benchmark::DoNotOptimize(h.entries.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["tensors"] = 20000;
}
BENCHMARK(parseLargeHeader)->Unit(benchmark::kMillisecond);

// Evaluating every tensor with a progress callback pages the whole file in. arg 0: from the page
// cache; arg 1: from disk (the cache dropped first, where the kernel honours it).
void readGigabyteFile(benchmark::State& state) {
  const std::string& path = gigabyteFile();
  for (auto _ : state) {
    if (state.range(0) == 1) {
      state.PauseTiming();
      dropFromPageCache(path);
      state.ResumeTiming();
    }
    int64_t reported = 0;
    SafetensorsContents contents = loadSafetensors(path, [&](const LoadProgress& p) { reported = p.completedUnitCount; });
    std::vector<Array> all;
    for (auto& [name, a] : contents.arrays) all.push_back(a);
    eval(all);
    benchmark::DoNotOptimize(reported);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(1) << 30));
}
BENCHMARK(readGigabyteFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void writeQuarterGigabyte(benchmark::State& state) {
  std::map<std::string, Array> arrays;
  for (int i = 0; i < 64; ++i) arrays[numbered("w", i, "")] = full({2048, 1024}, Array(1.0f), bfloat16);
  eval([&] {
    std::vector<Array> v;
    for (auto& [n, a] : arrays) v.push_back(a);
    return v;
  }());
  const std::string path = (dataFolder() / "write-test.safetensors").string();
  for (auto _ : state) saveSafetensors(path, arrays);
  state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(1) << 28));
  fs::remove(path);
}
BENCHMARK(writeQuarterGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();

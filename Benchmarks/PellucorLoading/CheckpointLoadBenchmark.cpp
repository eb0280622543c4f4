// Loads a random 4-bit checkpoint of about 1.5 GB in 4 shards (written once under
// build/bench-data/loading) and reports the wall time and resident memory of the load. The
// tensors lie over the files' mappings, so a load with a warm page cache costs the headers and
// the planning, not the bytes.
#include "PellucorCommon/Loading/ConcurrentCheckpointLoader.h"
#include "PellucorCommon/Loading/WeightFiles.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One 4096x4096 linear layer quantized to 4 bits with groups of 64: packed uint32 weights and
// bfloat16 scales and biases.
struct TensorSpec {
  std::string name, dtype;
  std::vector<int64_t> shape;
  uint64_t bytes;
};

void writeShard(const fs::path& path, const std::vector<TensorSpec>& tensors, std::mt19937_64& rng) {
  std::string header = "{\"__metadata__\":{\"format\":\"mlx\"}";
  uint64_t offset = 0;
  for (const auto& t : tensors) {
    header += ",\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) {
      if (i) header += ',';
      header += std::to_string(t.shape[i]);
    }
    header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + t.bytes) + "]}";
    offset += t.bytes;
  }
  header += "}";
  while (header.size() % 8) header += ' ';
  std::ofstream out(path, std::ios::binary);
  uint64_t length = header.size();
  out.write(reinterpret_cast<const char*>(&length), 8);
  out << header;
  std::vector<uint64_t> buffer(1 << 20);
  for (uint64_t left = offset; left > 0;) {
    for (auto& v : buffer) v = rng() & 0x3F003F003F003F00ull; // small finite bf16 values, random nibbles
    uint64_t n = std::min<uint64_t>(left, buffer.size() * 8);
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::vector<std::string> ensureCheckpoint(const fs::path& dir) {
  const int layers = 176, shards = 4;
  if (!fs::exists(dir / "done")) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::mt19937_64 rng(42);
    for (int s = 0; s < shards; ++s) {
      std::vector<TensorSpec> tensors;
      for (int l = s * layers / shards; l < (s + 1) * layers / shards; ++l) {
        std::string base = "model.layers." + std::to_string(l / 4) + ".proj" + std::to_string(l % 4);
        tensors.push_back({base + ".weight", "U32", {4096, 512}, 4096ull * 512 * 4});
        tensors.push_back({base + ".scales", "BF16", {4096, 64}, 4096ull * 64 * 2});
        tensors.push_back({base + ".biases", "BF16", {4096, 64}, 4096ull * 64 * 2});
      }
      char name[64];
      std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", s + 1, shards);
      writeShard(dir / name, tensors, rng);
    }
    std::ofstream(dir / "done") << "ok";
  }
  return pellucor::safetensorWeightURLs(dir.string());
}

} // namespace

int main() {
  fs::path dir = fs::path(BENCH_DATA_DIR) / "loading";
  auto urls = ensureCheckpoint(dir);
  uint64_t bytes = 0;
  for (const auto& u : urls) bytes += fs::file_size(u);
  std::printf("checkpoint: %zu shards, %.2f GB\n", urls.size(), double(bytes) / 1e9);

  // Warm the page cache once so the figures measure the loader, not the disk.
  {
    std::vector<char> sink(1 << 24);
    for (const auto& u : urls) {
      std::ifstream in(u, std::ios::binary);
      while (in.read(sink.data(), static_cast<std::streamsize>(sink.size())) || in.gcount() > 0) {}
    }
  }
  long before = residentKiB();
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    pellucor::ModelCheckpoint checkpoint =
        pellucor::loadModelCheckpoint(urls, [](const std::string&) { return true; });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("load %d: %zu tensors in %.3f s, resident %.1f MB (before %.1f MB)\n", round + 1,
                checkpoint.weights.size(), seconds, residentKiB() / 1024.0, before / 1024.0);
  }
  return 0;
}

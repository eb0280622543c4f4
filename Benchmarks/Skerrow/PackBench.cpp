// Runs an installed LFM2-MoE pack the way the application does (chunked prompt, then decode one
// token at a time) and prints what a memory limit costs: prompt and decode tokens/s, the bytes
// read from the disk per decode step, peak memory, the expert cache's size and hit counts, and a
// hash of the prompt's and the last step's logits (to show that two builds or settings agree), and
// the memory of the decode step's matrices in row blocks (copied, or converted in place at load);
// last, the disk's rate for direct reads of whole experts at random, measured after the run, and
// the bound it sets on decode (that rate over the bytes a step read).
// Meant to run inside a memory cgroup (Benchmarks/Skerrow/streamed-under-limit.sh makes one) from
// a cold page cache; the figures have the names the peer's driver prints.
//
//   bench-skerrow-pack PACK [--slots auto|N] [--prompt P] [--tokens N] [--seed S] [--no-prefetch]
//                           [--no-early-reads]   (the expert cache is not filled in the background
//                           from when the runner is made) [--await-early-reads]   (the prompt
//                           waits for that fill, whose time and rate are printed) [--spill-rows]   (a prompt's span rows the memory cannot hold go to a
//                           file where that saves two reads of the experts)
//                           [--prefill-chunk N]   (the most tokens a prompt chunk takes, 128 by
//                           default; 0: sized from the memory left, up to 2048) [--stored-experts]
//                           (experts held in their slots and the decode step's resident matrices
//                           as the pack stores them, not converted into row blocks) [--lru]
//                           (slots given to the least recently used expert, not the least used)
//                           [--warm]   (the prompt read once untimed first, so the timed one finds
//                           its experts in their slots, as many as fit) [--profile]   (each
//                           kernel's time in the timed prompt and in a decode step) [--reserve MiB]
//                           (what the automatic cache keeps free for the rest of the engine, 64
//                           by default)
//   bench-skerrow-pack --repack HUB_URL OUT   install the lfm25 pack from a loopback hub
//   bench-skerrow-pack PACK --against HUB [--prompt P] [--tokens N] [--seed S]
//       greedy tokens against the in-memory engine on the hub folder the pack was made from: the
//       in-memory engine decodes greedily, the pack is fed the same tokens, and each step prints
//       both engines' choice, the in-memory engine's gap between its two best logits and the
//       largest difference between the two engines' logits; the summary counts the steps whose
//       choices differ, and those among them where the gap exceeds twice that difference. The
//       pack runs twice, its products' input rounded to bytes (as shipped) and in float, and each
//       step also prints how far that rounding alone moves its logits.
//
// TENSOR_NUM_THREADS sets the threads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "Compute/CommandBuffer.h"
#include "Compute/Kernels/KernelSupport.h"
#include "Compute/MetalContext.h"
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorLLM/GreedyLogits.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "Tensor/Dtype.h"
#include "Tensor/Ops.h"
#include "Skerrow/Runtime/Inference/LFM2MoEForwardRunner.h"
#include "SkerrowRepackCore/RepackCommand.h"
#include "SkerrowRepackCore/Remote/RemoteDownloadSession.h"

using namespace skerrow;

namespace {

long long ioField(const char* key) {
  std::ifstream f("/proc/self/io");
  std::string k;
  long long v;
  while (f >> k >> v)
    if (k == key) return v;
  return -1;
}

// FNV-1a of the logits' bits: equal hashes say two builds or settings gave the same logits.
uint64_t logitsHash(const Buffer& logits, int64_t count) {
  const auto* bytes = static_cast<const uint8_t*>(logits.contents());
  uint64_t h = 1469598103934665603ull;
  for (int64_t i = 0; i < count * 2; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}

long long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return -1;
}

// The memory cgroup's own account of this process's group (v1 memory.stat totals or v2 anon/file),
// to show what under a limit is anonymous and what the page cache holds.
std::string cgroupMemory() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, dir;
  while (std::getline(self, line)) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (controllers.find("memory") != std::string::npos) dir = "/sys/fs/cgroup/memory" + path;
    else if (dir.empty() && line.rfind("0::", 0) == 0) dir = "/sys/fs/cgroup" + path;
  }
  std::ifstream stat(dir + "/memory.stat");
  std::string key, out;
  long long value;
  while (stat >> key >> value)
    for (const char* want : {"total_rss", "total_cache", "total_mapped_file", "anon", "file", "file_mapped", "kernel"})
      if (key == want) out += " " + key + "_MB " + std::to_string(value >> 20);
  // The whole charge, and (v1) the kernel's part of it: page tables, slabs, stacks.
  for (const auto& [file, name] : {std::pair{"/memory.usage_in_bytes", "usage"}, std::pair{"/memory.current", "usage"},
                                   std::pair{"/memory.kmem.usage_in_bytes", "kmem"}}) {
    std::ifstream in(dir + file);
    if (in >> value) out += std::string(" ") + name + "_MB " + std::to_string(value >> 20);
  }
  return out;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The disk's rate for the reads a decode step makes: whole experts at random offsets of the layer
// files, one direct read at a time (none when the files take no direct reads). Bytes a second.
std::optional<double> expertReadRate(const Model& model, int64_t layers, int reads, unsigned seed) {
  if (layers < 1 || reads < 1) return std::nullopt;
  std::vector<std::pair<int, StreamLayout>> files;
  for (int64_t x = 0; x < layers; ++x) {
    const std::shared_ptr<PreadExpertStreamer> streamer = model.routedExpertStreamer(x);
    if (!streamer || streamer->layout().expertsPerLayer < 1) continue;
    const int fd = ::open(streamer->layout().path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd >= 0) files.emplace_back(fd, streamer->layout());
  }
  const uint64_t stride = files.empty() ? 0 : files[0].second.expertStride, length = (stride + 4095) / 4096 * 4096;
  void* memory = nullptr;
  if (stride == 0 || ::posix_memalign(&memory, 4096, length) != 0) {
    for (const auto& f : files) ::close(f.first);
    return std::nullopt;
  }
  std::memset(memory, 0, length);
  std::mt19937 pick(seed);
  uint64_t bytes = 0;
  const double start = now();
  for (int i = 0; i < reads; ++i) {
    const auto& [fd, layout] = files[pick() % files.size()];
    const uint64_t offset = layout.streamOffset + layout.expertOffset(0, int64_t(pick() % uint64_t(layout.expertsPerLayer)));
    if (offset % 4096 || ::pread(fd, memory, length, off_t(offset)) < ssize_t(stride)) break;
    bytes += stride;
  }
  const double seconds = now() - start;
  for (const auto& f : files) ::close(f.first);
  std::free(memory);
  if (bytes == 0 || seconds <= 0) return std::nullopt;
  return double(bytes) / seconds;
}

// The family's baseline with the pack's own vocabulary and layers (a random pack at fewer layers
// than the real model).
ArchConfig expectedArchitecture(const std::string& pack) {
  std::ifstream in(pack + "/manifest.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = text.find("\"arch\""), end = text.find('}', at);
  if (at == std::string::npos || end == std::string::npos) {
    std::fprintf(stderr, "bench-skerrow-pack: %s/manifest.json is missing or names no \"arch\"; give a streamed pack's folder\n",
                 pack.c_str());
    std::exit(2);
  }
  const std::string arch = text.substr(at, end - at);
  auto field = [&](const std::string& source, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(source, m, std::regex("\"" + name + "\"\\s*:\\s*(\\d+)"))) return int64_t(-1);
    return int64_t(std::atoll(m[1].str().c_str()));
  };
  ArchConfig a = ArchConfig::knownArchitectures().at(ModelFamily::lfm2moe);
  auto real = [&](const std::string& name) {
    std::smatch m;
    return std::regex_search(arch, m, std::regex("\"" + name + "\"\\s*:\\s*([0-9.eE+-]+)")) ? std::atof(m[1].str().c_str()) : 0.0;
  };
  a.ropeTheta = real("ropeTheta");
  a.fullRopeTheta = real("fullRopeTheta");
  a.intermediateSize = field(arch, "ffnIntermediate");
  a.vocabSize = field(arch, "vocabSize");
  a.numLayers = field(arch, "numLayers");
  a.numDenseLayers = a.numLayers - field(text.substr(end), "numLayers");
  std::smatch m;
  std::string mask = std::regex_search(arch, m, std::regex("\"fullAttentionLayerMask\"\\s*:\\s*\\[([^\\]]*)\\]")) ? m[1].str() : "";
  a.fullAttentionLayerMask.clear();
  const std::regex digits("\\d+");
  for (std::sregex_iterator i(mask.begin(), mask.end(), digits), e; i != e; ++i)
    a.fullAttentionLayerMask.push_back(uint8_t(std::atoi(i->str().c_str())));
  return a;
}

int repack(const std::string& hub, const std::string& out) {
  RemoteTransportSettings::allowPlainHTTPForTesting() = true;
  EnvironmentLookup base = processEnvironment();
  EnvironmentLookup env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HF_ENDPOINT") return hub;
    return base(name);
  };
  return runRepackCommand({"bench-skerrow-pack", "--model", "lfm25", "--output", out, "--overwrite"}, std::cout, std::cerr,
                          env);
}

// The pack's logits, as floats, for the prompt and then each of `tokens` fed in turn.
std::vector<std::vector<float>> packSteps(const std::string& pack, const ArchConfig& arch, const std::vector<int32_t>& prompt,
                                          const std::vector<int32_t>& tokens) {
  MetalContext context;
  Model model = Model::load(pack, context.device(), arch, ExpertStreamingMode::automaticUpTo(0, 64ull << 20),
                            ExpertCachePolicy::lfu, ModelIntegrityPolicy::sizeCheckTrustedReceipt);
  const int64_t P = int64_t(prompt.size()), V = arch.vocabSize;
  LFM2MoEForwardRunner runner(model, context, P + int64_t(tokens.size()) + 16);
  runner.setPrefillChunkTokens(128);
  BufferPtr logits = Buffer::allocate(size_t(V) * 2);
  std::vector<std::vector<float>> steps;
  auto keep = [&] {
    const auto* h = logits->at<uint16_t>(0);
    steps.emplace_back(static_cast<size_t>(V));
    for (int64_t v = 0; v < V; ++v) steps.back()[size_t(v)] = tensor::halfToFloat(h[v]);
  };
  runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
  keep();
  for (size_t i = 0; i < tokens.size(); ++i) {
    runner.produce(tokens[i], P + int64_t(i), *logits);
    keep();
  }
  return steps;
}

int64_t argmax(const std::vector<float>& v) { return std::max_element(v.begin(), v.end()) - v.begin(); }

float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  float d = 0;
  for (size_t v = 0; v < a.size(); ++v) d = std::max(d, std::fabs(a[v] - b[v]));
  return d;
}

// How many of b's ten best ids a has in the same places.
int topTenInPlace(const std::vector<float>& a, const std::vector<float>& b) {
  auto best = [](const std::vector<float>& v) {
    std::vector<int64_t> order(v.size());
    for (size_t k = 0; k < v.size(); ++k) order[k] = int64_t(k);
    std::partial_sort(order.begin(), order.begin() + 10, order.end(),
                      [&](int64_t x, int64_t y) { return v[size_t(x)] > v[size_t(y)]; });
    order.resize(10);
    return order;
  };
  const std::vector<int64_t> x = best(a), y = best(b);
  int same = 0;
  for (size_t k = 0; k < 10; ++k) same += x[k] == y[k];
  return same;
}

int against(const std::string& pack, const std::string& hub, int P, int N, unsigned seed) {
  std::mt19937 pick(seed);
  ArchConfig arch = expectedArchitecture(pack);
  std::vector<int32_t> prompt(static_cast<size_t>(P));
  for (auto& t : prompt) t = int32_t(pick() % uint32_t(arch.vocabSize));
  const std::vector<std::vector<float>> theirs = pellucor::greedyLogits(hub, prompt, N);
  std::vector<int32_t> fed;
  for (int i = 0; i + 1 < N; ++i) fed.push_back(int32_t(argmax(theirs[size_t(i)])));
  // The pack with its products as shipped (input rounded to bytes), then with float input: the
  // second shows how far the rounding alone moves these logits.
  const std::vector<std::vector<float>> ours = packSteps(pack, arch, prompt, fed);
  kern::setRoundsProductInput(false);
  const std::vector<std::vector<float>> exact = packSteps(pack, arch, prompt, fed);
  kern::setRoundsProductInput(true);
  int differ = 0, differAboveTwice = 0;
  for (int i = 0; i < N; ++i) {
    const auto& row = theirs[size_t(i)];
    std::vector<float> sorted(row);
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<float>());
    const float gap = sorted[0] - sorted[1], diff = maxDifference(ours[size_t(i)], row);
    const int64_t a = argmax(ours[size_t(i)]), b = argmax(row);
    if (a != b) ++differ, differAboveTwice += gap > 2 * diff;
    std::printf("step %d ours %lld in_memory %lld gap %.4f max_logit_diff %.4f logit_max %.3f top10_in_place %d "
                "rounding_moves_ours %.4f%s\n",
                i, static_cast<long long>(a), static_cast<long long>(b), gap, diff, sorted[0],
                topTenInPlace(ours[size_t(i)], row), maxDifference(ours[size_t(i)], exact[size_t(i)]),
                a == b ? "" : " DIFFERS");
  }
  std::printf("greedy_steps %d differ %d differ_where_gap_above_twice_the_difference %d\n", N, differ, differAboveTwice);
  return differAboveTwice == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--repack") return repack(argv[2], argv[3]);
  const bool help = argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
  if (argc < 2 || help || argv[1][0] == '-') {
    std::fprintf(help ? stdout : stderr, "usage: bench-skerrow-pack PACK [--slots auto|N] [--prompt P] [--tokens N] [--seed S] "
                         "[--no-prefetch] [--no-early-reads] [--await-early-reads] [--spill-rows] [--prefill-chunk N] [--stored-experts] [--lru] [--warm] [--repeat R] [--prompt-ids] [--profile] [--reserve MiB]\n       bench-skerrow-pack --repack HUB_URL OUT\n"
                         "       bench-skerrow-pack PACK --against HUB [--prompt P] [--tokens N] [--seed S]\n");
    return help ? 0 : 2;
  }
  const std::string pack = argv[1];
  std::string slots = "auto";
  int P = 128, N = 32;
  unsigned seed = 5;
  bool prefetch = true, early = true, awaitEarly = false, rowBlocks = true, warm = false, printIds = false, profile = false, spills = false;
  int repeat = 1;
  int64_t chunk = 0;  // the runner's own, as the app reads prompts
  uint64_t reserveMiB = 64;
  ExpertCachePolicy policy = ExpertCachePolicy::lfu;  // the app's
  std::string hub;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--slots") slots = value();
    else if (a == "--prompt") P = std::atoi(value().c_str());
    else if (a == "--tokens") N = std::atoi(value().c_str());
    else if (a == "--seed") seed = unsigned(std::atoi(value().c_str()));
    else if (a == "--no-prefetch") prefetch = false;
    else if (a == "--no-early-reads") early = false;
    else if (a == "--await-early-reads") awaitEarly = true;
    else if (a == "--spill-rows") spills = true;
    else if (a == "--warm") warm = true;
    else if (a == "--repeat") repeat = std::max(1, std::atoi(value().c_str())), warm = true;
    else if (a == "--prompt-ids") printIds = true;
    else if (a == "--profile") profile = true;
    else if (a == "--stored-experts") rowBlocks = false;
    else if (a == "--lru") policy = ExpertCachePolicy::lru;
    else if (a == "--prefill-chunk") chunk = std::atoll(value().c_str());
    else if (a == "--against") hub = value();
    else if (a == "--reserve") reserveMiB = uint64_t(std::atoll(value().c_str()));
    else {
      std::fprintf(stderr, "bench-skerrow-pack: unknown option %s (--help lists them)\n", a.c_str());
      return 2;
    }
  }
  if (!hub.empty()) return against(pack, hub, P, N, seed);
  if (printIds) {
    // The prompt's ids, for the in-memory engine's bench-generate --ids.
    std::mt19937 pick(seed);
    const uint32_t vocab = uint32_t(expectedArchitecture(pack).vocabSize);
    for (int i = 0; i < P; ++i) std::printf(i ? ",%u" : "%u", unsigned(pick() % vocab));
    std::printf("\n");
    return 0;
  }
  const double t0 = now();
  const long long r0 = ioField("read_bytes:");
  MetalContext context;
  ModelLoadStats stats;
  ExpertStreamingMode mode =
      slots == "auto" ? ExpertStreamingMode::automaticUpTo(0, reserveMiB << 20) : ExpertStreamingMode::pread(std::atoll(slots.c_str()));
  mode.rowBlocks = rowBlocks;
  Model model = Model::load(pack, context.device(), expectedArchitecture(pack), mode, policy,
                            ModelIntegrityPolicy::sizeCheckTrustedReceipt, &stats);
  const double loaded = now();
  const ArchConfig& a = model.config();
  const int64_t chosen = model.streamingMode().slotCount;
  LFM2MoEForwardRunner runner(model, context, P + N + 16, early);
  // Where the load's time goes: the model's own load and its hashing and receipt checks in it, and
  // the runner's making (the context before both).
  std::printf("load_phases model_s %.3f sha256_s %.3f receipt_s %.3f runner_s %.3f\n", loaded - t0,
              double(stats.eagerSha256Nanos + stats.manifestSha256Nanos) / 1e9, double(stats.receiptValidationNanos) / 1e9,
              now() - loaded);
  runner.prefetchesNextLayer = prefetch;
  runner.spillsPromptRows = spills;
  runner.setPrefillChunkTokens(chunk > 0 ? chunk : kPrefillChunkMost);
  if (awaitEarly) {
    const double s = now();
    const long long r = ioField("read_bytes:");
    runner.awaitBackgroundExpertReads();
    const double took = now() - s;
    std::printf("early_reads_s %.3f read_MB %.0f MBps %.0f\n", took, double(ioField("read_bytes:") - r) / 1e6,
                double(ioField("read_bytes:") - r) / 1e6 / std::max(took, 1e-9));
  }
  const double t1 = now();
  const long long r1 = ioField("read_bytes:");
  const std::string afterLoad = cgroupMemory();
  std::printf("slots %lld of %lld (%s) layers %lld headroom_MB %.0f cgroup_limit_MB %.0f prefetch %d experts %s\n",
              static_cast<long long>(chosen), static_cast<long long>(a.numExperts), slots.c_str(),
              static_cast<long long>(model.packedExpertsLayout().numLayers),
              stats.memory.expertCacheHeadroom() ? double(*stats.memory.expertCacheHeadroom()) / 1e6 : -1.0,
              stats.memory.cgroupLimit ? double(*stats.memory.cgroupLimit) / 1e6 : -1.0, int(prefetch),
              model.expertsInRowBlocks() ? "row-blocks" : "stored");
  std::mt19937 pick(seed);
  std::vector<int32_t> prompt(static_cast<size_t>(P));
  for (auto& t : prompt) t = int32_t(pick() % uint32_t(a.vocabSize));
  BufferPtr logits = Buffer::allocate(size_t(a.vocabSize) * 2);
  const PrefillChunkRequest chunkRequest = runner.prefillChunkRequest();
  const std::optional<uint64_t> left = runner.memoryHeadroom();
  std::printf("prefill_chunk %lld chunk_bytes_per_token %llu chunk_fixed_bytes %llu headroom_before_prompt_MB %.0f\n",
              static_cast<long long>(sizePrefillChunk(chunkRequest, left)),
              static_cast<unsigned long long>(chunkRequest.bytesPerToken),
              static_cast<unsigned long long>(chunkRequest.fixedBytes), left ? double(*left) / 1e6 : -1.0);
  double t1p = t1;
  long long r1p = r1;
  double t2 = 0;
  // The kernels' share of `seconds` over `count` prompts or steps.
  auto printProfile = [&](const char* what, double seconds, int count) {
    setDispatchProfiling(false);
    const std::vector<DispatchProfileEntry> entries = dispatchProfile();
    double kernels = 0;
    for (const auto& e : entries) kernels += double(e.nanos) / 1e6 / count;
    std::printf("%s profile: %.3f ms each, %.3f ms of it in kernels\n", what, seconds * 1e3 / count, kernels);
    for (const auto& e : entries)
      std::printf("  %-40s %9.3f ms %7.1f dispatches\n", e.kernel.c_str(), double(e.nanos) / 1e6 / count,
                  double(e.dispatches) / count);
  };
  if (warm) {
    runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
    // --repeat: the best of that many prompts read with every expert in its slot.
    double best = 1e30;
    for (int k = 0; k < repeat; ++k) {
      runner.reset();
      r1p = ioField("read_bytes:");
      if (profile) setDispatchProfiling(true);
      const double s = now();
      runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
      best = std::min(best, now() - s);
      if (profile) printProfile("prompt", now() - s, 1);
    }
    t1p = now() - best;
  } else {
    if (profile) setDispatchProfiling(true);
    runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
    if (profile) printProfile("prompt", now() - t1, 1);
  }
  t2 = now();
  const long long r2 = ioField("read_bytes:");
  const uint64_t promptHash = logitsHash(*logits, a.vocabSize);
  const std::string afterPrompt = cgroupMemory();
  auto withheld = [&] { return static_cast<long long>(model.withheldExpertSlotBytes() / model.expertSlotBytes()); };
  const long long withheldAfterPrompt = withheld();
  const uint64_t hits0 = runner.expertHits(), misses0 = runner.expertMisses(), wait0 = runner.expertWaitNanos(),
                 early0 = runner.prefetchWaitNanos();
  if (profile) setDispatchProfiling(true);
  for (int i = 1; i < N; ++i) runner.produce(int32_t(pick() % uint32_t(a.vocabSize)), P + i - 1, *logits);
  const double t3 = now();
  if (profile && N > 1) printProfile("decode step", t3 - t2, N - 1);
  const long long r3 = ioField("read_bytes:");
  std::printf("logits_hash prompt %016llx last_step %016llx\n", static_cast<unsigned long long>(promptHash),
              static_cast<unsigned long long>(logitsHash(*logits, a.vocabSize)));
  std::printf("prompt_chunk %lld prompt_span %lld spilled %d\n", static_cast<long long>(runner.lastPrefillChunkTokens()),
              static_cast<long long>(runner.lastPromptSpanTokens()), int(runner.lastPromptSpilled()));
  std::printf("load_s %.3f prefill_tokens %d prefill_s %.3f prefill_tps %.2f decode_steps %d decode_s %.3f decode_tps %.2f\n",
              t1 - t0, P, t2 - t1p, P / (t2 - t1p), N - 1, t3 - t2, (N - 1) / (t3 - t2));
  std::printf("read_bytes load %lld prefill %lld decode %lld total %lld per_decode_step %.0f\n", r1 - r0, r2 - r1p,
              r3 - r2, r3 - r0, double(r3 - r2) / (N - 1));
  std::printf("expert_wait_ms_per_step %.2f of_it_early_reads %.2f\n", double(runner.expertWaitNanos() - wait0) / 1e6 / (N - 1),
              double(runner.prefetchWaitNanos() - early0) / 1e6 / (N - 1));
  std::printf("background_expert_reads %llu prompt_expert_reads %llu\n",
              static_cast<unsigned long long>(runner.backgroundExpertReads()),
              static_cast<unsigned long long>(runner.promptExpertReads()));
  std::printf("expert_hits %llu expert_misses %llu prefetch_read %llu prefetch_used %llu\n",
              static_cast<unsigned long long>(runner.expertHits() - hits0),
              static_cast<unsigned long long>(runner.expertMisses() - misses0),
              static_cast<unsigned long long>(runner.prefetchStats().read),
              static_cast<unsigned long long>(runner.prefetchStats().used));
  const std::optional<uint64_t> room = runner.expertCacheRoom();
  std::printf("slots_withheld after_load %lld after_prompt %lld after_decode %lld room_after_decode_MB %.0f\n",
              static_cast<long long>(stats.expertCache.withheldSlots), withheldAfterPrompt, withheld(),
              room ? double(*room) / 1e6 : -1.0);
  std::printf("decode_row_blocks_MB %.1f copied, %.1f in place\n", double(runner.decodeRowBlockBytes()) / 1e6,
              double(model.residentRowBlockBytes()) / 1e6);
  std::printf("VmHWM_kB %lld VmRSS_kB %lld cgroup_after_load%s\n", statusKiB("VmHWM:"), statusKiB("VmRSS:"),
              afterLoad.c_str());
  std::printf("cgroup_after_prompt%s cgroup_after_decode%s\n", afterPrompt.c_str(), cgroupMemory().c_str());
  // The disk's bound on decode: the bytes a step read over the rate of such reads, measured after
  // the run so as not to disturb it (direct reads: the page cache and the slots stay as they are).
  const double perStep = double(r3 - r2) / std::max(N - 1, 1);
  if (const std::optional<double> rate = expertReadRate(model, a.numLayers - a.numDenseLayers, 64, seed + 1)) {
    std::printf("disk_expert_read_MBps %.0f", *rate / 1e6);
    if (perStep >= 1.0 && N > 1)
      std::printf(" disk_bound_decode_tps %.2f decode_of_disk_bound_pct %.0f", *rate / perStep,
                  100.0 * ((N - 1) / (t3 - t2)) / (*rate / perStep));
    std::printf("\n");
  }
  return 0;
}

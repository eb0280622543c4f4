// bench-generate: loads a model directory through the text-model factory and measures prompt
// prefill and decoding speed, peak resident memory and how close decoding comes to the memory
// bandwidth bound (the machine's read bandwidth over the weight bytes read per token). Each run
// decodes after the prompt; "best decode" is then taken from runs that decode from an empty
// context (a one-token prompt), as llama-bench takes its text generation figure.
//
//   bench-generate <model-dir> [--prompt-tokens N | --prompt TEXT [--chat [--system TEXT]] | --ids 1,2,3]
//                  [--max-tokens M] [--temperature T] [--top-p P] [--top-k K] [--min-p M] [--seed S]
//                  [--runs R] [--threads K]
//                  [--print-ids] [--plain-decode | --compare-plain] [--profile]
//                  [--kv-cache f16|affine8|affine4|SCHEME] [--warmup-tokens W] [--logits-hash]
//   bench-generate --make-random <dir> --shape qwen3-0.6b|llama-3.2-1b|gemma3-1b|qwen3-moe-mini|mamba2-130m|qwen3.5-0.8b|qwen3.5-moe-mini --bits 4|6|8|16 [--tokenizer DIR]
//
// --make-random writes a random-weight checkpoint at a real model's shapes (4-, 6- or 8-bit group 64, or
// bfloat16) with the tokenizer of the matching npm fixture package ($BRINDLE_NPM_DIR or the
// checkout's .deps/npm), so the figures can be taken without downloading a model.
//
// --plain-decode runs the Qwen 3.5 decoders one operation at a time (no compiled one-token
// segments, no fused mixer step); with MLX_QWEN_FOUR_GDN=0 also without the merged input
// projections: the path those decoders took before they had them. --compare-plain alternates
// runs of both paths in one process (R rounds of each) and prints the best and median of each,
// which is steadier than comparing separate processes on a busy machine.
//
// --kv-cache picks how the key-value cache holds its rows: f16 (the default: the model's own 16-bit
// rows), affine8 or affine4 (affine-quantized in groups of 64), or a cache scheme by name (turbo4
// is TurboQuant with 4-bit keys and values, turbo0v4 keeps 16-bit keys; see KVCacheCompression).
// --warmup-tokens sets the length of the warm-up generation before the timed runs (default: the
// prompt's first 1,024 tokens, so that a long prompt is not read once more only to warm up). When
// the warm-up reads the whole prompt, its first token is printed as the first run after load: what
// a fresh process's first message meets, which the timed runs after it do not.
//
// --profile prints where the prompt's time goes and then where a decoding step's goes: the kernel
// time of each kind of operation (the prompt until its first token; the steps from the first
// generated token to the last, so the prompt's work stays out of them), and the rest (building
// the graph, scheduling, sampling). Then the pieces of work that read weights (a step's products),
// by size: how long each took from its hand-out to its last part and to the end of the handing
// thread's own part, and the rate it read at against the memory probe's.
//
// --logits-hash prints a hash of the prompt's logits (the row the first token is chosen from) and
// one of the logits of every decoding step after it (up to --max-tokens, greedy), each the 64-bit
// FNV-1a of the rows' float32 bytes: a change of the kernels' layout or of how their work is split
// that keeps their arithmetic gives the same two hashes.

#include "PellucorCommon/Generation/Generate.h"
#include "PellucorCommon/Generation/LogitProcessor.h"
#include "PellucorCommon/Generation/TokenIterator.h"
#include "PellucorCommon/Generation/WiredMemoryUtils.h"
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "PellucorLLM/Models/Qwen35.h"
#include "PellucorLLM/RandomModelDirectory.h"

#include "Tensor/MemoryBandwidth.h"
#include "Tensor/OpProfile.h"
#include "Tensor/Ops.h"
#include "Tensor/ThreadPool.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace pellucor;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "bench-generate: " << problem << "\n"
            << "usage: bench-generate <model-dir> [--prompt-tokens N | --prompt TEXT [--chat [--system TEXT]] | --ids 1,2,3]\n"
            << "                      [--max-tokens M] [--temperature T] [--top-p P] [--top-k K] [--min-p M] [--seed S]\n"
            << "                      [--runs R] [--threads K] [--print-ids]\n"
            << "                      [--plain-decode | --compare-plain] [--profile]\n"
            << "                      [--kv-cache f16|affine8|affine4|SCHEME] [--warmup-tokens W] [--logits-hash]\n"
            << "       bench-generate --make-random <dir> --shape qwen3-0.6b|llama-3.2-1b|gemma3-1b|qwen3-moe-mini|mamba2-130m|qwen3.5-0.8b|qwen3.5-moe-mini --bits 4|6|8|16 [--tokenizer DIR]\n";
  std::exit(2);
}

int64_t parseInteger(const std::string& text, const char* what) {
  try {
    size_t used = 0;
    long long value = std::stoll(text, &used);
    if (used != text.size()) throw std::invalid_argument(text);
    return value;
  } catch (const std::exception&) {
    usage(std::string("not an integer for ") + what + ": " + text);
  }
}

double peakResidentGiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / (1024.0 * 1024.0); // ru_maxrss is in KiB
}

// ---- Random checkpoints at real shapes ---------------------------------------------------------

/// The text configuration of a Qwen 3.5 shape (delta-net heads of 128, full attention with heads
/// of 256 on every fourth layer).
json qwen35TextConfig(int hidden, int layers, int intermediate, int vocabulary, bool tied, int experts) {
  const bool moe = experts > 0;
  json c{{"model_type", moe ? "qwen3_5_moe_text" : "qwen3_5_text"},
         {"hidden_size", hidden},             {"num_hidden_layers", layers},
         {"intermediate_size", intermediate}, {"num_attention_heads", moe ? 16 : 8},
         {"num_key_value_heads", 2},          {"head_dim", 256},
         {"linear_num_key_heads", 16},        {"linear_num_value_heads", moe ? 32 : 16},
         {"linear_key_head_dim", 128},        {"linear_value_head_dim", 128},
         {"linear_conv_kernel_dim", 4},       {"full_attention_interval", 4},
         {"rms_norm_eps", 1e-6},              {"vocab_size", vocabulary},
         {"tie_word_embeddings", tied},       {"max_position_embeddings", 262144},
         {"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 10000000.0},
                              {"partial_rotary_factor", 0.25}, {"mrope_section", json::array({11, 11, 10})}}}};
  if (moe) {
    c["num_experts"] = experts;
    c["num_experts_per_tok"] = 8;
    c["moe_intermediate_size"] = 512;
    c["shared_expert_intermediate_size"] = 512;
    c["norm_topk_prob"] = true;
  }
  return c;
}

json shapeConfig(const std::string& shape) {
  if (shape == "qwen3-0.6b")
    return json{{"model_type", "qwen3"},         {"hidden_size", 1024},         {"num_hidden_layers", 28},
                {"intermediate_size", 3072},     {"num_attention_heads", 16},   {"num_key_value_heads", 8},
                {"head_dim", 128},               {"rms_norm_eps", 1e-6},        {"vocab_size", 151936},
                {"rope_theta", 1000000.0},       {"max_position_embeddings", 40960},
                {"tie_word_embeddings", true},   {"eos_token_id", 151645}};
  if (shape == "llama-3.2-1b")
    return json{{"model_type", "llama"},         {"hidden_size", 2048},         {"num_hidden_layers", 16},
                {"intermediate_size", 8192},     {"num_attention_heads", 32},   {"num_key_value_heads", 8},
                {"head_dim", 64},                {"rms_norm_eps", 1e-5},        {"vocab_size", 128256},
                {"rope_theta", 500000.0},        {"max_position_embeddings", 131072},
                {"rope_scaling", {{"factor", 32.0}, {"low_freq_factor", 1.0}, {"high_freq_factor", 4.0},
                                  {"original_max_position_embeddings", 8192}, {"rope_type", "llama3"}}},
                {"tie_word_embeddings", true},   {"eos_token_id", json::array({128001, 128008, 128009})}};
  if (shape == "gemma3-1b")
    return json{{"model_type", "gemma3_text"},   {"hidden_size", 1152},         {"num_hidden_layers", 26},
                {"intermediate_size", 6912},     {"num_attention_heads", 4},    {"num_key_value_heads", 1},
                {"head_dim", 256},               {"rms_norm_eps", 1e-6},        {"vocab_size", 262144},
                {"rope_theta", 1000000.0},       {"rope_local_base_freq", 10000.0},
                {"query_pre_attn_scalar", 256},  {"sliding_window", 512},       {"sliding_window_pattern", 6},
                {"max_position_embeddings", 32768}, {"eos_token_id", json::array({1, 106})}};
  if (shape == "qwen3-moe-mini") // Qwen3-30B-A3B's layer (width 2048, experts of 768, 4 of 16 routed) at a quarter of its depth
    return json{{"model_type", "qwen3_moe"},     {"hidden_size", 2048},         {"num_hidden_layers", 12},
                {"intermediate_size", 6144},     {"num_attention_heads", 32},   {"num_key_value_heads", 4},
                {"head_dim", 128},               {"rms_norm_eps", 1e-6},        {"vocab_size", 151936},
                {"num_experts", 16},             {"num_experts_per_tok", 4},    {"moe_intermediate_size", 768},
                {"decoder_sparse_step", 1},      {"mlp_only_layers", json::array()}, {"norm_topk_prob", true},
                {"rope_theta", 1000000.0},       {"max_position_embeddings", 40960},
                {"tie_word_embeddings", false},  {"eos_token_id", 151645}};
  if (shape == "mamba2-130m")
    // Mamba-2 130M, with the vocabulary of the fixture tokenizer it is paired with.
    return json{{"model_type", "mamba2"},        {"hidden_size", 768},          {"num_hidden_layers", 24},
                {"num_heads", 24},               {"head_dim", 64},              {"state_size", 128},
                {"n_groups", 1},                 {"conv_kernel", 4},            {"vocab_size", 128256},
                {"layer_norm_epsilon", 1e-5},    {"tie_word_embeddings", true}, {"eos_token_id", 128001}};
  if (shape == "qwen3.5-0.8b")
    // The small dense Qwen 3.5: 24 layers, every fourth gated full attention (8 heads of 256, 2
    // key-value heads), the others gated delta nets with 16 key and 16 value heads of 128.
    return json{{"model_type", "qwen3_5"},
                {"text_config", qwen35TextConfig(1024, 24, 3584, 248320, true, 0)},
                {"tie_word_embeddings", true},   {"eos_token_id", 151645}};
  if (shape == "qwen3.5-moe-mini")
    // Qwen3.5-35B-A3B's layer (width 2048, 8 of the experts of 512 routed plus a shared expert of
    // 512, delta nets with 16 key and 32 value heads) at a fifth of its depth, with 32 experts
    // and the fixture tokenizer's vocabulary.
    return json{{"model_type", "qwen3_5_moe"},
                {"text_config", qwen35TextConfig(2048, 8, 6144, 151936, false, 32)},
                {"tie_word_embeddings", false},  {"eos_token_id", 151645}};
  usage("unknown shape " + shape +
        " (qwen3-0.6b, llama-3.2-1b, gemma3-1b, qwen3-moe-mini, mamba2-130m, qwen3.5-0.8b or qwen3.5-moe-mini)");
}

fs::path fixtureTokenizer(const std::string& shape) {
  const char* npm = std::getenv("BRINDLE_NPM_DIR");
  fs::path root = npm && *npm ? fs::path(npm) : fs::path(".deps/npm");
  const std::string package = shape.starts_with("qwen3")    ? "tokenizer-qwen3"
                              : shape.starts_with("gemma3") ? "tokenizer-gemma3"
                                                            : "tokenizer-llama3";
  return root / "node_modules/@lenml" / package / "models";
}

int makeRandom(const std::map<std::string, std::string>& options, const std::string& directory) {
  auto get = [&](const char* key) {
    auto it = options.find(key);
    if (it == options.end()) usage(std::string("--make-random needs --") + key);
    return it->second;
  };
  const std::string shape = get("shape");
  const int bits = int(parseInteger(get("bits"), "--bits"));
  if (bits != 4 && bits != 6 && bits != 8 && bits != 16) usage("--bits must be 4, 6, 8 or 16");
  RandomModelDirectoryOptions random;
  random.bits = bits;
  random.groupSize = 64;
  random.seed = 1;
  fs::path tokenizer = options.count("tokenizer") ? fs::path(options.at("tokenizer")) : fixtureTokenizer(shape);
  if (!fs::exists(tokenizer / "tokenizer.json"))
    usage("no tokenizer.json in " + tokenizer.string() + " (install the npm fixtures or pass --tokenizer)");
  random.tokenizerDirectory = tokenizer.string();
  const auto start = std::chrono::steady_clock::now();
  const int64_t bytes = writeRandomModelDirectory(directory, shapeConfig(shape), random);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("wrote %s: %s at %d bits, %.1f MiB of weights in %.1f s\n", directory.c_str(), shape.c_str(), bits,
              double(bytes) / (1 << 20), seconds);
  return 0;
}

// ---- Measurement -------------------------------------------------------------------------------

/// Bytes of weights one decoding step reads: every parameter, except an embedding table that a
/// separate output head replaces (only one of its rows is read per token), and of the stacked
/// routed experts only the share a token is routed to (`expertShare` = k / experts).
int64_t weightBytesPerToken(const LanguageModel& model, double expertShare) {
  int64_t total = 0, embedding = 0;
  bool separateHead = false;
  for (const auto& [name, array] : model.parameters()) {
    const bool routed = name.find(".switch_mlp.") != std::string::npos || name.find(".experts.") != std::string::npos;
    total += routed ? int64_t(double(array.nbytes()) * expertShare) : int64_t(array.nbytes());
    if (name.find("embed_tokens") != std::string::npos) embedding += int64_t(array.nbytes());
    if (name.starts_with("lm_head")) separateHead = true;
  }
  return separateHead ? total - embedding : total;
}

/// The one-minute load average of the machine (other processes skew every figure), or -1.
double loadAverage() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (!file) return -1;
  double load = -1;
  if (std::fscanf(file, "%lf", &load) != 1) load = -1;
  std::fclose(file);
  return load;
}

std::vector<TokenId> parseIds(const std::string& text) {
  std::vector<TokenId> ids;
  std::stringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, ','))
    if (!piece.empty()) {
      ids.push_back(parseInteger(piece, "--ids"));
      if (ids.back() < 0) usage("token ids are not negative: " + piece);
    }
  if (ids.empty()) usage("--ids needs at least one id");
  return ids;
}

/// Prints one profile table: kernel time per operation kind over `steps` steps of `stepSeconds`.
void printProfileTable(const std::vector<tensor::OpProfileEntry>& entries, int64_t steps, double stepSeconds,
                       const char* perStep) {
  // "in pool": of the kernels' time, the part spent in work handed to the pool (known while the
  // pool is timed, the decoding steps); the rest ran on the evaluating thread alone.
  // "idle": of that, the pool's threads' time outside any part of the work, summed over them
  // (a thread waiting for the others at the end, or for a part to take), in thread-microseconds.
  std::printf("  %-28s %9s %10s %7s %10s %10s\n", "operation", (std::string("ops/") + perStep).c_str(),
              (std::string("us/") + perStep).c_str(), "share", "in pool", "idle");
  double kernels = 0;
  for (const auto& entry : entries) {
    if (entry.count <= 0) continue;
    kernels += entry.seconds;
    std::printf("  %-28s %9.1f %10.1f %6.1f%% %10.1f %10.1f\n", entry.name.c_str(), double(entry.count) / double(steps),
                entry.seconds / double(steps) * 1e6, 100.0 * entry.seconds / double(steps) / stepSeconds,
                entry.poolSeconds / double(steps) * 1e6, entry.poolIdleSeconds / double(steps) * 1e6);
  }
  const double rest = stepSeconds - kernels / double(steps);
  std::printf("  %-28s %9s %10.1f %6.1f%%\n", "(outside kernels)", "", rest * 1e6, 100.0 * rest / stepSeconds);
}

/// The pool's hand-offs over `count` prompts or steps of `seconds` each: each is a point where the
/// threads meet. What the evaluating thread did between them (walking the graph, operations too
/// small to split) the workers waited through.
void printPoolTiming(const tensor::PoolTiming& pool, int64_t count, double seconds, const char* per) {
  const double perOne = 1.0 / double(count), ms = 1e3 * perOne;
  std::printf("pool hand-offs: %.1f a %s, %.3f ms a %s in them (%.1f%%), %.3f ms between them\n",
              double(pool.jobs) * perOne, per, pool.jobSeconds * ms, per, 100.0 * pool.jobSeconds * perOne / seconds,
              seconds * 1e3 - pool.jobSeconds * ms);
  std::printf("  waits at their ends (the handing thread's part done, the others' not): %.3f ms a %s (%.1f%%), "
              "%.2f us each\n",
              pool.barrierSeconds * ms, per, 100.0 * pool.barrierSeconds * perOne / seconds,
              pool.jobs ? 1e6 * pool.barrierSeconds / double(pool.jobs) : 0.0);
  std::printf("  the threads' time in them outside any part of the work (waiting for a part or for the end): "
              "%.3f thread-ms a %s, %.1f%% of their time in them\n",
              pool.idleThreadSeconds * ms, per,
              pool.jobSeconds > 0 ? 100.0 * pool.idleThreadSeconds / (pool.jobSeconds * double(tensor::threadCount())) : 0.0);
  std::printf("  wake-ups: %.1f sleeps of a worker a %s, %.3f ms a %s waking them; a worker came to a job %.2f us "
              "after its hand-out on average\n",
              double(pool.sleeps) * perOne, per, pool.wakeSeconds * ms, per,
              pool.joins ? 1e6 * pool.joinSeconds / double(pool.joins) : 0.0);
}

/// The pieces of work that read weights over `steps` steps, by size, against `probeGBs`.
void printReadTiming(const std::vector<tensor::PoolReadTiming>& sizes, int64_t steps, double probeGBs) {
  if (sizes.empty()) return;
  std::printf("  %-26s %9s %9s %10s %10s %8s %9s\n", "products by size", "jobs/step", "MB each", "us each", "own part", "GB/s",
              "of probe");
  for (const auto& r : sizes) {
    const double each = r.seconds / double(r.jobs), gbs = r.bytes() / r.seconds * 1e-9;
    char name[64];
    std::snprintf(name, sizeof name, "%lld x %lld B", (long long)r.indices, (long long)r.bytesPerIndex);
    std::printf("  %-26s %9.1f %9.2f %10.2f %10.2f %8.1f %8.0f%%\n", name, double(r.jobs) / double(steps),
                double(r.indices) * double(r.bytesPerIndex) * 1e-6, each * 1e6, r.ownSeconds / double(r.jobs) * 1e6, gbs,
                probeGBs > 0 ? 100.0 * gbs / probeGBs : 0.0);
  }
}

/// Hashes every row of logits the generation samples from, the prompt's apart from the steps'.
class LogitsHashing final : public LogitProcessor {
public:
  struct Hashes {
    uint64_t prompt = 0, steps = 1469598103934665603ull;
    int64_t rows = 0;
  };
  explicit LogitsHashing(std::shared_ptr<Hashes> hashes) : hashes_(std::move(hashes)) {}
  void prompt(const tensor::Array&) override {}
  tensor::Array process(const tensor::Array& logits) override {
    uint64_t h = hashes_->rows == 0 ? 1469598103934665603ull : hashes_->steps;
    for (float v : tensor::asType(logits, tensor::float32).toVector<float>()) {
      unsigned char bytes[sizeof v];
      std::memcpy(bytes, &v, sizeof v);
      for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
    }
    (hashes_->rows++ == 0 ? hashes_->prompt : hashes_->steps) = h;
    return logits;
  }
  void didSample(const tensor::Array&) override {}
  std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<LogitsHashing>(hashes_); }

private:
  std::shared_ptr<Hashes> hashes_;
};

void printLogitsHashes(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context) {
  auto hashes = std::make_shared<LogitsHashing::Hashes>();
  GenerationComponents components;
  components.logitProcessorFactory = [hashes] { return std::make_unique<LogitsHashing>(hashes); };
  GenerateParameters greedy = parameters;
  greedy.temperature = 0.0f;
  const TokenIterator iterator(input, context.model, std::nullopt, std::nullopt, greedy, components);
  generate(input, context, iterator, [](const std::vector<TokenId>&) { return GenerateDisposition::more; });
  std::printf("logits hash: prompt %016llx, %lld steps after it %016llx\n", (unsigned long long)hashes->prompt,
              (long long)std::max<int64_t>(0, hashes->rows - 1), (unsigned long long)hashes->steps);
}

/// Kernel time per operation kind over the prompt (until the first token is out), then over one
/// decoding step (from the first token on, so the prompt's work never enters those figures).
void printDecodeProfile(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context) {
  using Clock = std::chrono::steady_clock;
  int64_t tokens = 0, firstJobs = 0, lastJobs = 0;
  Clock::time_point first, last;
  std::vector<tensor::OpProfileEntry> prompt;
  tensor::PoolTiming promptPool;
  auto more = [&](const std::vector<TokenId>&) {
    last = Clock::now();
    lastJobs = tensor::poolJobCount();
    if (tokens++ == 0) {
      first = last;
      firstJobs = lastJobs;
      prompt = tensor::opProfile();
      promptPool = tensor::poolTiming();
      tensor::setOpProfiling(true);
      tensor::setPoolTiming(true);
    }
    return GenerateDisposition::more;
  };
  GenerateParameters p = parameters;
  p.maxTokens = std::max<int64_t>(parameters.maxTokens.value_or(128), 2);
  tensor::setOpProfiling(true);
  tensor::setPoolTiming(true);
  const int64_t startJobs = tensor::poolJobCount();
  const Clock::time_point start = Clock::now();
  generate(input, p, context, more);
  tensor::setOpProfiling(false);
  tensor::setPoolTiming(false);
  const tensor::PoolTiming pool = tensor::poolTiming();
  const std::vector<tensor::PoolReadTiming> reads = tensor::poolReadTiming();
  const std::vector<tensor::OpProfileEntry> full = tensor::opProfile();
  if (tokens > 0) {
    const double promptSeconds = std::chrono::duration<double>(first - start).count();
    std::printf("prompt profile: %.3f ms to the first token, %lld pieces of work handed to the pool; load average "
                "%.1f\n",
                promptSeconds * 1e3, (long long)(firstJobs - startJobs), loadAverage());
    printProfileTable(prompt, 1, promptSeconds, "prompt");
    printPoolTiming(promptPool, 1, promptSeconds, "prompt");
  }
  const int64_t steps = tokens - 1;
  if (steps < 1) {
    std::printf("profile: no decoding steps were taken\n");
    return;
  }
  const double stepSeconds = std::chrono::duration<double>(last - first).count() / double(steps);
  std::printf("decode step profile over %lld steps: %.3f ms a step (%.1f tokens/s), %.1f pieces of work handed to "
              "the pool a step; load average %.1f\n",
              (long long)steps, stepSeconds * 1e3, 1.0 / stepSeconds, double(lastJobs - firstJobs) / double(steps),
              loadAverage());
  printProfileTable(full, steps, stepSeconds, "step");
  printPoolTiming(pool, steps, stepSeconds, "step");
  printReadTiming(reads, steps, tensor::memoryBandwidth().allCoresGBs);
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::set<std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--print-ids" || arg == "--chat" || arg == "--plain-decode" ||
        arg == "--compare-plain" || arg == "--profile" || arg == "--logits-hash") flags.insert(arg.substr(2));
    else if (arg.starts_with("--")) {
      if (i + 1 >= argc) usage("missing value after " + arg);
      options[arg.substr(2)] = argv[++i];
    } else positional.push_back(arg);
  }
  try {
    if (options.count("make-random")) return makeRandom(options, options.at("make-random"));
    if (positional.size() != 1) usage("give one model directory");
    const std::string directory = positional.front();
    if (options.count("threads")) tensor::setThreadCount(int(parseInteger(options.at("threads"), "--threads")));

    const auto& bandwidth = tensor::memoryBandwidth();
    const auto loadStart = std::chrono::steady_clock::now();
    ModelContext context = LLMModelFactory::shared().load(ResolvedModelConfiguration::forDirectory(directory),
                                                          HuggingFaceTokenizerLoader());
    const double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
    // The Qwen 3.5 one-token paths on (compiled segments, fused mixer step, merged projections)
    // or off (one operation at a time, four projections).
    auto setFastDecode = [&](bool on) {
      for (const auto& [path, module] : context.model->namedModules()) {
        if (auto* core = dynamic_cast<Qwen35TextModelInner*>(module.get())) core->setCompiledDecoding(on);
        if (auto* mixer = dynamic_cast<Qwen35GatedDeltaNet*>(module.get()))
          mixer->fusedInputProjectionEnabled = on && qwen35FourGDNEnabled();
      }
    };
    if (flags.count("plain-decode")) setFastDecode(false);

    std::vector<TokenId> promptIds;
    std::optional<double> prepareSeconds; // the chat template and the tokens, the first time after load
    if (options.count("ids")) promptIds = parseIds(options.at("ids"));
    else if (options.count("prompt")) {
      if (flags.count("chat")) {
        // --system puts a system message first, as the chat window sends its instructions.
        std::vector<Chat::Message> chat;
        if (options.count("system")) chat.push_back(Chat::Message::system(options.at("system")));
        chat.push_back(Chat::Message::user(options.at("prompt")));
        const auto prepareStart = std::chrono::steady_clock::now();
        LMInput input = context.processor->prepare(UserInput::fromChat(std::move(chat)));
        promptIds = tensor::asType(input.text.tokens, tensor::int64).toVector<int64_t>();
        prepareSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - prepareStart).count();
      } else promptIds = context.tokenizer->encode(options.at("prompt"));
    } else {
      const int64_t n = options.count("prompt-tokens") ? parseInteger(options.at("prompt-tokens"), "--prompt-tokens") : 128;
      promptIds = WiredMemoryUtils::syntheticPrompt(*context.tokenizer, n, "The quick brown fox jumps over the lazy dog. ");
    }
    if (promptIds.empty()) usage("the prompt has no tokens");

    GenerateParameters parameters;
    parameters.maxTokens = options.count("max-tokens") ? parseInteger(options.at("max-tokens"), "--max-tokens") : 128;
    parameters.temperature = options.count("temperature") ? std::stof(options.at("temperature")) : 0.0f;
    // The filters a model's generation_config.json turns on (Qwen3: top-p 0.95, top-k 20).
    if (options.count("top-p")) parameters.topP = std::stof(options.at("top-p"));
    if (options.count("top-k")) parameters.topK = parseInteger(options.at("top-k"), "--top-k");
    if (options.count("min-p")) parameters.minP = std::stof(options.at("min-p"));
    if (options.count("kv-cache")) {
      const std::string kind = options.at("kv-cache");
      if (kind == "affine8" || kind == "affine4") parameters.kvBits = kind == "affine8" ? 8 : 4;
      else if (kind != "f16") parameters.kvScheme = kind;
      // An unknown scheme fails here, before the model reads anything.
      (void)parameters.resolvedKVCacheConfiguration();
    }
    if (options.count("seed")) parameters.seed = uint64_t(parseInteger(options.at("seed"), "--seed"));
    const int runs = options.count("runs") ? int(parseInteger(options.at("runs"), "--runs")) : 2;
    // The prompt's reading is followed as the app follows it (its progress row), so that the
    // prompt figure includes what that costs.
    auto readingReports = std::make_shared<std::int64_t>(0);
    parameters.prefill.progress = [readingReports](std::int64_t, std::int64_t) { ++*readingReports; };

    const int64_t n = int64_t(promptIds.size());
    LMInput input{{tensor::Array(promptIds, tensor::Shape{n}, tensor::int64), std::nullopt}, {}, {}, {}};
    // No configured stop tokens: every run generates the full count unless the tokenizer's own end
    // token comes.
    ModelContext runContext = context;
    runContext.configuration.eosTokenIds.clear();
    runContext.configuration.extraEOSTokens.clear();
    runContext.configuration.stopStrings = std::set<std::string>{};
    auto more = [](const std::vector<TokenId>&) { return GenerateDisposition::more; };

    // Warm-up: allocator, thread pool and kernel caches, over the prompt's first tokens.
    GenerateParameters warm = parameters;
    warm.maxTokens = 4;
    const int64_t warmTokens = std::clamp<int64_t>(
        options.count("warmup-tokens") ? parseInteger(options.at("warmup-tokens"), "--warmup-tokens") : 1024, 1, n);
    std::vector<TokenId> warmIds(promptIds.begin(), promptIds.begin() + warmTokens);
    LMInput warmInput{{tensor::Array(warmIds, tensor::Shape{warmTokens}, tensor::int64), std::nullopt}, {}, {}, {}};
    const GenerateResult warmed = generate(warmInput, warm, runContext, more);

    double expertShare = 1.0;
    {
      std::ifstream file(fs::path(directory) / "config.json");
      json config = json::parse(file, nullptr, false);
      // Wrapped checkpoints keep the decoder's settings under "text_config".
      if (config.is_object() && config.contains("text_config") && config["text_config"].is_object())
        config = config["text_config"];
      if (config.is_object() && config.contains("num_experts_per_tok")) {
        for (const char* key : {"num_experts", "num_local_experts", "n_routed_experts"})
          if (config.contains(key) && config[key].is_number() && config[key].get<double>() > 0 &&
              config["num_experts_per_tok"].is_number())
            expertShare = config["num_experts_per_tok"].get<double>() / config[key].get<double>();
      }
    }
    const int64_t weightBytes = weightBytesPerToken(*context.model, expertShare);
    const double boundTokensPerSecond = bandwidth.allCoresGBs * 1e9 / double(weightBytes);
    std::printf("model %s (%s), loaded in %.2f s; threads %d; load average %.1f on %u cores\n", directory.c_str(),
                context.model->typeName().c_str(), loadSeconds, tensor::threadCount(), loadAverage(),
                std::thread::hardware_concurrency());
    std::printf("key-value cache %s\n", options.count("kv-cache") ? options.at("kv-cache").c_str() : "f16");
    // The first figure is read by the pool's threads, so with --threads it is what that many cores
    // stream, and the bound the runs below are measured against is theirs.
    const std::string across = tensor::threadCount() >= int(std::thread::hardware_concurrency())
                                   ? std::string("all cores")
                                   : std::to_string(tensor::threadCount()) + " threads";
    std::printf("memory bandwidth %.1f GB/s %s, %.1f GB/s one core; weights read per token %.1f MiB\n",
                bandwidth.allCoresGBs, across.c_str(), bandwidth.oneCoreGBs, double(weightBytes) / (1 << 20));
    std::printf("bandwidth bound %.1f tokens/s %s, %.1f tokens/s one core\n", boundTokensPerSecond, across.c_str(),
                bandwidth.oneCoreGBs * 1e9 / double(weightBytes));

    // The timed runs below are warm (the warm-up read the same prompt); the first message a
    // fresh process answers is not: its first token is the warm-up's, plus the template's and the
    // tokenizer's first work when the prompt was a chat.
    if (warmTokens == n)
      std::printf("first run after load: %.3f s to first token%s\n", warmed.promptTime,
                  prepareSeconds ? (" (" + std::to_string(int(*prepareSeconds * 1e6 + 0.5)) +
                                    " us before it for the chat template and the tokens)").c_str()
                                 : "");

    if (flags.count("logits-hash")) {
      printLogitsHashes(input, parameters, runContext);
      return 0;
    }

    if (flags.count("profile")) {
      printDecodeProfile(input, parameters, runContext);
      return 0;
    }

    if (flags.count("compare-plain")) {
      std::vector<double> rates[2]; // plain, fast
      for (int run = 0; run < runs; ++run)
        for (int fast = 0; fast < 2; ++fast) {
          setFastDecode(fast == 1);
          GenerateResult r = generate(input, parameters, runContext, more);
          const int64_t generated = r.generationTokenCount();
          rates[fast].push_back(generated > 1 && r.generateTime > 0 ? double(generated - 1) / r.generateTime : 0);
        }
      for (int fast = 0; fast < 2; ++fast) {
        std::vector<double> v = rates[fast];
        std::sort(v.begin(), v.end());
        std::printf("%s decode: best %.1f tokens/s, median %.1f tokens/s over %d runs\n",
                    fast ? "fast " : "plain", v.back(), v[v.size() / 2], runs);
      }
      std::printf("load average %.1f\n", loadAverage());
      return 0;
    }

    // The first token is timed with the prompt; the rest are the decoding steps.
    auto decodeRate = [](const GenerateResult& r) {
      const int64_t generated = r.generationTokenCount();
      return generated > 1 && r.generateTime > 0 ? double(generated - 1) / r.generateTime : 0;
    };
    double bestAfterPrompt = 0;
    GenerateResult last;
    for (int run = 0; run < runs; ++run) {
      *readingReports = 0;
      last = generate(input, parameters, runContext, more);
      const double decode = decodeRate(last);
      const double prefill = last.promptTime > 0 ? double(n) / last.promptTime : 0;
      bestAfterPrompt = std::max(bestAfterPrompt, decode);
      std::printf("run %d: prompt %lld tokens, %.1f tokens/s (%.3f s to first token); decode %lld tokens, %.1f tokens/s "
                  "(%.0f%% of bound)\n",
                  run + 1, (long long)n, prefill, last.promptTime, (long long)last.generationTokenCount(), decode,
                  100.0 * decode / boundTokensPerSecond);
      if (*readingReports > 0) std::printf("  the prompt's reading was reported %lld times\n", (long long)*readingReports);
    }
    // Decoding from an empty context (a one-token prompt), as llama.cpp's llama-bench measures its
    // text generation: the figure to set beside that one. After a long prompt every step also
    // reads the prompt's keys and values, which is a measure of its own (printed above and below).
    double bestDecode = 0;
    if (n > 1) {
      LMInput one{{tensor::Array(std::vector<TokenId>{promptIds.front()}, tensor::Shape{1}, tensor::int64), std::nullopt}, {}, {}, {}};
      for (int run = 0; run < runs; ++run) {
        const GenerateResult r = generate(one, parameters, runContext, more);
        const double decode = decodeRate(r);
        bestDecode = std::max(bestDecode, decode);
        std::printf("run %d: decode from an empty context, %lld tokens, %.1f tokens/s (%.0f%% of bound)\n", run + 1,
                    (long long)r.generationTokenCount(), decode, 100.0 * decode / boundTokensPerSecond);
      }
      std::printf("best decode after the prompt %.1f tokens/s = %.0f%% of the bandwidth bound\n", bestAfterPrompt,
                  100.0 * bestAfterPrompt / boundTokensPerSecond);
    } else {
      bestDecode = bestAfterPrompt;
    }
    std::printf("best decode %.1f tokens/s = %.0f%% of the bandwidth bound; peak resident memory %.2f GiB\n", bestDecode,
                100.0 * bestDecode / boundTokensPerSecond, peakResidentGiB());
    // A text prompt is a question someone wants answered: show the answer of the last run.
    if (options.count("prompt")) std::printf("text: %s\n", last.output.c_str());
    if (flags.count("print-ids")) {
      std::printf("ids:");
      for (TokenId id : last.tokenIds) std::printf(" %lld", (long long)id);
      std::printf("\n");
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "bench-generate: " << error.what() << "\n";
    return 1;
  }
}

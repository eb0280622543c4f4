// Decoder speed on real shapes: a Llama-style stack built from random weights with the layer
// set, run as a chat model would be (one prefill of a prompt, then one token at a time over a
// growing key/value buffer). Prints prefill and decode tokens/s beside the bound that memory
// bandwidth sets on decode (every weight byte read once per token), on one thread and on all.
//
//   bench-decoder [--model qwen3-0.6b|llama3.2-1b|all] [--dtype bf16|f16|q4|all]
//                 [--prompt 512] [--decode 32] [--threads N] [--resident]
//
// --resident also saves the 4-bit model to a safetensors file, builds a fresh model over that
// file and prints its resident memory next to the file's size (weights are mapped, not copied).
#include "Tensor/Fast.h"
#include "Tensor/MemoryBandwidth.h"
#include "Tensor/Tensor.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/nn/Activations.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"
#include "Tensor/nn/Quantize.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace tensor;
using namespace tensor::nn;

namespace {

// Times a randomly initialised decoder as a chat model would use it: main picks shapes, dtypes and
// thread counts, run builds a model and feeds it a prompt in one pass, and each token it picks is
// then the input of the next step. Decoder passes the hidden state through its blocks, and each
// block's Attention writes into that layer's KV buffer. The buffers are the only state carried
// between calls: Decoder moves their offsets on after each pass, so calls on one cache must follow
// token order. The resident check instead measures how much memory a model loaded from a file
// takes.
struct Shape_ {
  const char* name;
  // headDim is stored rather than derived because heads * headDim need not equal hidden: the first
  // shape has 16 * 128 = 2048 against a hidden size of 1024, the second 32 * 64 = 2048 against
  // 2048.
  int64_t layers, hidden, heads, kvHeads, headDim, mlp, vocab;
  bool tied;
};

const Shape_ kShapes[] = {
    {"qwen3-0.6b", 28, 1024, 16, 8, 128, 3072, 151936, true},
    {"llama3.2-1b", 16, 2048, 32, 8, 64, 8192, 128256, true},
};

// One layer's buffer. Positions [0, offset) on axis 2 hold past tokens and the rest is still zero;
// offset is also the absolute position of the next token.
struct KV {
  Array keys, values; // [1, kvHeads, capacity, headDim]
  int64_t offset = 0;
};

class Attention : public Module {
public:
  explicit Attention(const Shape_& s, Dtype dt) : s_(s) {
    q = std::make_shared<Linear>(s.hidden, s.heads * s.headDim, false, dt);
    // Keys and values have fewer heads than queries, so several query heads share one pair: 16 / 8
    // = 2 in the first shape, 32 / 8 = 4 in the second.
    k = std::make_shared<Linear>(s.hidden, s.kvHeads * s.headDim, false, dt);
    v = std::make_shared<Linear>(s.hidden, s.kvHeads * s.headDim, false, dt);
    o = std::make_shared<Linear>(s.heads * s.headDim, s.hidden, false, dt);
    // Registration puts the layers' weights among the module's parameters, which weightBytes,
    // quantize and saveSafetensors work from.
    registerModule("q_proj", q);
    registerModule("k_proj", k);
    registerModule("v_proj", v);
    registerModule("o_proj", o);
  }
  // Takes x as [1, L, hidden], with L the prompt length in prefill and 1 in decode. It reads
  // cache.offset but leaves it unchanged; Decoder advances it.
  Array operator()(const Array& x, KV& cache) const {
    int64_t L = x.shape(1);
    // Turns [1, L, n * headDim] into [1, n, L, headDim], which puts the sequence on axis 2, where
    // the cache has it too.
    auto heads = [&](const Array& t, int64_t n) {
      return transpose(reshape(t, {1, L, n, s_.headDim}), {0, 2, 1, 3});
    };
    // Rotation starts at the cached offset so that a token gets its absolute position: after a
    // 512-token prefill the next one is rotated as position 512, not 0. Values carry no position
    // and are not rotated.
    Array qs = fast::rope(heads((*q)(x), s_.heads), int(s_.headDim), false, 1e6f, 1.0f, int(cache.offset));
    Array ks = fast::rope(heads((*k)(x), s_.kvHeads), int(s_.headDim), false, 1e6f, 1.0f, int(cache.offset));
    Array vs = heads((*v)(x), s_.kvHeads);
    int64_t end = cache.offset + L;
    // The new rows fill [offset, end) on axis 2, so end must not exceed the capacity given to
    // newCache.
    cache.keys = sliceUpdate(cache.keys, ks, {0, 0, cache.offset, 0}, {1, s_.kvHeads, end, s_.headDim});
    cache.values = sliceUpdate(cache.values, vs, {0, 0, cache.offset, 0}, {1, s_.kvHeads, end, s_.headDim});
    // Only the filled part is attended to; the zero rows beyond end would otherwise take a share
    // of the softmax.
    Array kAll = slice(cache.keys, 2, 0, end), vAll = slice(cache.values, 2, 0, end);
    float scale = 1.0f / std::sqrt(float(s_.headDim));
    // A single new token may look at every cached position, as none lies after it, so only a
    // multi-token pass needs the causal mask.
    Array out = fast::scaledDotProductAttention(
        qs, kAll, vAll, scale, L > 1 ? fast::AttentionMask::causal() : fast::AttentionMask::none());
    return (*o)(reshape(transpose(out, {0, 2, 1, 3}), {1, L, s_.heads * s_.headDim}));
  }
  const char* kind() const override { return "Attention"; }
  std::shared_ptr<Linear> q, k, v, o;

private:
  Shape_ s_;
};

class Block : public Module {
public:
  Block(const Shape_& s, Dtype dt) {
    attn = std::make_shared<Attention>(s, dt);
    gate = std::make_shared<Linear>(s.hidden, s.mlp, false, dt);
    up = std::make_shared<Linear>(s.hidden, s.mlp, false, dt);
    down = std::make_shared<Linear>(s.mlp, s.hidden, false, dt);
    n1 = std::make_shared<RMSNorm>(s.hidden, 1e-6f, dt);
    n2 = std::make_shared<RMSNorm>(s.hidden, 1e-6f, dt);
    registerModule("self_attn", attn);
    registerModule("gate_proj", gate);
    registerModule("up_proj", up);
    registerModule("down_proj", down);
    registerModule("input_layernorm", n1);
    registerModule("post_attention_layernorm", n2);
  }
  // Both halves normalise their input and add their result to the unnormalised one. The second is
  // a gated MLP: silu of one projection scales the other element by element before down returns to
  // the hidden width.
  Array operator()(const Array& x, KV& cache) const {
    Array h = add(x, (*attn)((*n1)(x), cache));
    Array y = (*n2)(h);
    return add(h, (*down)(multiply(silu((*gate)(y)), (*up)(y))));
  }
  const char* kind() const override { return "Block"; }
  std::shared_ptr<Attention> attn;
  std::shared_ptr<Linear> gate, up, down;
  std::shared_ptr<RMSNorm> n1, n2;
};

class Decoder : public Module {
public:
  Decoder(const Shape_& s, Dtype dt) : s_(s), dt_(dt) {
    embed = std::make_shared<Embedding>(s.vocab, s.hidden, dt);
    for (int64_t i = 0; i < s.layers; ++i) blocks.push_back(std::make_shared<Block>(s, dt));
    norm = std::make_shared<RMSNorm>(s.hidden, 1e-6f, dt);
    registerModule("embed_tokens", embed);
    registerModules("layers", blocks);
    registerModule("norm", norm);
  }
  // Makes one buffer per layer at offset 0. Capacity must cover all tokens that will be fed
  // through the cache, since nothing here grows it.
  std::vector<KV> newCache(int64_t capacity) const {
    std::vector<KV> c(s_.layers);
    for (auto& kv : c) {
      kv.keys = zeros({1, s_.kvHeads, capacity, s_.headDim}, dt_);
      kv.values = zeros({1, s_.kvHeads, capacity, s_.headDim}, dt_);
    }
    return c;
  }
  /// Logits of the last position only (what generation samples from).
  Array operator()(const Array& ids, std::vector<KV>& cache) const {
    Array h = (*embed)(ids);
    for (size_t i = 0; i < blocks.size(); ++i) h = (*blocks[i])(h, cache[i]);
    int64_t L = ids.shape(1);
    // Cutting to the last position before the output projection means a 512-token prefill computes
    // one row of vocabulary scores instead of 512.
    h = (*norm)(slice(h, 1, L - 1, L));
    // Offsets move only after all blocks have used the old value for rotation and for their write
    // position.
    for (auto& kv : cache) kv.offset += L;
    // The embedding table doubles as the output matrix, so no separate output layer is built.
    return embed->asLinear(h);
  }
  const char* kind() const override { return "Decoder"; }
  std::shared_ptr<Embedding> embed;
  std::vector<std::shared_ptr<Block>> blocks;
  std::shared_ptr<RMSNorm> norm;

private:
  Shape_ s_;
  Dtype dt_;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The second field of statm is the resident page count, hence the multiplication by the page size.
// If the file can't be read, the result is 0.
size_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

size_t weightBytes(const Module& m) {
  size_t total = 0;
  for (const auto& [path, a] : m.parameters()) total += a.nbytes();
  return total;
}

std::shared_ptr<Decoder> build(const Shape_& s, const std::string& dtype) {
  // Names other than "f16" give bfloat16, so "q4" starts from bfloat16 weights and is quantized
  // below.
  Dtype dt = dtype == "f16" ? float16 : bfloat16;
  auto model = std::make_shared<Decoder>(s, dt);
  if (dtype == "q4") quantize(*model, 64, 4, QuantizationMode::affine);
  // Weights are computed here so that their creation doesn't land in the timed prefill.
  model->evalParameters();
  return model;
}

void run(const Shape_& s, const std::string& dtype, int prompt, int decode, int threads) {
  setThreadCount(threads);
  auto model = build(s, dtype);
  size_t bytes = weightBytes(*model);
  // Prefill takes prompt positions and the loop below decode + 1 more: 512 + 32 + 1 = 545 with the
  // defaults, which fills the buffer exactly.
  std::vector<KV> cache = model->newCache(prompt + decode + 1);
  for (auto& kv : cache) eval(kv.keys, kv.values);

  std::vector<int32_t> ids(prompt);
  // Spreads the ids over the vocabulary: with 151936 entries, i = 20 gives 158380 - 151936 = 6444.
  for (int i = 0; i < prompt; ++i) ids[i] = (i * 7919) % int32_t(s.vocab);
  double t0 = now();
  Array logits = (*model)(Array(ids, {1, prompt}), cache);
  Array next = argMax(logits, -1);
  eval(next);
  double prefill = now() - t0;

  // Warm-up step, then timed decode.
  int32_t tok = next.item<int32_t>();
  double t1 = 0;
  // Runs decode + 1 steps, but the clock starts at i == 1, so exactly decode steps are timed. main
  // keeps decode at 1 or more, so t1 is always set.
  for (int i = 0; i <= decode; ++i) {
    if (i == 1) t1 = now();
    Array out = argMax((*model)(Array(std::vector<int32_t>{tok}, {1, 1}), cache), -1);
    // Reading the value completes the step before the next one begins, and that step needs this
    // token as input.
    tok = out.item<int32_t>();
  }
  double decodeSeconds = now() - t1;
  double bw = threads == 1 ? memoryBandwidth().oneCoreGBs : memoryBandwidth().allCoresGBs;
  // Bytes per second over bytes per token: 50 GB/s with 1 GB of weights gives at most 50 tokens/s.
  double bound = bw * 1e9 / double(bytes);
  double rate = decode / decodeSeconds;
  std::printf("%-12s %-5s threads %-2d  weights %7.1f MB  prefill %7.1f tok/s  decode %6.2f tok/s"
              "  bound %6.2f tok/s (%3.0f%%)\n",
              s.name, dtype.c_str(), threads, bytes / 1e6, prompt / prefill, rate, bound,
              100.0 * rate / bound);
  std::fflush(stdout);
}

void resident(const Shape_& s) {
  std::string path = std::filesystem::temp_directory_path() / "bench-decoder-q4.safetensors";
  {
    // The inner scope frees the source model before the baseline is taken, so its memory isn't
    // counted in it.
    auto model = build(s, "q4");
    saveSafetensors(path, model->parameters(), {});
  }
  clearCache();
  size_t before = residentBytes();
  auto fresh = std::make_shared<Decoder>(s, bfloat16);
  // The fresh model must be quantized before update so that its parameters have the same layout as
  // the saved 4-bit ones.
  quantize(*fresh, 64, 4, QuantizationMode::affine);
  fresh->update(loadArrays(path), Verify::all);
  fresh->evalParameters();
  std::vector<KV> cache = fresh->newCache(8);
  // A three-token pass touches the weights, as mapped pages count as resident only once they are
  // accessed.
  eval(argMax((*fresh)(Array(std::vector<int32_t>{1, 2, 3}, {1, 3}), cache), -1));
  size_t rss = residentBytes() - before;
  size_t file = std::filesystem::file_size(path);
  std::printf("%-12s q4 from file: resident +%.1f MB for a %.1f MB file (%.0f%%)\n", s.name, rss / 1e6,
              file / 1e6, 100.0 * double(rss) / double(file));
  std::filesystem::remove(path);
}

} // namespace

int main(int argc, char** argv) {
  std::string model = "all", dtype = "all";
  int prompt = 512, decode = 32, threads = 0;
  bool wantResident = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument by advancing i. A missing value becomes an empty string,
    // which atoi reads as 0, so a bare --prompt ends up as 1.
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--model") model = next();
    else if (a == "--dtype") dtype = next();
    else if (a == "--prompt") prompt = std::max(1, std::atoi(next().c_str()));
    else if (a == "--decode") decode = std::max(1, std::atoi(next().c_str()));
    else if (a == "--threads") threads = std::atoi(next().c_str());
    else if (a == "--resident") wantResident = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const MemoryBandwidth& bw = memoryBandwidth();
  std::printf("memory bandwidth: %.1f GB/s all cores, %.1f GB/s one core\n", bw.allCoresGBs, bw.oneCoreGBs);
  random::seed(1);
  for (const Shape_& s : kShapes) {
    if (model != "all" && model != s.name) continue;
    for (const char* d : {"bf16", "f16", "q4"}) {
      if (dtype != "all" && dtype != d) continue;
      // One thread comes first on purpose: run changes the global thread count, and this line
      // reads it again for the next dtype. Ending on the full count keeps that reading right.
      std::vector<int> counts = threads > 0 ? std::vector<int>{threads}
                                            : std::vector<int>{1, tensor::threadCount()};
      for (int t : counts) run(s, d, prompt, decode, t);
    }
    if (wantResident) resident(s);
  }
  return 0;
}

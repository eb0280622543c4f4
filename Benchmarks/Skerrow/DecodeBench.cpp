// Decodes tokens with the streaming forward runner over a random Gemma-shaped model whose
// routed experts do not fit the slot cache, and prints tokens/s with the expert bytes read per
// token and the machine's memory bandwidth; then pre-fills a prompt in chunks of 128 tokens and
// prints prompt tokens/s with how the routed tiles were read.
//
//   bench-skerrow-decode [tokens] [slots] [scratch-directory] [prompt-tokens]
//                                                             (default 64, 16, /tmp, 512)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "PackFixture.h"
#include "Skerrow/Runtime/Inference/RealForwardRunner.h"
#include "SkerrowFormat/TarnelPackedExpertsLayout.h"
#include "Tensor/Dtype.h"
#include "Tensor/MemoryBandwidth.h"

using namespace skerrow;
using namespace skerrow::testing;

namespace {

// Shared by all the generators below, so the fixed seed gives the same model on each run as long
// as the order of the calls stays the same.
std::mt19937 rng(7);

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Returns n bfloat16 values as raw bytes, drawn evenly from base - spread to base + spread. A
// spread of 0 repeats the base, which matrix() uses for its scales and biases.
std::string bf16Values(size_t n, float base, float spread) {
  std::uniform_real_distribution<float> u(-spread, spread);
  std::string s(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    uint16_t v = tensor::floatToBfloat16(base + u(rng));
    std::memcpy(s.data() + 2 * i, &v, 2);
  }
  return s;
}

// An affine matrix with random codes, centred on zero (bias = -scale × the middle code).
WeightTensor matrix(const std::string& name, int64_t rows, int64_t cols, int bits) {
  // One scale and one bias serve 64 columns of a row, so cols has to be a multiple of 64.
  size_t groups = size_t(rows * (cols / 64));
  // A weight is scale × code + bias. At 4 bits the codes run from 0 to 15, so the weights lie
  // between -0.15 and 0.15; at 8 bits they run from 0 to 255 and reach about ±0.19. Any width
  // other than 4 takes the 8-bit constants.
  const float scale = bits == 4 ? 0.02f : 0.0015f, middle = bits == 4 ? 7.5f : 127.5f;
  return {name, 0, randomBytes(size_t(rows * cols * bits / 8)), bf16Values(groups, scale, 0),
          bf16Values(groups, -scale * middle, 0)};
}

// Widths here have to stay multiples of 64, since they become the columns of matrix(). Four heads
// of 128 also give the hidden size of 512, in full and sliding layers alike.
ArchConfig benchArch() {
  ArchConfig a = tinyArch(4, 64);
  a.hiddenSize = 512; a.intermediateSize = 512; a.moeIntermediateSize = 256;
  a.numHeads = 4; a.numKVHeads = 2; a.numFullKVHeads = 1; a.headDim = 128; a.fullHeadDim = 128;
  a.vocabSize = 2048; a.slidingWindow = 64; a.topKExperts = 8;
  return a;
}

// Builds the resident tensors, one blob of experts per layer and the layout that describes them,
// all in memory, and hands them to finishPack. The stride goes back to the caller, which needs it
// to turn misses into bytes.
Pack writeModel(const std::string& dir, uint64_t& stride) {
  Pack pack;
  pack.dir = dir;
  pack.arch = benchArch();
  const ArchConfig& a = pack.arch;
  const int64_t d = a.hiddenSize, f = a.moeIntermediateSize;
  std::vector<WeightTensor> t;
  t.push_back(matrix("language_model.model.embed_tokens.weight", a.vocabSize, d, 4));
  t.push_back({"language_model.model.norm.weight", 1, bf16Values(size_t(d), 1, 0.1f), {}, {}});
  for (int64_t l = 0; l < a.numLayers; ++l) {
    const std::string p = "language_model.model.layers." + std::to_string(l);
    // Full-attention layers have their own head width and number of key/value heads. With this
    // configuration k_proj and v_proj have 128 rows in a full layer and 256 in the others, while
    // q_proj has 512 in both.
    const int64_t hd = a.layerIsFull(l) ? a.fullHeadDim : a.headDim, kvh = a.layerIsFull(l) ? a.numFullKVHeads : a.numKVHeads;
    t.push_back(matrix(p + ".self_attn.q_proj.weight", a.numHeads * hd, d, 4));
    t.push_back(matrix(p + ".self_attn.k_proj.weight", kvh * hd, d, 4));
    t.push_back(matrix(p + ".self_attn.v_proj.weight", kvh * hd, d, 4));
    t.push_back(matrix(p + ".self_attn.o_proj.weight", d, a.numHeads * hd, 4));
    t.push_back(matrix(p + ".router.proj.weight", a.numExperts, d, 4));
    // The dense feed-forward matrices use 8 bits, unlike the attention, router and expert
    // matrices, which use 4.
    t.push_back(matrix(p + ".mlp.gate_proj.weight", a.intermediateSize, d, 8));
    t.push_back(matrix(p + ".mlp.up_proj.weight", a.intermediateSize, d, 8));
    t.push_back(matrix(p + ".mlp.down_proj.weight", d, a.intermediateSize, 8));
    for (const char* n : {".self_attn.q_norm.weight", ".self_attn.k_norm.weight"})
      t.push_back({p + n, 1, bf16Values(size_t(hd), 1, 0.1f), {}, {}});
    t.push_back({p + ".router.scale", 1, bf16Values(size_t(d), 1, 0.3f), {}, {}});
    t.push_back({p + ".router.per_expert_scale", 1, bf16Values(size_t(a.numExperts), 1, 0.3f), {}, {}});
    for (const char* n : {".input_layernorm.weight", ".post_attention_layernorm.weight", ".pre_feedforward_layernorm.weight",
                          ".pre_feedforward_layernorm_2.weight", ".post_feedforward_layernorm.weight",
                          ".post_feedforward_layernorm_1.weight", ".post_feedforward_layernorm_2.weight"})
      t.push_back({p + n, 1, bf16Values(size_t(d), 1, 0.1f), {}, {}});
    t.push_back({p + ".layer_scalar", 1, bf16Values(1, 0.9f, 0), {}, {}});
  }
  std::map<std::string, std::string> files;
  files["model_weights.bin"] = residentFileFromBytes(t);

  // Bytes of one matrix's codes and of one scales or biases array: 256 × 512 / 2 = 65,536 and 256
  // × 8 × 2 = 4,096. The down matrix swaps rows and columns but has the same sizes, so one pair of
  // numbers covers all three.
  const uint64_t part = uint64_t(f * d / 2), groups = uint64_t(f * (d / 64) * 2);
  // Three matrices take 3 × (65,536 + 8,192) = 221,184 bytes, or 13.5 blocks of 16 KiB. Rounding
  // up gives 14 blocks, a stride of 229,376.
  stride = (3 * (part + 2 * groups) + 16383) / 16384 * 16384;
  TarnelPackedExpertsLayoutV1 layout{stride, a.numLayers, a.numExperts, {}};
  for (int64_t l = 0; l < a.numLayers; ++l) {
    char name[32];
    // The same name goes into the layout entry and into the file's key below, which is how a
    // layer's description finds its blob.
    std::snprintf(name, sizeof name, "layer_%02lld.bin", static_cast<long long>(l));
    TarnelLayerV1 tl{l, name, {}};
    std::string blob;
    blob.reserve(stride * uint64_t(a.numExperts));
    for (int64_t e = 0; e < a.numExperts; ++e) {
      TarnelExpertV1 x;
      x.expert = e;
      x.physicalRank = e;
      // The blob is padded to a whole stride after each expert, so this is e × stride.
      x.offset = blob.size();
      x.size = stride;
      // Positions within an expert count from its own start and not from the start of the file.
      // Gate codes lie at 0, its scales at 65,536 and its biases at 69,632; up follows at 73,728
      // and down at 147,456.
      uint64_t at = 0;
      for (const char* base : {"gate", "up", "down"}) {
        bool down = std::strcmp(base, "down") == 0;
        int64_t rows = down ? d : f, cols = down ? f : d;
        WeightTensor m = matrix(base, rows, cols, 4);
        const std::string* parts[3] = {&m.weights, &m.scales, &m.biases};
        const std::string names[3] = {base, std::string(base) + "_scales", std::string(base) + "_biases"};
        for (int i = 0; i < 3; ++i) {
          // The second dimension counts stored elements: 8 four-bit codes share a U32 word, and 64
          // columns share a scale. For gate that is 256 × 64 words and 256 × 8 scales. Only the
          // codes carry a bit width.
          x.tensors[names[i]] = TarnelSubTensorV1{at, parts[i]->size(), i == 0 ? "U32" : "BF16",
                                                  {uint32_t(rows), uint32_t(i == 0 ? cols / 8 : cols / 64)},
                                                  i == 0 ? std::optional<int64_t>(4) : std::nullopt};
          blob += *parts[i];
          at += parts[i]->size();
        }
      }
      // Zero bytes fill the expert up to the stride, here the last 8,192, so that the next one
      // starts on a 16 KiB boundary.
      blob.resize(x.offset + stride, '\0');
      tl.experts.push_back(std::move(x));
    }
    files[std::string("packed_experts/") + name] = std::move(blob);
    layout.layers.push_back(std::move(tl));
  }
  // Encoded after the loop because the layout is complete only once every layer has been added.
  files["packed_experts/layout.json"] = TarnelPackedExpertsLayoutCodec::encode(layout);
  PackSpec spec;
  spec.stride = stride;
  finishPack(pack, files, spec);
  return pack;
}

} // namespace

int main(int argc, char** argv) {
  const int tokens = argc > 1 ? std::atoi(argv[1]) : 64;
  const int64_t slots = argc > 2 ? std::atoll(argv[2]) : 16;
  const std::string root = argc > 3 ? argv[3] : "/tmp";
  const int promptTokens = argc > 4 ? std::atoi(argv[4]) : 512;
  const std::string dir = root + "/bench-skerrow-decode.tarnel";
  // Whatever is at this path is deleted, both here and at the end of the run, so the directory
  // must hold nothing worth keeping.
  std::filesystem::remove_all(dir);
  uint64_t stride = 0;
  Pack pack = writeModel(dir, stride);
  const ArchConfig& a = pack.arch;
  Model model = Model::load(dir, Device::systemDefault(), a, ExpertStreamingMode::pread(slots), ExpertCachePolicy::lfu,
                            ModelIntegrityPolicy::sizeCheckTrustedReceipt);
  MetalContext context;
  RuntimeConfiguration config;
  RealForwardRunner runner(model, context, tokens + 1, config);
  // A generator apart from the one that made the weights, so the token sequence does not change
  // when the model's tensors do.
  std::mt19937 pick(11);
  uint32_t token = 1;
  // The clock starts after the pack is written and the model and runner are set up. No warm-up
  // steps are left out, so the first tokens count in full.
  auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < tokens; ++p) {
    // The token the model produces is not fed back. The position still advances by one each time,
    // so the context grows as in real decoding.
    runner.produceGreedy(static_cast<int32_t>(token), p);
    token = static_cast<uint32_t>(pick() % uint32_t(a.vocabSize));  // varied tokens keep the routing moving
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double expertBytes = double(stride) * double(a.numExperts) * double(a.numLayers);
  std::printf("model: %lld layers, %lld experts of %.1f KiB (%.1f MiB of experts), slot cache %lld per layer\n",
              static_cast<long long>(a.numLayers), static_cast<long long>(a.numExperts), double(stride) / 1024.0,
              expertBytes / 1048576.0, static_cast<long long>(slots));
  std::printf("decode: %d tokens in %.3f s = %.1f tokens/s\n", tokens, seconds, tokens / seconds);
  // Every miss is counted as a whole stride, padding included. At 229,376 bytes, 8 misses for a
  // token come to 1.75 MiB.
  std::printf("expert reads: %.1f per token, %.2f MiB per token, %.1f ms of reads per token\n",
              double(runner.totalExpertMisses()) / tokens,
              double(runner.totalExpertMisses()) * double(stride) / tokens / 1048576.0,
              double(runner.totalIoNanos()) / tokens / 1e6);

  // A prompt length of 0 skips this part.
  if (promptTokens > 0) {
    // A runner of its own, sized for the prompt, so the tile counts below come from the prefill
    // alone.
    RealForwardRunner prefill(model, context, promptTokens, config);
    std::vector<int32_t> prompt(static_cast<size_t>(promptTokens));
    for (auto& t : prompt) t = static_cast<int32_t>(pick() % uint32_t(a.vocabSize));
    // Two bytes for each vocabulary entry, 4,096 in all with this configuration.
    BufferPtr logits = Buffer::allocate(size_t(a.vocabSize) * 2);
    start = std::chrono::steady_clock::now();
    prefill.prefillChunked(prompt, 0, PrefillOutputMode::greedyIfAvailable, PrefillRuntimeConfig::defaultChunked(),
                           *logits, {});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto& tiles = prefill.prefillTileStats();
    // The 128 in this text is written out by hand, while the chunking comes from defaultChunked(),
    // so a change to one needs a change to the other.
    std::printf("prefill: %d prompt tokens in chunks of 128 in %.3f s = %.1f prompt tokens/s\n", promptTokens, seconds,
                promptTokens / seconds);
    std::printf("prefill tiles: %llu, read during the previous tile %llu, after waiting for it %llu\n",
                static_cast<unsigned long long>(tiles.tiles), static_cast<unsigned long long>(tiles.overlappedFetches),
                static_cast<unsigned long long>(tiles.drainedBeforeFetch));
  }
  std::printf("memory bandwidth: %.1f GB/s all cores, %.1f GB/s one core\n", tensor::memoryBandwidth().allCoresGBs,
              tensor::memoryBandwidth().oneCoreGBs);
  std::filesystem::remove_all(dir);
  return 0;
}

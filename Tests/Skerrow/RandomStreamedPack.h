/*
 * Builds whole packs in memory and hands them to the fixture's finishPack to be written.
 * writeFlint and writeLfm follow one path: fix the architecture, list the resident tensors, let
 * writeExperts add the layer files and the layout to a map of relative paths, then let finish add
 * model_weights.bin and adjust the manifest. writeExperts has to come before finish, which needs
 * the stride it returns. The random bytes stem from one generator with a fixed seed, so a pack's
 * contents depend on what the process drew before it.
 */
#pragma once
// Random Flint- and LFM2-MoE packs of real layer shapes for the benchmarks and the tests that run a
// model too large for the tiny fixtures: centred random codes (so that routing spreads over the
// experts), no reference pass.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "PackFixture.h"
#include "SkerrowFormat/TarnelPackedExpertsLayout.h"
#include "Tensor/Dtype.h"

namespace skerrow::testing {

// The static lives in an inline function, so the whole program shares one generator, seeded with 7
// on first use. Changing the order or number of draws changes the bytes of whatever follows.
inline std::mt19937& packRng() {
  static std::mt19937 rng(7);
  return rng;
}

// One draw from the shared generator seeds a local one, so the shared state moves on by the same
// step whatever n is. The last copy is cut to what is left: for n = 13 it takes 5 bytes.
inline std::string randomBytes(size_t n) {
  // Eight bytes a draw: the larger packs take hundreds of megabytes.
  std::mt19937_64 draw(packRng()());
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = draw();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// Gives n numbers spread evenly around base, as four-byte floats or two-byte bfloat16. A spread of
// 0 gives n copies of base, which is how matrix gets equal scales and equal biases.
inline std::string values(size_t n, float base, float spread, bool f32) {
  std::uniform_real_distribution<float> u(-spread, spread);
  std::string s(n * (f32 ? 4 : 2), '\0');
  for (size_t i = 0; i < n; ++i) {
    float f = base + u(packRng());
    if (f32) {
      std::memcpy(s.data() + 4 * i, &f, 4);
    } else {
      uint16_t v = tensor::floatToBfloat16(f);
      std::memcpy(s.data() + 2 * i, &v, 2);
    }
  }
  return s;
}

// An affine matrix with random codes centred on zero.
inline WeightTensor matrix(const std::string& name, int64_t rows, int64_t cols, int bits) {
  // One scale and one bias serve 64 columns: 512 rows of 1024 make 8192 groups. cols has to be a
  // multiple of 64, since a remainder would be left without a group.
  size_t groups = size_t(rows * (cols / 64));
  // A code q stands for scale * q + bias. At 4 bits scale is 0.12 / 16 = 0.0075, middle is 7.5 and
  // the bias -0.05625, so codes 0 to 15 span -0.05625 to 0.05625.
  const float scale = 0.12f / float(1 << bits), middle = float((1 << bits) - 1) / 2;
  return {name, 0, randomBytes(size_t(rows * cols * bits / 8)), values(groups, scale, 0, false),
          values(groups, -scale * middle, 0, false)};
}

inline WeightTensor vector(const std::string& name, size_t n, float base, float spread, bool f32 = false) {
  return {name, 1, values(n, base, spread, f32), {}, {}};
}

inline uint64_t writeExperts(const ArchConfig& a, std::map<std::string, std::string>& files) {
  const int64_t d = a.hiddenSize, f = a.moeIntermediateSize, layers = a.numLayers - a.numDenseLayers;
  // Room for three matrices, each with f * d / 2 bytes of codes plus four bytes of scale and bias
  // per group, rounded up to 16 KiB. For 512 by 1024 that is 3 * 294912 = 884736, exactly 54 *
  // 16384. down swaps rows and columns but needs the same bytes, given that both are multiples of
  // 64.
  const uint64_t stride = (3 * uint64_t(f * d / 2 + f * (d / 64) * 4) + 16383) / 16384 * 16384;
  TarnelPackedExpertsLayoutV1 layout{stride, layers, a.numExperts, {}};
  // l counts routed layers only, so with two dense layers layer_00.bin belongs to layer 2 of the
  // model.
  for (int64_t l = 0; l < layers; ++l) {
    char name[32];
    std::snprintf(name, sizeof name, "layer_%02lld.bin", static_cast<long long>(l));
    TarnelLayerV1 tl{l, name, {}};
    std::string blob;
    for (int64_t e = 0; e < a.numExperts; ++e) {
      TarnelExpertV1 x;
      x.expert = e;
      x.physicalRank = e;
      x.offset = blob.size();
      x.size = stride;
      // Tensor offsets are relative to the expert. For the shapes above: gate at 0, its scales at
      // 262144, its biases at 278528, up at 294912.
      uint64_t at = 0;
      for (const char* base : {"gate", "up", "down"}) {
        const bool down = std::strcmp(base, "down") == 0;
        const int64_t rows = down ? d : f, cols = down ? f : d;
        WeightTensor m = matrix(base, rows, cols, 4);
        const std::string* parts[3] = {&m.weights, &m.scales, &m.biases};
        const std::string names[3] = {base, std::string(base) + "_scales", std::string(base) + "_biases"};
        for (int i = 0; i < 3; ++i) {
          // Codes are described as U32 words of eight 4-bit codes, so 1024 columns become 128;
          // scales and biases have one BF16 a group, 16 to a row.
          x.tensors[names[i]] = TarnelSubTensorV1{at, parts[i]->size(), i == 0 ? "U32" : "BF16",
                                                  {uint32_t(rows), uint32_t(i == 0 ? cols / 8 : cols / 64)},
                                                  i == 0 ? std::optional<int64_t>(4) : std::nullopt};
          blob += *parts[i];
          at += parts[i]->size();
        }
      }
      // Zeros fill the expert up to a full stride, so the next one starts at a multiple of it.
      blob.resize(x.offset + stride, '\0');
      tl.experts.push_back(std::move(x));
    }
    files[std::string("packed_experts/") + name] = std::move(blob);
    layout.layers.push_back(std::move(tl));
  }
  files["packed_experts/layout.json"] = TarnelPackedExpertsLayoutCodec::encode(layout);
  return stride;
}

inline void finish(Pack& pack, std::map<std::string, std::string>& files, const std::vector<WeightTensor>& t, uint64_t stride,
            const char* family) {
  files["model_weights.bin"] = residentFileFromBytes(t);
  PackSpec setup;
  setup.stride = stride;
  const ArchConfig a = pack.arch;
  setup.editManifest = [&](TarnelManifestV1& m) {
    m.arch.family = family; m.arch.attnOutputGate = false; m.arch.attentionScale = a.attentionScale;
    m.arch.embeddingScaledBySqrtHidden = false; m.arch.routerScaled = false; m.arch.ffnSandwichNorms = false;
    m.arch.sharedExpertGated = false; m.arch.ropeNeoxSubdim = false;
    if (a.linearAttention.convKernelSize) m.arch.linearConvKernelSize = a.linearAttention.convKernelSize;
    // The manifest counts the layers that have expert files, 8 - 2 = 6 here, in step with
    // layout.json.
    m.numLayers = a.numLayers - a.numDenseLayers;
  };
  finishPack(pack, files, setup);
}

inline ArchConfig baseArch() {
  // What is not set below keeps the tiny pack's value; the family, heads and attention settings
  // are left to the callers.
  ArchConfig a = tinyArch(8, 32);
  a.numDenseLayers = 2; a.hiddenSize = 1024; a.intermediateSize = 2048; a.moeIntermediateSize = 512;
  a.vocabSize = 8192; a.finalLogitSoftcap = 0; a.tieWordEmbeddings = false; a.attentionKEqV = false;
  a.hiddenActivation = "silu"; a.embeddingScaledBySqrtHidden = false; a.routerScaled = false;
  a.ffnSandwichNorms = false; a.partialRotaryFactor = 1; a.maxPositionEmbeddings = 8192;
  return a;
}

inline Pack writeFlint(const std::string& dir, uint64_t& stride) {
  Pack pack;
  pack.dir = dir;
  ArchConfig a = baseArch();
  a.family = ModelFamily::flint; a.headDim = a.fullHeadDim = 128; a.numHeads = 8; a.numKVHeads = a.numFullKVHeads = 2;
  a.slidingWindow = 128; a.topKExperts = 6; a.sharedExpertIntermediateSize = 512; a.ropeTheta = a.fullRopeTheta = 10000;
  a.attentionScale = 1.0 / std::sqrt(128.0); a.linearAttention = LinearAttentionConfig::none();
  a.fullAttentionLayerMask = {1, 1, 0, 0, 0, 1, 0, 1};
  pack.arch = a;
  const int64_t d = a.hiddenSize, qd = a.numHeads * 128, kvd = a.numKVHeads * 128;
  std::vector<WeightTensor> t = {matrix("model.embed_tokens.weight", a.vocabSize, d, 8),
                                 vector("model.norm.weight", size_t(d), 1, 0.1f), matrix("lm_head.weight", a.vocabSize, d, 4)};
  for (int64_t l = 0; l < a.numLayers; ++l) {
    const std::string p = "model.layers." + std::to_string(l);
    t.push_back(matrix(p + ".self_attn.q_proj.weight", qd, d, 4));
    t.push_back(matrix(p + ".self_attn.k_proj.weight", kvd, d, 4));
    t.push_back(matrix(p + ".self_attn.v_proj.weight", kvd, d, 4));
    t.push_back(matrix(p + ".self_attn.o_proj.weight", d, qd, 4));
    t.push_back(vector(p + ".self_attn.q_norm.weight", 128, 1, 0.1f));
    t.push_back(vector(p + ".self_attn.k_norm.weight", 128, 1, 0.1f));
    t.push_back(vector(p + ".self_attn.softmax_offset", size_t(a.numHeads), 0, 1));
    t.push_back(vector(p + ".input_layernorm.weight", size_t(d), 1, 0.1f));
    t.push_back(vector(p + ".post_attention_layernorm.weight", size_t(d), 1, 0.1f));
    // Dense layers have one MLP 2048 wide; routed layers have a shared expert 512 wide in its
    // place, and their routed experts go to the layer files, not into this list.
    const std::string mlp = l < a.numDenseLayers ? p + ".mlp" : p + ".mlp.shared_expert";
    const int64_t w = l < a.numDenseLayers ? a.intermediateSize : a.sharedExpertIntermediateSize;
    t.push_back(matrix(mlp + ".gate_proj.weight", w, d, 4));
    t.push_back(matrix(mlp + ".up_proj.weight", w, d, 4));
    t.push_back(matrix(mlp + ".down_proj.weight", d, w, 4));
    if (l >= a.numDenseLayers) {
      t.push_back(vector(p + ".mlp.gate.weight", size_t(a.numExperts * d), 0, 0.05f));
      t.push_back(vector(p + ".mlp.gate.expert_bias", size_t(a.numExperts), 0, 0.01f));
    }
  }
  std::map<std::string, std::string> files;
  stride = writeExperts(a, files);
  finish(pack, files, t, stride, "flint");
  return pack;
}

inline ArchConfig lfmBenchArch() {
  ArchConfig a = baseArch();
  a.family = ModelFamily::lfm2moe; a.headDim = a.fullHeadDim = 64; a.numHeads = 16; a.numKVHeads = a.numFullKVHeads = 4;
  a.slidingWindow = 0; a.topKExperts = 4; a.ropeTheta = a.fullRopeTheta = 1000000; a.attentionScale = 0.125;
  a.tieWordEmbeddings = true; a.linearAttention = {0, 0, 0, 0, 3};
  a.fullAttentionLayerMask = {3, 3, 1, 3, 3, 3, 1, 3};
  return a;
}

/// A random LFM2-MoE pack of `a`'s shapes (lfmBenchArch() by default): conv or attention layers by
/// its mask, dense layers first, routed experts of random centred codes.
inline Pack writeLfm(const std::string& dir, uint64_t& stride, const ArchConfig& a = lfmBenchArch()) {
  Pack pack;
  pack.dir = dir;
  pack.arch = a;
  // The literal 64 has to match a.headDim, also for an architecture passed in by the caller.
  const int64_t d = a.hiddenSize, qd = a.numHeads * 64, kvd = a.numKVHeads * 64;
  std::vector<WeightTensor> t = {matrix("model.embed_tokens.weight", a.vocabSize, d, 6),
                                 vector("model.embedding_norm.weight", size_t(d), 1, 0.1f)};
  for (int64_t l = 0; l < a.numLayers; ++l) {
    const std::string p = "model.layers." + std::to_string(l);
    // A mask value of 3 means a convolution layer. The mask needs an entry for each layer, as the
    // index is not checked.
    if (a.fullAttentionLayerMask[size_t(l)] == 3) {
      t.push_back(matrix(p + ".conv.in_proj.weight", 3 * d, d, 4));
      t.push_back(vector(p + ".conv.conv.weight", size_t(3 * d), 0, 0.5f));
      t.push_back(matrix(p + ".conv.out_proj.weight", d, d, 4));
    } else {
      t.push_back(matrix(p + ".self_attn.q_proj.weight", qd, d, 4));
      t.push_back(matrix(p + ".self_attn.k_proj.weight", kvd, d, 4));
      t.push_back(matrix(p + ".self_attn.v_proj.weight", kvd, d, 4));
      t.push_back(matrix(p + ".self_attn.out_proj.weight", d, qd, 4));
      t.push_back(vector(p + ".self_attn.q_layernorm.weight", 64, 1, 0.1f));
      t.push_back(vector(p + ".self_attn.k_layernorm.weight", 64, 1, 0.1f));
    }
    t.push_back(vector(p + ".operator_norm.weight", size_t(d), 1, 0.1f));
    t.push_back(vector(p + ".ffn_norm.weight", size_t(d), 1, 0.1f));
    if (l < a.numDenseLayers) {
      t.push_back(matrix(p + ".feed_forward.gate_proj.weight", a.intermediateSize, d, 4));
      t.push_back(matrix(p + ".feed_forward.up_proj.weight", a.intermediateSize, d, 4));
      t.push_back(matrix(p + ".feed_forward.down_proj.weight", d, a.intermediateSize, 4));
    } else {
      // Router weights and biases are four-byte floats here, where writeFlint uses bfloat16.
      t.push_back(vector(p + ".feed_forward.gate.weight", size_t(a.numExperts * d), 0, 0.05f, true));
      t.push_back(vector(p + ".feed_forward.expert_bias", size_t(a.numExperts), 0, 0.01f, true));
    }
  }
  std::map<std::string, std::string> files;
  stride = writeExperts(a, files);
  finish(pack, files, t, stride, "lfm2moe");
  return pack;
}

} // namespace skerrow::testing

/*
 * Writes a small random expert checkpoint to disk and keeps the same quantized tensors in memory,
 * so that streamed results can be compared with results computed without any streaming.
 * `writeCheckpoint` produces both sides, `makeStreamer` opens the folder, and `residentExperts`
 * with `weightedSum` computes the reference from the tensors kept. Both sides use the same
 * `activation`, so a difference points at the reading, caching or products of the streamer.
 * Weights depend only on fixed seeds, which makes failures repeatable.
 */
#pragma once
// A tiny sharded Zuruvod2 expert checkpoint written by the tests, with the resident reference
// computation of its experts.

#include "PellucorZuruvod2/Streaming/Zuruvod2ExpertStreamer.h"
#include "Tensor/Ops.h"
#include "Tensor/Quantized.h"
#include "Tensor/io/Safetensors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>

namespace zstest {

using namespace pellucor;
using namespace tensor;
namespace fs = std::filesystem;

// Returns an empty folder, deleting whatever an earlier use of the name left. The process id keeps
// test processes running at the same time out of each other's folders, but two calls with one name
// in one process share a folder, and the second wipes it.
inline fs::path scratchDir(const std::string& name) {
  fs::path dir = fs::path(BRINDLE_BINARY_DIR) / "zuruvod2-streaming-tests" /
                 (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Normally distributed values with mean zero and deviation `scale`; the same seed and shape give
// the same array within one build.
inline Array randomArray(Shape shape, uint32_t seed, float scale = 0.5f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  int64_t n = 1;
  for (auto d : shape) n *= d;
  std::vector<float> v(static_cast<size_t>(n));
  for (auto& x : v) x = dist(gen);
  return Array(v, shape, float32);
}

// What was written to `dir`, with the settings used. `resident` is indexed by layer number, so its
// entries must stay in layer order.
struct Checkpoint {
  Zuruvod2TextConfiguration text;
  fs::path dir;
  QuantizationMode mode = QuantizationMode::affine;
  int bits = 4;
  int groupSize = 32;
  bool globalScale = false;
  // Resident expert tensors per layer: (gate-up, down).
  std::vector<std::pair<Zuruvod2ExpertTensors, Zuruvod2ExpertTensors>> resident;
};

// The sizes fit the default group size of 32: a gate-up row has 64 values, two groups, and a down
// row has 32, one group.
inline Zuruvod2TextConfiguration tinyText(int64_t layers = 2, int64_t experts = 8, int64_t k = 2) {
  Zuruvod2TextConfiguration t;
  t.hiddenSize = 64;
  t.hiddenLayers = layers;
  t.experts = experts;
  t.expertsPerToken = k;
  t.intermediateSize = 32;
  return t;
}

// Quantizes a stack whose first axis is the expert. Affine weights pass through bfloat16 first,
// while other modes take them as they are.
inline Zuruvod2ExpertTensors quantizedStack(const Array& w, QuantizationMode mode, int bits,
                                            int groupSize, bool withGlobal, uint32_t seed) {
  std::optional<Array> gs;
  if (withGlobal) {
    std::vector<float> g;
    // One scale for each expert, all different, so that taking another expert's scale changes the
    // result. Expert 2 with seed 3 gets 2000 + 200 + 3 = 2203.
    for (int64_t e = 0; e < w.shape(0); ++e) g.push_back(2000.0f + 100.0f * float(e) + float(seed % 7));
    gs = Array(g, {w.shape(0)}, float32);
  }
  auto q = quantize(mode == QuantizationMode::affine ? asType(w, bfloat16) : w, groupSize, bits, mode);
  Zuruvod2ExpertTensors t{q.weight, q.scales, q.biases, gs, {mode, bits, groupSize, withGlobal}};
  return t;
}

/// Writes layer i's experts into shard i % 2 (two shards plus the index file) and some dense
/// tensors beside them.
inline Checkpoint writeCheckpoint(const fs::path& dir, Zuruvod2TextConfiguration text,
                                  QuantizationMode mode = QuantizationMode::affine, int bits = 4,
                                  int groupSize = 32, bool withGlobal = false,
                                  bool prefixModel = true) {
  Checkpoint c;
  c.text = text;
  c.dir = dir;
  c.mode = mode;
  c.bits = bits;
  c.groupSize = groupSize;
  c.globalScale = withGlobal;
  std::map<std::string, Array> shards[2];
  nlohmann::json weightMap = nlohmann::json::object();
  const std::string names[2] = {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"};
  for (int64_t layer = 0; layer < text.hiddenLayers; ++layer) {
    // Neighbouring layers land in different files, so streaming consecutive layers has to use both
    // shards.
    auto& shard = shards[layer % 2];
    // `prefixModel` changes only the expert names; the dense tensors below keep their `model.`
    // prefix either way.
    std::string base = std::string(prefixModel ? "model." : "") + "language_model.layers." +
                       std::to_string(layer) + ".mlp.experts.";
    // Gate and up share one projection, hence twice the intermediate size in rows.
    Array gu = randomArray({text.experts, 2 * text.intermediateSize, text.hiddenSize},
                           uint32_t(100 + layer));
    Array dn = randomArray({text.experts, text.hiddenSize, text.intermediateSize},
                           uint32_t(200 + layer));
    auto g = quantizedStack(gu, mode, bits, groupSize, withGlobal, uint32_t(layer));
    // The offset of 3 gives the down projection other global scales than the gate-up projection of
    // the same layer.
    auto d = quantizedStack(dn, mode, bits, groupSize, withGlobal, uint32_t(layer + 3));
    for (auto& [proj, t] : {std::pair<std::string, Zuruvod2ExpertTensors*>{"gate_up_proj", &g},
                            {"down_proj", &d}}) {
      shard[base + proj + ".weight"] = t->weight;
      shard[base + proj + ".scales"] = t->scales;
      if (t->biases) shard[base + proj + ".biases"] = *t->biases;
      if (t->globalScale) shard[base + proj + ".global_scale"] = *t->globalScale;
    }
    shard["model.language_model.layers." + std::to_string(layer) + ".input_layernorm.weight"] =
        randomArray({text.hiddenSize}, 7);
    c.resident.emplace_back(g, d);
  }
  for (int s = 0; s < 2; ++s) {
    // With a single layer the second shard would hold nothing, so it gets a dense tensor. This has
    // to precede the loop below, which enters every saved tensor in the index.
    if (shards[s].empty()) shards[s]["model.language_model.norm.weight"] = randomArray({4}, 1);
    saveSafetensors((dir / names[s]).string(), shards[s]);
    for (auto& [name, a] : shards[s]) weightMap[name] = names[s];
  }
  std::ofstream(dir / "model.safetensors.index.json") << nlohmann::json{{"weight_map", weightMap}}.dump();
  return c;
}

// The gate passes through SiLU, x times sigmoid(x), and then multiplies the up half.
inline Array activation(const Array& gate, const Array& up) {
  return multiply(multiply(gate, sigmoid(gate)), up);
}

/// Resident reference: the experts' weighted sum for x [R, D] and indices/weights [R, k].
inline Array residentExperts(const Checkpoint& c, int64_t layer, const Array& x,
                             const Array& indices) {
  const auto& [gu, dn] = c.resident[size_t(layer)];
  Array xe = expandDims(expandDims(x, -2), -3); // [R, 1, 1, D]
  Array idx = asType(indices, uint32);
  // Gives [R, k, 1, 2 * intermediate size], one row for each expert chosen.
  Array h = gu.gatherProduct(xe, idx, false);
  int64_t w = h.shape(-1);
  // Gate and up values alternate along the last axis: of 64 values, positions 0, 2, ... 62 are the
  // gate and 1, 3, ... 63 the up half.
  Array a = activation(slice(h, -1, 0, w, 2), slice(h, -1, 1, w, 2));
  Array o = dn.gatherProduct(a, idx, false); // [R, k, 1, D]
  return reshape(o, {indices.shape(0), indices.shape(1), o.shape(-1)});
}

// Weights [R, k] gain a last axis to scale whole output rows, and the sum runs over the k experts.
// The sum is done in float32 and converted to `dtype` once at the end, so no rounding to a
// narrower type happens between experts.
inline Array weightedSum(const Array& outputs, const Array& weights, Dtype dtype) {
  return asType(sum(multiply(asType(outputs, float32), expandDims(asType(weights, float32), -1)), -2),
                dtype);
}

inline void expectClose(const Array& a, const Array& b, float tol = 1e-4f) {
  // Needed before the loop, which indexes both vectors by the length of the first. A mismatch
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(a.shape(), b.shape());
  auto x = asType(a, float32).toVector<float>();
  auto y = asType(b, float32).toVector<float>();
  float worst = 0;
  for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(x[i] - y[i]));
  EXPECT_LE(worst, tol);
}

// Uses a prefill chunk of 512, four concurrent reads and loop-weighted slots; tests vary just the
// slots, the eviction policy and the page cache bypass.
inline std::shared_ptr<Zuruvod2ExpertStreamer> makeStreamer(
    const Checkpoint& c, int64_t slots,
    Zuruvod2EvictionPolicy policy = Zuruvod2EvictionPolicy::sharedSLRU, bool bypass = false) {
  Zuruvod2StreamingConfig config(c.dir, slots, policy, 512, 4, true, bypass);
  return Zuruvod2ExpertStreamer::create(c.text, config, activation);
}

} // namespace zstest

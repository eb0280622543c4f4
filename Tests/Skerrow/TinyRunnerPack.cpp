/*
 * Builds a small mixture-of-experts model pack with random weights and returns the same weights in
 * float form, as a reference to compare a loaded pack against. writeTinyModel() drives the rest:
 * each tensor is generated once, its bytes going to the pack and its float values to the returned
 * model. Tensors outside the packed experts are gathered into one resident file, while each
 * layer's experts get a file of their own, described by a common JSON layout. The random generator
 * is shared, so the order in which tensors are made matters to their values.
 */
#include "TinyRunnerPack.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "SkerrowFormat/TarnelPackedExpertsLayout.h"

namespace skerrow::testing {

using namespace skerrow::test;

ArchConfig runnerArch(int64_t experts) {
  ArchConfig a = tinyArch(3, experts);
  // Matrix widths have to be multiples of 64, because quantized() makes room for one scale and one
  // bias per 64 columns, by integer division: a width of 32 would get none.
  a.hiddenSize = 64; a.intermediateSize = 64; a.moeIntermediateSize = 64;
  a.numHeads = 2; a.numKVHeads = 1; a.numFullKVHeads = 1; a.headDim = 64; a.fullHeadDim = 64;
  a.vocabSize = 48; a.slidingWindow = 3; a.topKExperts = 8;
  return a;
}

std::string bytesOf(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

Dense quantized(int64_t rows, int64_t cols, int bits, WeightTensor& t) {
  // The size must be exact, since the biases are taken as everything up to the end of the buffer.
  // For 64 x 64 at 4 bits that is 2048 bytes of weights plus 128 each of scales and biases, 2304
  // in all.
  std::vector<uint8_t> buf(size_t(rows * cols * bits / 8) + 2 * size_t(rows * (cols / 64) * 2));
  QuantMatrix q = quantizeInto(rows, cols, bits, buf.data(), 0);
  t.weights = bytesOf(buf.data() + q.weightsOffset, size_t(q.scalesOffset - q.weightsOffset));
  t.scales = bytesOf(buf.data() + q.scalesOffset, size_t(q.biasesOffset - q.scalesOffset));
  t.biases = bytesOf(buf.data() + q.biasesOffset, buf.size() - size_t(q.biasesOffset));
  return {q.dense, rows, cols};
}

std::vector<float> bf16Vector(size_t n, float base, float spread, WeightTensor& t) {
  std::vector<float> v = randomFloats(n, spread);
  std::vector<uint16_t> raw(n);
  for (size_t i = 0; i < n; ++i) {
    raw[i] = f2bf(base + v[i]);
    // The reference keeps the value read back from its 16 bits, not the one drawn, so it equals
    // what the pack holds with no rounding difference.
    v[i] = bf2f(raw[i]);
  }
  t.weights = bytesOf(raw.data(), n * 2);
  t.dtype = 1;
  return v;
}

TinyModel writeTinyModel(const std::string& dir, int64_t experts) {
  // Seeding comes before the first tensor, so the weights do not depend on what used the generator
  // earlier.
  rng().seed(1234);
  TinyModel m;
  m.pack.dir = dir;
  m.pack.arch = runnerArch(experts);
  const ArchConfig& a = m.pack.arch;
  const int64_t d = a.hiddenSize, f = a.moeIntermediateSize, inter = a.intermediateSize;
  std::vector<WeightTensor> tensors;
  // The returned reference lasts only until the next add(), which may reallocate the vector. Each
  // use below fills its tensor within the same statement.
  auto add = [&](const std::string& name) -> WeightTensor& {
    tensors.push_back({name, 0, {}, {}, {}});
    return tensors.back();
  };
  m.embed = quantized(a.vocabSize, d, 4, add("language_model.model.embed_tokens.weight"));
  m.finalNorm = bf16Vector(size_t(d), 1.0f, 0.2f, add("language_model.model.norm.weight"));
  std::map<std::string, std::string> files;
  TarnelPackedExpertsLayoutV1 layout{kStride, a.numLayers, a.numExperts, {}};
  for (int64_t l = 0; l < a.numLayers; ++l) {
    RefLayer r;
    const std::string p = "language_model.model.layers." + std::to_string(l);
    // Both kinds of layer have equal sizes in runnerArch(), but choosing by kind keeps the shapes
    // right if they come to differ.
    const int64_t hd = a.layerIsFull(l) ? a.fullHeadDim : a.headDim;
    const int64_t kvh = a.layerIsFull(l) ? a.numFullKVHeads : a.numKVHeads;
    r.q = quantized(a.numHeads * hd, d, 4, add(p + ".self_attn.q_proj.weight"));
    r.k = quantized(kvh * hd, d, 4, add(p + ".self_attn.k_proj.weight"));
    r.v = quantized(kvh * hd, d, 4, add(p + ".self_attn.v_proj.weight"));
    r.o = quantized(d, a.numHeads * hd, 4, add(p + ".self_attn.o_proj.weight"));
    r.qNorm = bf16Vector(size_t(hd), 1.0f, 0.2f, add(p + ".self_attn.q_norm.weight"));
    r.kNorm = bf16Vector(size_t(hd), 1.0f, 0.2f, add(p + ".self_attn.k_norm.weight"));
    r.router = quantized(a.numExperts, d, 4, add(p + ".router.proj.weight"));
    r.routerScale = bf16Vector(size_t(d), 1.0f, 0.3f, add(p + ".router.scale"));
    r.perExpert = bf16Vector(size_t(a.numExperts), 1.0f, 0.3f, add(p + ".router.per_expert_scale"));
    r.sharedGate = quantized(inter, d, 8, add(p + ".mlp.gate_proj.weight"));
    r.sharedUp = quantized(inter, d, 8, add(p + ".mlp.up_proj.weight"));
    r.sharedDown = quantized(d, inter, 8, add(p + ".mlp.down_proj.weight"));
    r.inNorm = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".input_layernorm.weight"));
    r.postAttn = bf16Vector(size_t(d), 0.5f, 0.2f, add(p + ".post_attention_layernorm.weight"));
    r.preFFN = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".pre_feedforward_layernorm.weight"));
    r.preFFN2 = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".pre_feedforward_layernorm_2.weight"));
    r.postFFN = bf16Vector(size_t(d), 0.5f, 0.2f, add(p + ".post_feedforward_layernorm.weight"));
    r.postFFN1 = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".post_feedforward_layernorm_1.weight"));
    r.postFFN2 = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".post_feedforward_layernorm_2.weight"));
    r.layerScalar = bf16Vector(1, 0.0f, 0.0f, add(p + ".layer_scalar"))[0];
    {  // a fixed layer scalar below one
      uint16_t raw = f2bf(0.75f);
      // Relies on layer_scalar being the last tensor added; an add() in between would have its
      // weights overwritten instead. 0.75 is exact in bfloat16, so the reference matches the
      // stored bytes.
      tensors.back().weights = bytesOf(&raw, 2);
      r.layerScalar = 0.75f;
    }

    char name[32];
    std::snprintf(name, sizeof name, "layer_%02lld.bin", static_cast<long long>(l));
    TarnelLayerV1 tl{l, name, {}};
    std::string blob(kStride * uint64_t(a.numExperts), '\0');
    for (int64_t e = 0; e < a.numExperts; ++e) {
      TarnelExpertV1 x;
      x.expert = e;
      // Experts lie in reverse order: with 8 of them, expert 0 starts at 7 * kStride and expert 7
      // at 0. A reader that assumes e * kStride instead of using the layout gets another expert's
      // weights.
      x.physicalRank = a.numExperts - 1 - e;
      x.offset = uint64_t(*x.physicalRank) * kStride;
      x.size = kStride;
      // Counts from the expert's own start and runs on through gate, up and down. With 64 x 64
      // matrices these begin at 0, 2304 and 4608 and end at 6912, which must not exceed kStride or
      // the copy runs into the neighbouring expert.
      uint64_t at = 0;
      auto place = [&](const char* base, int64_t rows, int64_t cols) {
        WeightTensor t;
        Dense dn = quantized(rows, cols, 4, t);
        const std::string parts[3] = {t.weights, t.scales, t.biases};
        const std::string names[3] = {base, std::string(base) + "_scales", std::string(base) + "_biases"};
        for (int i = 0; i < 3; ++i) {
          x.tensors[names[i]] = TarnelSubTensorV1{at, parts[i].size(), i == 0 ? "U32" : "BF16",
                                                  {uint32_t(rows), uint32_t(i == 0 ? cols / 8 : cols / 64)},
                                                  i == 0 ? std::optional<int64_t>(4) : std::nullopt};
          std::memcpy(blob.data() + x.offset + at, parts[i].data(), parts[i].size());
          at += parts[i].size();
        }
        return dn;
      };
      // Appended in order of expert number, so the reference is indexed by expert and not by its
      // place in the file.
      r.expGate.push_back(place("gate", f, d));
      r.expUp.push_back(place("up", f, d));
      r.expDown.push_back(place("down", d, f));
      tl.experts.push_back(std::move(x));
    }
    files[std::string("packed_experts/") + name] = blob;
    layout.layers.push_back(std::move(tl));
    m.layers.push_back(std::move(r));
  }
  files["packed_experts/layout.json"] = TarnelPackedExpertsLayoutCodec::encode(layout);
  files["model_weights.bin"] = residentFileFromBytes(tensors);
  PackSpec spec;
  spec.stride = kStride;
  finishPack(m.pack, files, spec);
  return m;
}

}  // namespace skerrow::testing

/*
 * Builds a small vision companion directory on disk and keeps the same weights in memory as
 * floats, so a reference computation can be compared with what the store loads. makeWeights fills
 * a Weights object, which holds each tensor once as file bytes and, except for the projector's
 * scales and biases, once as dense values. writeCompanion then lays the bytes out and derives the
 * manifest and the receipt from them. Its order matters: the payload must be complete before it is
 * hashed into the manifest, and the manifest before it is hashed into the receipt.
 */
#pragma once
// A tiny vision companion written by the tests: a test-only tower configuration with small widths,
// random weights (bfloat16, with the INT4 projector) and the companion's manifest, receipt and
// processor file.
#include "../SkerrowCompute/ComputeTestSupport.h"
#include "PackFixture.h"
#include "Skerrow/Infrastructure/ModelIO/Sha256Verifier.h"
#include "Skerrow/Vision/VisionConfig.h"
#include "SkerrowFormat/TarnelVision.h"
#include "VisionImageFixtures.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace skerrow::visionfixture {

using namespace skerrow::test;

// Rounds a float to bfloat16 and back. Reference values go through it so that they equal what the
// device reads from a 16-bit buffer.
inline float bf(float x) { return bf2f(f2bf(x)); }

// The sizes depend on one another: 2 heads of 32 make the hidden size of 64, and a patch of 2 × 2
// pixels with 3 channels makes the patch dimension of 12. The 36 patches allow a 6 × 6 grid, which
// a pooling kernel of 3 reduces to 4 tokens.
inline VisionConfig tinyConfig() {
  VisionConfig c;
  c.hiddenSize = 64;
  c.intermediateSize = 96;
  c.numLayers = 2;
  c.numHeads = 2;
  c.headDimension = 32;
  c.patchSize = 2;
  c.patchDimension = 12;
  c.maximumPatches = 36;
  c.poolingKernel = 3;
  c.textHiddenSize = 64;
  c.positionEmbeddingSize = 8;
  return c;
}

struct Tensor {
  std::string name;
  std::vector<uint64_t> shape;
  std::string bytes;
  // Makes writeCompanion record the tensor as 32-bit words with quantization data instead of the
  // default type.
  bool quantized = false;
};

struct Weights {
  std::map<std::string, std::vector<float>> dense;  // bf16-rounded values, or dequantized
  std::vector<Tensor> tensors;

  // Throws for an unknown name, so a misspelt tensor stops the reference pass instead of reading
  // as zeros. The projector's scales and biases have no entry here.
  const std::vector<float>& operator[](const std::string& n) const { return dense.at(n); }
  // Adds a random tensor under the name. The offset is added before rounding, and the file bytes
  // are made from the rounded value, so the dense copy and the file agree bit for bit.
  void bf16(const std::string& name, std::vector<uint64_t> shape, float scale, float offset = 0.0f) {
    uint64_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<float> v = randomFloats(n, scale);
    std::string bytes(n * 2, '\0');
    for (uint64_t i = 0; i < n; ++i) {
      v[i] = bf(v[i] + offset);
      uint16_t b = f2bf(v[i]);
      std::memcpy(&bytes[i * 2], &b, 2);
    }
    dense[name] = v;
    tensors.push_back({name, shape, bytes});
  }
};

// Writes the companion: tensors at aligned offsets, manifest, receipt and processor file.
inline void writeCompanion(const std::string& dir, const Weights& w, const std::string& snapshot = "snap",
                    const std::string& textManifestSha = std::string(64, 'd')) {
  std::filesystem::create_directories(dir);
  TarnelVisionManifestV1 m;
  std::string blob;
  for (size_t i = 0; i < w.tensors.size(); ++i) {
    const auto& t = w.tensors[i];
    // Pads the payload up to the next multiple of 16384 before the tensor is added. The first
    // tensor starts at 0; if it holds 64 × 12 values of 2 bytes, 1536 bytes, the second starts at
    // 16384. The padding is part of the file and so of its size and digest.
    blob.resize((blob.size() + 16383) / 16384 * 16384, '\0');
    TarnelVisionTensorRegionV1 r;
    r.name = t.name;
    r.executionPosition = int64_t(i);
    r.offset = blob.size();
    r.size = t.bytes.size();
    r.shape = t.shape;
    if (t.quantized) {
      r.dtype = TarnelVisionDTypeV1::u32;
      r.quantization = TarnelVisionQuantizationV1{};
    }
    blob += t.bytes;
    m.tensors.push_back(r);
  }
  const std::string processor = "{}";
  m.modelID = "tiny";
  m.sourceRevision = "r";
  m.sourceIndexSha256 = std::string(64, 'c');
  m.processorConfigSha256 = Sha256Verifier::hashData(processor);
  m.compatibleTextSourceSnapshotHash = snapshot;
  m.compatibleTextManifestSha256 = textManifestSha;
  m.files["vision_weights.bin"] = {blob.size(), Sha256Verifier::hashData(blob)};
  m.files["processor_config.json"] = {processor.size(), m.processorConfigSha256};
  // From here on the manifest must not change, since the receipt records the digest of exactly
  // these bytes.
  const std::string manifest = TarnelVisionManifestCodec::encode(m);
  TarnelVisionReceiptV1 r;
  r.manifestSha256 = Sha256Verifier::hashData(manifest);
  r.companionDirectoryPath = dir;
  r.compatibleTextManifestSha256 = m.compatibleTextManifestSha256;
  r.sourceRepoID = m.modelID;
  r.sourceRevision = m.sourceRevision;
  r.verificationTimestamp = "t";
  r.toolVersion = "test";
  r.files = m.files;
  // The manifest cannot list its own digest, so its entry exists only in the receipt, next to the
  // copies of the payload entries.
  r.files["manifest.json"] = {manifest.size(), r.manifestSha256};
  auto put = [&](const char* name, const std::string& s) { testing::writeFile(dir + "/" + name, testing::Bytes(s.begin(), s.end())); };
  put("manifest.json", manifest);
  put("verified-install.json", TarnelVisionReceiptCodec::encode(r));
  put("vision_weights.bin", blob);
  put("processor_config.json", processor);
}

// The layer count is separate from the configuration's own. A layer adds 13 tensors, the number
// the encoder expects to find under its prefix.
inline Weights makeWeights(const VisionConfig& c, int layers) {
  Weights w;
  const uint64_t D = uint64_t(c.hiddenSize), F = uint64_t(c.intermediateSize), PD = uint64_t(c.patchDimension),
                 hd = uint64_t(c.headDimension), T = uint64_t(c.positionEmbeddingSize);
  w.bf16("vision_tower.patch_embedder.input_proj.weight", {D, PD}, 0.3f);
  w.bf16("vision_tower.patch_embedder.position_embedding_table", {2, T, D}, 0.2f);
  for (int L = 0; L < layers; ++L) {
    const std::string p = "vision_tower.encoder.layers." + std::to_string(L) + ".";
    // Norm weights scatter around 1, through the offset, so they scale a row without wiping it
    // out. The projection weights scatter around 0.
    w.bf16(p + "input_layernorm.weight", {D}, 0.1f, 1.0f);
    w.bf16(p + "self_attn.q_proj.linear.weight", {D, D}, 0.15f);
    w.bf16(p + "self_attn.k_proj.linear.weight", {D, D}, 0.15f);
    w.bf16(p + "self_attn.v_proj.linear.weight", {D, D}, 0.15f);
    w.bf16(p + "self_attn.q_norm.weight", {hd}, 0.1f, 1.0f);
    w.bf16(p + "self_attn.k_norm.weight", {hd}, 0.1f, 1.0f);
    w.bf16(p + "self_attn.o_proj.linear.weight", {D, D}, 0.15f);
    w.bf16(p + "post_attention_layernorm.weight", {D}, 0.1f, 1.0f);
    w.bf16(p + "pre_feedforward_layernorm.weight", {D}, 0.1f, 1.0f);
    w.bf16(p + "mlp.gate_proj.linear.weight", {F, D}, 0.15f);
    w.bf16(p + "mlp.up_proj.linear.weight", {F, D}, 0.15f);
    w.bf16(p + "mlp.down_proj.linear.weight", {D, F}, 0.15f);
    w.bf16(p + "post_feedforward_layernorm.weight", {D}, 0.1f, 1.0f);
  }
  w.bf16("vision_tower.std_bias", {D}, 0.1f);
  w.bf16("vision_tower.std_scale", {D}, 0.1f, 1.0f);
  // The INT4 projector: words, then bf16 scales and biases per group of 64.
  const int64_t N = c.textHiddenSize;
  // Half a byte per weight, then 2-byte scales and biases for each group of 64. With N and D both
  // 64 that is 2048 bytes of words and 2 × 128 bytes of scales and biases, 2304 in total.
  std::vector<uint8_t> buf(size_t(N * int64_t(D) / 2 + 2 * N * int64_t(D / 64) * 2));
  QuantMatrix q = quantizeInto(N, int64_t(D), 4, buf.data(), 0);
  auto slice = [&](int64_t a, int64_t b) { return std::string(reinterpret_cast<char*>(buf.data()) + a, size_t(b - a)); };
  const std::string proj = "embed_vision.embedding_projection.";
  // The shape counts stored words, not weights: a 32-bit word packs eight 4-bit values, so a row
  // of 64 weights is 8 wide.
  w.tensors.push_back({proj + "weight", {uint64_t(N), D / 8}, slice(q.weightsOffset, q.scalesOffset), true});
  w.tensors.push_back({proj + "scales", {uint64_t(N), D / 64}, slice(q.scalesOffset, q.biasesOffset)});
  w.tensors.push_back({proj + "biases", {uint64_t(N), D / 64}, slice(q.biasesOffset, int64_t(buf.size()))});
  // Only the dequantized product is kept as dense values, since the reference multiplies by it
  // directly.
  w.dense[proj + "weight"] = q.dense;
  return w;
}

} // namespace skerrow::visionfixture

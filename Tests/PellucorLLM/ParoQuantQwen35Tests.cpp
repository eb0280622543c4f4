// A tiny Qwen 3.5 checkpoint in the rotation-quantized (ParoQuant) layout, written here: one MLP
// projection stored AutoAWQ-packed with a learned pairwise rotation in front of it. Loaded through
// the ParoQuant loader, it gives the logits of the dense model whose projection weight is the
// dequantized weight times the rotation (with the embedding and head quantized alike).
#include "DecoderTestSupport.h"
#include "../PellucorCommon/FakeTokenizer.h"

#include "PellucorCommon/ParoQuant/ParoQuantLoader.h"
#include "PellucorCommon/ParoQuant/RotateQuantizedLayers.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Qwen35.h"
#include "Tensor/Ops.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/nn/Quantize.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Checks one rotated, 4-bit projection end to end against a dense twin. A random checkpoint is
// written once; its chosen projection is quantized by hand into codes that feed two paths: packed
// words for the checkpoint under test, and a dequantized table for the twin. The random angles,
// pairings and channel scales likewise go into the file as stored and, through rotationMatrix,
// into the twin's weight as a plain matrix. Both models then run on the same tokens, so index
// layouts and rotation order must agree on both paths.
json paroQuantQwen35TinyConfig() {
  return json{{"model_type", "qwen3_5_text"},   {"hidden_size", 64},           {"num_hidden_layers", 2},
              {"intermediate_size", 96},        {"num_attention_heads", 4},     {"num_key_value_heads", 2},
              {"head_dim", 16},                 {"linear_num_value_heads", 4},  {"linear_num_key_heads", 2},
              {"linear_key_head_dim", 32},      {"linear_value_head_dim", 16},  {"linear_conv_kernel_dim", 4},
              {"vocab_size", 80},               {"full_attention_interval", 2}, {"tie_word_embeddings", false},
              {"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 10000.0}, {"partial_rotary_factor", 0.5}}}};
}

// Answers for whatever directory it is given, so the scratch checkpoint needs no tokenizer files
// beside its config and weights.
class BytesTokenizerLoader : public TokenizerLoader {
public:
  std::shared_ptr<Tokenizer> load(const std::filesystem::path&) const override {
    return testing::FakeTokenizer::withBytes();
  }
};

/// The rotation as a matrix M [dims, dims] with R(s ⊙ x) = M·x.
std::vector<double> rotationMatrix(int64_t dims, int64_t groupSize, int64_t krot, const std::vector<float>& theta,
                                   const std::vector<int16_t>& pairs, const std::vector<float>& scales) {
  std::vector<double> m(size_t(dims * dims), 0.0);
  // Column j is what the rotation makes of the j-th unit vector, which is enough because the whole
  // transform is linear. Needs an even groupSize that divides dims.
  for (int64_t j = 0; j < dims; ++j) {
    std::vector<double> v(size_t(dims), 0.0);
    // The channel scale goes in before the first round; applied after the rotations it would scale
    // mixed channels and give another matrix.
    v[size_t(j)] = scales[size_t(j)];
    for (int64_t g = 0; g < dims / groupSize; ++g)
      for (int64_t k = 0; k < krot; ++k)
        for (int64_t p = 0; p < groupSize / 2; ++p) {
          // Entries of pairs are local to their group, hence the added g * groupSize. With dims
          // 96, groups of 32, k = 1, g = 2, p = 3, the pair is read at 96 + 64 + 6 = 166 and its
          // angle at 48 + 32 + 3 = 83.
          const int64_t i0 = g * groupSize + pairs[size_t(k * dims + g * groupSize + 2 * p)];
          const int64_t i1 = g * groupSize + pairs[size_t(k * dims + g * groupSize + 2 * p + 1)];
          const double t = theta[size_t(k * dims / 2 + g * groupSize / 2 + p)];
          // Both old values are read before either is overwritten, since each result needs the two
          // of them.
          const double a = v[size_t(i0)], b = v[size_t(i1)];
          v[size_t(i0)] = a * std::cos(t) + b * std::sin(t);
          v[size_t(i1)] = b * std::cos(t) - a * std::sin(t);
        }
    for (int64_t i = 0; i < dims; ++i) m[size_t(i * dims + j)] = v[size_t(i)];
  }
  return m;
}

TEST(ParoQuantQwen35, RotatedCheckpointGivesTheLogitsOfItsDenseEquivalent) {
  const json config = paroQuantQwen35TinyConfig();
  auto maker = [config] { return std::make_shared<Qwen35TextModel>(Qwen35TextConfiguration::decode(config)); };
  auto dense = testing::writeRandomCheckpoint(maker, "paroquant-dense.safetensors", 7);
  const std::string target = "model.layers.1.mlp.down_proj";
  ASSERT_TRUE(dense.count(target + ".weight"));
  // These repeat hidden_size and intermediate_size of the config: down_proj maps 96 features to
  // 64. The 96 inputs split into three groups, and 64 outputs fill whole words of eight nibbles.
  const int64_t out = 64, in = 96, groupSize = 32, krot = 2;

  // AutoAWQ quantization of the projection (4 bits, zero points, groups of 32 inputs).
  auto w = tensor::contiguous(tensor::asType(dense.at(target + ".weight"), tensor::float32)).toVector<float>();
  // Codes, zero points and scales are stored input (or group) first, the transpose of w and deq,
  // which are output first.
  std::vector<int> q(size_t(in * out)), z(size_t(in / groupSize * out));
  std::vector<float> s(size_t(in / groupSize * out)), deq(size_t(out * in));
  for (int64_t g = 0; g < in / groupSize; ++g)
    for (int64_t o = 0; o < out; ++o) {
      float lo = 1e9f, hi = -1e9f;
      for (int64_t i = g * groupSize; i < (g + 1) * groupSize; ++i) {
        lo = std::min(lo, w[size_t(o * in + i)]);
        hi = std::max(hi, w[size_t(o * in + i)]);
      }
      // Four bits give codes 0 to 15, so the range is cut into 15 steps. A group running from -0.3
      // to 0.45 gets scale 0.05 and zero point 6; its weight 0.1 becomes code 8 and reads back as
      // (8 - 6) * 0.05.
      const float scale = (hi - lo) / 15.0f;
      const int zero = int(std::lround(-lo / scale));
      s[size_t(g * out + o)] = scale;
      z[size_t(g * out + o)] = zero;
      for (int64_t i = g * groupSize; i < (g + 1) * groupSize; ++i) {
        // Code and zero point are rounded separately and can overshoot together: a range of -7.5
        // to 7.5 steps gives zero point 8 and a top code of 16, clamped to 15.
        const int code = std::clamp(int(std::lround(w[size_t(o * in + i)] / scale)) + zero, 0, 15);
        q[size_t(i * out + o)] = code;
        // Taken from the clamped code, so the twin carries the same rounding error as the packed
        // weight.
        deq[size_t(o * in + i)] = float(code - zero) * scale;
      }
    }
  // Even columns fill the low half of a word and odd ones the high half: column 1 lands in nibble
  // 4 (bits 16 to 19), column 2 in nibble 1 (bits 4 to 7).
  const int nibbleOf[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  auto pack = [&](const std::vector<int>& values, int64_t rows) {
    std::vector<int32_t> words(size_t(rows * out / 8), 0);
    // The shift is done unsigned because nibble 7 reaches the sign bit. Values must lie in 0 to
    // 15, as nothing is masked here.
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < out; ++c)
        words[size_t(r * out / 8 + c / 8)] |= int32_t(uint32_t(values[size_t(r * out + c)]) << (4 * nibbleOf[c % 8]));
    return Array(words, {rows, out / 8}, tensor::int32);
  };

  // The rotation in front of it.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> angle(-3.0f, 3.0f), scaleDist(0.6f, 1.4f);
  std::vector<float> theta(static_cast<size_t>(krot * in / 2)), channelScales(static_cast<size_t>(in));
  std::vector<int16_t> pairs;
  for (auto& t : theta) t = angle(rng);
  for (auto& c : channelScales) c = scaleDist(rng);
  for (int64_t k = 0; k < krot; ++k)
    for (int64_t g = 0; g < in / groupSize; ++g) {
      // A permutation puts every channel of the group in exactly one pair, so the rotations within
      // a round touch separate channels and their order does not matter; the order of rounds does.
      std::vector<int16_t> perm(static_cast<size_t>(groupSize));
      for (int16_t i = 0; i < int16_t(groupSize); ++i) perm[size_t(i)] = i;
      std::shuffle(perm.begin(), perm.end(), rng);
      pairs.insert(pairs.end(), perm.begin(), perm.end());
    }

  const auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "paroquant-qwen35" / "tiny-PARO";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  json paroConfig = config;
  paroConfig["architectures"] = {"Qwen3_5ForConditionalGeneration"};
  paroConfig["quantization_config"] = {{"quant_method", "paroquant"}, {"bits", 4}, {"group_size", groupSize}, {"krot", krot}};
  std::ofstream(dir / "config.json") << paroConfig.dump();
  tensor::nn::ArrayMap paro = dense;
  // The plain weight must go, leaving the quantized tensors as the sole source for this
  // projection.
  paro.erase(target + ".weight");
  paro[target + ".qweight"] = pack(q, in);
  paro[target + ".qzeros"] = pack(z, in / groupSize);
  paro[target + ".scales"] = Array(s, {in / groupSize, out});
  paro[target + ".theta"] = Array(theta, {krot, in / 2});
  paro[target + ".pairs"] = Array(pairs, {krot, in}, tensor::int16);
  paro[target + ".channel_scales"] = Array(channelScales, {in});
  tensor::saveSafetensors((dir / "model.safetensors").string(), paro);

  BytesTokenizerLoader tokenizers;
  std::thread writer;
  auto container = loadParoQuantModel(dir, LLMTypeRegistry::shared(), tokenizers, {std::nullopt, &writer});
  // A thread that is still joinable when destroyed ends the program, so a started writer is joined
  // first.
  if (writer.joinable()) writer.join();
  auto rotated = container->perform([](ModelContext& context) { return context.model; });

  // The dense equivalent: W' = dequantized W · M, embedding and head quantized the same way.
  auto m = rotationMatrix(in, groupSize, krot, theta, pairs, channelScales);
  std::vector<float> equivalent(size_t(out * in), 0.0f);
  for (int64_t o = 0; o < out; ++o)
    for (int64_t j = 0; j < in; ++j) {
      // Summed in double to keep the reference's own rounding small; i runs over rotated channels,
      // j over the original ones.
      double acc = 0;
      for (int64_t i = 0; i < in; ++i) acc += double(deq[size_t(o * in + i)]) * m[size_t(i * in + j)];
      equivalent[size_t(o * in + j)] = float(acc);
    }
  tensor::nn::ArrayMap denseEquivalent = dense;
  denseEquivalent[target + ".weight"] = tensor::asType(Array(equivalent, {out, in}), dense.at(target + ".weight").dtype());
  tensor::saveSafetensors(testing::decoderScratch("paroquant-equivalent.safetensors"), denseEquivalent);
  auto reference = testing::loadCheckpoint(maker, "paroquant-equivalent.safetensors");
  // The projection stays dense here: quantizing it again would add an error that the rotated model
  // does not have.
  tensor::nn::quantize(*reference, int(groupSize), 4, tensor::QuantizationMode::affine,
                       [](const std::string& path, const tensor::nn::Module&) -> std::optional<tensor::nn::QuantizationSpec> {
                         if (path.ends_with("embed_tokens") || path.ends_with("lm_head"))
                           return tensor::nn::QuantizationSpec{32, 4, tensor::QuantizationMode::affine};
                         return std::nullopt;
                       });

  auto leaves = rotated->leafModules();
  // Matching logits alone would not show which layer produced them, so the patched type is checked
  // too.
  bool patched = false;
  for (auto& [path, module] : leaves) patched = patched || (path == target && dynamic_cast<RotateQuantizedLinear*>(module.get()));
  EXPECT_TRUE(patched);

  Array ids = testing::decoderTestTokens(80);
  Array got = testing::fullLogits(*rotated, ids);
  Array expected = testing::fullLogits(*reference, ids);
  // The largest gap over all positions and vocabulary entries; the two paths do their arithmetic
  // differently, so exact equality is not expected.
  EXPECT_LT(tensor::max(tensor::abs(tensor::subtract(got, expected))).item<float>(), 2e-3);
}

} // namespace
} // namespace pellucor

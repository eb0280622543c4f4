// The encoder graph on a tiny companion written by the test (a test-only configuration with
// small widths and two layers), checked against a plain reference encoder in loops.
#include <gtest/gtest.h>

#include "../SkerrowCompute/ComputeTestSupport.h"
#include "PellucorCommon/Models/Gemma4Encoders.h"
#include "Skerrow/Infrastructure/ModelIO/Sha256Verifier.h"
#include "Skerrow/Runtime/Inference/Model.h"
#include "Skerrow/Vision/Gemma4ImagePreprocessor.h"
#include "Skerrow/Vision/VisionEncoder.h"
#include "Skerrow/Vision/VisionRuntime.h"
#include "PackFixture.h"
#include "Skerrow/Vision/VisionPackError.h"
#include "Skerrow/Vision/VisionRuntimeError.h"
#include "VisionImageFixtures.h"
#include "VisionCompanionFixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace skerrow {
namespace {

using namespace skerrow::test;
using namespace skerrow::visionfixture;


// Multiplies each of the rows of x, k values long, by a weight matrix stored as n rows of k, which
// gives n values per row. The sum is kept in float, and just the finished value is rounded to
// bfloat16, like one store of the result.
std::vector<float> linear(const std::vector<float>& x, int64_t rows, const std::vector<float>& w, int64_t n, int64_t k) {
  std::vector<float> y(size_t(rows * n));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < n; ++c) {
      float acc = 0;
      for (int64_t i = 0; i < k; ++i) acc += x[size_t(r * k + i)] * w[size_t(c * k + i)];
      y[size_t(r * n + c)] = bf(acc);
    }
  return y;
}

// The factor that brings a row to a root mean square of 1. The squares are summed in double to
// limit rounding. The small term under the root bounds the result: a row of zeros gives about 1000
// instead of a division by zero. n must be above zero.
float rmsInv(const float* x, int64_t n) {
  double s = 0;
  for (int64_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
  return 1.0f / std::sqrt(float(s / double(n)) + 1e-6f);
}

// The encoder in plain loops, rounding to bfloat16 wherever the device stores a buffer.
std::vector<float> referenceEncoder(const VisionConfig& c, const Weights& w, const std::vector<float>& patches,
                                    const std::vector<int32_t>& pos, int64_t W, int64_t H) {
  const int64_t rows = W * H, D = c.hiddenSize, F = c.intermediateSize, hd = c.headDimension, heads = c.numHeads;
  std::vector<float> x(patches.size());
  // Moves pixel values from 0..1 to -1..1, so 0.5 becomes 0.
  for (size_t i = 0; i < x.size(); ++i) x[i] = bf(2 * patches[i] - 1);
  auto h = linear(x, rows, w["vision_tower.patch_embedder.input_proj.weight"], D, c.patchDimension);
  // The table holds two blocks of positionEmbeddingSize rows, the first for the column and the
  // second for the row. With blocks of 8, a patch at column 5, row 2 adds table rows 5 and 8 + 2 =
  // 10. Both are added to the projection before a single rounding.
  const auto& table = w["vision_tower.patch_embedder.position_embedding_table"];
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t i = 0; i < D; ++i)
      h[size_t(r * D + i)] = bf(h[size_t(r * D + i)] + table[size_t(pos[size_t(2 * r)] * D + i)] +
                                table[size_t((c.positionEmbeddingSize + pos[size_t(2 * r + 1)]) * D + i)]);
  // Scales each row by its own inverse root mean square and by the weight, for use before the
  // attention and before the feed-forward part.
  auto norm = [&](const std::vector<float>& in, const std::vector<float>& wt) {
    std::vector<float> out(in.size());
    for (int64_t r = 0; r < rows; ++r) {
      float inv = rmsInv(&in[size_t(r * D)], D);
      for (int64_t i = 0; i < D; ++i) out[size_t(r * D + i)] = bf(in[size_t(r * D + i)] * inv * wt[size_t(i)]);
    }
    return out;
  };
  // Normalizes the branch, not the residual, and adds the two before rounding. Rounding the
  // normalized branch first would add an error that the streaming path does not have.
  auto postnorm = [&](const std::vector<float>& res, const std::vector<float>& br, const std::vector<float>& wt) {
    std::vector<float> out(res.size());
    for (int64_t r = 0; r < rows; ++r) {
      float inv = rmsInv(&br[size_t(r * D)], D);
      for (int64_t i = 0; i < D; ++i)
        out[size_t(r * D + i)] = bf(res[size_t(r * D + i)] + br[size_t(r * D + i)] * inv * wt[size_t(i)]);
    }
    return out;
  };
  // One layer: norm, attention and a normalized residual, then norm, gated feed-forward and a
  // normalized residual. Later steps use results of earlier ones by name, so h keeps the layer's
  // input until the first residual is formed.
  for (int64_t L = 0; L < c.numLayers; ++L) {
    const std::string p = "vision_tower.encoder.layers." + std::to_string(L) + ".";
    auto n1 = norm(h, w[p + "input_layernorm.weight"]);
    auto q = linear(n1, rows, w[p + "self_attn.q_proj.linear.weight"], D, D);
    auto k = linear(n1, rows, w[p + "self_attn.k_proj.linear.weight"], D, D);
    auto v = linear(n1, rows, w[p + "self_attn.v_proj.linear.weight"], D, D);
    // Normalizes each head of each row in place. Without a weight the factor is 1, which is how
    // the values are treated; the queries and keys have weights and are rotated as well.
    auto headNorm = [&](std::vector<float>& t, const std::vector<float>* wt, bool rotate) {
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t e = 0; e < heads; ++e) {
          float* head = &t[size_t(r * D + e * hd)];
          float inv = rmsInv(head, hd);
          for (int64_t i = 0; i < hd; ++i) head[i] = head[i] * inv * (wt ? (*wt)[size_t(i)] : 1.0f);
          // The first half of a head turns by the patch's column and the second half by its row.
          // With a head of 32, a half is 16 values, split into 8 pairs of elements j and j + 8,
          // and the angle is the position times theta to the power -2j/16.
          if (rotate)
            for (int part = 0; part < 2; ++part) {
              float* half = head + part * hd / 2;
              const int64_t pairs = hd / 4;
              for (int64_t j = 0; j < pairs; ++j) {
                double ang = double(pos[size_t(2 * r + part)]) * std::pow(double(c.ropeTheta), -2.0 * double(j) / double(hd / 2));
                // Both elements are read before either is written, because the second result needs
                // the old value of the first.
                float a = half[j], b = half[j + pairs];
                half[j] = float(a * std::cos(ang) - b * std::sin(ang));
                half[j + pairs] = float(b * std::cos(ang) + a * std::sin(ang));
              }
            }
          // Rounded once, after both normalization and rotation, so the steps in between stay in
          // float.
          for (int64_t i = 0; i < hd; ++i) head[i] = bf(head[i]);
        }
    };
    headNorm(q, &w[p + "self_attn.q_norm.weight"], true);
    headNorm(k, &w[p + "self_attn.k_norm.weight"], true);
    headNorm(v, nullptr, false);
    // Each patch attends to every patch of the grid, itself included, with no mask. The dot
    // products are not divided by the root of the head width; the queries and keys have already
    // been normalized.
    std::vector<float> att(size_t(rows * D));
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t e = 0; e < heads; ++e) {
        std::vector<double> s(static_cast<size_t>(rows));
        double mx = -1e30, sum = 0;
        for (int64_t j = 0; j < rows; ++j) {
          double dot = 0;
          for (int64_t d = 0; d < hd; ++d) dot += double(q[size_t(i * D + e * hd + d)]) * k[size_t(j * D + e * hd + d)];
          // Stores the score and updates the maximum in one statement; the maximum is needed
          // before the softmax begins.
          mx = std::max(mx, s[size_t(j)] = dot);
        }
        // Taking away the maximum makes the largest exponent 0, so the exponential cannot
        // overflow. The common factor cancels when the weights are divided by their sum.
        for (auto& z : s) sum += (z = std::exp(z - mx));
        for (int64_t d = 0; d < hd; ++d) {
          double acc = 0;
          for (int64_t j = 0; j < rows; ++j) acc += s[size_t(j)] / sum * v[size_t(j * D + e * hd + d)];
          att[size_t(i * D + e * hd + d)] = bf(float(acc));
        }
      }
    auto o = linear(att, rows, w[p + "self_attn.o_proj.linear.weight"], D, D);
    auto hb = postnorm(h, o, w[p + "post_attention_layernorm.weight"]);
    auto n2 = norm(hb, w[p + "pre_feedforward_layernorm.weight"]);
    auto g = linear(n2, rows, w[p + "mlp.gate_proj.linear.weight"], F, D);
    auto u = linear(n2, rows, w[p + "mlp.up_proj.linear.weight"], F, D);
    // Applies the tanh form of GELU to the gate and multiplies by the up projection. The product
    // is rounded once, so activation and multiplication count as one step with no stored value in
    // between.
    for (size_t i = 0; i < g.size(); ++i)
      g[i] = bf(0.5f * g[i] * (1.0f + std::tanh(0.7978845608028654f * (g[i] + 0.044715f * g[i] * g[i] * g[i]))) * u[i]);
    auto down = linear(g, rows, w[p + "mlp.down_proj.linear.weight"], D, F);
    // The residual is hb, the state after the attention, not the input of the layer.
    h = postnorm(hb, down, w[p + "post_feedforward_layernorm.weight"]);
  }
  // The divisions assume a width and height that are multiples of the kernel: a 6 × 3 grid gives 2
  // × 1 output tokens.
  const int64_t k3 = c.poolingKernel, ow = W / k3, oh = H / k3;
  std::vector<float> pooled(size_t(ow * oh * D));
  const auto &bias = w["vision_tower.std_bias"], &scale = w["vision_tower.std_scale"];
  for (int64_t o = 0; o < ow * oh; ++o) {
    float* out = &pooled[size_t(o * D)];
    for (int64_t i = 0; i < D; ++i) {
      float s = 0;
      // Sums the kernel's square of patches for output o. On the 6 × 3 grid, output 1 covers rows
      // 0 to 2 and columns 3 to 5.
      for (int64_t y = (o / ow) * k3; y < (o / ow) * k3 + k3; ++y)
        for (int64_t xx = (o % ow) * k3; xx < (o % ow) * k3 + k3; ++xx) s += h[size_t((y * W + xx) * D + i)];
      // The mean is multiplied by the root of the hidden size, 8 for a width of 64, before the
      // bias is taken away and the scale applied. Changing that order would change what bias and
      // scale mean.
      out[i] = (s / float(k3 * k3) * std::sqrt(float(D)) - bias[size_t(i)]) * scale[size_t(i)];
    }
    // The last normalization has no weight. Its result is rounded to bfloat16 and then to half
    // precision, the type in which the projector takes its input.
    float inv = rmsInv(out, D);
    for (int64_t i = 0; i < D; ++i) out[i] = roundHalf(bf(out[i] * inv));
  }
  const auto& proj = w["embed_vision.embedding_projection.weight"];
  std::vector<float> y(size_t(ow * oh * c.textHiddenSize));
  for (int64_t o = 0; o < ow * oh; ++o)
    for (int64_t n = 0; n < c.textHiddenSize; ++n) {
      // The weight is the dequantized form of the 4-bit matrix. The sum runs in double and is
      // rounded once to half precision, the format of the features.
      double acc = 0;
      for (int64_t i = 0; i < D; ++i) acc += double(pooled[size_t(o * D + i)]) * proj[size_t(n * D + i)];
      y[size_t(o * c.textHiddenSize + n)] = roundHalf(float(acc));
    }
  return y;
}

} // namespace

TEST(VisionEncoder, TinyCompanionMatchesThePlainReference) {
  const VisionConfig c = tinyConfig();
  testing::TempDir tmp;
  const std::string dir = (tmp.path / "tiny.vision.tarnel").string();
  Weights w = makeWeights(c, 2);
  writeCompanion(dir, w);
  // The snapshot name and the digest must equal the defaults of writeCompanion, or the store
  // refuses the companion.
  auto store = VisionWeightStore::open(dir, "snap", std::string(64, 'd'));
  auto context = std::make_shared<MetalContext>();
  VisionEncoder encoder(context, c, *store);

  const int64_t W = 6, H = 3, rows = W * H;
  std::vector<float> patches(size_t(rows * c.patchDimension));
  std::mt19937 g(3);
  // Rounded to bfloat16 up front so that the reference and the device start from identical values.
  // The remainder is taken from the raw generator, whose sequence for a fixed seed is set by the
  // C++ standard.
  for (auto& p : patches) p = bf(float(g() % 256) / 255.0f);
  std::vector<int32_t> pos;
  // Positions are pairs with the column first: patch 8 of a grid 6 wide is column 2, row 1.
  for (int64_t e = 0; e < rows; ++e) pos.push_back(int32_t(e % W)), pos.push_back(int32_t(e / W));
  BufferPtr patchBuffer = bf16Buffer(patches);
  BufferPtr positionBuffer = Buffer::allocate(pos.size() * 4);
  std::memcpy(positionBuffer->contents(), pos.data(), pos.size() * 4);

  int checks = 0;
  VisionFeatures f = encoder.encodePatches(patchBuffer, positionBuffer, W, H, std::nullopt, [&] { ++checks; });
  EXPECT_EQ(checks, 4);  // before the patches, each of the two layers and the projector
  // 18 patches, with 9 pooled into one token.
  EXPECT_EQ(f.tokenCount, 2);
  EXPECT_EQ(f.hiddenSize, 64);
  ASSERT_GE(f.buffer->length(), size_t(2 * 64 * 2));
  auto expected = referenceEncoder(c, w, patches, pos, W, H);
  // The features are half precision. The tolerance leaves room for differences in arithmetic,
  // since the kernels and the loops do not add in the same order.
  expectClose(readHalf(f.buffer, expected.size()), expected, 0.05f);

  // Cancellation ends the encode; a grid that does not pool evenly is refused.
  EXPECT_THROW(encoder.encodePatches(patchBuffer, positionBuffer, W, H, std::nullopt, [] { throw std::runtime_error("stop"); }),
               std::runtime_error);
  try {
    // A width of 4 is not a multiple of the pooling kernel of 3. The buffers are big enough for 12
    // patches, so the shape alone is at fault.
    encoder.encodePatches(patchBuffer, positionBuffer, 4, 3);
    ADD_FAILURE();
  } catch (const VisionRuntimeError& e) {
    EXPECT_EQ(e.kind(), VisionRuntimeError::Kind::invalidInput);
  }
}

// The streaming tower against the zoo's in-memory Gemma 4 tower and embedder on the same weights
// and pixels: the in-memory one runs in float32 (the INT4 projector dequantized), so only the
// streaming tower's bfloat16 rounding may part them.
TEST(VisionEncoder, MatchesTheInMemoryGemma4Tower) {
  const VisionConfig c = tinyConfig();
  testing::TempDir tmp;
  const std::string dir = (tmp.path / "tiny.vision.tarnel").string();
  Weights w = makeWeights(c, 2);
  writeCompanion(dir, w);
  auto store = VisionWeightStore::open(dir, "snap", std::string(64, 'd'));
  VisionEncoder encoder(std::make_shared<MetalContext>(), c, *store);

  // A grid of 6 × 3 patches (not square, so that a swapped row and column shows).
  const int64_t W = 6, H = 3, p = c.patchSize, rows = W * H;
  // The image is stored by channel, then row, then column, 3 × 6 × 12 values, as the in-memory
  // tower takes it.
  std::vector<float> pixels(size_t(3 * H * p * W * p));
  std::mt19937 g(5);
  for (auto& v : pixels) v = bf(float(g() % 256) / 255.0f);
  std::vector<float> patches(size_t(rows * c.patchDimension));
  std::vector<int32_t> pos;
  for (int64_t i = 0; i < H; ++i)
    for (int64_t j = 0; j < W; ++j) {
      pos.push_back(int32_t(j)), pos.push_back(int32_t(i));
      // Rearranges the pixels of one patch so that the channels of a pixel lie together. For the
      // patch at row 1, column 2, pixel row 1, pixel column 0 and channel 2, patch value (6 + 2) ×
      // 12 + 2 × 3 + 2 = 104 comes from pixel value (2 × 6 + 2 + 1) × 12 + 4 = 184. A mistake here
      // would look like a fault in the encoder.
      for (int64_t r = 0; r < p; ++r)
        for (int64_t x = 0; x < p; ++x)
          for (int64_t k = 0; k < 3; ++k)
            patches[size_t((i * W + j) * c.patchDimension + (r * p + x) * 3 + k)] =
                pixels[size_t((k * H * p + i * p + r) * W * p + j * p + x)];
    }
  BufferPtr positionBuffer = Buffer::allocate(pos.size() * 4);
  std::memcpy(positionBuffer->contents(), pos.data(), pos.size() * 4);
  VisionFeatures f = encoder.encodePatches(bf16Buffer(patches), positionBuffer, W, H);
  const std::vector<float> streamed = readHalf(f.buffer, size_t(f.tokenCount * c.textHiddenSize));

  pellucor::Gemma4VisionConfiguration vc;
  // These settings must mirror the tiny configuration, or the two towers would compute different
  // functions of the same weights.
  vc.hiddenLayers = c.numLayers;
  vc.hiddenSize = c.hiddenSize;
  vc.intermediateSize = c.intermediateSize;
  vc.attentionHeads = vc.keyValueHeads = c.numHeads;
  vc.headDim = c.headDimension;
  vc.patchSize = c.patchSize;
  vc.positionEmbeddingSize = c.positionEmbeddingSize;
  vc.poolingKernelSize = c.poolingKernel;
  // The streaming tower applies std_bias and std_scale after pooling, so the in-memory one has to
  // do the same.
  vc.standardize = true;
  vc.ropeParameters["rope_theta"] = pellucor::StringOrNumber(c.ropeTheta);
  pellucor::Gemma4VisionModel tower(vc);
  pellucor::Gemma4MultimodalEmbedder embedder(c.hiddenSize, c.textHiddenSize, 1e-6f);
  tensor::nn::ArrayMap towerWeights, embedderWeights;
  for (const auto& t : w.tensors) {
    if (!w.dense.contains(t.name)) continue; // the projector's scales and biases: folded into its dense values
    tensor::Shape shape(t.shape.begin(), t.shape.end());
    // The recorded shape counts packed words, 64 × 8, while the dense values are the full 64 × 64
    // matrix.
    if (t.quantized) shape = {c.textHiddenSize, c.hiddenSize};
    tensor::Array a(w[t.name], shape);
    const std::string prefix = "vision_tower.";
    // Each module takes names relative to itself, so the leading part is cut off. What does not
    // belong to the tower goes to the embedder.
    if (t.name.starts_with(prefix)) towerWeights.emplace(t.name.substr(prefix.size()), a);
    else embedderWeights.emplace(t.name.substr(std::string("embed_vision.").size()), a);
  }
  tower.update(towerWeights);
  embedder.update(embedderWeights);
  tensor::Array image(pixels, tensor::Shape{1, 3, H * p, W * p});
  const std::vector<float> inMemory = embedder(tower(image)).toVector<float>();
  ASSERT_EQ(f.tokenCount, 2);
  expectClose(streamed, inMemory, 0.05f);
}

TEST(VisionEncoder, EveryKernelChoiceMatchesThePlainReference) {
  // The default (packed products storing Q, K and V as padded heads, the fused GeGLU, tiled
  // attention over padded heads), the attention's pad/unpad round trip, its softmax forms and the
  // whole-row value form, the baseline kernels, a split GeGLU, products split between the two
  // families, and the stage-profile submission; on the tiny tower (two heads of 32, no pad
  // lanes) and on one whose eight heads of 8 leave pad lanes (8 → 16).
  VisionConfig padded = tinyConfig();
  // Eight heads of 8 still make 64, so the projections keep their shapes and only the query and
  // key norm weights shrink to 8 values.
  padded.numHeads = 8;
  padded.headDimension = 8;
  for (const VisionConfig& base : {tinyConfig(), padded}) {
    SCOPED_TRACE("head width " + std::to_string(base.headDimension));
    testing::TempDir tmp;
    const std::string dir = (tmp.path / "tiny.vision.tarnel").string();
    Weights w = makeWeights(base, 2);
    writeCompanion(dir, w);
    auto store = VisionWeightStore::open(dir, "snap", std::string(64, 'd'));
    auto context = std::make_shared<MetalContext>();
    const int64_t W = 9, H = 6, rows = W * H;  // past one 48-query tile
    // The grid has 54 patches, more than the 36 that the tiny configuration allows, so the limit
    // is raised while the weights stay as written.
    VisionConfig big = base;
    big.maximumPatches = 54;
    std::vector<float> patches(size_t(rows * base.patchDimension));
    std::mt19937 g(4);
    for (auto& p : patches) p = bf(float(g() % 256) / 255.0f);
    std::vector<int32_t> pos;
    // Positions stay inside the tiny table of 8 rows per component.
    for (int64_t e = 0; e < rows; ++e) pos.push_back(int32_t(e % W % 8)), pos.push_back(int32_t(e / W % 8));
    BufferPtr patchBuffer = bf16Buffer(patches);
    BufferPtr positionBuffer = Buffer::allocate(pos.size() * 4);
    std::memcpy(positionBuffer->contents(), pos.data(), pos.size() * 4);
    // Computed once per head layout, since every kernel choice must agree with the same reference.
    const auto expected = referenceEncoder(big, w, patches, pos, W, H);

    // The environment given to the encoder and what must follow from it: the attention variant the
    // features report, whether the heads stay in the padded layout, and the number of command
    // buffers a profiled run submits.
    struct Case {
      VisionEnvironment env;
      VisionAttentionVariant variant;
      bool fusedLayout;
      int64_t profileBuffers;  // 0: pipelined
    };
    const VisionEnvironment profile = {{"SKERROW_VISION_STAGE_PROFILE", "1"}};
    // Takes a copy of the environment and adds to it. insert() leaves an existing key alone, so
    // this can add switches but not change one.
    auto with = [](VisionEnvironment env, std::initializer_list<std::pair<const std::string, std::string>> more) {
      env.insert(more);
      return env;
    };
    // The profile counts are written as 2 plus a number per layer, for two layers: 2 + 2 × 9 = 20
    // by default, 24 with the pad round trip and 22 with the baseline kernels. Adding or merging a
    // stage in the encoder changes these numbers.
    const Case cases[] = {
        {{}, VisionAttentionVariant::mppTensorOps72, true, 0},
        {{{"SKERROW_VISION_PAD_ROUNDTRIP", "1"}}, VisionAttentionVariant::mppTensorOps72, false, 0},
        {{{"SKERROW_VISION_ATTENTION_PV80", "1"}}, VisionAttentionVariant::mppTensorOps72, true, 0},
        {{{"SKERROW_VISION_ATTENTION_SERIAL_SOFTMAX", "1"}}, VisionAttentionVariant::mppTensorOps72, true, 0},
        {{{"SKERROW_VISION_ATTENTION_PARALLEL_SOFTMAX", "1"}, {"SKERROW_VISION_PAD_ROUNDTRIP", "1"}},
         VisionAttentionVariant::mppTensorOps72, false, 0},
        // The attention's products on the register kernels, the feed-forward ones on the others.
        {{{"SKERROW_VISION_REGISTER_ATTENTION", "1"}}, VisionAttentionVariant::mppTensorOps72, true, 0},
        {{{"SKERROW_VISION_BASELINE_KERNELS", "1"}}, VisionAttentionVariant::native72Q16, false, 0},
        {{{"SKERROW_VISION_SPLIT_GEGLU", "1"}}, VisionAttentionVariant::mppTensorOps72, true, 0},
        {{{"SKERROW_VISION_REGISTER_MLP", "1"}, {"SKERROW_VISION_ATTENTION_Q8", "1"}}, VisionAttentionVariant::native72,
         false, 0},
        {{{"SKERROW_VISION_ATTENTION_PAD80", "1"}}, VisionAttentionVariant::mlxPadded80, false, 0},
        // A kernel library file cannot be loaded: the switch is set aside and the tower opens.
        {{{"SKERROW_VISION_MLX_METALLIB", "/nowhere/kernels.metallib"}}, VisionAttentionVariant::mppTensorOps72, true, 0},
        {profile, VisionAttentionVariant::mppTensorOps72, true, 2 + 2 * 9},
        {with(profile, {{"SKERROW_VISION_PAD_ROUNDTRIP", "1"}}), VisionAttentionVariant::mppTensorOps72, false,
         2 + 2 * 11},
        {with(profile, {{"SKERROW_VISION_BASELINE_KERNELS", "1"}}), VisionAttentionVariant::native72Q16, false,
         2 + 2 * 10},
        {{{"SKERROW_VISION_SAFE_RMS", "1"}}, VisionAttentionVariant::mppTensorOps72, true, 0},
    };
    for (const Case& k : cases) {
      std::string name;
      // Puts the switches into the trace so that a failure names its case. The default case has an
      // empty name.
      for (const auto& [key, value] : k.env) name += key + "=" + value + " ";
      SCOPED_TRACE(name);
      // The switches are passed to the constructor, so each case needs an encoder of its own; the
      // context, store and inputs are shared.
      VisionEncoder encoder(context, big, *store, k.env);
      EXPECT_EQ(encoder.attention().usesFusedPaddedLayout(), k.fusedLayout);
      VisionFeatures f = encoder.encodePatches(patchBuffer, positionBuffer, W, H);
      EXPECT_EQ(f.tokenCount, 6);
      EXPECT_EQ(f.attentionVariant, k.variant);
      expectClose(readHalf(f.buffer, expected.size()), expected, 0.05f);
      // The wait for the device is a part of the total wall time and so cannot exceed it.
      EXPECT_GE(f.wall.totalNanoseconds, f.wall.gpuWaitNanoseconds);
      EXPECT_GT(f.gpuNanoseconds, 0u);
      if (k.profileBuffers) {
        ASSERT_TRUE(encoder.lastStageProfile().has_value());
        const VisionStageProfile& p = *encoder.lastStageProfile();
        EXPECT_EQ(p.commandBufferCount, k.profileBuffers);
        EXPECT_EQ(p.layerCount, 2);
        // The stage times must add up exactly to the device time of the features, so a stage left
        // out of the sum shows here.
        EXPECT_EQ(p.totalNanoseconds(), f.gpuNanoseconds);
        EXPECT_GT(p.linearNanoseconds, 0u);
        EXPECT_EQ(p.attentionPadNanoseconds + p.attentionCoreNanoseconds + p.attentionUnpadNanoseconds,
                  p.attentionNanoseconds);
        // Padding time may appear only if a separate pad pass exists. In the fused layout there is
        // no pad pipeline and the time must be zero.
        EXPECT_EQ(p.attentionPadNanoseconds > 0, encoder.attention().padPipeline() != nullptr);
        // A failed encode leaves no profile behind.
        EXPECT_THROW(encoder.encodePatches(patchBuffer, positionBuffer, W, H, std::nullopt,
                                           [n = 0]() mutable { if (++n == 2) throw std::runtime_error("stop"); }),
                     std::runtime_error);
        // The encode just before stopped at its second cancellation check, after an earlier run
        // had left a profile. Finding none proves that the old one was dropped and not reported
        // for the failed run.
        EXPECT_FALSE(encoder.lastStageProfile().has_value());
      } else {
        EXPECT_FALSE(encoder.lastStageProfile().has_value());
      }
    }
    // The safe row norms were built from the kernel module compiled a second time with safe math:
    // asking for that library again compiles nothing new.
    const size_t libraries = MetalContext::privateLibraryCount();
    MetalContext::privateLibrary(*context->device(), "vision", MathMode::safe, false, context->registry());
    // The count was read before the request, so equality means the library came from the cache.
    // The arguments must match those the encoder used, or another entry would be built.
    EXPECT_EQ(MetalContext::privateLibraryCount(), libraries);
  }
}

TEST(VisionEncoder, EachEncodeSizesItsOwnScratchAndKeepsRegionsOnlyWhenAsked) {
  // A 9 × 9 grid (128 padded rows), then a 6 × 3 grid: the second encode gets scratch for its own
  // 64 rows and the same features as on a fresh encoder. Weight regions stay mapped only after
  // retaining encodes; an encode that does not retain them lets the kept ones go.
  const VisionConfig base = tinyConfig();
  VisionConfig c = base;
  // Room for the 9 × 9 grid; the weights do not depend on this limit.
  c.maximumPatches = 81;
  testing::TempDir tmp;
  const std::string dir = (tmp.path / "tiny.vision.tarnel").string();
  writeCompanion(dir, makeWeights(base, 2));
  auto store = VisionWeightStore::open(dir, "snap", std::string(64, 'd'));
  auto context = std::make_shared<MetalContext>();
  // Makes the patches and positions of a grid. The seed comes from the shape, and positions wrap
  // at 8 to stay inside the table, so column 8 reads entry 0.
  auto grid = [&](int64_t W, int64_t H) {
    std::vector<float> patches(size_t(W * H * c.patchDimension));
    std::mt19937 g(uint32_t(W * 100 + H));
    for (auto& p : patches) p = bf(float(g() % 256) / 255.0f);
    std::vector<int32_t> pos;
    for (int64_t e = 0; e < W * H; ++e) pos.push_back(int32_t(e % W % 8)), pos.push_back(int32_t(e / W % 8));
    BufferPtr positions = Buffer::allocate(pos.size() * 4);
    std::memcpy(positions->contents(), pos.data(), pos.size() * 4);
    return std::make_pair(bf16Buffer(patches), positions);
  };
  auto [bigPatches, bigPositions] = grid(9, 9);
  auto [smallPatches, smallPositions] = grid(6, 3);
  // Two encoders on one store: the first handles a larger grid beforehand, the second starts with
  // the small one, so whatever the larger run leaves behind would show as a difference.
  VisionEncoder used(context, c, *store), fresh(context, c, *store);
  const VisionFeatures big = used.encodePatches(bigPatches, bigPositions, 9, 9, std::nullopt, {}, /*retain=*/true);
  EXPECT_GT(used.retainedWeightBytes(), 0);
  const int64_t kept = used.retainedWeightBytes();
  const VisionFeatures small = used.encodePatches(smallPatches, smallPositions, 6, 3, std::nullopt, {}, true);
  // The same regions serve both grids, since the weights do not depend on the image. A larger
  // figure would mean that a region was mapped twice.
  EXPECT_EQ(used.retainedWeightBytes(), kept) << "the second retaining encode mapped nothing new";
  // Scratch kept at the size of the largest grid so far would make these two equal.
  EXPECT_LT(small.scratchBytes, big.scratchBytes);
  // The image's own scratch (no separate K, V or up buffers: the projections store padded heads
  // and the up projection fuses the GeGLU) and the attention's padded buffers.
  EXPECT_EQ(small.scratchBytes, VisionScratch(*context->device(), 18, c, false, false).allocatedBytes() +
                                    used.attention().additionalScratchBytes());
  const VisionFeatures alone = fresh.encodePatches(smallPatches, smallPositions, 6, 3);
  EXPECT_EQ(alone.scratchBytes, small.scratchBytes);
  ASSERT_EQ(small.tokenCount, alone.tokenCount);
  // Compared byte for byte, 2 tokens × 64 values × 2 bytes = 256 bytes, with no tolerance: the
  // same kernels on the same input must not depend on an earlier encode.
  EXPECT_EQ(std::memcmp(small.buffer->contents(), alone.buffer->contents(), size_t(small.tokenCount * c.textHiddenSize * 2)), 0);
  EXPECT_EQ(small.projectorPath, MPPPrefillInt4QMM::Path::affineThreadgroupF16);
  // This encoder ran without asking to retain anything, so nothing may stay mapped.
  EXPECT_EQ(fresh.retainedWeightBytes(), 0);

  used.encodePatches(smallPatches, smallPositions, 6, 3);
  EXPECT_EQ(used.retainedWeightBytes(), 0) << "a non-retaining encode lets the kept regions go";
  // Prewarming maps the regions without an encode and returns the same number of bytes that a
  // retaining encode kept.
  EXPECT_EQ(fresh.prewarmWeightRegions(), kept);
  EXPECT_EQ(fresh.prewarmWeightRegions(), kept) << "nothing left to map";
  // A non-retaining encode lets the kept regions go before it first checks for cancellation.
  EXPECT_THROW(fresh.encodePatches(smallPatches, smallPositions, 6, 3, std::nullopt,
                                   [] { throw std::runtime_error("cancelled"); }),
               std::runtime_error);
  EXPECT_EQ(fresh.retainedWeightBytes(), 0);
  // The regions can be mapped again after a cancelled encode. The explicit release below then
  // drops them without needing another encode.
  EXPECT_EQ(fresh.prewarmWeightRegions(), kept);
  fresh.releaseCachedWeightRegions();
  EXPECT_EQ(fresh.retainedWeightBytes(), 0);
}

TEST(VisionEncoder, ImageFileToFeatures) {
  // A 24 × 24 PNG under the tiny configuration: 12 × 12 pixels, a 6 × 6 patch grid, 4 tokens.
  const VisionConfig c = tinyConfig();
  testing::TempDir tmp;
  const std::string dir = (tmp.path / "tiny.vision.tarnel").string();
  Weights w = makeWeights(c, 2);
  writeCompanion(dir, w);
  auto store = VisionWeightStore::open(dir, "snap", std::string(64, 'd'));
  auto context = std::make_shared<MetalContext>();
  VisionEncoder encoder(context, c, *store);
  std::vector<uint8_t> px(24 * 24 * 4);
  std::mt19937 g(5);
  for (auto& b : px) b = uint8_t(g());
  // Sets every fourth byte, the alpha, to full, so that no blending with a background enters the
  // comparison.
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  const std::string file = tmp.file("photo.png", testing::encodePNG(px, 24, 24));
  Gemma4ImagePreprocessor preprocessor(context->device(), c, VisionImageLimits::standard());
  VisionImagePlan plan = preprocessor.plan(file);
  EXPECT_EQ(plan.geometry.patchCount, 36);
  VisionFeatures f = encoder.encodeImage(plan, preprocessor);
  // 36 patches, pooled nine to a token.
  EXPECT_EQ(f.tokenCount, 4);
  ASSERT_TRUE(f.preprocessing.has_value());
  EXPECT_EQ(f.preprocessing->geometry.softTokenCount, 4);
  // The reference encoder fed the preprocessor's own patches.
  VisionPixelBuffer pixels = preprocessor.preprocess(file);
  // The preprocessor runs a second time and its output feeds the reference, so decoding and
  // resizing are the same on both sides and only the encoder is compared.
  std::vector<float> patches;
  for (size_t i = 0; i < size_t(36 * c.patchDimension); ++i) patches.push_back(bf2f(pixels.patchesBF16->at<uint16_t>(0)[i]));
  // 72 integers: a column and a row for each of the 36 patches.
  std::vector<int32_t> pos(pixels.positionsInt32x2->at<int32_t>(0), pixels.positionsInt32x2->at<int32_t>(0) + 72);
  auto expected = referenceEncoder(c, w, patches, pos, 6, 6);
  expectClose(readHalf(f.buffer, expected.size()), expected, 0.05f);
}

TEST(VisionRuntime, OpensBesideTheTextPackAndEncodesAnImage) {
  const VisionConfig c = tinyConfig();
  const std::string base = testing::scratchDir();
  testing::PackSpec setup;
  // The snapshot hash that a companion must name to be accepted with this text pack.
  setup.editManifest = [](TarnelManifestV1& m) { m.sourceSnapshotHash = "snap-text"; };
  testing::Pack pack = testing::writePack(base + "/gemma.tarnel", setup);
  // Taken from the manifest on disk, so it must be read after the pack is written.
  const std::string textSha = Sha256Verifier::hashFile(pack.dir + "/manifest.json");
  auto context = std::make_shared<MetalContext>();
  // Opens the runtime for the pack with the tiny configuration and, if given, environment
  // switches.
  auto openRuntime = [&](std::map<std::string, std::string> env = {}) {
    return VisionRuntime::open(pack.dir, context, std::nullopt, env, c, pack.arch);
  };
  // Returns the message of a refused opening, or "<opened>".
  auto packError = [&] {
    try {
      openRuntime();
    } catch (const VisionPackError& e) {
      return std::string(e.what());
    }
    return std::string("<opened>");
  };
  // The two refusals come in order: first the directory is missing, then it exists without a
  // manifest.
  EXPECT_EQ(packError(), "no vision companion pack at " + base + "/gemma.vision.tarnel");
  std::filesystem::create_directories(base + "/gemma.vision.tarnel");
  EXPECT_EQ(packError(), "vision companion metadata is invalid: no manifest.json in " + base + "/gemma.vision.tarnel");
  // A companion made for another text pack is refused, and its lease is let go.
  Weights w = makeWeights(c, 2);
  writeCompanion(base + "/gemma.vision.tarnel", w, "snap-other", textSha);
  EXPECT_EQ(packError(), "vision companion does not match the loaded text artifact");
  const std::string lock = VisionPackUseLease::lockURL(base + "/gemma.vision.tarnel");
  int writer = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  // A lease left behind by the refused opening would make this exclusive lock fail.
  EXPECT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
  ::close(writer);

  // Writes the same weights again, now naming the snapshot and digest of this text pack.
  writeCompanion(base + "/gemma.vision.tarnel", w, "snap-text", textSha);
  auto runtime = openRuntime();
  EXPECT_TRUE(runtime->usesDeviceResize());
  // This second runtime lives just for the statement, so the lease checked below belongs to the
  // first one.
  EXPECT_FALSE(openRuntime({{"SKERROW_VISION_CPU_RESIZE", "1"}})->usesDeviceResize());
  writer = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(writer, LOCK_EX | LOCK_NB), -1);  // the runtime's lease keeps writers out
  ::close(writer);

  std::vector<uint8_t> px(30 * 20 * 4, 200);
  const std::string file = base + "/photo.png";
  testing::writeFile(file, testing::encodePNG(px, 30, 20));
  VisionFeatures f = runtime->encodeImage(file);
  // The expected count comes from planning the same file separately, so it follows the geometry
  // rules instead of a fixed number.
  EXPECT_EQ(f.tokenCount, runtime->makePreprocessor().plan(file).geometry.softTokenCount);
  EXPECT_GT(f.tokenCount, 0);
  ASSERT_TRUE(f.preprocessing.has_value());
  EXPECT_FALSE(f.expertResidencyTransition.has_value()) << "no text model, no hand-over";
  for (float v : readHalf(f.buffer, size_t(f.tokenCount * c.textHiddenSize))) ASSERT_TRUE(std::isfinite(v));

  // With the text model: keep-ready leaves its expert cache and keeps the tower's weights mapped;
  // on-demand drains the queue, releases every open layer and lets the mapped weights go.
  Model text = Model::load(pack.dir, Device::systemDefault(), pack.arch, ExpertStreamingMode::pread(4),
                           ExpertCachePolicy::lru, ModelIntegrityPolicy::fullSha256);
  // Opens two layers of expert files, so that the hand-over has something to keep or release.
  text.ensureLayerOpened(0);
  text.ensureLayerOpened(1);
  VisionFeatures kept = runtime->encodeImage(file, &text, VisionResidencyPolicy::keepReady);
  ASSERT_TRUE(kept.expertResidencyTransition.has_value());
  EXPECT_EQ(kept.expertResidencyTransition->policy, VisionResidencyPolicy::keepReady);
  // Keeping the model ready needs no wait for the device, so the drain time is exactly zero and
  // both open layers remain.
  EXPECT_EQ(kept.expertResidencyTransition->gpuDrainNanoseconds, 0u);
  EXPECT_EQ(kept.expertResidencyTransition->releasedLayerCount, 0);
  EXPECT_EQ(kept.expertResidencyTransition->remainingOpenLayerCount, 2);
  EXPECT_EQ(text.openLayerFileCount(), 2);
  EXPECT_GT(runtime->retainedWeightBytes(), 0);
  // Having a text model beside the encode must not change the features: they equal the earlier
  // ones byte for byte.
  EXPECT_EQ(std::memcmp(kept.buffer->contents(), f.buffer->contents(), size_t(f.tokenCount * c.textHiddenSize * 2)), 0);

  // A cancellation after the hand-over leaves the cache released (the model refills it on use).
  int checks = 0;
  EXPECT_THROW(runtime->encodeImage(file, &text, VisionResidencyPolicy::onDemand,
                                    [&] { if (++checks == 4) throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(text.openLayerFileCount(), 0);
  // One layer is opened again, so the hand-over below must report exactly one release.
  text.ensureLayerOpened(1);
  VisionFeatures released = runtime->encodeImage(file, &text, VisionResidencyPolicy::onDemand);
  ASSERT_TRUE(released.expertResidencyTransition.has_value());
  EXPECT_EQ(released.expertResidencyTransition->releasedLayerCount, 1);
  EXPECT_GT(released.expertResidencyTransition->releasedSlotScratchBytes, 0u);
  EXPECT_EQ(released.expertResidencyTransition->remainingOpenLayerCount, 0);
  EXPECT_EQ(text.openLayerFileCount(), 0);
  // The keep-ready encode had left weights mapped, so zero here shows that the on-demand encode
  // let them go.
  EXPECT_EQ(runtime->retainedWeightBytes(), 0);

  // Caller-made patches are checked before anything is drained or released.
  text.ensureLayerOpened(0);
  // A grid, a position and the expected message. In the 6 × 4 grid, 24 patches are within the
  // limit of 36, so it is the height of 4, not a multiple of 3, that fails. In the 6 × 3 grid the
  // position is 8, one past the last valid value of 7.
  struct Refusal {
    int64_t width, height;
    int32_t position;
    std::string detail;
  };
  const Refusal refusals[] = {
      {6, 4, 0, "invalid vision input: patch grid must be positive, " + std::to_string(c.poolingKernel) +
                    "-aligned, and no larger than " + std::to_string(c.maximumPatches)},
      {6, 3, int32_t(c.positionEmbeddingSize),
       "invalid vision input: patch position " + std::to_string(c.positionEmbeddingSize) + " outside 0..<" +
           std::to_string(c.positionEmbeddingSize)},
  };
  for (const Refusal& r : refusals) {
    const int64_t n = r.width * r.height;
    // Two bytes for each patch value and eight bytes for each position, a pair of 32-bit integers.
    BufferPtr patches = Buffer::allocate(size_t(n * c.patchDimension * 2)), positions = Buffer::allocate(size_t(n * 8));
    // Index 1 is the row of the first patch, so the check has to look at the second component as
    // well.
    positions->at<int32_t>(0)[1] = r.position;
    try {
      runtime->encodePatches(patches, positions, r.width, r.height, &text, VisionResidencyPolicy::onDemand);
      ADD_FAILURE() << r.detail;
    } catch (const VisionRuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), r.detail);
    }
  }
  EXPECT_EQ(text.openLayerFileCount(), 1);
  EXPECT_EQ(visionResidencyPolicyNamed("keep-ready"), VisionResidencyPolicy::keepReady);
  // Names are matched exactly: an underscore in place of the hyphen gives no policy rather than a
  // default.
  EXPECT_EQ(visionResidencyPolicyNamed("keep_ready"), std::nullopt);
  EXPECT_EQ(visionResidencyPolicyName(VisionResidencyPolicy::onDemand), "on-demand");
}

TEST(VisionEncoder, LayerWithMissingTensorIsRefused) {
  const VisionConfig c = tinyConfig();
  testing::TempDir tmp;
  const std::string dir = (tmp.path / "tiny.vision.tarnel").string();
  Weights w = makeWeights(c, 2);
  // Takes the tensor out of the list that is written to disk. The manifest is made from that list,
  // so the companion is consistent in itself and opens; it just has one tensor fewer in layer 1.
  w.tensors.erase(std::remove_if(w.tensors.begin(), w.tensors.end(),
                                 [](const Tensor& t) { return t.name == "vision_tower.encoder.layers.1.mlp.up_proj.linear.weight"; }),
                  w.tensors.end());
  writeCompanion(dir, w);
  auto store = VisionWeightStore::open(dir, "snap", std::string(64, 'd'));
  // Building the encoder succeeds, because the tensors of a layer are counted when the layer is
  // encoded.
  VisionEncoder encoder(std::make_shared<MetalContext>(), c, *store);
  BufferPtr patches = Buffer::allocate(size_t(9 * c.patchDimension * 2)), positions = Buffer::allocate(9 * 8);
  try {
    // A 3 × 3 grid is the smallest that pools evenly, so the shape is valid and the encode gets as
    // far as the incomplete layer.
    encoder.encodePatches(patches, positions, 3, 3);
    ADD_FAILURE();
  } catch (const VisionRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid vision input: layer 1 expected 13 tensors, found 12");
  }
}

} // namespace skerrow

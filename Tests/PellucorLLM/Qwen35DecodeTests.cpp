// The one-token path of the Qwen 3.5 decoder: compiled decode segments (attention cores and
// caches between them), the merged input projection of the delta nets and the fused one-token
// mixer kernel, each against the plain step-by-step path over a prompt and several decoded
// tokens (logits and every cache), for dense and expert models, float and quantized; the cases
// where the fast path must stand aside.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Adapters/LoRA/LoRALinear.h"
#include "PellucorCommon/FusedQuantizedLinear.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorLLM/Models/GatedDeltaDecodeStep.h"
#include "PellucorLLM/Models/Qwen35.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Quantize.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Five layers: linear, full, linear, linear, full.
json qwen35DecodeTinyConfig(int64_t experts) {
  json j{{"model_type", "qwen3_5_text"}, {"hidden_size", 64},          {"num_hidden_layers", 5},
         {"intermediate_size", 96},      {"num_attention_heads", 4},    {"num_key_value_heads", 2},
         {"head_dim", 16},               {"linear_num_value_heads", 4}, {"linear_num_key_heads", 2},
         {"linear_key_head_dim", 32},    {"linear_value_head_dim", 16}, {"linear_conv_kernel_dim", 4},
         {"vocab_size", 80},             {"tie_word_embeddings", false},
         {"layer_types", {"linear_attention", "full_attention", "linear_attention", "linear_attention", "full_attention"}},
         {"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 10000.0}, {"partial_rotary_factor", 0.5}}}};
  if (experts > 0) {
    j["num_experts"] = experts;
    j["num_experts_per_tok"] = 2;
    j["moe_intermediate_size"] = 32;
    j["shared_expert_intermediate_size"] = 64;
  }
  return j;
}

enum class Weights { float32, bfloat16, bits4, mixedBits };

std::shared_ptr<Qwen35TextModel> qwen35DecodeMakeModel(int64_t experts, Weights weights, const std::string& file) {
  testing::ModelMaker make = [experts] {
    return std::make_shared<Qwen35TextModel>(Qwen35TextConfiguration::decode(qwen35DecodeTinyConfig(experts)));
  };
  if (!std::filesystem::exists(testing::decoderScratch(file))) testing::writeRandomCheckpoint(make, file, 23);
  auto model = std::dynamic_pointer_cast<Qwen35TextModel>(testing::loadCheckpoint(make, file));
  switch (weights) {
  case Weights::float32: break;
  case Weights::bfloat16: {
    tensor::nn::ArrayMap half;
    for (auto& [key, w] : model->parameters()) half[key] = tensor::asType(w, tensor::bfloat16);
    model->update(half);
    break;
  }
  case Weights::bits4: tensor::nn::quantize(*model, 32, 4); break;
  case Weights::mixedBits:
    // The write-strength projection at 8 bits: the four input projections cannot be merged.
    tensor::nn::quantize(*model, tensor::nn::QuantizationSpec{32, 4},
                         {{"model.layers.0.linear_attn.in_proj_b", tensor::nn::QuantizationSpec{32, 8}},
                          {"model.layers.2.linear_attn.in_proj_b", tensor::nn::QuantizationSpec{32, 8}},
                          {"model.layers.3.linear_attn.in_proj_b", tensor::nn::QuantizationSpec{32, 8}}});
    break;
  }
  return model;
}

std::vector<Array> cacheArrays(const std::vector<KVCachePtr>& caches) {
  std::vector<Array> out;
  for (const auto& c : caches)
    for (const Array& a : c->state()) out.push_back(a);
  return out;
}

/// Prefill of five tokens, then seven tokens one by one, on both models; logits of every step and
/// every cache array at the end must agree.
void expectSameDecoding(Qwen35TextModel& fast, Qwen35TextModel& plain, float tolerance) {
  Array ids = testing::decoderTestTokens(80);
  auto fastCaches = fast.newCache(GenerateParameters());
  auto plainCaches = plain.newCache(GenerateParameters());
  int64_t pos = 0;
  for (int64_t size : {5, 1, 1, 1, 1, 1, 1, 1}) {
    LMInput::Text text{tensor::slice(ids, 1, pos, pos + size), std::nullopt};
    Array a = fast.forward(text, fastCaches).logits, b = plain.forward(text, plainCaches).logits;
    const float spread = tensor::max(tensor::abs(tensor::asType(b, tensor::float32))).item<float>();
    EXPECT_LT(testing::maxAbsDiff(a, b), tolerance * std::max(spread, 1.0f)) << "step at position " << pos;
    pos += size;
  }
  auto fastArrays = cacheArrays(fastCaches), plainArrays = cacheArrays(plainCaches);
  ASSERT_EQ(fastArrays.size(), plainArrays.size());
  for (size_t i = 0; i < fastArrays.size(); ++i) {
    ASSERT_EQ(fastArrays[i].shape(), plainArrays[i].shape()) << "cache array " << i;
    const float spread = tensor::max(tensor::abs(tensor::asType(plainArrays[i], tensor::float32))).item<float>();
    EXPECT_LT(testing::maxAbsDiff(fastArrays[i], plainArrays[i]), tolerance * std::max(spread, 1.0f))
        << "cache array " << i;
  }
  for (size_t i = 0; i < fastCaches.size(); ++i) EXPECT_EQ(fastCaches[i]->offset(), plainCaches[i]->offset());
}

TEST(Qwen35Decode, CompiledSegmentsMatchThePlainPath) {
  struct Case {
    const char* name;
    int64_t experts;
    Weights weights;
    bool merged;     // the four input projections merge into one
    float tolerance; // relative to the spread of the values
  };
  const Case cases[] = {
      {"dense-f32", 0, Weights::float32, false, 1e-5f},   {"moe-f32", 4, Weights::float32, false, 1e-5f},
      {"dense-q4", 0, Weights::bits4, true, 1e-3f},       {"moe-q4", 4, Weights::bits4, true, 1e-3f},
      {"dense-bf16", 0, Weights::bfloat16, false, 0.03f}, {"dense-mixed", 0, Weights::mixedBits, false, 1e-3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string("qwen35-decode-") + (c.experts ? "moe" : "dense") + ".safetensors";
    auto fast = qwen35DecodeMakeModel(c.experts, c.weights, file);
    auto plain = qwen35DecodeMakeModel(c.experts, c.weights, file);
    plain->model->setCompiledDecoding(false);
    fast->prepareInference();
    for (const auto& layer : fast->model->layers)
      if (layer->linearAttn) {
        EXPECT_EQ(layer->linearAttn->liveFusedInputProjection() != nullptr, c.merged);
      }
    expectSameDecoding(*fast, *plain, c.tolerance);
    // Every segment ran compiled: 2 attention layers, 3 segments.
    ASSERT_EQ(fast->model->decodeSegments.size(), 3u);
    EXPECT_EQ(fast->model->compiledSegments->compiledCount(), 3);
    EXPECT_EQ(plain->model->compiledSegments->compiledCount(), 0);
  }
}

TEST(Qwen35Decode, MergedProjectionGivesTheSameStreamsAndTracksWeightAndModuleChanges) {
  auto model = qwen35DecodeMakeModel(0, Weights::bits4, "qwen35-decode-dense.safetensors");
  auto& mixer = *model->model->layers[0]->linearAttn;
  tensor::random::seed(5);
  Array x = tensor::random::normal({1, 3, 64});
  auto separate = mixer.projectInputs(x);
  ASSERT_TRUE(mixer.prepareFusedInputProjection());
  auto merged = mixer.projectInputs(x);
  ASSERT_NE(mixer.liveFusedInputProjection(), nullptr);
  // The projections are now row views of the merged arrays.
  EXPECT_EQ(mixer.inProjQKV->weight.shape(0), mixer.convDim);
  EXPECT_EQ(testing::maxAbsDiff(merged.qkv, separate.qkv), 0.0f);
  EXPECT_EQ(testing::maxAbsDiff(merged.z, separate.z), 0.0f);
  EXPECT_EQ(testing::maxAbsDiff(merged.b, separate.b), 0.0f);
  EXPECT_EQ(testing::maxAbsDiff(merged.a, separate.a), 0.0f);

  // New weights loaded into one projection: the stale merged product is no longer used.
  tensor::nn::ArrayMap update;
  update["model.layers.0.linear_attn.in_proj_z.weight"] =
      tensor::zerosLike(model->parameters().at("model.layers.0.linear_attn.in_proj_z.weight"));
  model->update(update, tensor::nn::Verify::noUnusedKeys);
  EXPECT_EQ(mixer.liveFusedInputProjection(), nullptr);
  auto after = mixer.projectInputs(x);
  EXPECT_EQ(testing::maxAbsDiff(after.qkv, separate.qkv), 0.0f);
  EXPECT_GT(testing::maxAbsDiff(after.z, separate.z), 0.0f);
  // Preparing again (as loading does) merges the new weights.
  ASSERT_TRUE(mixer.prepareFusedInputProjection());
  ASSERT_NE(mixer.liveFusedInputProjection(), nullptr);
  EXPECT_EQ(testing::maxAbsDiff(mixer.projectInputs(x).z, after.z), 0.0f);

  // A LoRA layer put in, as loading an adapter does, cannot be merged; once it is taken out again
  // the four projections are merged again.
  const std::string zPath = "model.layers.0.linear_attn.in_proj_z";
  const tensor::nn::ModulePtr plainZ = mixer.inProjZ;
  model->updateModules({{zPath, LoRALinear::from(plainZ, 4, 1.0f)}});
  model->prepareInference();
  EXPECT_EQ(mixer.liveFusedInputProjection(), nullptr);
  model->updateModules({{zPath, plainZ}});
  model->prepareInference();
  EXPECT_NE(mixer.liveFusedInputProjection(), nullptr);
  EXPECT_EQ(testing::maxAbsDiff(mixer.projectInputs(x).z, after.z), 0.0f);

  // Switched off, nothing is merged.
  auto off = qwen35DecodeMakeModel(0, Weights::bits4, "qwen35-decode-dense.safetensors");
  off->model->layers[0]->linearAttn->fusedInputProjectionEnabled = false;
  EXPECT_FALSE(off->model->layers[0]->linearAttn->prepareFusedInputProjection());
  EXPECT_EQ(off->model->layers[0]->linearAttn->liveFusedInputProjection(), nullptr);
}

TEST(Qwen35Decode, FusedMixerStepMatchesTheStepByStepMixer) {
  for (Weights weights : {Weights::float32, Weights::bits4})
  for (tensor::Dtype dtype : {tensor::float32, tensor::float16, tensor::bfloat16}) {
    auto model = qwen35DecodeMakeModel(0, weights, "qwen35-decode-dense.safetensors");
    SCOPED_TRACE(tensor::dtypeName(dtype));
    auto& mixer = *model->model->layers[2]->linearAttn;
    tensor::random::seed(9);
    Array x = tensor::asType(tensor::random::normal({2, 1, 64}), dtype);
    Array conv = tensor::asType(tensor::random::normal({2, 3, mixer.convDim}), dtype);
    Array rec = tensor::multiply(tensor::random::normal({2, 4, 16, 32}), Array(0.3f));
    auto fused = mixer.decodeForward(x, conv, rec);
    auto plain = mixer.forward(x, conv, rec);
    const float tolerance = dtype == tensor::float32 ? 1e-5f : dtype == tensor::float16 ? 5e-3f : 0.02f;
    EXPECT_LT(testing::maxAbsDiff(fused.output, plain.output), tolerance);
    EXPECT_EQ(testing::maxAbsDiff(fused.convState, plain.convState), 0.0f);
    EXPECT_LT(testing::maxAbsDiff(fused.recurrentState, plain.recurrentState), tolerance);
    EXPECT_EQ(fused.output.dtype(), plain.output.dtype());
    EXPECT_EQ(fused.convState.dtype(), plain.convState.dtype());
  }
  GatedDeltaDecodeInputs bad;
  bad.qkv = tensor::zeros({1, 2, 8});
  bad.z = tensor::zeros({1, 2, 1, 4});
  bad.numKHeads = 1, bad.headKDim = 2;
  EXPECT_THROW(gatedDeltaDecodeStep(bad), tensor::Error);
}

TEST(Qwen35Decode, DecodeStepStandsAsideWhenItCannotRun) {
  auto model = qwen35DecodeMakeModel(0, Weights::float32, "qwen35-decode-dense.safetensors");
  auto& inner = *model->model;
  Array token = tensor::slice(testing::decoderTestTokens(80), 1, 0, 1);
  // Segments of linear, full, linear, linear, full.
  EXPECT_EQ(inner.decodeSegments, (std::vector<CompiledDecodeSegment>{
                                      {std::nullopt, {0}, 1}, {1, {2, 3}, 4}, {4, {}, std::nullopt}}));

  // First step without prefill: the delta-net slots are empty, the general path runs from zero
  // states and fills them.
  auto caches = model->newCache(GenerateParameters());
  EXPECT_FALSE(inner.decodeStep(token, caches).has_value());
  EXPECT_FALSE(static_cast<MambaCache&>(*caches[0])[0].has_value());
  Array first = model->forward(LMInput::Text{token, std::nullopt}, caches).logits;
  EXPECT_TRUE(static_cast<MambaCache&>(*caches[0])[0].has_value());
  EXPECT_EQ(caches[1]->offset(), 1);

  // A short cache list, or compilation switched off.
  std::vector<KVCachePtr> shorter(caches.begin(), caches.end() - 1);
  EXPECT_FALSE(inner.decodeStep(token, shorter).has_value());
  inner.setCompiledDecoding(false);
  EXPECT_FALSE(inner.decodeStep(token, caches).has_value());
  inner.setCompiledDecoding(true);
  const void* convBefore = (*static_cast<MambaCache&>(*caches[0])[0]).id();
  ASSERT_TRUE(inner.decodeStep(token, caches).has_value());
  EXPECT_EQ(caches[1]->offset(), 2);
  EXPECT_NE((*static_cast<MambaCache&>(*caches[0])[0]).id(), convBefore);

  // After the traces are dropped the next step compiles them again.
  invalidateCompiledTraces(*model);
  EXPECT_EQ(inner.compiledSegments->compiledCount(), 0);
  ASSERT_TRUE(inner.decodeStep(token, caches).has_value());
  EXPECT_EQ(inner.compiledSegments->compiledCount(), 3);
  (void)first;
}

} // namespace
} // namespace pellucor

// The Qwen3-Next decoder on tiny random checkpoints: full forward against chunked prefill and
// decoding, quantized checkpoints, the key-head-grouped delta-net projections, the published
// per-expert layout, configuration decoding and refusals.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Adapters/LoRA/LoRAContainer.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Qwen3Next.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Gradients.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Four layers, attention on 1 and 3; experts on every layer but 2 (mlp_only_layers).
json qwen3NextTinyConfig(bool tied) {
  // The sizes make each split visible: 2 key heads × 32 and 4 value heads × 16 are both 64
  // features, with two value heads per key head. Queries, keys and values together give the 192
  // convolution channels that the sanitize test uses.
  return json{{"hidden_size", 64},           {"num_hidden_layers", 4},          {"intermediate_size", 96},
              {"num_attention_heads", 4},    {"num_key_value_heads", 2},        {"head_dim", 16},
              {"linear_num_value_heads", 4}, {"linear_num_key_heads", 2},       {"linear_key_head_dim", 32},
              {"linear_value_head_dim", 16}, {"linear_conv_kernel_dim", 4},     {"num_experts", 4},
              {"num_experts_per_tok", 2},    {"decoder_sparse_step", 1},        {"shared_expert_intermediate_size", 64},
              {"moe_intermediate_size", 32}, {"mlp_only_layers", {2}},          {"rms_norm_eps", 1e-6},
              {"vocab_size", 80},            {"full_attention_interval", 2},    {"partial_rotary_factor", 0.5},
              {"tie_word_embeddings", tied}};
}

testing::ModelMaker qwen3NextMaker(const json& config) {
  // The config is captured by value, so the maker can be called repeatedly after the caller's json
  // has gone or changed. Decoding runs on every call, which means a bad configuration throws when
  // the maker is called, not when it is created.
  return [config] { return std::make_shared<Qwen3NextModel>(Qwen3NextConfiguration::decode(config)); };
}

TEST(Qwen3Next, FullForwardMatchesChunkedPrefillAndDecoding) {
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied);
    auto make = qwen3NextMaker(qwen3NextTinyConfig(tied));
    // Each variant has a file of its own, so the tied weights never replace the untied ones.
    const std::string file = tied ? "qwen3next-tied.safetensors" : "qwen3next.safetensors";
    testing::writeRandomCheckpoint(make, file, 17);
    auto model = testing::loadCheckpoint(make, file);
    auto& next = dynamic_cast<Qwen3NextModel&>(*model);
    // Both MLP kinds have to be present: layer 0 has experts, while layer 2 is dense because
    // "mlp_only_layers" lists it, although a sparse step of 1 would make it sparse.
    EXPECT_TRUE(next.model->layers[0]->sparseMLP);
    EXPECT_TRUE(next.model->layers[2]->denseMLP);
    EXPECT_TRUE(next.model->layers[1]->selfAttn);
    auto caches = model->newCache(GenerateParameters());
    ASSERT_EQ(caches.size(), 4u);
    // Cache kinds follow layer kinds. With an interval of 2 the attention layers are 1 and 3, so
    // index 2 must hold the recurrent state of a delta-net layer.
    EXPECT_NE(dynamic_cast<MambaCache*>(caches[2].get()), nullptr);
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids);
    if (!tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "qwen3next");
    EXPECT_EQ(model->toolCallFormat(), ToolCallFormat::xmlFunction);
  }
}

// A tied checkpoint's own head that differs from the embedding is used with a warning, as the
// published loader does; a copy of the embedding is dropped; untied (the default) needs its head.
// A LoRA on the delta-net's input projections trains: while training the mixer takes a path
// with gradients through its convolution and recurrence (it failed with "This operation has no
// gradient").
TEST(Qwen3Next, ALoRAOnTheDeltaNetHasGradients) {
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "4-bit base" : "float base");
    auto made = std::make_shared<Qwen3NextModel>(Qwen3NextConfiguration::decode(qwen3NextTinyConfig(false)));
    Qwen3NextModel& model = *made;
    // Seeding comes before the weights are drawn, so a failure can be repeated with the same
    // values.
    tensor::random::seed(17);
    testing::randomizeWeights(model, quantized);
    LoRAConfiguration adapters;
    // Four covers the whole stack, but the key below exists only in the delta-net layers 0 and 2,
    // so the attention layers get no adapter.
    adapters.numLayers = 4;
    adapters.loraParameters = LoRAParameters(4, 2.0f, 0.0f, std::vector<std::string>{"linear_attn.in_proj_qkvz"});
    LoRAContainer::from(model, adapters);
    // Training mode is set after the adapters are attached, so it reaches them too. It also moves
    // the mixer onto the path that has gradients; without this call the test would not exercise
    // it.
    model.train(true);
    const Array ids = testing::decoderTestTokens(6);
    // Summing the logits gives the scalar that differentiation needs, and every output position
    // contributes to it.
    auto [values, grads] = tensor::nn::valueAndGrad(model, [&] { return std::vector<Array>{tensor::sum(model(ids))}; });
    ASSERT_FALSE(grads.empty());
    std::vector<Array> pending;
    for (auto& [key, g] : grads) pending.push_back(g);
    tensor::eval(pending);
    // The maximum runs over all the gradients together and is not demanded of each key. LoRA
    // usually starts with one factor at zero, which makes the gradient of the other factor zero on
    // the first step.
    float largest = 0;
    for (auto& [key, g] : grads) {
      // A key outside the adapters would mean that base weights are still being trained.
      EXPECT_NE(key.find("linear_attn.in_proj_qkvz.lora_"), std::string::npos) << key;
      for (float v : g.toVector<float>()) {
        // This check has to come before the maximum: std::max(largest, NaN) keeps its first
        // argument, so a NaN would otherwise vanish without a trace.
        ASSERT_TRUE(std::isfinite(v)) << key;
        largest = std::max(largest, std::abs(v));
      }
    }
    EXPECT_GT(largest, 0.0f);
  }
}

TEST(Qwen3Next, OutputHeadChosenAsPublished) {
  testing::expectOutputHeadAsPublished(
      [](std::optional<bool> tie) -> testing::ModelMaker {
        json j = qwen3NextTinyConfig(false);
        // The tiny config writes this key, so it is removed first. An empty optional then tests
        // the decoder's default, while true and false are written out explicitly.
        j.erase("tie_word_embeddings");
        if (tie) j["tie_word_embeddings"] = *tie;
        return qwen3NextMaker(j);
      },
      80, false);
}

TEST(Qwen3Next, GroupedProjectionsAreUngroupedPerKeyHead) {
  auto config = Qwen3NextConfiguration::decode(qwen3NextTinyConfig(false));
  // No weights are loaded, because the test calls only the reordering step with hand-made
  // projection outputs.
  Qwen3NextGatedDeltaNet mixer(config);
  // Key head 0's slice: q (32), k (32), v of value heads 0-1 (2 × 16), z of them (2 × 16).
  const int64_t perHead = 32 + 32 + 32 + 32;
  // Two key heads of 128 give 256 features. Each value equals its own index, so every expected
  // number below is simply a position in the input.
  std::vector<float> values(size_t(2 * perHead));
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i);
  Array qkvz(values, {1, 1, 2 * perHead});
  // Each key head owns four entries, b for its two value heads and then a for the same two. Head 0
  // holds b = 0, 1 and a = 2, 3; head 1 holds b = 4, 5 and a = 6, 7.
  Array ba(std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}, {1, 1, 8});
  auto s = mixer.fixQueryKeyValueOrdering(qkvz, ba);
  // Queries keep the 2 key heads of 32, while values are already split into 4 value heads of 16.
  EXPECT_EQ(s.q.shape(), (tensor::Shape{1, 1, 2, 32}));
  EXPECT_EQ(s.v.shape(), (tensor::Shape{1, 1, 4, 16}));
  // Reads one element by its row-major offset, growing the stride from the last axis backwards. In
  // shape {1, 1, 4, 16}, index {0, 0, 2, 0} gives 2 × 16 = 32.
  auto at = [](const Array& a, std::vector<int64_t> index) {
    Array flat = tensor::reshape(a, {-1});
    int64_t offset = 0, stride = 1;
    for (int64_t d = int64_t(index.size()) - 1; d >= 0; --d) {
      offset += index[size_t(d)] * stride;
      stride *= a.shape()[size_t(d)];
    }
    return tensor::slice(flat, 0, offset, offset + 1).item<float>();
  };
  // Keys start right after the 32 query features of the same head.
  EXPECT_EQ(at(s.k, {0, 0, 0, 0}), 32.0f);
  // 32 for q, 32 for k and 16 for the first value head.
  EXPECT_EQ(at(s.v, {0, 0, 1, 0}), 80.0f);  // second value head of key head 0
  // z follows both value heads: 32 + 32 + 2 × 16 = 96.
  EXPECT_EQ(at(s.z, {0, 0, 0, 0}), 96.0f);
  EXPECT_EQ(at(s.q, {0, 0, 1, 0}), float(perHead));  // key head 1 starts its own slice
  // Value head 2 is the first one of key head 1, so it lies 64 features (q and k) into the second
  // slice. A split that ignored the grouping would read it from a different place.
  EXPECT_EQ(at(s.v, {0, 0, 2, 0}), float(perHead + 64));
  // b: value heads 0, 1 from key head 0 then 2, 3 from key head 1; a follows each pair.
  EXPECT_EQ(at(s.b, {0, 0, 2}), 4.0f);
  // Regrouped, a is 2, 3, 6, 7, so its first entry comes after the first pair of b and not after
  // all four.
  EXPECT_EQ(at(s.a, {0, 0, 0}), 2.0f);
}

TEST(Qwen3Next, PublishedExpertsAreStackedAndNormsShifted) {
  auto model = std::make_shared<Qwen3NextModel>(Qwen3NextConfiguration::decode(qwen3NextTinyConfig(false)));
  // The map is deliberately partial, since sanitize works on the keys it is given. It mixes
  // tensors that must be reshaped, shifted, left alone and dropped.
  tensor::nn::ArrayMap weights{
      {"model.layers.0.linear_attn.conv1d.weight", tensor::zeros({192, 1, 4})},
      {"model.norm.weight", tensor::zeros({64})},
      {"model.layers.0.linear_attn.norm.weight", tensor::zeros({16})},
      {"mtp.layers.0.input_layernorm.weight", tensor::zeros({64})},
  };
  // Every expert is filled with its own number, so the stacked tensor reveals the order. There is
  // no down_proj here: each projection is stacked on its own.
  for (int e = 0; e < 4; ++e)
    for (const char* n : {"up_proj", "gate_proj"})
      weights["model.layers.0.mlp.experts." + std::to_string(e) + "." + n + ".weight"] = tensor::full({32, 64}, Array(float(e)));
  auto out = model->sanitize(weights);
  EXPECT_EQ(out.at("model.layers.0.mlp.switch_mlp.up_proj.weight").shape(), (tensor::Shape{4, 32, 64}));
  // Slice 3 along the new leading axis must hold expert 3, which shows that stacking follows the
  // expert number.
  EXPECT_EQ(tensor::max(tensor::slice(out.at("model.layers.0.mlp.switch_mlp.gate_proj.weight"), 0, 3, 4)).item<float>(), 3.0f);
  // The convolution weight moves its last axis to the middle, from {192, 1, 4} to {192, 4, 1}.
  EXPECT_EQ(out.at("model.layers.0.linear_attn.conv1d.weight").shape(), (tensor::Shape{192, 4, 1}));
  // The minimum of a tensor that began as zeros is 1 only if every element was shifted.
  EXPECT_EQ(tensor::min(out.at("model.norm.weight")).item<float>(), 1.0f);
  // This key also ends in "norm.weight", so a rule that matched just the suffix would wrongly
  // shift the delta-net's own norm.
  EXPECT_EQ(tensor::max(out.at("model.layers.0.linear_attn.norm.weight")).item<float>(), 0.0f);
  EXPECT_EQ(out.count("mtp.layers.0.input_layernorm.weight"), 0u);

  // A missing expert is refused; a converted checkpoint passes unshifted.
  auto incomplete = weights;
  // Experts 0 to 2 still form an unbroken run, so the gap shows only when the count is compared
  // with "num_experts".
  incomplete.erase("model.layers.0.mlp.experts.3.up_proj.weight");
  EXPECT_ANY_THROW(model->sanitize(incomplete));
  tensor::nn::ArrayMap converted{{"model.norm.weight", tensor::zeros({64})}};
  // The zeros must survive: shifting a converted checkpoint again would add 1 to norms that are
  // already correct.
  EXPECT_EQ(tensor::max(model->sanitize(converted).at("model.norm.weight")).item<float>(), 0.0f);
}

// One-token float16 steps run the compiled segments (one per attention layer, plus the tail) and
// give the general path's logits and states; other steps and dtypes take the general path.
TEST(Qwen3Next, CompiledDecodeMatchesTheGeneralPath) {
  auto make = qwen3NextMaker(qwen3NextTinyConfig(false));
  testing::writeRandomCheckpoint(make, "qwen3next-decode.safetensors", 19);
  for (tensor::Dtype dtype : {tensor::float16, tensor::bfloat16}) {
    SCOPED_TRACE(dtype == tensor::float16 ? "float16" : "bfloat16");
    // Loaded afresh for each dtype, because the update below replaces the model's weights with
    // half-precision ones.
    auto loaded = testing::loadCheckpoint(make, "qwen3next-decode.safetensors");
    auto& model = dynamic_cast<Qwen3NextModel&>(*loaded);
    tensor::nn::ArrayMap half;
    for (auto& [key, w] : model.parameters()) half[key] = tensor::asType(w, dtype);
    model.update(half);
    // Attention layers 1 and 3 end one segment each and the tail is the third. The segments exist
    // for both dtypes; whether they get compiled is checked at the end.
    ASSERT_EQ(model.model->decodeSegments.size(), 3u);

    Array ids = testing::decoderTestTokens(80);
    // A forward pass advances its caches, so the two paths need separate lists even though they
    // share one model.
    auto compiled = model.makeCache(), general = model.makeCache();
    EXPECT_NE(dynamic_cast<MambaCache*>(compiled[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<KVCacheSimple*>(compiled[1].get()), nullptr);
    int64_t pos = 0;
    // The four-token prefill takes the general path on both sides; the five single tokens after it
    // are where the paths can differ.
    for (int64_t size : {4, 1, 1, 1, 1, 1}) {
      Array step = tensor::slice(ids, 1, pos, pos + size);
      Array a = model.forward(step, &compiled, true), b = model.forward(step, &general, false);
      // The tolerance scales with the largest logit but never drops below that for 1. A largest
      // magnitude of 8 allows 0.04, and 0.5 still allows 0.005.
      const float spread = tensor::max(tensor::abs(tensor::asType(b, tensor::float32))).item<float>();
      EXPECT_LT(testing::maxAbsDiff(a, b), 5e-3f * std::max(spread, 1.0f)) << "position " << pos;
      pos += size;
    }
    // States are compared as well as logits, since an error in a cache could show up in the output
    // only at a later step.
    for (size_t i = 0; i < compiled.size(); ++i) {
      ASSERT_EQ(compiled[i]->offset(), general[i]->offset());
      auto x = compiled[i]->state(), y = general[i]->state();
      ASSERT_EQ(x.size(), y.size());
      for (size_t k = 0; k < x.size(); ++k) EXPECT_LT(testing::maxAbsDiff(x[k], y[k]), 0.05f) << i << "/" << k;
    }
    // Without this count the test would also pass if the compiled path were never taken, as both
    // sides would then run the same code.
    EXPECT_EQ(model.model->compiledSegments->compiledCount(), dtype == tensor::float16 ? 3 : 0);
  }
}

TEST(Qwen3Next, FactoryChecksTheRotaryMap) {
  json config = qwen3NextTinyConfig(false);
  config["rope_scaling"] = {{"type", "no-such-rotation"}, {"factor", 2.0}};
  // A try block is used instead of EXPECT_THROW because the message is examined too: it must name
  // the configuration field.
  try {
    LLMTypeRegistry::shared().createModel(config.dump(), "qwen3_next");
    ADD_FAILURE() << "built";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Qwen3NextConfiguration.rope_scaling"), std::string::npos) << e.what();
  }
}

TEST(Qwen3Next, ConfigurationDefaultsAndErrors) {
  auto c = Qwen3NextConfiguration::decode(qwen3NextTinyConfig(false));
  json minimal = qwen3NextTinyConfig(false);
  // "model_type" needs no erasing, since the tiny config never writes it. Its default is tested
  // all the same.
  for (const char* key : {"head_dim", "partial_rotary_factor", "full_attention_interval", "mlp_only_layers",
                          "tie_word_embeddings", "norm_topk_prob", "decoder_sparse_step"})
    minimal.erase(key);
  auto d = Qwen3NextConfiguration::decode(minimal);
  EXPECT_EQ(d.modelType, "qwen3_next");
  EXPECT_TRUE(d.normTopkProb) << "the published configuration renormalises the chosen experts unless told not to";
  // transformers' Qwen3NextConfig without the rotary keys: base 10000, a quarter of each head;
  // without head_dim its 256 (not the width over the heads), without decoder_sparse_step every
  // layer sparse.
  EXPECT_EQ(d.ropeTheta, 10000.0f);
  EXPECT_EQ(d.partialRotaryFactor, 0.25f);
  EXPECT_EQ(d.fullAttentionInterval, 4);
  EXPECT_EQ(d.headDim, 256);
  EXPECT_EQ(d.decoderSparseStep, 1);
  // Encoding writes the resolved values, so the defaulted model type and head size appear although
  // the input lacked them, while an absent rotary map stays absent.
  json encoded = d.encode();
  EXPECT_EQ(encoded["model_type"], "qwen3_next");
  EXPECT_EQ(encoded["head_dim"], 256);
  EXPECT_FALSE(encoded.contains("rope_scaling"));

  // Absent sizes: transformers' Qwen3NextConfig defaults.
  const auto bare = Qwen3NextConfiguration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 2048},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 48},
                                    {"intermediate_size", double(bare.intermediateSize), 5632},
                                    {"num_attention_heads", double(bare.attentionHeads), 16},
                                    {"linear_num_value_heads", double(bare.linearNumValueHeads), 32},
                                    {"linear_num_key_heads", double(bare.linearNumKeyHeads), 16},
                                    {"linear_key_head_dim", double(bare.linearKeyHeadDim), 128},
                                    {"linear_value_head_dim", double(bare.linearValueHeadDim), 128},
                                    {"linear_conv_kernel_dim", double(bare.linearConvKernelDim), 4},
                                    {"num_experts", double(bare.numExperts), 512},
                                    {"num_experts_per_tok", double(bare.numExpertsPerTok), 10},
                                    {"shared_expert_intermediate_size", double(bare.sharedExpertIntermediateSize), 512},
                                    {"moe_intermediate_size", double(bare.moeIntermediateSize), 512},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-6},
                                    {"vocab_size", double(bare.vocabularySize), 151936},
                                    {"num_key_value_heads", double(bare.kvHeads), 2}});
  json mistyped = qwen3NextTinyConfig(false);
  mistyped["linear_conv_kernel_dim"] = "four";
  EXPECT_NE(testing::decodingErrorPath([&] { Qwen3NextConfiguration::decode(mistyped); }).find("linear_conv_kernel_dim"),
            std::string::npos);
  // Interval 5 leaves four layers without attention, 3 key heads do not divide 4 value heads, and
  // 5 experts cannot be chosen from 4. The huge layer count must be refused rather than built, and
  // a layer list must have known kinds and one entry per layer.
  for (const json& bad : {json{{"full_attention_interval", 5}}, json{{"full_attention_interval", 0}},
                          json{{"linear_num_key_heads", 3}}, json{{"linear_conv_kernel_dim", 1}},
                          json{{"num_experts_per_tok", 5}}, json{{"decoder_sparse_step", 0}}, json{{"vocab_size", 0}},
                          json{{"num_hidden_layers", int64_t(1) << 40}, {"full_attention_interval", 2}},
                          json{{"layer_types", {"linear_attention", "sliding_attention", "linear_attention", "full_attention"}}},
                          json{{"layer_types", {"linear_attention", "full_attention"}}}}) {
    json config = qwen3NextTinyConfig(false);
    config.update(bad);
    // The maker both decodes and builds, so the check holds whichever of the two steps refuses the
    // value.
    EXPECT_THROW(qwen3NextMaker(config)(), ModelFactoryError) << bad.dump();
  }
  // A written layer list decides the kinds; the interval is then not consulted.
  json listed = qwen3NextTinyConfig(false);
  // An interval of 0 is refused above when it stands alone, so acceptance here shows that the list
  // takes precedence.
  listed["full_attention_interval"] = 0;
  // Attention comes first here, which no interval above 1 would produce, so the kinds can only
  // have come from the list.
  listed["layer_types"] = {"full_attention", "linear_attention", "linear_attention", "full_attention"};
  auto model = qwen3NextMaker(listed)();
  auto* next = dynamic_cast<Qwen3NextModel*>(model.get());
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->model->layers[0]->isLinear);
  EXPECT_TRUE(next->model->layers[1]->isLinear);
  // The list has to survive encoding, or a saved configuration would come back with different
  // layer kinds.
  EXPECT_EQ(Qwen3NextConfiguration::decode(next->configuration.encode()).layerTypes, next->configuration.layerTypes);
  testing::randomizeWeights(*next, false); // masks from layer 1's delta-net cache and layer 0's attention cache
  testing::expectIncrementalMatchesFull(*next, testing::decoderTestTokens(80));
}

} // namespace
} // namespace pellucor

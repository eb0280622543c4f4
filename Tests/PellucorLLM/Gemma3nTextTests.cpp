// The Gemma 3n text decoder on tiny random checkpoints: parallel streams, Laurel, per-layer
// inputs, key/value sharing and sparse feed-forward blocks over a prompt longer than the window
// (full forward against decoding step by step, quantized checkpoints), AltUp and the sparse gate
// against direct computations, the cache layout, checkpoint preparation and configuration
// decoding and limits.
#include "GemmaTestSupport.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Gemma3nText.h"
#include "Tensor/nn/Activations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

/// Kinds [s, s, s, f, s, f] with the last two layers shared: layer 4 reuses 2, layer 5 reuses 3.
json gemma3nConfig(int64_t streams = 3, int64_t active = 0) {
  // The values are picked to expose mix-ups. Four heads of 32 make 128, twice the hidden size;
  // layer 2 alone has a feed-forward width of 128; the per-layer vocabulary of 60 is smaller than
  // the main one of 80; and layers 0 and 1 have different sparsities. Layer 3 is spelled
  // "global_attention" to cover the second name for a full layer.
  return json{{"model_type", "gemma3n"},
              {"hidden_size", 64},
              {"num_hidden_layers", 6},
              {"intermediate_size", {96, 96, 128, 96, 96, 96}},
              {"num_attention_heads", 4},
              {"head_dim", 32},
              {"rms_norm_eps", 1e-6},
              {"vocab_size", 80},
              {"num_key_value_heads", 2},
              {"num_kv_shared_layers", 2},
              {"vocab_size_per_layer_input", 60},
              {"sliding_window", 4},
              {"max_position_embeddings", 2048},
              {"rope_local_base_freq", 10000.0},
              {"rope_theta", 1000000.0},
              {"final_logit_softcapping", 30.0},
              {"layer_types", {"sliding_attention", "sliding_attention", "sliding_attention", "global_attention",
                               "sliding_attention", "full_attention"}},
              {"activation_sparsity_pattern", {0.95, 0.5, 0.0, 0.0, 0.0, 0.0}},
              {"hidden_size_per_layer_input", 8},
              {"altup_num_inputs", streams},
              {"altup_coef_clip", 120.0},
              {"altup_correct_scale", true},
              {"altup_active_idx", active},
              {"laurel_rank", 8}};
}

// Captures the config by value and decodes it per call, so each model is independent and a changed
// copy of the config can load the same weights.
testing::ModelMaker gemma3nMaker(const json& config) {
  return [config] { return std::make_shared<Gemma3nTextModel>(Gemma3nTextConfiguration::decode(config)); };
}

TEST(Gemma3nText, PromptLongerThanTheWindowMatchesIncrementalDecoding) {
  Array ids = testing::decoderTestTokens(80); // 63 and 71 lie beyond the per-layer vocabulary
  struct Case {
    int64_t streams, active;
  };
  // Three streams with the first or the second one active, then a single stream. A non-zero active
  // index catches code that assumes stream 0, and one stream is the edge where there is nothing to
  // mix with.
  for (const Case& c : {Case{3, 0}, Case{3, 1}, Case{1, 0}}) {
    SCOPED_TRACE(std::to_string(c.streams) + " streams, active " + std::to_string(c.active));
    auto make = gemma3nMaker(gemma3nConfig(c.streams, c.active));
    // Stream count and active index go into the name, as in gemma3n-31.safetensors, so no case
    // reads another's weights.
    const std::string file = "gemma3n-" + std::to_string(c.streams) + std::to_string(c.active) + ".safetensors";
    testing::writeRandomCheckpoint(make, file, 111);
    auto model = testing::loadCheckpoint(make, file);
    testing::expectIncrementalMatchesFull(*model, ids);
    // The remaining checks do not depend on which stream is active, so the case with index 1 stops
    // here.
    if (c.active != 0) continue;
    json wide = gemma3nConfig(c.streams, c.active);
    // A window of 64 covers the twelve tokens, so the sliding layers of this model hide nothing
    // but the future. The checkpoint is shared because the window has no weights.
    wide["sliding_window"] = 64;
    auto unwindowed = testing::loadCheckpoint(gemma3nMaker(wide), file);
    // If the two models agreed, the window would not be applied, and the incremental check above
    // could not notice that.
    EXPECT_GT(testing::maxAbsDiff(testing::fullLogits(*model, ids), testing::fullLogits(*unwindowed, ids)), 1e-3f);
    // Quantization and the cache list check run once, on the full three-stream layout.
    if (c.streams == 3) {
      testing::expectQuantizedCloseToFloat(make, *model, ids, "gemma3n", 32, 0.04f, 0.5f);
      testing::expectShortCacheListRefused(*model);
    }
  }
}

TEST(Gemma3nText, HalfPrecisionWeights) {
  auto make = gemma3nMaker(gemma3nConfig());
  testing::writeRandomCheckpoint(make, "gemma3n-half.safetensors", 115);
  for (auto dtype : {tensor::bfloat16, tensor::float16}) {
    // A fresh load per type keeps the second conversion from starting at weights that the first
    // may have rounded.
    auto model = testing::loadCheckpoint(make, "gemma3n-half.safetensors");
    testing::expectLowPrecisionCloseToFloat(*model, testing::decoderTestTokens(80), dtype);
  }
}

TEST(Gemma3nText, CachesBoundedBelowTheWindowStillDecode) {
  auto make = gemma3nMaker(gemma3nConfig());
  testing::writeRandomCheckpoint(make, "gemma3n-bounded.safetensors", 116);
  auto model = testing::loadCheckpoint(make, "gemma3n-bounded.safetensors");
  GenerateParameters parameters;
  // A bound of 3 sits below the window of 4. The two last layers own no cache and read the bounded
  // ones of layers 2 and 3, so their masks have to follow those.
  parameters.maxKVSize = 3;
  auto caches = model->newCache(parameters);
  Array ids = testing::decoderTestTokens(80);
  // The first two chunks are larger than the bound; the single tokens afterwards meet caches that
  // are already full. Together they cover the twelve tokens once.
  for (auto [lo, hi] : std::vector<std::pair<int64_t, int64_t>>{{0, 5}, {5, 9}, {9, 10}, {10, 11}, {11, 12}}) {
    Array logits = model->forward(LMInput::Text{tensor::slice(ids, 1, lo, hi), std::nullopt}, caches).logits;
    EXPECT_EQ(logits.shape(1), hi - lo);
    // With keys dropped at 3 the values cannot match a full forward, so the test asks for the
    // right length and for finite logits.
    EXPECT_TRUE(tensor::all(tensor::isfinite(logits)).item<bool>());
  }
}

TEST(Gemma3nText, SharingLayoutAndCaches) {
  Gemma3nTextModel model(Gemma3nTextConfiguration::decode(gemma3nConfig()));
  const auto& lm = *model.languageModel;
  // Six layers less two shared ones: layers 0 to 3 compute their own keys and values, and sharing
  // starts at 4.
  EXPECT_EQ(lm.firstKvSharedLayerIdx, 4);
  // A shared layer uses the last layer of its own kind below index 4. Layer 4 is sliding and takes
  // 2, layer 5 is full and takes 3. Mixing the kinds would pair a windowed cache with a full mask.
  EXPECT_EQ(lm.layerIdxToCacheIdx, (std::vector<int64_t>{0, 1, 2, 3, 2, 3}));
  // The layers whose keys and values others read, each listed once.
  EXPECT_EQ(lm.kvSharingSources, (std::set<int64_t>{2, 3}));
  EXPECT_EQ(lm.firstSlidingIdx, 0);
  EXPECT_EQ(lm.firstFullIdx, 3);
  auto caches = model.newCache(GenerateParameters());
  // One cache per layer that computes keys, not one per layer: a caller sizing the list by the six
  // layers would be wrong.
  ASSERT_EQ(caches.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_NE(dynamic_cast<RotatingKVCache*>(caches[size_t(i)].get()), nullptr) << i;
  EXPECT_NE(dynamic_cast<KVCacheSimple*>(caches[3].get()), nullptr);
  auto parameters = model.parameters();
  EXPECT_EQ(parameters.count("language_model.layers.3.self_attn.k_proj.weight"), 1u);
  // A shared layer has no key projection of its own, so a checkpoint tensor with this name would
  // find no place in the model. The query projection checked next stays, since each layer still
  // asks its own questions of the borrowed keys.
  EXPECT_EQ(parameters.count("language_model.layers.4.self_attn.k_proj.weight"), 0u);
  EXPECT_EQ(parameters.count("language_model.layers.4.self_attn.q_proj.weight"), 1u);
  // The width is read from the per-layer list, and layer 2 is the one entry that differs from 96.
  EXPECT_EQ(parameters.at("language_model.layers.2.mlp.gate_proj.weight").shape(0), 128);
  // Three streams are the embedding and two derived ones, so a projection with index 1 must exist.
  EXPECT_EQ(parameters.count("language_model.altup_projections.1.weight"), 1u);
  EXPECT_FALSE(model.toolCallFormat());
}

// The embeddings scaled as transformers' Gemma3nTextScaledWordEmbedding scales them (its scale
// buffer cast to the weights' type, the product in that type): values from torch for a width of
// 2048. Scaling in float32 and rounding the product would differ in bfloat16 (7.21875 for 7.1875).
TEST(Gemma3nText, EmbeddingScaleRoundsAsThePublishedModel) {
  // Each value fits into the eight significant bits of bfloat16, so the cast to the tested type is
  // exact. Any rounding in the results then comes from the scale or the product. The entry 1.0
  // returns the scale itself.
  const std::vector<float> embeddings{-2.546875f, -0.88671875f, -0.26171875f, 0.1591796875f, 0.5234375f, 1.0f, -0.625f};
  const struct {
    tensor::Dtype dtype;
    std::vector<float> expected;
  } cases[] = {{tensor::bfloat16, {-115.0f, -40.0f, -11.8125f, 7.1875f, 23.625f, 45.25f, -28.25f}},
               {tensor::float16, {-115.25f, -40.125f, -11.84375f, 7.203125f, 23.6875f, 45.25f, -28.28125f}},
               {tensor::float32,
                {-115.2583999633789f, -40.1283073425293f, -11.844038009643555f, 7.203649997711182f,
                 23.68807601928711f, 45.25483322143555f, -28.284271240234375f}}};
  for (const auto& c : cases) {
    const Array e = tensor::asType(Array(embeddings, {int64_t(embeddings.size())}), c.dtype);
    // √2048 is 45.2548, which both half types round to 45.25. For 0.1591796875 the product is then
    // 7.2029, just below the midpoint between 7.1875 and 7.21875, and goes down. With the
    // unrounded scale it is 7.2036, just above that midpoint, and would go up.
    const Array scaled = gemma3nScaledEmbeddings(e, 2048);
    EXPECT_EQ(scaled.dtype(), c.dtype);
    // Widening to float32 loses nothing, so the comparison can be exact.
    EXPECT_EQ(tensor::asType(scaled, tensor::float32).toVector<float>(), c.expected);
  }
}

TEST(Gemma3nText, PerLayerInputsReadRowZeroForIdsOutsideTheirVocabulary) {
  auto make = gemma3nMaker(gemma3nConfig());
  testing::writeRandomCheckpoint(make, "gemma3n-perlayer.safetensors", 112);
  // The cast is needed to reach the language model inside; the loader returns the general model
  // type.
  auto model = std::dynamic_pointer_cast<Gemma3nTextModel>(testing::loadCheckpoint(make, "gemma3n-perlayer.safetensors"));
  const auto& lm = *model->languageModel;
  // The per-layer vocabulary has 60 rows. Id 70 is past its end, -3 is before its start, and 59 is
  // the last valid one, which catches a limit that is off by one.
  Array outside = lm.getPerLayerInputs(Array(std::vector<int32_t>{70, -3, 59}, {1, 3}));
  // The same request with the two outside ids replaced by 0, the row they are meant to read.
  Array inside = lm.getPerLayerInputs(Array(std::vector<int32_t>{0, 0, 59}, {1, 3}));
  // Batch, position, layer, width: each of the 6 layers gets its own vector of 8 per token.
  EXPECT_EQ(outside.shape(), (tensor::Shape{1, 3, 6, 8}));
  EXPECT_EQ(testing::maxAbsDiff(outside, inside), 0.0f);
  // Compares id 0 with id 59. If those rows were equal, the match above would hold whichever row
  // the outside ids had read.
  EXPECT_GT(testing::maxAbsDiff(tensor::slice(inside, 1, 0, 1), tensor::slice(inside, 1, 2, 3)), 0.0f);
}

TEST(Gemma3nText, AltUpPredictionAndCorrectionMatchADirectComputation) {
  json config = gemma3nConfig();
  // The random coefficients reach beyond the clip, which bounds them while training only: they
  // are used as stored.
  config["altup_coef_clip"] = 0.3;
  Gemma3nAltUp altup(Gemma3nTextConfiguration::decode(config));
  // A fixed seed keeps weights and inputs the same from run to run, so the tolerances below do not
  // fail by chance.
  tensor::random::seed(113);
  auto parameters = altup.parameters();
  // Replaces every parameter with normal noise. Values left at zero could hide a swapped index or
  // a missing term.
  for (auto& [key, w] : parameters) w = tensor::random::normal(w.shape());
  altup.update(parameters);
  const int64_t n = 3;
  // Laid out as stream, batch, position, width. The active index is 0, so the slices at 0 below
  // are the active stream.
  Array x = tensor::random::normal({n, 2, 5, 64});
  Array activated = tensor::random::normal({2, 5, 64});

  // Prediction: stream i + Σ_j C[i, j] · stream j with C from the active stream's modalities.
  Array m = altup.computeRouterModalities(tensor::squeeze(tensor::slice(x, 0, 0, 1), 0));
  // Nine coefficients per position are a 3 by 3 matrix stored row by row.
  Array c = tensor::matmul(m, tensor::transpose(altup.predictionCoefs->weight)); // [2, 5, 9]
  std::vector<Array> expected;
  for (int64_t i = 0; i < n; ++i) {
    Array si = tensor::squeeze(tensor::slice(x, 0, i, i + 1), 0);
    for (int64_t j = 0; j < n; ++j) {
      // Entry (i, j) sits at i · n + j, so for i = 1 and j = 2 it is number 5. Reading it as j · n
      // + i would transpose the mixing, which the random coefficients make visible.
      Array cij = tensor::slice(c, -1, i * n + j, i * n + j + 1);
      // The sum reads from x, not from the streams already updated, so the order in which streams
      // are handled does not matter.
      si = tensor::add(si, tensor::multiply(cij, tensor::squeeze(tensor::slice(x, 0, j, j + 1), 0)));
    }
    expected.push_back(si);
  }
  Array predicted = altup.predict(x);
  EXPECT_LT(testing::maxAbsDiff(predicted, tensor::stack(expected, 0)), 1e-4f);

  // Correction: stream i + (1 + k_i) · (activated − predicted active stream).
  Array k = tensor::matmul(altup.computeRouterModalities(activated), tensor::transpose(altup.correctionCoefs->weight));
  // Measured against the predicted active stream and not the one in x: the correction adds what
  // the layer found beyond the prediction.
  Array innovation = tensor::subtract(activated, tensor::squeeze(tensor::slice(predicted, 0, 0, 1), 0));
  std::vector<Array> corrected;
  // One innovation is shared by the streams, and just its factor differs. A coefficient of 0 adds
  // it once, and -1 leaves the stream at its prediction.
  for (int64_t i = 0; i < n; ++i)
    corrected.push_back(tensor::add(tensor::squeeze(tensor::slice(predicted, 0, i, i + 1), 0),
                                    tensor::multiply(tensor::add(tensor::slice(k, -1, i, i + 1), Array(1.0f)), innovation)));
  EXPECT_LT(testing::maxAbsDiff(altup.correct(predicted, activated), tensor::stack(corrected, 0)), 1e-4f);
}

TEST(Gemma3nText, SparseGateKeepsOnlyTheUpperTail) {
  Gemma3nTextConfiguration config = Gemma3nTextConfiguration::decode(gemma3nConfig());
  // Layers 0, 1 and 2 have sparsities of 0.95, 0.5 and 0, which cover a strong cutoff, one at the
  // mean and none.
  Gemma3nMLP sparse(config, 0), median(config, 1), dense(config, 2);
  // The multiplier is the normal quantile of the sparsity. For normally distributed gate values, a
  // cutoff 1.6449 standard deviations above the mean leaves about 5 percent of them.
  EXPECT_NEAR(sparse.stdMultiplier->item<float>(), 1.6449f, 1e-3f);
  // Half of a normal distribution lies below its mean, so the quantile for 0.5 is 0 and the
  // standard deviation drops out of the cutoff. That is why this layer can be checked with the
  // mean alone.
  EXPECT_NEAR(median.stdMultiplier->item<float>(), 0.0f, 1e-6f);
  // No multiplier at all, as opposed to one of 0: a dense layer skips the cutoff, while 0 would
  // still cut at the mean.
  EXPECT_FALSE(dense.stdMultiplier);
  tensor::random::seed(114);
  auto parameters = median.parameters();
  for (auto& [key, w] : parameters) w = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
  median.update(parameters);
  Array x = tensor::random::normal({1, 3, 64});
  // p = 0.5: the cutoff is the mean of each position's gate values.
  Array g = (*median.gateProj)(x);
  // The cutoff is subtracted and not just compared with. Gate values of 1, 2 and 6 have a mean of
  // 3 and become 0, 0 and 3.
  Array shifted = tensor::maximum(tensor::subtract(g, tensor::mean(g, -1, true)), Array(0.0f));
  // The activation runs on the shifted values, before the product with the up projection. Since
  // GELU of 0 is 0, the cut positions stay switched off.
  Array expected = (*median.downProj)(tensor::multiply(tensor::nn::geluApprox(shifted), (*median.upProj)(x)));
  EXPECT_LT(testing::maxAbsDiff(median(x), expected), 1e-5f);

  // Without a pattern the published configuration makes the first ten layers of a stack of more
  // than ten sparse at 0.95, and no layer of a shorter one.
  for (int64_t layers : {12, 10}) {
    SCOPED_TRACE(layers);
    json unpatterned = gemma3nConfig();
    unpatterned.erase("activation_sparsity_pattern");
    unpatterned["num_hidden_layers"] = layers;
    // A single width fits any layer count. The six-entry list of the base config would not match
    // 12 or 10 layers.
    unpatterned["intermediate_size"] = 96;
    // The kinds must cover the new layer count as well; making them alike keeps the layout out of
    // this check.
    unpatterned["layer_types"] = std::vector<std::string>(size_t(layers), "full_attention");
    const auto c = Gemma3nTextConfiguration::decode(unpatterned);
    // With 12 layers, 0 to 9 are sparse and 10 and 11 are dense. With 10 layers the stack is not
    // longer than ten, so none is sparse.
    for (int64_t i = 0; i < layers; ++i)
      EXPECT_EQ(Gemma3nMLP(c, i).activationSparsity, layers > 10 && i < 10 ? 0.95f : 0.0f) << i;
  }
}

TEST(Gemma3nText, CheckpointPreparation) {
  Gemma3nTextModel model(Gemma3nTextConfiguration::decode(gemma3nConfig()));
  tensor::nn::ArrayMap published{
      {"model.language_model.layers.4.self_attn.k_proj.weight", tensor::zeros({1})},
      {"model.language_model.layers.4.self_attn.k_proj.scales", tensor::zeros({1})},
      {"model.language_model.layers.4.self_attn.k_proj_extra", tensor::zeros({1})},
      {"model.language_model.layers.5.self_attn.v_norm.weight", tensor::zeros({1})},
      {"model.language_model.layers.4.self_attn.q_proj.weight", tensor::zeros({1})},
      {"model.language_model.layers.3.self_attn.k_proj.weight", tensor::zeros({1})},
      {"model.language_model.embed_tokens.weight", tensor::zeros({90, 2})},
      {"language_model.model.embed_tokens.weight", tensor::zeros({90, 2})},
      {"language_model.lm_head.weight", tensor::zeros({90, 2})},
      {"model.vision_tower.blocks.0.weight", tensor::zeros({1})},
      {"model.audio_tower.weight", tensor::zeros({1})}};
  // Strips the leading "model.", then drops the vision and audio towers, the output head and the
  // key and value tensors of the shared layers.
  auto prepared = model.sanitize(published);
  std::vector<std::string> names;
  for (const auto& [name, value] : prepared) names.push_back(name);
  // The key tensors of layer 4 and the value norm of layer 5 are gone, because those layers read
  // from 2 and 3. The name k_proj_extra survives: a match needs the whole component and not just
  // its beginning. Layer 3 keeps its keys, being a source.
  EXPECT_EQ(names, (std::vector<std::string>{"language_model.embed_tokens.weight",
                                             "language_model.layers.3.self_attn.k_proj.weight",
                                             "language_model.layers.4.self_attn.k_proj_extra",
                                             "language_model.layers.4.self_attn.q_proj.weight",
                                             "language_model.model.embed_tokens.weight"}));
  // Trimming goes by the name. This entry keeps its 90 rows, while the one under
  // "language_model.model." is cut to the vocabulary of 80.
  EXPECT_EQ(prepared.at("language_model.embed_tokens.weight").shape(0), 90);
  EXPECT_EQ(prepared.at("language_model.model.embed_tokens.weight").shape(0), 80);
  // Two names landing on one are refused.
  tensor::nn::ArrayMap clash{{"model.language_model.norm.weight", tensor::zeros({1})},
                             {"language_model.norm.weight", tensor::zeros({1})}};
  // After stripping, the first name equals the second. Accepting both would let one tensor replace
  // the other depending on the order in which they are handled.
  EXPECT_THROW(model.sanitize(clash), ModelCheckpoint::MappingError);
}

TEST(Gemma3nText, PrepareHandsThePromptBack) {
  // Built directly from the maker, without a checkpoint: prepare does not run the layers here, so
  // the weights do not matter.
  auto model = gemma3nMaker(gemma3nConfig())();
  auto caches = model->newCache(GenerateParameters());
  Array ids = tensor::reshape(testing::decoderTestTokens(80), {-1});
  auto result = model->prepare(LMInput(LMInput::Text{ids, std::nullopt}), caches, PrefillParameters());
  // All twelve tokens come back and the cache offset stays at 0. Unlike the Gemma 3 decoder, this
  // one leaves the whole prompt to the first forward pass.
  EXPECT_EQ(result.tokens->tokens.size(), 12);
  EXPECT_EQ(caches[0]->offset(), 0);
  ::testing::internal::CaptureStdout();
  // An empty prompt takes the same path with a warning on top, and an empty token list is returned
  // instead of an exception.
  auto empty = model->prepare(LMInput(LMInput::Text{Array(std::vector<int32_t>{}, {0}), std::nullopt}), caches,
                              PrefillParameters());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: Preparing with empty prompt tokens.\n");
  EXPECT_EQ(empty.tokens->tokens.size(), 0);
}

TEST(Gemma3nText, MaskFitting) {
  Array wide = tensor::ones({1, 600}, tensor::bool_);
  // A mask wider than the keys is cut down to their number, because the last axis has to match the
  // keys in attention.
  EXPECT_EQ(gemma3nAdjustedAttentionMask(MaskMode::array(wide), 512).arrays.front().shape(), (tensor::Shape{1, 512}));
  // A mask narrower than the keys stays at 600 and is not padded.
  EXPECT_EQ(gemma3nAdjustedAttentionMask(MaskMode::array(wide), 700).arrays.front().shape(), (tensor::Shape{1, 600}));
  // A symbolic causal mask has no array to cut, so it passes through with its kind unchanged.
  EXPECT_EQ(gemma3nAdjustedAttentionMask(MaskMode::causal(), 5).kind, MaskMode::Kind::causal);
}

// The checkpoint's soft cap is used as it is: a negative cap caps like its magnitude, and a cap of
// zero leaves the logits as they are instead of being refused.
TEST(Gemma3nText, SoftcapValues) {
  Array ids = testing::decoderTestTokens(8);
  const std::string file = "gemma3n-cap.safetensors";
  testing::writeRandomCheckpoint(gemma3nMaker(gemma3nConfig()), file, 113);
  // One checkpoint serves the different caps, so a difference between two results comes from the
  // cap alone.
  auto logits = [&](double cap) {
    json c = gemma3nConfig();
    c["final_logit_softcapping"] = cap;
    return testing::fullLogits(*testing::loadCheckpoint(gemma3nMaker(c), file), ids);
  };
  const Array capped = logits(0.05);
  // A cap of 0 has to be treated as no cap. Dividing by it would fill the logits with NaN or
  // infinity.
  const Array uncapped = logits(0.0);
  // A cap of 1e30 divides the logits down to almost nothing, where tanh returns its input, and
  // multiplying back restores them. It is the capped formula's own way of changing nothing.
  EXPECT_LT(testing::maxAbsDiff(uncapped, logits(1e30)), 1e-5f);
  // tanh is odd, so the sign of the cap enters twice and cancels.
  EXPECT_LT(testing::maxAbsDiff(capped, logits(-0.05)), 1e-6f);
  // Shows that 0.05 really bites. If neither cap had any effect, the comparison before would pass
  // for the wrong reason.
  EXPECT_GT(testing::maxAbsDiff(capped, uncapped), 1e-3f);
}

TEST(Gemma3nText, ConfigurationDecoding) {
  json nested{{"model_type", "gemma3n"}, {"vision_config", json::object()}, {"text_config", gemma3nConfig()}};
  auto c = Gemma3nTextConfiguration::decode(nested);
  // Compares the encoded forms, which covers each written setting at once: nested and flat files
  // must read the same.
  EXPECT_EQ(c.encode(), Gemma3nTextConfiguration::decode(gemma3nConfig()).encode());
  EXPECT_FALSE(c.encode().contains("text_config"));
  // The file says "global_attention" for layer 3; decoding maps it to the one name the rest of the
  // code compares with.
  EXPECT_EQ(c.attentionLayerTypes()[3], "full_attention");

  json nullTypes = gemma3nConfig();
  nullTypes["layer_types"] = nullptr;
  // In the filled list, layer 4 is the first full one. With two shared layers it would have to
  // borrow from an earlier full layer that does not exist, so sharing is switched off for this
  // check.
  nullTypes["num_kv_shared_layers"] = 0;
  // As transformers' Gemma3nTextConfig fills a null list: every fifth layer full.
  EXPECT_EQ(Gemma3nTextConfiguration::decode(nullTypes).attentionLayerTypes(),
            (std::vector<std::string>{"sliding_attention", "sliding_attention", "sliding_attention", "sliding_attention",
                                      "full_attention", "sliding_attention"}));
  json single = gemma3nConfig();
  single["intermediate_size"] = 96;
  // One number applies to the six layers; index 5 is the last of them.
  EXPECT_EQ(Gemma3nTextConfiguration::decode(single).intermediateSize[5], 96);
  // A list with one entry is spread in the same way, whereas a list of two is refused further
  // down.
  single["intermediate_size"] = {96};
  EXPECT_EQ(Gemma3nTextConfiguration::decode(single).intermediateSize[3], 96);
  json scaled = gemma3nConfig();
  scaled["rope_scaling"] = nullptr;
  // An explicit null counts as an absent key.
  EXPECT_NO_THROW(Gemma3nTextConfiguration::decode(scaled));
  // A scaling map holds numbers, and turns the full-attention layers as the published model's
  // rotary factory does (the sliding ones keep the plain local rotation); in transformers 5's
  // per-kind "rope_parameters" too. Without a type, as {"factor": 8}, nothing is scaled.
  for (const json& spelling : {json{{"rope_scaling", {{"rope_type", "linear"}, {"factor", 8}}}},
                               json{{"rope_parameters", {{"full_attention", {{"rope_type", "linear"}, {"factor", 8}, {"rope_theta", 1e6}}},
                                                         {"sliding_attention", {{"rope_type", "default"}, {"rope_theta", 1e4}}}}}},
                               json{{"rope_scaling", {{"factor", 8}}}}}) {
    SCOPED_TRACE(spelling.dump());
    json config = gemma3nConfig();
    // Replaces whole top-level keys, so the remaining settings stay those of the base config.
    config.update(spelling);
    const auto read = Gemma3nTextConfiguration::decode(config);
    // The three spellings must survive writing and reading back without a change of meaning.
    EXPECT_EQ(Gemma3nTextConfiguration::decode(read.encode()).encode(), read.encode());
    const auto scale = [&](int64_t layer) {
      // Builds the attention of one layer and looks at its rotation. The -1 stands for another
      // rope class and matches neither expected value, so a wrong class fails the check instead of
      // crashing.
      const auto rope = std::dynamic_pointer_cast<StandardRoPE>(Gemma3nAttention(read, layer).rope);
      return rope ? rope->scale : -1.0f;
    };
    // Layer 3 is full. A linear factor of 8 divides the positions, giving a scale of 1/8 = 0.125,
    // and the spelling without a type keeps 1.
    EXPECT_FLOAT_EQ(scale(3), spelling.contains("rope_scaling") && !spelling["rope_scaling"].contains("rope_type") ? 1.0f : 0.125f);
    // Layer 0 is sliding and keeps its plain rotation whichever spelling is used.
    EXPECT_FLOAT_EQ(scale(0), 1.0f);
  }
  // Absent keys: transformers' Gemma3nTextConfig defaults, its kinds and sparsities filled in.
  const auto bare = Gemma3nTextConfiguration::decode(json::object());
  // Even the model type has a default here, so an empty object decodes, which the Gemma 3 text
  // configuration refuses.
  EXPECT_EQ(bare.modelType, "gemma3n_text");
  EXPECT_TRUE(bare.altupCorrectScale);
  // Index 34 is the last of 35 layers and shows that the single default width was spread over
  // them. The sparsity rows at 9 and 10 sit on both sides of the point where the sparse layers
  // end.
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabSize), 262400},
                                    {"hidden_size", double(bare.hiddenSize), 2048},
                                    {"intermediate_size", double(bare.intermediateSize[34]), 16384},
                                    {"num_hidden_layers", double(bare.numHiddenLayers), 35},
                                    {"num_attention_heads", double(bare.numAttentionHeads), 8},
                                    {"num_key_value_heads", double(bare.numKeyValueHeads), 2},
                                    {"head_dim", double(bare.headDim), 256},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 32768},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-6},
                                    {"sliding_window", double(bare.slidingWindow), 512},
                                    {"final_logit_softcapping", bare.finalLogitSoftcapping, 30},
                                    {"vocab_size_per_layer_input", double(bare.vocabSizePerLayerInput), 262144},
                                    {"hidden_size_per_layer_input", double(bare.hiddenSizePerLayerInput), 256},
                                    {"altup_active_idx", double(bare.altupActiveIdx), 0},
                                    {"altup_coef_clip", bare.altupCoefClip.value_or(-1), 120},
                                    {"altup_num_inputs", double(bare.altupNumInputs), 4},
                                    {"num_kv_shared_layers", double(bare.numKvSharedLayers), 15},
                                    {"laurel_rank", double(bare.laurelRank), 64},
                                    {"rope_theta (full)", bare.ropeTheta, 1e6},
                                    {"rope_theta (sliding)", bare.ropeLocalBaseFreq, 1e4},
                                    {"activation_sparsity_pattern[9]", bare.activationSparsity(9), 0.95},
                                    {"activation_sparsity_pattern[10]", bare.activationSparsity(10), 0.0}});
  const auto kinds = bare.attentionLayerTypes();
  ASSERT_EQ(kinds.size(), 35u);
  // Indices 3 and 4 are the border of the first period: every fifth layer is full, counted from
  // one.
  EXPECT_EQ(kinds[3], "sliding_attention");
  EXPECT_EQ(kinds[4], "full_attention");
  // transformers 5 writes one rotary map per attention kind.
  json written = gemma3nConfig();
  // The flat keys are removed, so the two frequencies can come from nowhere but the per-kind maps.
  written.erase("rope_theta"), written.erase("rope_local_base_freq");
  written["rope_parameters"] = {{"full_attention", {{"rope_type", "default"}, {"rope_theta", 5e5}}},
                                {"sliding_attention", {{"rope_type", "default"}, {"rope_theta", 2e4}}}};
  const auto perKind = Gemma3nTextConfiguration::decode(written);
  // Both values differ from the defaults of 1e6 and 1e4. A map that was ignored, or the two kinds
  // swapped, would therefore be noticed.
  EXPECT_EQ(perKind.ropeTheta, 5e5f);
  EXPECT_EQ(perKind.ropeLocalBaseFreq, 2e4f);

  // A change is merged over a valid configuration, and the key is the setting that the message
  // must name.
  struct Refusal {
    json change;
    const char* key;
  };
  // Sharing six of six layers leaves none to compute keys, and neither does a stack of zero
  // layers, whose lists are emptied so that their length checks do not fire first. A sparsity of
  // 1.0 has an infinite quantile. With five sliding layers before a full one, layer 5 finds no
  // full layer below index 4 to borrow from. Three streams allow active indices 0 to 2, so 3 is
  // out of range.
  for (const Refusal& r : {Refusal{{{"num_kv_shared_layers", 6}}, "num_kv_shared_layers"},
                           Refusal{{{"num_hidden_layers", 0},
                                    {"num_kv_shared_layers", 0},
                                    {"layer_types", json::array()},
                                    {"intermediate_size", 96},
                                    {"activation_sparsity_pattern", json::array()}},
                                   "num_kv_shared_layers"},
                           Refusal{{{"num_key_value_heads", 0}}, "num_key_value_heads"},
                           Refusal{{{"intermediate_size", {96, 96}}}, "intermediate_size"},
                           Refusal{{{"activation_sparsity_pattern", {0.95}}}, "activation_sparsity_pattern"},
                           Refusal{{{"activation_sparsity_pattern", {1.0, 0, 0, 0, 0, 0}}}, "activation_sparsity_pattern"},
                           Refusal{{{"layer_types", {"sliding_attention"}}}, "layer_types"},
                           Refusal{{{"layer_types", {"sliding_attention", "sliding_attention", "sliding_attention",
                                                     "sliding_attention", "sliding_attention", "full_attention"}}},
                                   "layer_types"},
                           Refusal{{{"altup_active_idx", 3}}, "altup_active_idx"},
                           Refusal{{{"altup_num_inputs", 0}}, "altup_num_inputs"}}) {
    json bad = gemma3nConfig();
    bad.update(r.change);
    // The model is built as well as the configuration decoded, so a refusal counts wherever it is
    // raised, in reading the settings or in laying out the layers.
    const std::string what = testing::refusalText([&] { Gemma3nTextModel(Gemma3nTextConfiguration::decode(bad)); });
    EXPECT_NE(what.find(std::string("Gemma3nTextConfiguration.") + r.key), std::string::npos) << what;
  }
  json unknown = gemma3nConfig();
  // An unknown kind is reported with its name and its layer, which is more use in a long list than
  // the key alone.
  unknown["layer_types"][0] = "chunked_attention";
  const std::string what = testing::refusalText([&] { Gemma3nTextModel(Gemma3nTextConfiguration::decode(unknown)); });
  EXPECT_NE(what.find("Unknown layer type: chunked_attention for layer 0"), std::string::npos) << what;

  // Goes through the type table with the nested file, so the lookup, the unwrapping of
  // "text_config" and the construction are tested together.
  auto model = LLMTypeRegistry::shared().createModel(nested.dump(), "gemma3n");
  EXPECT_NE(dynamic_cast<Gemma3nTextModel*>(model.get()), nullptr);
}

} // namespace
} // namespace pellucor

// The Gemma 3 text decoder on tiny random checkpoints: sliding and global layers over a prompt
// longer than the window (full forward against chunked prefill and decoding, and against the
// model's own windowed prefill), quantized checkpoints, the bfloat16-rounded embedding scale and
// (1 + weight) norms against a direct computation, the float16-safe residual, checkpoint
// sanitising of text and vision-language layouts, the cache layout, configuration decoding and
// the translation message generator.
#include "GemmaTestSupport.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorLLM/LLMRegistry.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Gemma3Text.h"
#include "PellucorCommon/Generation/SpeculativeTokenIterator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Builds the smallest settings that still exercise the decoder: 4 heads of 16 give the hidden size
// of 64, and 2 key/value heads make the attention share keys between heads. Layer i is global when
// i + 1 is a multiple of the pattern, so the defaults give sliding, global, sliding, global. The
// linear rope factor of 2 keeps the scaled rotation in play in the tests that start from here.
json gemma3Config(int64_t layers = 4, int64_t pattern = 2, int64_t window = 4) {
  return json{{"model_type", "gemma3_text"}, {"hidden_size", 64},      {"num_hidden_layers", layers},
              {"intermediate_size", 96},      {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"head_dim", 16},               {"vocab_size", 80},      {"query_pre_attn_scalar", 16},
              {"sliding_window", window},     {"sliding_window_pattern", pattern},
              {"rope_scaling", {{"rope_type", "linear"}, {"factor", 2.0}}}};
}

// The lambda holds its own copy of the config and decodes it on each call, so a maker can outlive
// the json it came from and hands out a fresh, unshared model each time.
testing::ModelMaker gemma3Maker(const json& config) {
  return [config] { return std::make_shared<Gemma3TextModel>(Gemma3TextConfiguration::decode(config)); };
}

// Writes a seeded checkpoint and loads it back, so the weights pass through the same loading path
// as a real file. The file stays on disk under the given name, which lets a test load the same
// weights again under another configuration. Tests therefore need file names of their own.
std::shared_ptr<LanguageModel> gemma3TextRandomModel(const json& config, const std::string& file, unsigned seed) {
  auto make = gemma3Maker(config);
  testing::writeGemmaCheckpoint(make, file, seed);
  return testing::loadCheckpoint(make, file);
}

TEST(Gemma3Text, PromptLongerThanTheWindowMatchesIncrementalDecoding) {
  // Twelve tokens over a window of four: sliding and global layers hold key ranges of
  // different widths from the second chunk on, so each kind needs the mask of its own cache.
  Array ids = testing::decoderTestTokens(80);
  // With four layers, pattern 2 gives two global layers (1 and 3), pattern 3 gives one (layer 2)
  // with a sliding layer after it, and pattern 1 leaves no sliding layer.
  for (int64_t pattern : {2, 3, 1}) {
    SCOPED_TRACE(pattern);
    const std::string file = "gemma3-p" + std::to_string(pattern) + ".safetensors";
    auto model = gemma3TextRandomModel(gemma3Config(4, pattern), file, 91);
    testing::expectIncrementalMatchesFull(*model, ids);
    if (pattern == 1) continue; // every layer global: the window plays no part
    // The window is a setting and not a weight, so the file just written also loads under a window
    // of 64. Twelve tokens fit into that, and the sliding layers then see the whole prompt.
    json wide = gemma3Config(4, pattern, 64);
    auto unwindowed = testing::loadCheckpoint(gemma3Maker(wide), file);
    // Guards the check above: if the window were ignored, full and incremental runs could agree
    // with each other and still be wrong. A visible difference from the unwindowed model shows
    // that the mask cuts keys off.
    EXPECT_GT(testing::maxAbsDiff(testing::fullLogits(*model, ids), testing::fullLogits(*unwindowed, ids)), 1e-3f);
  }
}

// Prefill runs the prompt through the caches in chunks and hands back the last token, whose
// forward pass yields the first logits to sample from. The test follows that path and compares its
// end with the full forward.
TEST(Gemma3Text, WindowedPrefillLeavesTheLastTokenAndFillsTheCaches) {
  auto model = gemma3TextRandomModel(gemma3Config(), "gemma3-prefill.safetensors", 92);
  Array ids = testing::decoderTestTokens(80);
  Array full = testing::fullLogits(*model, ids);
  for (auto chunking : {PrefillParameters::Chunking::balanced, PrefillParameters::Chunking::remainder}) {
    // Caches are filled in place, so each chunking starts from an empty set. Reusing them would
    // put the second prompt at offset 11 instead of 0.
    auto caches = model->newCache(GenerateParameters());
    // A step far beyond the window is cut to the window.
    PrefillParameters prefill(2048, chunking);
    // Holds the (done, total) pairs in the order they are reported. The lambda captures this
    // vector by reference, so it must live until prepare has returned.
    std::vector<std::pair<int64_t, int64_t>> progress;
    prefill.progress = [&](int64_t done, int64_t total) { progress.emplace_back(done, total); };
    auto result = model->prepare(LMInput(LMInput::Text{tensor::reshape(ids, {-1}), std::nullopt}), caches, prefill);
    // An assertion that stops the test, because the lines below dereference the optional tokens.
    ASSERT_TRUE(result.tokens);
    ASSERT_EQ(result.tokens->tokens.size(), 1);
    // Layer 1 is global under the default pattern of 2. Eleven of the twelve tokens went through
    // it, and the twelfth is the one handed back.
    EXPECT_EQ(caches[1]->offset(), 11);
    // Neighbouring reports differ by the size of one chunk, so a gap above 4 would mean that the
    // requested step of 2048 had got past the window.
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i].first - progress[i - 1].first, 4);
    Array last = model->forward(*result.tokens, caches).logits;
    // The remaining token sits at position 11, so its logits are compared with the slice [11, 12)
    // of the full run. A wrong offset, mask or ring order after prefill would show up here.
    EXPECT_LT(testing::maxAbsDiff(last, tensor::slice(full, 1, 11, 12)), 1e-4f);
  }
  // The loop's caches are out of scope and were filled; the empty prompt needs untouched ones so
  // that the offset of 0 checked below means something.
  auto caches = model->newCache(GenerateParameters());
  ::testing::internal::CaptureStdout();
  // An empty prompt is no error: prepare prints a warning, returns the empty tokens and leaves the
  // caches alone. The capture has to start before this call, and reading it back ends it.
  auto empty = model->prepare(LMInput(LMInput::Text{Array(std::vector<int32_t>{}, {0}), std::nullopt}), caches,
                              PrefillParameters());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: Preparing with empty prompt tokens.\n");
  EXPECT_EQ(empty.tokens->tokens.size(), 0);
  EXPECT_EQ(caches[0]->offset(), 0);
}

TEST(Gemma3Text, CachesBoundedBelowTheWindowStillDecode) {
  // A maximum cache size of 3 shrinks every cache below the window of 4: each layer's mask must
  // follow its own cache, whatever the configured window says.
  auto model = gemma3TextRandomModel(gemma3Config(), "gemma3-bounded.safetensors", 96);
  // With the bound set, the global layers get a limited cache too, so the difference between the
  // layer kinds no longer decides how many keys a layer holds.
  GenerateParameters parameters;
  parameters.maxKVSize = 3;
  auto caches = model->newCache(parameters);
  Array ids = testing::decoderTestTokens(80);
  // The chunks cover the twelve tokens without a gap. The first ones, of 5 and 4 tokens, are
  // larger than the bound of 3, and the single tokens at the end run on caches that are already
  // full.
  for (auto [lo, hi] : std::vector<std::pair<int64_t, int64_t>>{{0, 5}, {5, 9}, {9, 10}, {10, 11}, {11, 12}}) {
    Array logits = model->forward(LMInput::Text{tensor::slice(ids, 1, lo, hi), std::nullopt}, caches).logits;
    EXPECT_EQ(logits.shape(1), hi - lo);
    // Values are not compared with a full forward, since a cache of 3 drops keys that the full run
    // would still see. Finite logits are what can be asked: a mask row that hides every key would
    // turn into NaN in a softmax.
    EXPECT_TRUE(tensor::all(tensor::isfinite(logits)).item<bool>());
  }
}

TEST(Gemma3Text, SpeculativeDecodingOverSlidingLayersKeepsTheGreedyTokens) {
  // The sliding layers' window caches stage each round's positions and take in only the kept
  // ones: with a draft that always agrees (the model itself) and one that agrees in part (the
  // same weights with every layer global), the tokens are the plain iterator's.
  auto model = gemma3TextRandomModel(gemma3Config(), "gemma3-speculative.safetensors", 93);
  // Loads the same file with pattern 1. The draft's weights equal the main model's, and its output
  // drifts away just where the window would have hidden keys.
  auto global = testing::loadCheckpoint(gemma3Maker(gemma3Config(4, 1)), "gemma3-speculative.safetensors");
  // Six tokens are more than the window of 4, so the ring caches have wrapped before the first
  // round of drafts begins.
  const std::vector<int32_t> prompt{1, 5, 9, 33, 2, 71};
  // Builds a new input for each iterator, so that none of them depends on what another did with
  // its prompt.
  auto input = [&] { return LMInput(LMInput::Text{Array(prompt, {int64_t(prompt.size())}), std::nullopt}); };
  GenerateParameters greedy;
  // Temperature 0 picks the most likely token without drawing random numbers. That makes the
  // sequences reproducible and allows an exact comparison.
  greedy.temperature = 0;
  greedy.maxTokens = 24;
  TokenIterator plain(input(), model, std::nullopt, std::nullopt, greedy, GenerationComponents{});
  // The reference sequence, one token per step from the main model alone. Speculation may change
  // how many forward passes are needed but not which tokens come out.
  std::vector<int64_t> expected;
  while (auto t = plain.next()) expected.push_back(*t);
  for (const auto& draft : {model, global})
    for (int64_t drafts : {2, 5}) {
      // Labels a failure with the number of drafts per round. Five drafts exceed the window of 4,
      // while two stay below it.
      SCOPED_TRACE(drafts);
      SpeculativeTokenIterator speculative(input(), model, draft, std::optional<std::vector<KVCachePtr>>{},
                                           std::optional<std::vector<KVCachePtr>>{}, std::nullopt, greedy, drafts);
      std::vector<int64_t> tokens;
      while (auto t = speculative.next()) tokens.push_back(*t);
      // Full equality also covers the length: a round that accepts several tokens at once must
      // still stop at the limit of 24.
      EXPECT_EQ(tokens, expected);
      auto telemetry = speculative.speculativeDecodingTelemetry();
      ASSERT_TRUE(telemetry);
      // Without accepted drafts the iterator would fall back to one token per round, and the
      // equality above would say nothing about keeping staged positions.
      EXPECT_GT(telemetry->acceptedDraftTokenCount, 0);
      // The global draft must be rejected at least once, since a rejection is what makes the
      // caches drop staged positions. The model drafting for itself is left out of this check
      // because it is expected to agree.
      if (draft == global) EXPECT_LT(telemetry->acceptedDraftTokenCount, telemetry->draftTokenCount);
    }
}

// Both halves use one set of float weights: the loaded model is the reference, and the maker lets
// the helper build further models of the same shape for the quantized side.
TEST(Gemma3Text, QuantizedCheckpointStaysCloseToFloat) {
  auto make = gemma3Maker(gemma3Config());
  testing::writeGemmaCheckpoint(make, "gemma3-float.safetensors", 93);
  auto model = testing::loadCheckpoint(make, "gemma3-float.safetensors");
  testing::expectQuantizedCloseToFloat(make, *model, testing::decoderTestTokens(80), "gemma3");
  testing::expectShortCacheListRefused(*model);
}

TEST(Gemma3Text, HalfPrecisionWeights) {
  auto make = gemma3Maker(gemma3Config());
  testing::writeGemmaCheckpoint(make, "gemma3-half.safetensors", 95);
  for (auto dtype : {tensor::bfloat16, tensor::float16}) {
    // Loaded anew for each type, so the second run starts from the stored weights and not from
    // whatever the first run left in the model.
    auto model = testing::loadCheckpoint(make, "gemma3-half.safetensors");
    testing::expectLowPrecisionCloseToFloat(*model, testing::decoderTestTokens(80), dtype);
  }
}

TEST(Gemma3Text, EmbeddingScaleRoundsToBFloat16AndNormsScaleByOnePlusWeight) {
  // hidden 72: √72 = 8.485 is stored as bfloat16 8.5. Without blocks the logits are
  // lm_head(norm(embed(ids) · 8.5)).
  json config = gemma3Config(0);
  // The usual width of 64 has an exact root of 8 and would hide the rounding. At 72 the
  // neighbouring bfloat16 values around 8.485 are 8.4375 and 8.5, and the nearer one is 8.5.
  config["hidden_size"] = 72;
  auto make = gemma3Maker(config);
  // The returned map holds the weights as written, which lets the expected logits be computed
  // without going through the model.
  auto weights = testing::writeGemmaCheckpoint(make, "gemma3-direct.safetensors", 94);
  auto model = testing::loadCheckpoint(make, "gemma3-direct.safetensors");
  Array ids = testing::decoderTestTokens(80);
  // Looks up one row per token, giving [12, 72]. The scale is written as a plain 8.5 and not taken
  // from the model, so an unrounded √72 inside the model would show as a difference.
  Array h = tensor::multiply(tensor::take(weights.at("model.embed_tokens.weight"), tensor::reshape(ids, {-1}), 0),
                             Array(8.5f));
  // The reciprocal root mean square over the last axis. The kept dimension lets it broadcast over
  // the 72 features, and the 1e-6 inside the root avoids a division by zero for a zero row.
  Array rms = tensor::rsqrt(tensor::add(tensor::mean(tensor::square(h), -1, true), Array(1e-6f)));
  // The stored norm weight is an offset from one: a weight of 0 leaves the normalised value as it
  // is, and 0.5 multiplies it by 1.5. Using the weight directly would wipe out features whose
  // offset is zero.
  Array normed = tensor::multiply(tensor::multiply(h, rms), tensor::add(weights.at("model.norm.weight"), Array(1.0f)));
  // The head is stored as [vocabulary, hidden], hence the transpose. The product is [12, 80], and
  // the added leading axis matches the batch of one in the model's logits.
  Array expected = tensor::expandDims(tensor::matmul(normed, tensor::transpose(weights.at("lm_head.weight"))), 0);
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*model, ids, false), expected), 1e-4f);
  // √2560 is 50.596. Between 32 and 64 bfloat16 moves in steps of 0.25, so it rounds down to 50.5.
  // The value stays rounded although float32 is the requested type.
  EXPECT_EQ(gemma::embeddingScale(2560, true, tensor::float32).item<float>(), 50.5f);
  // √5376 is 73.32. Between 64 and 128 the step is 0.5, and 73.5 is nearer than 73.0, so this one
  // rounds up.
  EXPECT_EQ(gemma::embeddingScale(5376, true, tensor::float32).item<float>(), 73.5f);
  // √1152 is 33.94, which lies closer to 34.0 than to 33.75.
  EXPECT_EQ(gemma::embeddingScale(1152, true, tensor::float32).item<float>(), 34.0f);
}

TEST(Gemma3Text, Float16ResidualSaturatesInsteadOfOverflowing) {
  // 60000 is exact in float16, whose largest finite value is 65504. Adding the array to itself
  // gives ±120000, which would become infinity, while 1.5 stays well inside the range.
  Array big = tensor::asType(Array(std::vector<float>{60000.0f, -60000.0f, 1.5f}, {3}), tensor::float16);
  auto sum = tensor::asType(gemma::clipResidual(big, big), tensor::float32).toVector<float>();
  // The two large sums stop at the limit with their sign kept, and the small one is an ordinary
  // 3.0.
  EXPECT_EQ(sum, (std::vector<float>{65504.0f, -65504.0f, 3.0f}));
  // The clipped sum comes back in the input's type, so later layers do not silently switch to a
  // wider one.
  EXPECT_EQ(gemma::clipResidual(big, big).dtype(), tensor::float16);
  Array wide = tensor::asType(big, tensor::bfloat16);
  // bfloat16 has the exponent range of float32, so nothing is clipped. 60000 becomes 59904 in this
  // type and the sum 119808; a limit of 65504 applied here by mistake would fail the check.
  EXPECT_GT(tensor::asType(gemma::clipResidual(wide, wide), tensor::float32).toVector<float>()[0], 100000.0f);
}

TEST(Gemma3Text, SanitizeTextAndVisionLanguageCheckpoints) {
  Gemma3TextModel model(Gemma3TextConfiguration::decode(gemma3Config()));
  // A vision-language checkpoint: the text half loses its prefix, the vision half is dropped,
  // the oversized embedding is trimmed to the vocabulary and fills the missing head.
  tensor::nn::ArrayMap published{{"language_model.model.layers.0.self_attn.q_proj.weight", tensor::zeros({64, 64})},
                                 {"language_model.model.embed_tokens.weight", tensor::ones({90, 64})},
                                 {"vision_tower.encoder.weight", tensor::zeros({4})},
                                 {"multi_modal_projector.weight", tensor::zeros({4})}};
  // Works on names and shapes alone, so a map with a few entries is enough and the model needs no
  // loaded weights.
  auto text = model.sanitize(published);
  std::vector<std::string> names;
  for (const auto& [name, value] : text) names.push_back(name);
  // The map iterates in key order, which is why the expected names are sorted. The head appears
  // although it was not in the input.
  EXPECT_EQ(names, (std::vector<std::string>{"lm_head.weight", "model.embed_tokens.weight",
                                             "model.layers.0.self_attn.q_proj.weight"}));
  // The head has 80 rows and not 90, so it has to be filled from the embedding after the trim, or
  // trimmed alongside it.
  EXPECT_EQ(text.at("lm_head.weight").shape(), (tensor::Shape{80, 64}));
  EXPECT_EQ(text.at("model.embed_tokens.weight").shape(), (tensor::Shape{80, 64}));
  // A quantized tied checkpoint gives a quantized head.
  EXPECT_EQ(testing::sanitizedNames(model, {"model.embed_tokens.weight", "model.embed_tokens.scales",
                                            "model.embed_tokens.biases"}),
            (std::vector<std::string>{"lm_head.biases", "lm_head.scales", "lm_head.weight", "model.embed_tokens.biases",
                                      "model.embed_tokens.scales", "model.embed_tokens.weight"}));
  // A stored head stays as it is, even beside embedding scales.
  EXPECT_EQ(testing::sanitizedNames(model, {"lm_head.weight", "model.embed_tokens.weight", "model.embed_tokens.scales"}),
            (std::vector<std::string>{"lm_head.weight", "model.embed_tokens.scales", "model.embed_tokens.weight"}));
  // The layout transformers 5 saves: the text decoder under model.language_model, its head on top.
  EXPECT_EQ(testing::sanitizedNames(model, {"model.language_model.norm.weight", "model.vision_tower.head.probe",
                                            "model.multi_modal_projector.mm_input_projection_weight", "lm_head.weight"}),
            (std::vector<std::string>{"lm_head.weight", "model.norm.weight"}));
}

TEST(Gemma3Text, CachesFollowTheLayerPattern) {
  json config = gemma3Config(26, 6, 512);
  // The widths are shrunk just to keep 26 layers cheap to build. The cache layout depends on the
  // layer count, the pattern and the window.
  config["hidden_size"] = 8;
  config["intermediate_size"] = 8;
  config["head_dim"] = 4;
  Gemma3TextModel model(Gemma3TextConfiguration::decode(config));
  auto caches = model.newCache(GenerateParameters());
  ASSERT_EQ(caches.size(), 26u);
  // Collects one letter per layer: R for a ring cache, F for a growing one and ? for anything
  // else, so a single string comparison shows kind and position together.
  std::string kinds;
  for (const auto& cache : caches) {
    auto* ring = dynamic_cast<RotatingKVCache*>(cache.get());
    auto* simple = dynamic_cast<KVCacheSimple*>(cache.get());
    kinds += ring ? 'R' : (simple ? 'F' : '?');
    if (ring) {
      // A ring must hold exactly the configured window. A smaller one would lose keys that the
      // layer may still attend to.
      EXPECT_EQ(ring->maxSize(), 512);
    }
    if (simple) {
      EXPECT_EQ(simple->step(), 1024);
    }
  }
  // Every sixth layer is global, at indices 5, 11, 17 and 23. The 26 layers do not divide evenly,
  // so the stack ends with two sliding layers.
  EXPECT_EQ(kinds, "RRRRRFRRRRRFRRRRRFRRRRRFRR");

  // A written list of kinds decides over the pattern, and is written back.
  config = gemma3Config(3, 6, 8);
  // The pattern of 6 would make these three layers sliding. The list asks for global, sliding,
  // global, so the result tells which of the two was used.
  config["layer_types"] = {"full_attention", "sliding_attention", "full_attention"};
  const auto listed = Gemma3TextConfiguration::decode(config);
  EXPECT_EQ(listed.encode()["layer_types"], config["layer_types"]);
  // A list derived from the pattern is not written out, which keeps the pattern in charge when the
  // settings are read again.
  EXPECT_FALSE(Gemma3TextConfiguration::decode(gemma3Config()).encode().contains("layer_types"));
  // The model is a temporary that ends with this statement, while the caches live on in the list
  // and need nothing from it below.
  caches = Gemma3TextModel(listed).newCache(GenerateParameters());
  kinds.clear();
  for (const auto& cache : caches) kinds += dynamic_cast<RotatingKVCache*>(cache.get()) ? 'R' : 'F';
  EXPECT_EQ(kinds, "FRF");
}

TEST(Gemma3Text, ConfigurationDecoding) {
  // A vision-language file: text settings under "text_config", rope parameters per layer kind.
  json nested{{"model_type", "gemma3"},
              {"vision_config", {{"hidden_size", 1}}},
              {"text_config", {{"model_type", "gemma3_text"}, {"hidden_size", 2560}, {"num_hidden_layers", 34},
                               {"rope_parameters", {{"full_attention", {{"rope_type", "linear"}, {"factor", 8.0}}},
                                                    {"sliding_attention", {{"rope_type", "default"}}}}}}}};
  // Decoding descends into "text_config"; the outer "gemma3" and the vision settings play no part
  // in the result, as the model type below shows.
  auto c = Gemma3TextConfiguration::decode(nested);
  EXPECT_EQ(c.modelType, "gemma3_text");
  EXPECT_EQ(c.hiddenSize, 2560);
  EXPECT_EQ(c.hiddenLayers, 34);
  // Such a "text_config" writes only what differs from transformers' Gemma3TextConfig: the rest
  // are its defaults (the 4B checkpoint's 8 heads over 4 key/value heads and 262208 rows).
  const auto bare = Gemma3TextConfiguration::decode(json{{"model_type", "gemma3_text"}});
  // Each row holds a key, the value read and the value expected. Rows for keys that the nested
  // file sets itself, such as the hidden size, are read from the bare configuration, because there
  // the default is what shows.
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 2304},
                                    {"intermediate_size", double(bare.intermediateSize), 9216},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 26},
                                    {"vocab_size", double(c.vocabularySize), 262208},
                                    {"num_attention_heads", double(c.attentionHeads), 8},
                                    {"num_key_value_heads", double(c.kvHeads), 4},
                                    {"head_dim", double(c.headDim), 256},
                                    {"query_pre_attn_scalar", c.queryPreAttnScalar, 256},
                                    {"sliding_window", double(bare.slidingWindow), 4096},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 131072}});
  ASSERT_TRUE(c.ropeScaling);
  // The scaling comes from the "full_attention" entry. The 8.0 in the file compares equal to the
  // integer 8.
  EXPECT_EQ(c.ropeScaling->at("factor"), StringOrNumber(int64_t(8)));
  // Written back flat, the resolved scaling under "rope_scaling".
  json flat = c.encode();
  EXPECT_FALSE(flat.contains("text_config"));
  EXPECT_EQ(flat["rope_scaling"]["rope_type"], "linear");
  // Encoding what was decoded from the flat form gives that form again, so settings can be saved
  // and read repeatedly without drifting.
  EXPECT_EQ(Gemma3TextConfiguration::decode(flat).encode(), flat);

  // Here "rope_parameters" is itself the scaling map, without an entry per layer kind, and is
  // taken as it stands.
  json flatParameters{{"model_type", "gemma3_text"}, {"rope_parameters", {{"rope_type", "linear"}, {"factor", 2.0}}}};
  EXPECT_EQ(Gemma3TextConfiguration::decode(flatParameters).ropeScaling->at("factor"), StringOrNumber(int64_t(2)));
  // A number, an array, an empty map for the full layers and a map nested too deeply: under
  // "rope_parameters" these count as no scaling and do not throw.
  for (json odd : {json(3), json::array({1}), json{{"full_attention", json::object()}}, json{{"a", {{"b", {1}}}}}}) {
    json file{{"model_type", "gemma3_text"}, {"rope_parameters", odd}};
    EXPECT_FALSE(Gemma3TextConfiguration::decode(file).ropeScaling) << odd.dump();
  }

  // The model type is the one key without a default.
  EXPECT_THROW(Gemma3TextConfiguration::decode(json{{"hidden_size", 8}}), DecodingError);
  // A "text_config" that is present but not an object is refused, not skipped in favour of the
  // outer keys.
  EXPECT_THROW(Gemma3TextConfiguration::decode(json{{"text_config", 3}}), DecodingError);
  EXPECT_THROW(Gemma3TextConfiguration::decode(json{{"model_type", "x"}, {"rope_scaling", {{"a", {{"b", 1}}}}}}),
               DecodingError);
  // Each entry spoils one setting of a valid configuration. The two "layer_types" entries differ
  // in kind: the first does not cover the four layers, the second has the right length but holds
  // an unknown name.
  for (auto [key, value] : std::vector<std::pair<const char*, json>>{
           {"sliding_window_pattern", 0}, {"num_key_value_heads", 0}, {"sliding_window", 0}, {"head_dim", 7},
           {"num_hidden_layers", -1}, {"layer_types", {"full_attention"}},
           {"layer_types", {"full_attention", "global", "full_attention", "full_attention"}}}) {
    json bad = gemma3Config();
    bad[key] = value;
    const std::string what = testing::refusalText([&] { Gemma3TextConfiguration::decode(bad); });
    // The refusal has to name the offending key. Checking just for an exception would also pass if
    // another check had fired first.
    EXPECT_NE(what.find(std::string("Gemma3TextConfiguration.") + key), std::string::npos) << what;
  }
}

TEST(Gemma3Text, BuiltFromTheModelTypeTable) {
  json config = gemma3Config();
  json nested{{"model_type", "gemma3"}, {"text_config", config}};
  // Both type names lead to the same text model. The second file nests its settings, so decoding
  // from the table has to unwrap them.
  for (const auto& [type, file] : std::vector<std::pair<std::string, json>>{{"gemma3_text", config}, {"gemma3", nested}}) {
    auto model = LLMTypeRegistry::shared().createModel(file.dump(), type);
    EXPECT_NE(dynamic_cast<Gemma3TextModel*>(model.get()), nullptr) << type;
  }
}

// The generator takes the language codes from the additional context of the input and writes them
// into the content of user turns, where the chat template expects them.
TEST(TranslateGemma3MessageGenerator, LanguageCodesShapeUserTurns) {
  const TranslateGemma3MessageGenerator generator;
  const json codes{{"source_lang_code", "en"}, {"target_lang_code", "de"}};
  // A plain prompt string becomes a single user turn, with the codes handed over as the last
  // argument.
  auto text = generator.generate(UserInput("Hello", {}, {}, {}, std::nullopt, codes));
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0], (json{{"role", "user"},
                           {"content", json::array({json{{"type", "text"}, {"source_lang_code", "en"},
                                                         {"target_lang_code", "de"}, {"text", "Hello"}}})}}));

  // Messages 1 and 3 keep the default role, which the generator treats as user.
  std::vector<Chat::Message> chat(4);
  chat[0].role = Chat::Role::system;
  chat[0].content = "rules";
  chat[1].content = "one";
  chat[2].role = Chat::Role::assistant;
  chat[2].content = "eins";
  chat[3].content = "two";
  auto turns = generator.generate(UserInput::fromChat(chat, {}, std::nullopt, codes));
  // Four messages give three turns because the system message is left out.
  ASSERT_EQ(turns.size(), 3u);
  // An assistant turn keeps its content as a plain string, with no codes attached.
  EXPECT_EQ(turns[1], (json{{"role", "assistant"}, {"content", "eins"}}));
  EXPECT_EQ(turns[2]["content"][0]["text"], "two");
  EXPECT_TRUE(generator.generate(UserInput::fromChat({}, {}, std::nullopt, codes)).empty());

  // Raw messages pass unchanged; without both codes as strings the default generator answers.
  std::vector<json> raw{json{{"role", "system"}, {"content", "x"}}};
  // The system message survives here, unlike in the chat above: raw messages are not interpreted
  // at all.
  EXPECT_EQ(generator.generate(UserInput::fromMessages(raw, {}, {}, {}, std::nullopt, codes)), raw);
  // The first context lacks the target code, and the second holds the number 7 in its place.
  // Either one is enough to fall back for the whole chat.
  for (const json& context : {json{{"source_lang_code", "en"}}, json{{"source_lang_code", "en"}, {"target_lang_code", 7}}})
    EXPECT_EQ(generator.generate(UserInput::fromChat(chat, {}, std::nullopt, context)),
              MessageGenerator().generate(UserInput::fromChat(chat, {}, std::nullopt, context)));
  // The translation checkpoints of the known-model list carry it.
  EXPECT_NE(dynamic_cast<const TranslateGemma3MessageGenerator*>(LLMRegistry::translategemma_4b_it_4bit().messageGenerator.get()),
            nullptr);
}

} // namespace
} // namespace pellucor

/*
 * Tests Gemma 3 from configuration decoding to logits, in four layers: the configuration rules,
 * the vision tower and projector on hand-computed numbers, the prompt decoder with its caches, and
 * the processor that turns pictures and chat into tensors. A tiny configuration feeds nearly all
 * of them; a factory closure builds models from it, and random or formula weights go through a
 * safetensors file as real checkpoints do. Image prompts are run whole and in chunks that cut
 * through an image, because image positions attend to each other in both directions and chunking
 * must not change that. Fixtures computed with transformers supply outside reference values, and
 * the last function shares one picture prompt with other tests.
 */
#include "PellucorVLM/Models/Gemma3.h"
#include "PellucorVLM/Models/Gemma3Processor.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "VLMTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/Gemma.h"
#include "PellucorLLM/Models/Gemma3Text.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"
#include "PictureEncodingSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

/// Six text layers of width 8 (layer 5 global), a window of 6; a tower of width 8 over 8 × 8
/// images in patches of 2 (a 4 × 4 grid), pooled to 2 × 2 soft tokens.
json tinyGemma3Config() {
  // Six layers is the smallest count that includes a global layer under the default pattern, where
  // every sixth layer is global. The vocabulary size is absent because the text model fixes it at
  // 262208, so the embedding table stays large even in this tiny model.
  return json{{"model_type", "gemma3"},
              {"mm_tokens_per_image", 4},
              {"text_config",
               {{"model_type", "gemma3_text"},
                {"hidden_size", 8},
                {"num_hidden_layers", 6},
                {"intermediate_size", 16},
                {"sliding_window", 6},
                {"num_attention_heads", 2},
                {"num_key_value_heads", 1},
                {"head_dim", 4},
                {"query_pre_attn_scalar", 4.0}}},
              {"vision_config",
               {{"model_type", "siglip_vision_model"},
                {"num_hidden_layers", 1},
                {"hidden_size", 8},
                {"intermediate_size", 16},
                {"num_attention_heads", 2},
                {"patch_size", 2},
                {"image_size", 8}}}};
}

// The configuration is captured by value, so the returned maker can be called repeatedly, even
// after the caller has changed its own JSON, and builds a new model each time.
ModelMaker gemma3Maker(json config = tinyGemma3Config()) {
  return [config] { return std::make_shared<Gemma3>(Gemma3Configuration::decode(config)); };
}

/// Bytes as ids 0-255; the template writes "role: " then the parts, an image part as the marker
/// 255999.
class GemmaTokenizer : public VisionTokenizer {
public:
  using FakeTokenizer::applyChatTemplate;
  // The bytes are added first and in order, so a character's id equals its byte value. The
  // processor test relies on this when it builds expected ids straight from characters;
  // <end_of_image> comes after them.
  static std::shared_ptr<GemmaTokenizer> make() {
    auto t = std::make_shared<GemmaTokenizer>();
    for (int b = 0; b < 256; ++b) t->add(std::string(1, static_cast<char>(b)));
    t->add("<end_of_image>", true);
    return t;
  }
  // Handles both forms of message content: a plain string, or a list of parts in which an image
  // contributes one marker id and no text. Expanding that marker into soft tokens is left to the
  // processor under test. The using-declaration above keeps the base class's other overloads
  // visible, which this override would otherwise hide.
  std::vector<TokenId> applyChatTemplate(const json& messages, const json*, const json*) const override {
    std::vector<TokenId> ids;
    for (const auto& m : messages) {
      for (TokenId id : encode(m.value("role", "") + ": ", false)) ids.push_back(id);
      const auto& content = m["content"];
      if (content.is_string()) {
        for (TokenId id : encode(content.get<std::string>(), false)) ids.push_back(id);
        continue;
      }
      for (const auto& part : content) {
        if (part.value("type", "") == "image") ids.push_back(TokenId(Gemma3Processor::imageMarkerId));
        else
          for (TokenId id : encode(part.value("text", ""), false)) ids.push_back(id);
      }
    }
    return ids;
  }
};

TEST(Gemma3Configuration, FixedValuesDefaultsAndRefusals) {
  json j = tinyGemma3Config();
  // With these keys removed the decoder must fill in its own values, which differ from the tiny
  // ones: 8 heads instead of 2, 4 key-value heads instead of 1, and a head width of 256 instead of
  // 4.
  for (const char* key : {"num_attention_heads", "num_key_value_heads", "head_dim", "query_pre_attn_scalar"})
    j["text_config"].erase(key);
  j["text_config"]["vocab_size"] = 10; // never read
  const auto c = Gemma3Configuration::decode(j);
  const auto& t = c.textConfiguration;
  EXPECT_EQ(t.attentionHeads(), 8);
  EXPECT_EQ(t.kvHeads(), 4);
  EXPECT_EQ(t.headDim(), 256);
  EXPECT_FLOAT_EQ(t.queryPreAttnScalar(), 256.0f);
  EXPECT_FALSE(t.finalLogitSoftcapping);
  EXPECT_FALSE(t.ropeScaling);
  EXPECT_EQ(t.vocabularySize, 262208);
  EXPECT_EQ(c.vocabularySize(), 262208);
  EXPECT_EQ(c.padTokenId(), 0);
  // Every norm of the tower, the final one included, takes the record's 1e-6.
  EXPECT_FLOAT_EQ(Gemma3(c).visionTower->visionModel->postLayerNorm->eps, 1e-6f);
  EXPECT_EQ(Gemma3Configuration::decode(c.encode()).encode(), c.encode());
  // The text section's vocabulary size is ignored on reading, so writing it out would suggest a
  // setting that has no effect.
  EXPECT_FALSE(c.encode()["text_config"].contains("vocab_size"));

  json top = tinyGemma3Config();
  // The top-level size changes what the outer configuration reports, while the text model keeps
  // its 262208 rows.
  top["vocab_size"] = 262144;
  EXPECT_EQ(Gemma3Configuration::decode(top).vocabularySize(), 262144);
  EXPECT_EQ(Gemma3Configuration::decode(top).textConfiguration.vocabularySize, 262208);

  // The global layers' scaling: "rope_scaling" wins; else the "full_attention" entry of a
  // per-kind map, a flat map as it is, nothing from a per-kind map without that entry.
  const json linear{{"rope_type", "linear"}, {"factor", 8.0}};
  const json sliding{{"rope_type", "default"}, {"rope_theta", 10000.0}};
  struct Case {
    json ropeParameters;
    std::optional<json> ropeScaling;
    bool scaled;
  };
  for (const auto& [parameters, scaling, scaled] :
       std::vector<Case>{{json{{"full_attention", linear}, {"sliding_attention", sliding}}, std::nullopt, true},
                         {linear, std::nullopt, true},
                         {json{{"sliding_attention", linear}}, std::nullopt, false},
                         {json::array({1, 2}), std::nullopt, false},
                         {json{{"sliding_attention", sliding}}, linear, true}}) {
    json r = tinyGemma3Config();
    r["text_config"]["rope_parameters"] = parameters;
    if (scaling) r["text_config"]["rope_scaling"] = *scaling;
    const auto decoded = Gemma3Configuration::decode(r).textConfiguration.ropeScaling;
    // Stops the test on a mismatch, because the next block dereferences the optional.
    ASSERT_EQ(bool(decoded), scaled) << parameters.dump();
    if (scaled) {
      EXPECT_EQ(encodeScalingMap(*decoded), linear);
    }
  }

  // The language model's rotary bases, as the published configuration resolves them: the
  // per-kind "rope_parameters" entries, else the flat keys, else 1,000,000 and 10,000.
  const json flat{{"rope_theta", 500000.0}, {"rope_local_base_freq", 20000.0}};
  auto withParameters = [&](json text, json parameters) {
    text["rope_parameters"] = std::move(parameters);
    return text;
  };
  struct Bases {
    const char* what;
    json text;
    float global, local;
  };
  // Each base is resolved separately. In "per kind without bases" the full_attention entry has no
  // rope_theta, so the global base comes from the flat key, 500000, while the sliding entry's
  // 10000 overrides the flat 20000. In the last row the sliding entry gives 5000 and the global
  // base again falls back to the flat key.
  for (const Bases& b : std::vector<Bases>{
           {"defaults", json::object(), 1000000.0f, 10000.0f},
           {"flat keys", flat, 500000.0f, 20000.0f},
           {"per kind over flat keys",
            withParameters(flat, {{"full_attention", {{"rope_type", "default"}, {"rope_theta", 300000.0}}},
                                  {"sliding_attention", {{"rope_type", "default"}, {"rope_theta", 5000.0}}}}),
            300000.0f, 5000.0f},
           {"per kind without bases", withParameters(flat, {{"full_attention", linear}, {"sliding_attention", sliding}}),
            500000.0f, 10000.0f},
           {"a sliding entry only", withParameters({{"rope_theta", 500000.0}}, {{"sliding_attention", {{"rope_theta", 5000.0}}}}),
            500000.0f, 5000.0f}}) {
    json r = tinyGemma3Config();
    r["text_config"].update(b.text);
    const auto decoded = Gemma3Configuration::decode(r);
    EXPECT_FLOAT_EQ(decoded.textConfiguration.ropeTheta, b.global) << b.what;
    EXPECT_FLOAT_EQ(decoded.textConfiguration.ropeLocalBaseFreq, b.local) << b.what;
    // Decoding what was encoded must give the same bases, whichever of the forms above they were
    // first read from.
    const auto again = Gemma3Configuration::decode(decoded.encode()).textConfiguration;
    EXPECT_FLOAT_EQ(again.ropeTheta, b.global) << b.what;
    EXPECT_FLOAT_EQ(again.ropeLocalBaseFreq, b.local) << b.what;
    // The same text section is read by the text-only configuration from the language library,
    // which must resolve both bases exactly as the vision-language one does.
    json textOnly = r["text_config"];
    const auto text = Gemma3TextConfiguration::decode(textOnly);
    EXPECT_FLOAT_EQ(text.ropeTheta, b.global) << b.what;
    EXPECT_FLOAT_EQ(text.ropeLocalBaseFreq, b.local) << b.what;
  }

  // The worked sizes: 896 / 14 = 64 patches per side, 16 soft tokens per side, kernel 4.
  json big = tinyGemma3Config();
  big["vision_config"]["image_size"] = 896;
  big["vision_config"]["patch_size"] = 14;
  big["mm_tokens_per_image"] = 256;
  EXPECT_EQ(Gemma3Configuration::decode(big).tokensPerSide(), 16);
  EXPECT_EQ(Gemma3Configuration::decode(big).poolingKernel(), 4);
  big["mm_tokens_per_image"] = 200; // not a square: 14 per side, still a kernel of 4 and 256 features
  EXPECT_EQ(Gemma3Configuration::decode(big).poolingKernel(), 4);
  // The side is rounded down, √200 to 14, and 64 / 14 gives a kernel of 4. Pooling 64 patches by 4
  // leaves 16 per side, so 16 × 16 = 256 features come out whatever number the file states. The
  // count has to follow the pooling, since the prompt needs one position per feature.
  EXPECT_EQ(Gemma3Configuration::decode(big).softTokensPerImage(), 256);

  // A bare text_config: transformers' Gemma3TextConfig defaults.
  json bareText = tinyGemma3Config();
  bareText["text_config"] = json::object();
  const auto text = Gemma3Configuration::decode(bareText).textConfiguration;
  EXPECT_EQ(text.modelType, "gemma3_text");
  EXPECT_EQ(text.hiddenSize, 2304);
  EXPECT_EQ(text.hiddenLayers, 26);
  EXPECT_EQ(text.intermediateSize, 9216);
  EXPECT_EQ(text.slidingWindow, 4096);
  EXPECT_FLOAT_EQ(text.ropeTheta, 1e6f);
  EXPECT_FLOAT_EQ(text.ropeLocalBaseFreq, 1e4f);
  json missing = tinyGemma3Config();
  // A value of the wrong type is reported with its full dotted path, in the same way as the
  // missing key tested next.
  missing["text_config"]["sliding_window"] = "wide";
  EXPECT_EQ(decodingErrorPath([&] { Gemma3Configuration::decode(missing); }), "text_config.sliding_window");
  missing = tinyGemma3Config();
  missing.erase("mm_tokens_per_image");
  EXPECT_EQ(decodingErrorPath([&] { Gemma3Configuration::decode(missing); }), "mm_tokens_per_image");

  auto refused = [](const char* path, const json& value) {
    json r = tinyGemma3Config();
    json* at = &r;
    std::string p = path;
    // Walks a dotted path: for "text_config.layer_types" one turn moves `at` to the text section
    // and leaves "layer_types" as the key to assign. Indexing creates a key that is absent, so
    // settings the tiny configuration does not mention can be tried too.
    for (size_t dot; (dot = p.find('.')) != std::string::npos; p = p.substr(dot + 1)) at = &(*at)[p.substr(0, dot)];
    (*at)[p] = value;
    return refusalText([&] { Gemma3Configuration::decode(r); });
  };
  EXPECT_NE(refused("text_config.num_key_value_heads", 0).find("num_key_value_heads"), std::string::npos);
  // The tower is 8 wide, which 3 heads cannot divide evenly.
  EXPECT_NE(refused("vision_config.num_attention_heads", 3).find("divisible by the number of heads"), std::string::npos);
  EXPECT_NE(refused("vision_config.patch_size", 0).find("patch_size"), std::string::npos);
  EXPECT_NE(refused("mm_tokens_per_image", 0).find("mm_tokens_per_image"), std::string::npos);
  // 25 tokens means 5 per side, more than the 4 patches per side available, so there is no pooling
  // kernel of at least 1 that would produce them.
  EXPECT_NE(refused("mm_tokens_per_image", 25).find("larger than the patch grid"), std::string::npos);
  EXPECT_NE(refused("text_config.sliding_window_pattern", 0).find("sliding_window_pattern"), std::string::npos);
  EXPECT_NE(refused("text_config.layer_types", json::array({"full_attention"})).find("1 entries for 6 layers"),
            std::string::npos);

  // "sliding_window" 0: rotating caches of 4096 positions.
  json zero = tinyGemma3Config();
  zero["text_config"]["sliding_window"] = 0;
  Gemma3 model(Gemma3Configuration::decode(zero));
  const auto caches = model.newCache(GenerateParameters());
  // Stops here on a wrong count, because the caches are indexed up to 5 below.
  ASSERT_EQ(caches.size(), 6u);
  EXPECT_EQ(caches[0]->maxSize(), 4096);
  EXPECT_FALSE(caches[5]->maxSize()); // the global layer grows

  // A written list of kinds decides over the pattern, and is written back.
  zero["text_config"]["layer_types"] = {"full_attention",    "sliding_attention", "sliding_attention",
                                        "sliding_attention", "sliding_attention", "sliding_attention"};
  const auto listed = Gemma3Configuration::decode(zero);
  EXPECT_EQ(Gemma3Configuration::decode(listed.encode()).encode(), listed.encode());
  const auto kinds = Gemma3(listed).newCache(GenerateParameters());
  // The list makes layer 0 global and layer 5 sliding, the reverse of the pattern, so the growing
  // cache and the bounded one change places.
  EXPECT_FALSE(kinds[0]->maxSize());
  EXPECT_EQ(kinds[5]->maxSize(), 4096);
}

TEST(Gemma3Projector, PoolsNormalisesAndProjects) {
  // Vision width 2 over a 4 × 4 patch grid, kernel 2: each soft token is the mean of a 2 × 2
  // block, RMS-normalised, then projected by [[1, 0, 2], [0, 1, 0]] into width 3.
  json j = tinyGemma3Config();
  // Width 2 is too small for the two heads of width 4 in the tiny setup, so the sizes around it
  // are reduced as well. With so few numbers the expected output can be worked out by hand.
  j["vision_config"]["hidden_size"] = 2;
  j["vision_config"]["num_attention_heads"] = 1;
  j["text_config"]["hidden_size"] = 3;
  j["text_config"]["head_dim"] = 2;
  gemma3vl::MultiModalProjector projector(Gemma3Configuration::decode(j));
  projector.mmInputProjectionWeight = Array(std::vector<float>{1, 0, 2, 0, 1, 0}, {2, 3});
  projector.mmSoftEmbNorm->weight = tensor::zeros({2}); // scale 1 + 0
  std::vector<float> x;
  // The first channel is constant within a 2 × 2 block: patch 5 is row 1, column 1 and belongs to
  // block 1, patch 14 is row 3, column 2 and belongs to block 4. The second channel alternates
  // between 1 and 3 times that value, so picking one patch instead of averaging the four would
  // give a different result.
  for (int l = 0; l < 16; ++l) {
    const int row = l / 4, column = l % 4;
    const float block = float((row / 2) * 2 + column / 2 + 1); // 1, 2, 3, 4 by block
    x.push_back(block);
    x.push_back(block * (l % 2 == 0 ? 1.0f : 3.0f)); // mean 2 × block
  }
  Array out = projector(Array(x, {1, 16, 2}));
  ASSERT_EQ(out.shape(), (tensor::Shape{1, 4, 3}));
  // Pooled (b, 2b): rms = b·√2.5, normed (1/√2.5, 2/√2.5) for every block.
  const float a = 1.0f / std::sqrt(2.5f), b = 2.0f / std::sqrt(2.5f);
  // The third output is twice the first because of the weight 2 in the matrix, giving about
  // (0.632, 1.265, 1.265). The four tokens agree although their blocks hold 1 to 4, since
  // normalising removes the magnitude.
  EXPECT_LT(maxAbsDiff(out, tensor::broadcastTo(Array(std::vector<float>{a, b, 2 * a}, {1, 1, 3}), {1, 4, 3})), 1e-3f);
  // Half-precision input must come out in the same type; a float32 constant or weight inside the
  // projector could otherwise promote the result.
  EXPECT_EQ(projector(tensor::asType(Array(x, {1, 16, 2}), tensor::bfloat16)).dtype(), tensor::bfloat16);
  // 15 patches do not fill the 4 × 4 grid, so pooling has no valid arrangement of them.
  EXPECT_THROW(projector(tensor::zeros({1, 15, 2})), VLMError);
}

TEST(SigLIPTower, ShapesSanitizeAndRefusals) {
  Gemma3 model(Gemma3Configuration::decode(tinyGemma3Config()));
  tensor::random::seed(3);
  // Two images of 8 × 8 pixels give 16 patches each, and the projector pools those to 4 soft
  // tokens. The batch dimension is kept throughout.
  Array states = (*model.visionTower)(tensor::random::normal({2, 8, 8, 3}));
  EXPECT_EQ(states.shape(), (tensor::Shape{2, 16, 8}));
  EXPECT_EQ((*model.multiModalProjector)(states).shape(), (tensor::Shape{2, 4, 8}));
  // The tower holds a position embedding for exactly 16 patches, so a 12 × 12 image with its 36
  // patches is refused, as is a fourth colour channel.
  EXPECT_THROW((*model.visionTower)(tensor::zeros({1, 12, 12, 3})), VLMError);
  EXPECT_THROW((*model.visionTower)(tensor::zeros({1, 8, 8, 4})), VLMError);

  struct Case {
    tensor::Shape in, out;
  };
  // The kernel's layout is judged from its shape alone. {1152, 3, 14, 14} is moved to
  // channels-last and its channels-last twin is left as it is, so sanitizing twice does no harm.
  // {16, 4, 4, 4} could be either and stays, while {3, 14, 14, 3}, whose first dimension is
  // smaller than 14, is treated as channels-first and transposed.
  for (const auto& [in, out] : std::vector<Case>{{{1152, 3, 14, 14}, {1152, 14, 14, 3}},
                                                 {{1152, 14, 14, 3}, {1152, 14, 14, 3}},
                                                 {{3, 14, 14, 3}, {3, 14, 3, 14}},
                                                 {{16, 4, 4, 4}, {16, 4, 4, 4}}}) {
    auto sanitized = siglip::VisionModel::sanitize(
        {{"vision_tower.vision_model.embeddings.patch_embedding.weight", tensor::zeros(in)},
         {"vision_tower.vision_model.embeddings.position_ids", tensor::zeros({1, 4})}});
    // One entry is left because position_ids, a buffer and not a weight, is dropped.
    ASSERT_EQ(sanitized.size(), 1u);
    EXPECT_EQ(sanitized.begin()->second.shape(), out);
  }
  EXPECT_THROW(siglip::VisionModel::sanitize({{"patch_embedding.weight", tensor::zeros({3, 4})}}), VLMError);
}

TEST(SigLIPTower, PatchesInRowOrderWithTheirPositions) {
  // Width 1, a 2 × 2 grid of 2-pixel patches; every kernel weight 1, bias 0.5, positions 10..40.
  siglip::VisionConfiguration c;
  c.hiddenSize = 1;
  // Without encoder layers the test concerns the embeddings alone.
  c.hiddenLayers = 0;
  c.intermediateSize = 1;
  c.attentionHeads = 1;
  c.patchSize = 2;
  c.imageSize = 4;
  siglip::VisionEmbeddings embeddings(c);
  embeddings.patchEmbedding->weight = tensor::ones({1, 2, 2, 3});
  embeddings.patchEmbedding->bias = Array(std::vector<float>{0.5f}, {1});
  embeddings.positionEmbedding->weight = Array(std::vector<float>{10, 20, 30, 40}, {4, 1});
  std::vector<float> pixels;
  // The three channels of a pixel share the value y × 4 + x, so with unit weights a patch sums to
  // three times its four pixels.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      for (int channel = 0; channel < 3; ++channel) pixels.push_back(float(y * 4 + x));
  // Patch sums 3 × (0+1+4+5), 3 × (2+3+6+7), 3 × (8+9+12+13), 3 × (10+11+14+15).
  EXPECT_EQ(embeddings(Array(pixels, {1, 4, 4, 3})).toVector<float>(), (std::vector<float>{40.5f, 74.5f, 156.5f, 190.5f}));
}

TEST(Gemma3, SanitizeTiesTheHeadAndDropsRotaryTables) {
  Gemma3 model(Gemma3Configuration::decode(tinyGemma3Config()));
  // A checkpoint without a head gets one from the embedding, and for a quantized table the scales
  // and biases are copied along with the weight, since packed weights cannot be read without them.
  // The rotary frequencies are left out because the model computes its own.
  EXPECT_EQ(sanitizedNames(model, {"language_model.model.embed_tokens.weight", "language_model.model.embed_tokens.scales",
                                   "language_model.model.embed_tokens.biases",
                                   "language_model.model.layers.0.self_attn.rotary_emb.inv_freq"}),
            (std::vector<std::string>{"language_model.lm_head.biases", "language_model.lm_head.scales",
                                      "language_model.lm_head.weight", "language_model.model.embed_tokens.biases",
                                      "language_model.model.embed_tokens.scales",
                                      "language_model.model.embed_tokens.weight"}));
  // When the file has a head of its own, it is kept and the embedding is not copied over it.
  EXPECT_EQ(sanitizedNames(model, {"language_model.lm_head.weight", "language_model.model.embed_tokens.weight",
                                   "multi_modal_projector.mm_input_projection_weight"}),
            (std::vector<std::string>{"language_model.lm_head.weight", "language_model.model.embed_tokens.weight",
                                      "multi_modal_projector.mm_input_projection_weight"}));
}

class Gemma3Checkpoint : public ::testing::Test {
protected:
  // Runs before each test of this fixture, so every test reads a newly written checkpoint and none
  // depends on another having run first.
  void SetUp() override { writeRandomCheckpoint(gemma3Maker(), "gemma3.safetensors", 5); }
  std::shared_ptr<Gemma3> load() {
    // The static cast is valid because the maker above builds nothing but Gemma3.
    return std::static_pointer_cast<Gemma3>(loadCheckpoint(gemma3Maker(), "gemma3.safetensors"));
  }
  static Array prompt(std::vector<std::int32_t> ids) { return Array(ids, {1, std::int64_t(ids.size())}, tensor::int32); }
  static constexpr std::int32_t soft = std::int32_t(Gemma3::imageTokenId);
};

TEST_F(Gemma3Checkpoint, TextDecodingIsIncremental) {
  auto model = load();
  expectIncrementalMatchesFull(*model, decoderTestTokens(262208));
  expectShortCacheListRefused(*model, 262208);
  // A one-token prompt runs no chunk and returns that token's logits.
  auto caches = model->newCache(GenerateParameters());
  // Prefill holds back the last token to compute its logits, so with one token there is nothing
  // left to split into chunks.
  PrepareResult one = model->prepare(LMInput::fromTokens(prompt({7})), caches, std::nullopt, PrefillParameters());
  EXPECT_EQ(one.logits->logits.shape(), (tensor::Shape{1, 1, 262208}));
  EXPECT_EQ(caches[0]->offset(), 1);
}

TEST_F(Gemma3Checkpoint, ImagePromptChunkedEqualsWholeAndDecodes) {
  auto model = load();
  tensor::random::seed(9);
  const Array pixels = tensor::random::normal({1, 3, 8, 8});
  // The soft tokens take positions 2 to 5 of 11. The prompt is also longer than the sliding window
  // of 6, so the rotating caches have to discard old positions while it is read.
  const LMInput input(LMInput::Text{prompt({2, 30, soft, soft, soft, soft, 40, 41, 42, 43, 44}), std::nullopt},
                      LMInput::ProcessedImage{pixels, std::nullopt, std::nullopt});
  const LMInput::Text next{prompt({50}), std::nullopt};

  auto whole = model->newCache(GenerateParameters());
  // A step of 64 exceeds the 11 positions, so this run reads the prompt in one piece and serves as
  // the reference.
  PrepareResult once = model->prepare(input, whole, std::nullopt, PrefillParameters(64, PrefillParameters::Chunking::remainder));
  Array stepOnce = model->forward(next, whole).logits;

  auto chunked = model->newCache(GenerateParameters());
  std::int64_t reported = 0;
  // The step of 3 puts the first boundary after position 2, inside the image. The callback keeps
  // the last progress reported, which must be the full 11 and not the start of the final chunk.
  PrefillParameters small(3, PrefillParameters::Chunking::remainder, [&](std::int64_t done, std::int64_t) { reported = done; });
  PrepareResult many = model->prepare(input, chunked, std::nullopt, small);
  EXPECT_EQ(reported, 11);
  EXPECT_EQ(many.logits->logits.shape(), (tensor::Shape{1, 1, 262208}));
  // The single-pass result may carry logits for more than one position, so its last position is
  // cut out before comparing.
  EXPECT_LT(maxAbsDiff(tensor::slice(once.logits->logits, 1, -1, once.logits->logits.shape(1)), many.logits->logits), 1e-4f);
  EXPECT_LT(maxAbsDiff(stepOnce, model->forward(next, chunked).logits), 1e-4f);
  EXPECT_EQ(chunked[0]->offset(), 12);
  // One pass without caches over the merged prompt ends the same way.
  Array full = (*model->languageModel)(std::nullopt, model->inputEmbeddings(input.text.tokens, pixels), nullptr,
                                       Gemma3::imagesTogether(Gemma3::imageRuns(input.text.tokens), 0, 11));
  // Position 10 is the last of the 11. Without caches the image mask is passed explicitly, which
  // checks the cached runs against a plain forward pass.
  EXPECT_LT(maxAbsDiff(tensor::slice(full, 1, 10, 11), many.logits->logits), 1e-4f);

  // The image changes what follows it.
  auto other = model->newCache(GenerateParameters());
  // Negating the pixels must move the logits. Without this check the comparisons above would also
  // pass for a model that ignores its image.
  const LMInput changed(input.text, LMInput::ProcessedImage{tensor::multiply(pixels, Array(-1.0f)), std::nullopt, std::nullopt});
  EXPECT_GT(maxAbsDiff(model->prepare(changed, other, std::nullopt, PrefillParameters()).logits->logits,
                       many.logits->logits),
            1e-5f);
}

TEST_F(Gemma3Checkpoint, FeaturesTakeTheSoftTokenRowsAndTextRowsStay) {
  auto model = load();
  tensor::random::seed(4);
  const Array pixels = tensor::random::normal({1, 3, 8, 8});
  // Zeros stand at the start and right after the image, so the check on untouched rows covers pad
  // tokens on both sides of the features.
  const Array ids = prompt({0, 9, soft, soft, soft, soft, 0, 11});
  Array merged = model->inputEmbeddings(ids, pixels);
  Array features = (*model->multiModalProjector)(
      (*model->visionTower)(tensor::transpose(pixels, {0, 2, 3, 1})));
  // The decoder scales every row by √8 rounded to bfloat16: the features enter its first layer as
  // the projector gave them, as in the published model.
  const Array entering = tensor::multiply(tensor::slice(merged, 1, 2, 6), gemma::embeddingScale(8, true, tensor::float32));
  const float largest = tensor::max(tensor::abs(features)).item<float>();
  EXPECT_LT(maxAbsDiff(entering, tensor::reshape(features, entering.shape())), 1e-6f * largest);
  // Every other row, pad tokens (0) included, is the token's own embedding, as the published model keeps it.
  Array text = model->inputEmbeddings(ids, std::nullopt);
  // These rows must match bit for bit, so the difference is compared with exactly zero rather than
  // a tolerance.
  for (std::int64_t p : {0, 1, 6, 7})
    EXPECT_EQ(maxAbsDiff(tensor::slice(merged, 1, p, p + 1), tensor::slice(text, 1, p, p + 1)), 0.0f) << p;

  // No soft token: the image is ignored.
  EXPECT_EQ(maxAbsDiff(model->inputEmbeddings(prompt({0, 9, 10}), pixels), model->inputEmbeddings(prompt({0, 9, 10}), std::nullopt)),
            0.0f);

  // Three soft tokens for four features: counted in elements.
  auto caches = model->newCache(GenerateParameters());
  try {
    // The image gives 4 features of width 8, 32 elements, while three soft tokens offer 3 × 8 =
    // 24.
    model->prepare(LMInput(LMInput::Text{prompt({1, soft, soft, soft, 2}), std::nullopt},
                           LMInput::ProcessedImage{pixels, std::nullopt, std::nullopt}),
                   caches, std::nullopt, PrefillParameters());
    FAIL();
  } catch (const Gemma3Error& e) {
    EXPECT_STREQ(e.what(), "Critical error in maskedScatter: Size mismatch between image features and positions.\n"
                           "Image features: 32\nImage positions: 24");
  }
  // The mismatch is found before anything enters the decoder, so the caches are still empty after
  // the exception.
  EXPECT_EQ(caches[0]->offset(), 0);
}

TEST_F(Gemma3Checkpoint, SoftCappingBoundsTheLogits) {
  json config = tinyGemma3Config();
  config["text_config"]["final_logit_softcapping"] = 0.5;
  auto capped = loadCheckpoint(gemma3Maker(config), "gemma3.safetensors");
  // Soft capping computes cap × tanh(logit / cap), which keeps magnitudes under the cap of 0.5. It
  // adds no weights, so both models can read the same checkpoint.
  Array logits = fullLogits(*capped, decoderTestTokens(262208));
  EXPECT_LT(tensor::max(tensor::abs(logits)).item<float>(), 0.5f);
  auto plain = load();
  // Shows that the uncapped logits really exceed 0.5; if they were small anyway, the bound above
  // would prove nothing.
  EXPECT_GT(tensor::max(tensor::abs(fullLogits(*plain, decoderTestTokens(262208)))).item<float>(), 0.5f);
}

// A decoder call with neither token ids nor embeddings is refused with the decoder's own text; it
// dereferenced an empty id array.
TEST(Gemma3, TheDecoderNeedsIdsOrEmbeddings) {
  Gemma3 model(Gemma3Configuration::decode(tinyGemma3Config()));
  try {
    (*model.languageModel)(std::nullopt, std::nullopt, nullptr);
    ADD_FAILURE() << "a call without ids or embeddings ran";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Either inputs or inputEmbedding must be provided");
  }
}

TEST(Gemma3, PackedEmbeddingGivesThePackedTiedHead) {
  // A 4-bit checkpoint without "lm_head": the head takes the embedding's packed words, scales
  // and biases and answers exactly as a model whose head was quantized from the same table.
  json config = tinyGemma3Config();
  // Quantization works on groups of 32 along the last dimension, so the tiny width of 8 would not
  // fit.
  config["text_config"]["hidden_size"] = 32;
  config["text_config"]["intermediate_size"] = 32;
  const ModelMaker make = gemma3Maker(config);
  auto reference = make();
  tensor::random::seed(11);
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : reference->parameters())
    weights[key] = tensor::asType(tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f)), w.dtype());
  // The head is set equal to the embedding before quantizing, so both tables are packed from
  // identical numbers and the reference is what a correctly tied model should give.
  weights["language_model.lm_head.weight"] = weights["language_model.model.embed_tokens.weight"];
  reference->update(weights);
  tensor::nn::quantize(*reference, 32, 4);
  tensor::nn::ArrayMap packed = reference->parameters();
  // Confirms that the head was quantized. Otherwise the erasures below would remove a plain
  // weight, and the test would no longer cover packed tables.
  ASSERT_TRUE(packed.count("language_model.lm_head.scales"));
  for (const char* suffix : {"weight", "scales", "biases"}) packed.erase(std::string("language_model.lm_head.") + suffix);
  tensor::saveSafetensors(decoderScratch("gemma3-q4.safetensors"), packed);
  // The loader needs the group size and bit width to read the packed words; they have to match the
  // 32 and 4 used for quantizing.
  BaseConfiguration::PerLayerQuantization plan;
  plan.quantization = BaseConfiguration::Quantization(32, 4);
  auto loaded = loadCheckpoint(make, "gemma3-q4.safetensors", plan);
  const Array ids = decoderTestTokens(262208);
  EXPECT_LT(maxAbsDiff(fullLogits(*loaded, ids), fullLogits(*reference, ids)), 1e-5f);
  // One-token and prompt products of the 4-bit head sum in different orders over 262k rows.
  expectIncrementalMatchesFull(*loaded, ids, 4e-3f);
}

// ---- Processor ----------------------------------------------------------------------------------

json gemma3ProcessorJson() {
  // The size of 8 and the sequence length of 4 match the tower and soft-token count of the tiny
  // model, and the factory tests depend on that agreement. With mean and deviation 0.5, pixel
  // values from 0 to 1 are mapped to the range -1 to 1.
  return json{{"processor_class", "Gemma3Processor"},
              {"image_processor_type", "Gemma3ImageProcessor"},
              {"do_normalize", true},
              {"do_rescale", true},
              {"do_resize", true},
              {"image_mean", {0.5, 0.5, 0.5}},
              {"image_std", {0.5, 0.5, 0.5}},
              {"image_seq_length", 4},
              {"resample", 2},
              {"rescale_factor", 0.00392156862745098},
              {"size", {{"height", 8}, {"width", 8}}}};
}

TEST(Gemma3Processor, ExpandsMarkersAndSizesImages) {
  auto tokenizer = GemmaTokenizer::make();
  json config = gemma3ProcessorJson();
  // Three instead of the usual four, so the length of the soft-token runs in the expected ids must
  // come from this setting.
  config["image_seq_length"] = 3;
  Gemma3Processor processor(Gemma3ProcessorConfiguration::decode(config), tokenizer);
  Bitmap wide{20, 10, std::vector<std::uint8_t>(20 * 10 * 4, 120)};
  UserInput input = UserInput::fromChat({Chat::Message::user("two", {UserInputImage::bitmap(wide), UserInputImage::bitmap(wide)})});
  input.processing.resize = UserInputProcessing::Size{2, 2}; // no effect
  const LMInput prepared = processor.prepare(input);
  ASSERT_TRUE(prepared.image);
  // Both pictures are 20 × 10 and become 8 × 8, stacked along the first dimension in the order
  // they appear in the message.
  EXPECT_EQ(prepared.image->pixels.shape(), (tensor::Shape{2, 3, 8, 8}));
  EXPECT_EQ(*prepared.image->frames, (std::vector<THW>{THW(1, 8, 8), THW(1, 8, 8)}));
  // Each marker becomes "\n\n", the marker, the soft tokens, <end_of_image> and "\n\n", as the
  // published processor writes it.
  const auto ids = prepared.text.tokens.toVector<std::int32_t>();
  const std::int32_t end = std::int32_t(*tokenizer->convertTokenToId("<end_of_image>"));
  std::vector<std::int32_t> expected;
  for (char c : std::string("user: ")) expected.push_back(std::int32_t(static_cast<unsigned char>(c)));
  for (int image = 0; image < 2; ++image) {
    // One marker grows to nine ids. The images come before the word "two" because the chat message
    // places its pictures ahead of its text.
    expected.insert(expected.end(), {'\n', '\n', 255999, 262144, 262144, 262144, end, '\n', '\n'});
  }
  for (char c : std::string("two")) expected.push_back(std::int32_t(static_cast<unsigned char>(c)));
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(prepared.text.mask->dtype(), tensor::int8);
  // Uniform grey stays uniform: (v − 0.5) / 0.5 everywhere.
  const auto values = prepared.image->pixels.toVector<float>();
  // A spread near zero also shows that the wide picture was stretched to a square and not padded,
  // since a padded band would have a different value.
  EXPECT_LT(*std::max_element(values.begin(), values.end()) - *std::min_element(values.begin(), values.end()), 1e-4f);

  // Text only: the ids as the template gave them, a marker included, and no mask.
  const LMInput text = processor.prepare(UserInput::fromMessages({json{{"role", "user"}, {"content", "hi"}}}));
  EXPECT_FALSE(text.image);
  EXPECT_FALSE(text.text.mask);
  EXPECT_EQ(text.text.tokens.shape(0), 1);

  // "size" width is not used: a 1000 × 500 picture comes out square.
  config["size"] = {{"height", 8}, {"width", 4}};
  Gemma3Processor narrow(Gemma3ProcessorConfiguration::decode(config), tokenizer);
  // The configured width of 4 would give a 4-wide result if it were used; the height of 8 decides
  // both sides.
  auto [pixels, grid] = narrow.preprocess({MediaImage(1000, 500, std::vector<float>(1000 * 500 * 3, 0.25f))}, std::nullopt);
  EXPECT_EQ(pixels.shape(), (tensor::Shape{1, 3, 8, 8}));
  EXPECT_EQ(grid, THW(1, 8, 8));
}

// transformers' Gemma 3 image processor on the same picture (fixtures/make_resample_reference.py):
// a bilinear resize, antialiased when shrinking, of the sRGB bytes.
TEST(Gemma3Processor, ResizesAsThePublishedProcessorDoes) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/resample-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json reference = json::parse(file);
  const Bitmap picture = formulaPicture(reference["width"], reference["height"]);
  for (const json& one : reference["sides"]) { // shrinking, then growing
    const int side = one["side"];
    // Names the side in any failure message below, since the assertions are the same for both
    // sizes.
    SCOPED_TRACE("side " + std::to_string(side));
    json config = gemma3ProcessorJson();
    config["size"] = {{"height", side}, {"width", side}};
    Gemma3Processor processor(Gemma3ProcessorConfiguration::decode(config), GemmaTokenizer::make());
    auto [pixels, grid] = processor.preprocess({MediaProcessing::asMediaImage(UserInputImage::bitmap(picture))}, std::nullopt);
    ASSERT_EQ(pixels.shape(), (tensor::Shape{1, 3, side, side}));
    const auto got = pixels.toVector<float>();
    const auto expected = one["pixels"].get<std::vector<float>>();
    ASSERT_EQ(got.size(), expected.size());
    // The published processor rounds each pass to bytes: within one and a half levels of 255.
    float worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - expected[i]));
    // Dividing by the deviation 0.5 doubles a difference, so 1.5 levels out of 255 appear as 2 ×
    // 1.5 / 255 ≈ 0.0118 in the normalised values.
    EXPECT_LT(worst, 2 * 1.5f / 255);
  }
}

TEST(Gemma3Processor, ConfigurationErrors) {
  const json good = gemma3ProcessorJson();
  const auto decoded = Gemma3ProcessorConfiguration::decode(good);
  EXPECT_EQ(Gemma3ProcessorConfiguration::decode(decoded.encode()).encode(), decoded.encode());
  // The JSON does not mention this id, so the value comes from the decoder's default.
  EXPECT_EQ(decoded.imageTokenId, 262144);
  struct Case {
    const char* key;
    json value;
    const char* path;
  };
  // Each row replaces one key in a good configuration and names the path the error must carry.
  // Values inside "size" are reported with the nested name, and a deviation of 0 is refused
  // because normalising divides by it.
  for (const auto& [key, value, path] : std::vector<Case>{{"image_mean", {0.5, 0.5}, "image_mean"},
                                                          {"image_std", {0.5, 0.0, 0.5}, "image_std"},
                                                          {"image_seq_length", -1, "image_seq_length"},
                                                          {"size", {{"height", 0}, {"width", 8}}, "size.height"},
                                                          {"size", {{"height", 8}}, "size.width"},
                                                          {"do_resize", "yes", "do_resize"}}) {
    json bad = good;
    bad[key] = value;
    EXPECT_EQ(decodingErrorPath([&] { Gemma3ProcessorConfiguration::decode(bad); }), path) << key;
  }
  json missing = good;
  missing.erase("processor_class");
  EXPECT_EQ(decodingErrorPath([&] { Gemma3ProcessorConfiguration::decode(missing); }), "processor_class");
}

// ---- Factory ------------------------------------------------------------------------------------

class GemmaTokenizerLoader : public TokenizerLoader {
public:
  std::shared_ptr<Tokenizer> load(const std::filesystem::path&) const override { return GemmaTokenizer::make(); }
};

TEST(Gemma3, LoadsThroughTheFactoryAndAnswersAnImage) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(decoderScratch("gemma3-model"));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << tinyGemma3Config().dump();
  std::ofstream(dir / "preprocessor_config.json") << gemma3ProcessorJson().dump();
  // The published layout: a tied head (no "lm_head") and a channels-first patch kernel.
  tensor::random::seed(6);
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : gemma3Maker()()->parameters()) {
    // A prefix test: the search is limited to position 0. Leaving the head out makes the loader
    // derive it from the embedding.
    if (key.rfind("language_model.lm_head", 0) == 0) continue;
    Array value = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
    // Turns the model's (out, height, width, in) kernel into (out, in, height, width), here {8, 2,
    // 2, 3} into {8, 3, 2, 2}, so loading has to convert it back.
    if (key.find("patch_embedding.weight") != std::string::npos) value = tensor::transpose(value, {0, 3, 1, 2});
    weights[key] = value;
  }
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights);

  const ModelContext context = VLMModelFactory::shared().load(dir.string(), GemmaTokenizerLoader());
  ASSERT_NE(dynamic_cast<Gemma3*>(context.model.get()), nullptr);
  Bitmap picture{12, 9, std::vector<std::uint8_t>(12 * 9 * 4, 90)};
  const LMInput prepared = context.processor->prepare(UserInput("describe", {UserInputImage::bitmap(picture)}));
  auto caches = context.model->newCache(GenerateParameters());
  PrepareResult result = context.model->prepare(prepared, caches, std::nullopt, PrefillParameters());
  ASSERT_TRUE(result.logits);
  EXPECT_EQ(result.logits->logits.shape(-1), 262208);
  EXPECT_TRUE(std::isfinite(tensor::sum(result.logits->logits).item<float>()));
  // The processor has already expanded the image marker, so merging replaces rows one for one and
  // the cache offset equals the prompt's length. A separate count of image features must not be
  // added.
  EXPECT_EQ(caches[0]->offset(), prepared.text.tokens.shape(1));
}



// The fixture of transformers' Gemma 3 on weights of the formula (fixtures/make_gemma3_reference.py).
json gemma3Reference() {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/gemma3-reference.json");
  // EXPECT is used because ASSERT macros return without a value and so cannot appear in a function
  // that returns JSON. If the file is missing, the parse on the next line throws and still ends
  // the test.
  EXPECT_TRUE(file) << "missing fixture";
  return json::parse(file);
}

/// Loads through the factory a checkpoint of `config` whose weights follow the formula, the patch
/// kernel stored channels-first as published; `tensors` ([stored name, our name] pairs) gives the
/// file's names, else ours are stored (a tied head left out).
ModelContext loadFormulaCheckpoint(const std::string& scratch, const json& config, const json& tensors) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(decoderScratch(scratch));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << config.dump();
  std::ofstream(dir / "preprocessor_config.json") << gemma3ProcessorJson().dump();
  std::map<std::string, std::string> stored; // our name → stored name
  // The fixture's pairs are [stored name, our name]; the map is reversed because the loop below
  // starts from the model's own names.
  for (const json& pair : tensors) stored[pair[1]] = pair[0];
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : gemma3Maker(config)()->parameters()) {
    // Without a name list the tied head is skipped. With one, a parameter is written only if the
    // list mentions it, so the file contains exactly what the fixture describes.
    if (tensors.empty() ? key.rfind("language_model.lm_head", 0) == 0 : !stored.count(key)) continue;
    tensor::Shape shape = w.shape();
    if (key.find("patch_embedding.weight") != std::string::npos) shape = {shape[0], shape[3], shape[1], shape[2]};
    // The values are derived from the model's own name even when the tensor is stored under
    // another, so renaming does not change the weights. The patch kernel's shape is permuted
    // instead of its data, because the sequence of values is meant to be laid out channels-first.
    weights[tensors.empty() ? key : stored[key]] = Array(formulaValues(key, w.size()), shape, tensor::float32);
  }
  // A listed name that matches no parameter is never written, which leaves fewer weights than
  // pairs; the count reveals it.
  EXPECT_TRUE(tensors.empty() || weights.size() == tensors.size()) << "the fixture names tensors the model lacks";
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights);
  return VLMModelFactory::shared().load(dir.string(), GemmaTokenizerLoader());
}

/// The reference prompt (two images of the formula's pixels), whole and in chunks that cut an
/// image (3 ends inside the first, 9 inside the second): its last logits at the fixture's columns.
void expectReferenceLogits(LanguageModel& model, const json& reference, const std::vector<std::int32_t>& ids,
                           const std::vector<float>& expected, std::int32_t argmax) {
  std::vector<float> pixelValues = formulaValues("pixels", 2 * 3 * 8 * 8);
  for (float& v : pixelValues) v *= 2.0f;
  const LMInput input(LMInput::Text{Array(ids, {1, std::int64_t(ids.size())}, tensor::int32), std::nullopt},
                      LMInput::ProcessedImage{Array(pixelValues, {2, 3, 8, 8}, tensor::float32), std::nullopt, std::nullopt});
  const auto columns = reference["columns"].get<std::vector<std::int32_t>>();
  // The step of 64 covers the prompt at once, and 1 feeds tokens singly, splitting both images at
  // every position. The logits must agree with the reference in each case, so a chunk ending
  // inside an image may not lose the attention to its later rows.
  for (std::int64_t step : {64, 3, 9, 1}) {
    SCOPED_TRACE("chunk " + std::to_string(step));
    auto caches = model.newCache(GenerateParameters());
    PrepareResult out = model.prepare(input, caches, std::nullopt, PrefillParameters(step, PrefillParameters::Chunking::remainder));
    const Array last = tensor::reshape(out.logits->logits, {-1});
    // The fixture keeps a selection of vocabulary columns. Looking them up in the flattened logits
    // is right while a single position is returned; the argmax below then covers the columns that
    // are not stored.
    const std::vector<float> got = tensor::take(last, Array(columns, {std::int64_t(columns.size())}, tensor::int32), 0).toVector<float>();
    float worst = 0;
    for (size_t c = 0; c < got.size(); ++c) worst = std::max(worst, std::fabs(got[c] - expected[c]));
    EXPECT_LT(worst, 2e-3f);
    EXPECT_EQ(tensor::argMax(last).item<std::int32_t>(), argmax);
    EXPECT_EQ(caches[0]->offset(), std::int64_t(ids.size()));
  }
}

// Two images, each a run of soft tokens whose positions see one another in both directions.
TEST(Gemma3, ImagesAreReadAsThePublishedModelReadsThem) {
  const json reference = gemma3Reference();
  const ModelContext context = loadFormulaCheckpoint("gemma3-reference", tinyGemma3Config(), json::array());
  ASSERT_NE(dynamic_cast<Gemma3*>(context.model.get()), nullptr);
  // Text positions are marked -1 and each run of soft tokens gets its own number. The two images
  // therefore stay distinct, and positions of one are not treated as belonging to the other.
  EXPECT_EQ(Gemma3::imageRuns(Array(reference["ids"].get<std::vector<std::int32_t>>(), {1, 15}, tensor::int32)),
            (std::vector<std::int64_t>{-1, -1, 0, 0, 0, 0, -1, -1, 1, 1, 1, 1, -1, -1, -1}));
  // The reference has one row per prompt position; the last one is used, since prefill answers for
  // the end of the prompt.
  expectReferenceLogits(*context.model, reference, reference["ids"].get<std::vector<std::int32_t>>(), reference["logits"].back().get<std::vector<float>>(),
                        reference["argmax"].back().get<std::int32_t>());
}

// The configuration as transformers saves it: "layer_types" that disagree with the pattern of six;
// the tensor names its save_pretrained writes (the tower without "vision_model."); its module names
// ("model.language_model.", "model.vision_tower.", an untied "lm_head." at the top); norm epsilons
// of their own; pad tokens in an image prompt.
TEST(Gemma3, CheckpointsAsTransformersSavesThemAreReadAsItReadsThem) {
  const json reference = gemma3Reference();
  for (const json& row : reference["cases"]) {
    const std::string name = row["name"];
    SCOPED_TRACE(name);
    // A case without a "tensors" list is stored under the model's own names, and a case without
    // "ids" uses the shared prompt.
    const ModelContext context =
        loadFormulaCheckpoint("gemma3-" + name, row["config"], row.value("tensors", json::array()));
    expectReferenceLogits(*context.model, reference, row.value("ids", reference["ids"]).get<std::vector<std::int32_t>>(),
                          row["logits"].get<std::vector<float>>(),
                          row["argmax"]);
  }
}

} // namespace

// Repeats the prompt and pixel seed of the chunking test for use by other test sources, with a
// checkpoint file of its own so that the two do not overwrite each other.
testing::PictureCase testing::gemma3PictureCase() {
  writeRandomCheckpoint(gemma3Maker(), "gemma3-picture.safetensors", 5);
  const auto soft = std::int32_t(Gemma3::imageTokenId);
  std::vector<std::int32_t> ids{2, 30, soft, soft, soft, soft, 40, 41, 42, 43, 44};
  tensor::random::seed(9);
  // Initialisers in braces are evaluated from left to right, so the checkpoint is loaded before
  // the pixels are drawn, and the sequence of random draws after the seed is the same on each run.
  return {loadCheckpoint(gemma3Maker(), "gemma3-picture.safetensors"),
          LMInput(LMInput::Text{Array(ids, {1, std::int64_t(ids.size())}, tensor::int32), std::nullopt},
                  LMInput::ProcessedImage{tensor::random::normal({1, 3, 8, 8}), std::nullopt, std::nullopt})};
}

} // namespace pellucor

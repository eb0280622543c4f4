// The LFM3 text model and its core on tiny random checkpoints: full forward against chunked
// prefill and decoding (convolution state and sliding windows carried across chunks), quantized
// checkpoints, the vision-language checkpoint layout, the tokenizer check, the cache list and
// the configuration's refusals.
#include "DecoderTestSupport.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/Tokenizer.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/LFM3.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using Type = LFM3Configuration::LayerType;

// Six layers of the default pattern (conv, conv, full, conv, sliding, conv), a window of 4.
json lfm3TinyConfig(bool tied = true) {
  // The window of 4 is shorter than the 12 test tokens, so the sliding layer has to drop old
  // positions during a run. Layer types and rotary parameters are left out and come from the
  // defaults.
  return json{{"model_type", "lfm3"},    {"vocab_size", 80},       {"hidden_size", 64},
              {"num_hidden_layers", 6},  {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 16},
              {"intermediate_size", 96}, {"conv_L_cache", 3},      {"sliding_window", 4},
              {"tie_word_embeddings", tied}};
}

// The config is copied into the lambda and decoded on each call. LFM3 checks its values while
// decoding, so an invalid configuration throws from the maker's call.
testing::ModelMaker lfm3Maker(const json& config) {
  return [config] { return std::make_shared<LFM3Model>(LFM3Configuration::decode(config)); };
}

TEST(LFM3, FullForwardMatchesChunkedPrefillAndDecoding) {
  for (bool tied : {true, false}) {
    SCOPED_TRACE(tied ? "tied" : "untied");
    for (bool sandwich : {true, false}) {
      json config = lfm3TinyConfig(tied);
      config["use_sandwich_norm"] = sandwich;
      auto make = lfm3Maker(config);
      // Each of the four combinations gets its own file name, such as "lfm3-ts" for tied with
      // sandwich norms, because their parameter sets differ and a shared file would not fit them
      // all.
      const std::string file = std::string("lfm3-") + (tied ? "t" : "u") + (sandwich ? "s" : "p");
      testing::writeRandomCheckpoint(make, file + ".safetensors", 51);
      auto model = testing::loadCheckpoint(make, file + ".safetensors");
      auto& lfm3 = dynamic_cast<LFM3Model&>(*model);
      // Tied models have no head object at all; code that touches the head must check for null.
      EXPECT_EQ(lfm3.lmHead == nullptr, tied);
      bool hasPostNorm = false;
      for (const auto& [name, value] : model->parameters())
        hasPostNorm = hasPostNorm || name.find("post_ffn_norm") != std::string::npos;
      // The parameter names prove that the switch really adds or removes the post-norms; the
      // logits comparison alone would pass if it were ignored.
      EXPECT_EQ(hasPostNorm, sandwich);
      Array ids = testing::decoderTestTokens(80);
      testing::expectIncrementalMatchesFull(*model, ids);
      // Next-token logits are the last row of the full logits.
      auto caches = model->newCache(GenerateParameters());
      // The number of rows returned is not assumed: the last one is compared with position 11, the
      // last of the 12 tokens.
      Array next = model->nextTokenLogits(LMInput::Text{ids, std::nullopt}, caches, std::nullopt).logits;
      Array full = testing::fullLogits(*model, ids);
      EXPECT_LT(testing::maxAbsDiff(tensor::slice(next, 1, next.shape(1) - 1, next.shape(1)),
                                    tensor::slice(full, 1, 11, 12)),
                1e-4f);
      // The sandwich post-norms rescale small random outputs and with them quantization noise, so
      // the closeness check runs on the plain block.
      if (tied && !sandwich) testing::expectQuantizedCloseToFloat(make, *model, ids, file);
    }
  }
}

TEST(LFM3, CachesAndHeadCounts) {
  LFM3Model model(LFM3Configuration::decode(lfm3TinyConfig()));
  // Both attention kinds report two key/value heads and convolutions report zero, so this vector
  // cannot tell full from sliding layers. The cache types below do.
  EXPECT_EQ(model.kvHeads(), (std::vector<int64_t>{0, 0, 2, 0, 2, 0}));
  EXPECT_EQ(model.toolCallFormat(), ToolCallFormat::xmlFunction);
  auto caches = model.newCache(GenerateParameters());
  ASSERT_EQ(caches.size(), 6u);
  EXPECT_NE(dynamic_cast<MambaCache*>(caches[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<KVCacheSimple*>(caches[2].get()), nullptr);
  auto* sliding = dynamic_cast<RotatingKVCache*>(caches[4].get());
  ASSERT_NE(sliding, nullptr);
  // The rotating cache is bounded by the configured window, even though the generation parameters
  // set no limit.
  EXPECT_EQ(sliding->maxCacheSize(), 4);
  // A cache of the wrong kind is refused rather than misused.
  std::swap(caches[0], caches[2]);
  // After the swap, convolution layer 0 holds a key/value cache and attention layer 2 a
  // convolution cache. The list still has six entries, so a length check alone would not notice.
  EXPECT_THROW(model.forward(LMInput::Text{testing::decoderTestTokens(80), std::nullopt}, caches),
               std::invalid_argument);
}

TEST(LFM3, VisionLanguageCheckpointLayout) {
  // Untied, so that the checkpoint also carries a separate head and its name is mapped along with
  // the rest.
  json config = lfm3TinyConfig(false);
  auto make = lfm3Maker(config);
  auto weights = testing::writeRandomCheckpoint(make, "lfm3-ref.safetensors", 53);
  tensor::nn::ArrayMap published;
  for (const auto& [name, value] : weights) {
    // As in the published layout, the last two kernel axes are swapped, [64, 3, 1] to [64, 1, 3];
    // loading has to undo it.
    Array v = name.find("conv.conv.weight") != std::string::npos ? tensor::transpose(value, {0, 2, 1}) : value;
    published["language_model." + name] = v;
  }
  // These three tensors match no parameter of the text model, so they must be dropped before
  // loading. The last has no known prefix, and its presence must not stop the language model's
  // names from being stripped.
  published["vision_tower.blocks.0.weight"] = tensor::zeros({2});
  published["multi_modal_projector.weight"] = tensor::zeros({2});
  published["stray"] = tensor::zeros({2});
  tensor::saveSafetensors(testing::decoderScratch("lfm3-vl.safetensors"), published);
  Array ids = testing::decoderTestTokens(80);
  auto reference = testing::loadCheckpoint(make, "lfm3-ref.safetensors");
  auto converted = testing::loadCheckpoint(make, "lfm3-vl.safetensors");
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*reference, ids), testing::fullLogits(*converted, ids)), 1e-6f);

  LFM3Model tied(LFM3Configuration::decode(lfm3TinyConfig(true)));
  // A tied model has nowhere to put a head tensor, so that one is removed and only the embedding
  // is left.
  auto kept = tied.sanitize({{"lm_head.weight", tensor::zeros({80, 64})}, {"model.embed_tokens.weight", tensor::zeros({80, 64})}});
  EXPECT_EQ(kept.size(), 1u);
  try {
    // A kernel of rank 2 has no third axis to arrange. It is refused with its name and shape in
    // the message, which points to the bad tensor.
    tied.sanitize({{"model.layers.0.conv.conv.weight", tensor::zeros({64, 3})}});
    ADD_FAILURE();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid model configuration: LFM3 convolution tensor model.layers.0.conv.conv.weight must have rank 3, "
              "got [64, 3]");
  }
  // Once the prefix is stripped both names become "model.norm". Keeping either would silently
  // discard the other tensor, so the mapping fails.
  EXPECT_THROW(tied.sanitize({{"language_model.model.norm", tensor::zeros({1})}, {"model.norm", tensor::zeros({1})}}),
               ModelCheckpoint::MappingError);
}

// A tokenizer driven by two tables, so a test can state exactly what a token lookup and an
// encoding return. The remaining overrides exist to satisfy the interface and return empty
// results.
class TableTokenizer final : public Tokenizer {
public:
  std::map<std::string, TokenId> vocabulary;
  // Independent of the vocabulary: nothing forces the two to agree, which is how a broken
  // tokenizer is simulated.
  std::map<std::string, std::vector<TokenId>> encodings;
  std::vector<TokenId> encode(std::string_view text, bool) const override {
    auto it = encodings.find(std::string(text));
    // Text without an entry encodes to no tokens, so each string the check encodes needs an entry
    // to count as correct.
    return it == encodings.end() ? std::vector<TokenId>{} : it->second;
  }
  std::string decode(std::span<const TokenId>, bool) const override { return ""; }
  std::optional<TokenId> convertTokenToId(std::string_view token) const override {
    auto it = vocabulary.find(std::string(token));
    return it == vocabulary.end() ? std::nullopt : std::optional<TokenId>(it->second);
  }
  std::optional<std::string> convertIdToToken(TokenId) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<TokenId> applyChatTemplate(const nlohmann::json&, const nlohmann::json*,
                                         const nlohmann::json*) const override {
    return {};
  }
};

TEST(LFM3, TokenizerCheck) {
  LFM3Model model(LFM3Configuration::decode(lfm3TinyConfig()));
  TableTokenizer good;
  good.vocabulary = {{"<|startoftext|>", 124894}, {".reduce", 96744}, {"line", 1}, {".\xC4\x8D\xC4\x8A", 2}, {"This", 3}};
  // Each encoding agrees with the vocabulary: ".reduce" is its single token 96744, and the second
  // text is the ids 1, 2 and 3 of its three pieces.
  good.encodings = {{".reduce", {96744}}, {"line.\r\nThis", {1, 2, 3}}};
  EXPECT_NO_THROW(model.validate(good));
  TableTokenizer merges = good;
  // The vocabulary still has ".reduce" as one token, but encoding now splits it in two, the sign
  // of merges applied wrongly.
  merges.encodings[".reduce"] = {5, 6};
  EXPECT_THROW(model.validate(merges), LFM3TokenizerError);
  TableTokenizer split = good;
  // Only the middle piece is broken: 7 and 8 stand where the single token 2 belongs, while both
  // ends are right. ".reduce" is still correct, so this text alone has to cause the refusal.
  split.encodings["line.\r\nThis"] = {1, 7, 8, 3};
  EXPECT_THROW(model.validate(split), LFM3TokenizerError);
  TableTokenizer other = merges;
  // The copy keeps the bad encoding of ".reduce" but changes the id of the start token. It passes,
  // so the check applies only to a tokenizer recognised by id 124894, and others are left alone.
  other.vocabulary["<|startoftext|>"] = 1;
  EXPECT_NO_THROW(model.validate(other));
}

TEST(LFM3, ConfigurationDecoding) {
  json ten = lfm3TinyConfig();
  ten["num_hidden_layers"] = 10;
  auto c = LFM3Configuration::decode(ten);
  // After two convolutions the pattern repeats full, conv, sliding, conv. Attention therefore sits
  // at even indices from 2 on, alternating between full at 2 and 6 and sliding at 4 and 8.
  EXPECT_EQ(c.layerTypes, (std::vector<Type>{Type::conv, Type::conv, Type::fullAttention, Type::conv,
                                             Type::slidingAttention, Type::conv, Type::fullAttention, Type::conv,
                                             Type::slidingAttention, Type::conv}));
  EXPECT_FLOAT_EQ(c.ropeParameters.at("full_attention").partialRotaryFactor, 0.5f);
  // Without "head_dim" the published model's 128, whatever hidden_size / heads gives.
  json noHeadDim = lfm3TinyConfig();
  noHeadDim.erase("head_dim");
  // Dividing 64 by 4 would give 16, so the result shows that the width is not derived.
  EXPECT_EQ(LFM3Configuration::decode(noHeadDim).headDim, 128);
  json tie = lfm3TinyConfig();
  // The config still says true under "tie_word_embeddings"; when both keys are present
  // "tie_embedding" decides.
  tie["tie_embedding"] = false;
  EXPECT_FALSE(LFM3Configuration::decode(tie).tieWordEmbeddings);
  json convOnly = lfm3TinyConfig();
  convOnly["layer_types"] = {"conv", "conv", "conv", "conv", "conv", "conv"};
  // No layer here uses attention, so an unsupported rotary type and a missing sliding entry do no
  // harm. Rotary entries are checked only for layer types that occur.
  convOnly["rope_parameters"] = {{"full_attention", {{"rope_type", "yarn"}, {"rope_theta", 1.0}}}};
  EXPECT_NO_THROW(LFM3Configuration::decode(convOnly));
  {
    // The published configuration names the full layers' partial rotation "proportional"; it
    // rotates exactly as the default map does.
    json published = lfm3TinyConfig();
    published["rope_parameters"] = {
        {"full_attention", {{"rope_type", "proportional"}, {"rope_theta", 1000000.0}, {"partial_rotary_factor", 0.5}}},
        {"sliding_attention", {{"rope_type", "default"}, {"rope_theta", 10000.0}}}};
    LFM3Model fromPublished(LFM3Configuration::decode(published));
    LFM3Model fromDefaults(LFM3Configuration::decode(lfm3TinyConfig()));
    // Four heads, five positions and the head width of 16, the axis the rotation works on. The
    // same input goes through both models.
    const Array x = tensor::random::normal({1, 4, 5, 16});
    // Layer 2 is the first full layer and layer 4 the first sliding one, so both rotary entries
    // are compared. The offset of 7 makes the check cover positions in the middle of a sequence.
    for (size_t layer : {size_t(2), size_t(4)}) {
      const auto& a = *fromPublished.model->layers[layer]->attention->rope;
      const auto& b = *fromDefaults.model->layers[layer]->attention->rope;
      EXPECT_LT(testing::maxAbsDiff(a(x, 7), b(x, 7)), 1e-6f) << "layer " << layer;
    }
  }
  EXPECT_EQ(LFM3Configuration::decode(lfm3TinyConfig()).encode()["tie_word_embeddings"], true);
  // Written back under the primary keys in field order, every rotary entry with its three keys.
  json positioned = lfm3TinyConfig();
  // The tiny config leaves this key out; setting it makes it one of the 17 keys expected below.
  positioned["max_position_embeddings"] = 4096;
  const auto written = LFM3Configuration::decode(positioned).encode();
  const auto [keys, tableKeys] = testing::keyOrder(written, {"model_type", "vocab_size", "hidden_size", "num_hidden_layers",
                                            "num_attention_heads", "num_key_value_heads", "head_dim",
                                            "intermediate_size", "max_position_embeddings", "norm_eps", "conv_bias",
                                            "conv_L_cache", "layer_types", "sliding_window", "use_sandwich_norm",
                                            "tie_word_embeddings", "rope_parameters"});
  // The count is checked as well as the order, because two lists that both lack a key would still
  // compare equal.
  EXPECT_EQ(keys.size(), 17u);
  EXPECT_EQ(keys, tableKeys);
  const auto [ropeKeys, ropeTable] =
      testing::keyOrder(written["rope_parameters"]["full_attention"], {"rope_type", "rope_theta", "partial_rotary_factor"});
  EXPECT_EQ(ropeKeys.size(), 3u);
  EXPECT_EQ(ropeKeys, ropeTable);

  struct Case {
    json changes;
    // The path is the key the error must point at, and the message is a part of its text.
    std::string path, message;
  };
  // The rotary rows add whole tables, since the tiny config has none to merge with; a table that
  // is given replaces the defaults, so leaving out the full entry is an error. A partial factor of
  // 1.0000001 is refused, so the upper bound has no tolerance. A head width of 51 fails because it
  // is odd, as rotation works on pairs.
  const Case cases[] = {
      {{{"hidden_size", 0}}, "hidden_size", "hidden_size must be positive"},
      {{{"num_key_value_heads", 3}}, "num_key_value_heads", "num_attention_heads must be divisible by num_key_value_heads"},
      {{{"sliding_window", 0}}, "sliding_window", "sliding_window must be positive"},
      {{{"head_dim", 51}}, "head_dim", "LFM3 head_dim must be positive and even"},
      {{{"norm_eps", 0}}, "norm_eps", "norm_eps must be finite and positive"},
      {{{"max_position_embeddings", 0}}, "max_position_embeddings", "max_position_embeddings must be positive"},
      {{{"layer_types", {"conv", "conv"}}}, "layer_types", "layer_types has 2 entries but num_hidden_layers is 6"},
      {{{"rope_parameters", {{"sliding_attention", {{"rope_theta", 10000}}}}}}, "rope_parameters",
       "rope_parameters has no entry for full_attention"},
      {{{"rope_parameters", {{"full_attention", {{"rope_theta", 1e6}, {"rope_type", "yarn"}}},
                             {"sliding_attention", {{"rope_theta", 1e4}}}}}},
       "rope_parameters", "Unsupported LFM3 rope_type 'yarn'"},
      {{{"rope_parameters", {{"full_attention", {{"rope_theta", 1e6}, {"partial_rotary_factor", 1.0000001}}},
                             {"sliding_attention", {{"rope_theta", 1e4}}}}}},
       "rope_parameters", "LFM3 requires finite positive rope_theta and partial_rotary_factor in [0, 1]"},
      {{{"vocab_size", int64_t(1) << 40}}, "vocab_size", "vocab_size is too large"},
  };
  for (const auto& c : cases) {
    json config = lfm3TinyConfig();
    config.merge_patch(c.changes);
    SCOPED_TRACE(config.dump());
    try {
      // Decoding alone has to refuse the values; there is no separate validation call as for LFM2.
      LFM3Configuration::decode(config);
      ADD_FAILURE() << "accepted";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.path);
      // A substring search, because the error text may carry more than the message, while the path
      // above must match exactly.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  json unknown = lfm3TinyConfig();
  unknown["layer_types"] = {"conv", "mamba", "conv", "conv", "conv", "conv"};
  EXPECT_THROW(LFM3Configuration::decode(unknown), DecodingError);
  json noTheta = lfm3TinyConfig();
  // The entry for the full layers exists but is empty. The theta is required in a table that is
  // given, so it does not fall back to the default.
  noTheta["rope_parameters"] = {{"full_attention", json::object()}, {"sliding_attention", {{"rope_theta", 1e4}}}};
  EXPECT_THROW(LFM3Configuration::decode(noTheta), DecodingError);
  // The unchanged config builds through the registry, so the refusals above come from the changes
  // and not from the base.
  EXPECT_NE(dynamic_cast<LFM3Model*>(LLMTypeRegistry::shared().createModel(lfm3TinyConfig().dump(), "lfm3").get()), nullptr);
}

} // namespace
} // namespace pellucor

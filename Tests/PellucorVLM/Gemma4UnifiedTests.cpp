/*
 * Checks the unified model and its processor from configuration decoding up to logits, mostly on a
 * two-layer model small enough to build inside each test. The helpers chain together: a JSON
 * config is decoded and validated, wrapped in a maker, and used to write a random checkpoint and
 * load it back. Prompts pair token ids with patch or sound features, and the number of placeholder
 * tokens has to equal the number of valid feature rows. Cached decoding is compared with one whole
 * pass, and the last logits test compares against a stored reference. The two functions at the end
 * hand a loaded model and a matching prompt to callers outside this file.
 */
#include "PellucorVLM/Models/Gemma4Unified.h"
#include "PellucorVLM/Models/Gemma4UnifiedProcessor.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorVLM/VLMProcessorTypeRegistry.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "Gemma4TestSupport.h"
#include "VLMTestSupport.h"
#include "PublishedLogitsSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "PictureEncodingSupport.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

/// Two unified text layers (keys as values on the full one), an 8-pixel patch embedder of width
/// 32 and an audio projection from 16.
json tinyUnifiedConfig(bool vision = true, bool audio = true) {
  // The media ids are looked up in the test tokenizer, so the audio ids borrow its vision start
  // and end tokens. They need only differ from the other ids in the config, not carry a fitting
  // name.
  const auto t = VisionTokenizer::make();
  json j{{"model_type", "gemma4_unified"},
         {"image_token_id", t->id("<|image|>")},
         {"boi_token_id", t->id("<|begin_of_image|>")},
         {"eoi_token_id", t->id("<|end_of_image|>")},
         {"video_token_id", t->id("<|video_pad|>")},
         {"audio_token_id", t->id("<|vision_end|>")},
         {"boa_token_id", t->id("<|vision_start|>")},
         {"text_config",
          {{"model_type", "gemma4_unified_text"},
           {"hidden_size", 64},
           {"num_hidden_layers", 2},
           {"intermediate_size", 96},
           {"num_attention_heads", 4},
           {"num_key_value_heads", 2},
           {"head_dim", 16},
           {"global_head_dim", 32},
           {"vocab_size", 300},
           {"sliding_window", 8},
           {"sliding_window_pattern", 2}}}};
  // A patch of 4 pooled by 2 gives a model patch of 4 × 2 = 8 pixels, so one patch row holds 8 × 8
  // × 3 = 192 values. output_proj_dims has to equal mm_embed_dim, or the configuration is refused.
  if (vision)
    j["vision_config"] = {{"patch_size", 4}, {"pooling_kernel_size", 2}, {"mm_embed_dim", 32}, {"mm_posemb_size", 16},
                          {"output_proj_dims", 32}};
  // Sound features fed to this model must be 16 wide, as in the {1, 3, 16} arrays below.
  if (audio) j["audio_config"] = {{"output_proj_dims", 16}};
  return j;
}

// Decoding alone accepts a config whose parts disagree. Validating here makes such a config throw
// before a model is built from it.
Gemma4UnifiedConfiguration configurationOf(const json& j) {
  auto c = Gemma4UnifiedConfiguration::decode(j);
  c.validateModelConfiguration();
  return c;
}

// The config is captured by value because the returned function outlives the argument. Each call
// decodes it again and builds a separate model, so the one that writes a checkpoint shares no
// weights with the one that loads it.
ModelMaker maker(const json& j = tinyUnifiedConfig()) {
  return [j] { return std::make_shared<Gemma4Unified>(configurationOf(j)); };
}

TEST(Gemma4UnifiedConfiguration, DefaultsAndNestedRecords) {
  const auto c = Gemma4UnifiedConfiguration::decode(json::object());
  EXPECT_EQ(c.modelType, "gemma4_unified");
  // An encoder's configuration exists only when its key is present. An empty object is enough to
  // create one, as the audio case below shows.
  EXPECT_FALSE(c.visionConfiguration || c.audioConfiguration);
  EXPECT_EQ(c.textConfiguration.numHiddenLayers, 48);
  EXPECT_EQ(c.textConfiguration.hiddenSize, 3840);
  EXPECT_EQ(c.audioTokenId, 258881);
  EXPECT_EQ(c.videoTokenId, 258884);
  EXPECT_EQ(c.eoiTokenId, 258882);
  EXPECT_EQ(c.boaTokenId, 256000);
  EXPECT_FALSE(c.eoaTokenId);
  EXPECT_EQ(c.audioSoftTokensPerImage, 750);
  // The end-of-audio id has two spellings. Either is accepted, and eoa_token_id wins when both are
  // given: 5 is kept over 7.
  EXPECT_EQ(Gemma4UnifiedConfiguration::decode(json{{"eoa_token_index", 7}}).eoaTokenId, 7);
  EXPECT_EQ(Gemma4UnifiedConfiguration::decode(json{{"eoa_token_id", 5}, {"eoa_token_index", 7}}).eoaTokenId, 5);
  // Without an explicit model_patch_size it is derived from the patch size and the default pooling
  // of 3, so 14 × 3 = 42. An explicit 16 is taken as it stands.
  EXPECT_EQ(Gemma4UnifiedConfiguration::decode(json{{"vision_config", {{"patch_size", 14}}}}).visionConfiguration->modelPatchSize, 42);
  EXPECT_EQ(Gemma4UnifiedConfiguration::decode(json{{"vision_config", {{"patch_size", 14}, {"model_patch_size", 16}}}})
                .visionConfiguration->modelPatchSize,
            16);
  const auto audio = Gemma4UnifiedConfiguration::decode(json{{"audio_config", json::object()}}).audioConfiguration;
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->outputProjectionDimensions, 640);
  EXPECT_EQ(Gemma4UnifiedAudioConfiguration::decode(audio->encode()).encode(), audio->encode());
  // A nested text record picks its own defaults (transformers' Gemma4UnifiedTextConfig's width).
  EXPECT_EQ(Gemma4UnifiedConfiguration::decode(json{{"text_config", {{"num_hidden_layers", 2}}}}).textConfiguration.hiddenSize, 2304);
  // Flat keys configure the decoder.
  EXPECT_EQ(Gemma4UnifiedConfiguration::decode(json{{"hidden_size", 128}}).textConfiguration.hiddenSize, 128);
  // The error's path has to include the parent key, so that a bad value can be traced to its
  // nested record.
  EXPECT_EQ(decodingErrorPath([] { Gemma4UnifiedConfiguration::decode(json{{"audio_config", {{"hidden_size", "x"}}}}); }),
            "audio_config.hidden_size");
  // The tiny config sets six media ids (image, its begin and end, video, audio and its begin) and
  // leaves the end-of-audio id unset, which agrees with the six expected here.
  EXPECT_EQ(Gemma4Unified(configurationOf(tinyUnifiedConfig())).suppressedTokenIds().size(), 6u);
  // The embedder's width stays 32 while its declared output becomes 48. The refusal has to name
  // the offending key.
  json mismatched = tinyUnifiedConfig();
  mismatched["vision_config"]["output_proj_dims"] = 48;
  EXPECT_NE(refusalText([&] { configurationOf(mismatched); }).find("output_proj_dims"), std::string::npos);
}

TEST(Gemma4UnifiedProcessor, ConfigurationSizingAndPatches) {
  const auto c = Gemma4UnifiedProcessorConfiguration::decode(json::object());
  EXPECT_EQ(c.processorClass, "Gemma4UnifiedProcessor");
  EXPECT_EQ(c.maxSoftTokens, 280);
  EXPECT_EQ(c.modelPatchSize, 48);
  EXPECT_TRUE(c.doRescale);
  EXPECT_EQ(c.fixedSize(), (MediaSize{768, 768}));
  const auto n = Gemma4UnifiedProcessorConfiguration::decode(json{{"num_soft_tokens", 256}});
  EXPECT_EQ(n.maxSoftTokens, 256);
  EXPECT_EQ(n.imageSeqLength, 256);
  // Sizes come out as multiples of the 48-pixel cell with at most 280 cells. 912 × 672 is 19 × 14
  // = 266 cells and 1056 × 576 is 22 × 12 = 264. The extreme strip keeps one cell of height and
  // spends the whole budget on width: 280 × 48 = 13440. An empty size falls back to the fixed
  // square.
  EXPECT_EQ(c.aspectRatioPreservingSize({1024, 768}), (MediaSize{912, 672}));
  EXPECT_EQ(c.aspectRatioPreservingSize({1920, 1080}), (MediaSize{1056, 576}));
  EXPECT_EQ(c.aspectRatioPreservingSize({10000, 10}), (MediaSize{13440, 48}));
  EXPECT_EQ(c.aspectRatioPreservingSize({0, 0}), (MediaSize{768, 768}));
  EXPECT_THROW(Gemma4UnifiedProcessorConfiguration::decode(json{{"patch_size", "x"}}), DecodingError);

  Gemma4UnifiedProcessor processor(c, VisionTokenizer::make());
  auto patches = processor.preprocess({MediaImage(1024, 768, std::vector<float>(1024 * 768 * 3, 0.25f))}, std::nullopt);
  // Rows are padded to the budget of 280 whatever the picture's size, and each holds 48 × 48 × 3 =
  // 6912 values. The soft token count tells how many are real.
  EXPECT_EQ(patches.pixels.shape(), (tensor::Shape{1, 280, 6912}));
  EXPECT_EQ(patches.softTokens, (std::vector<int64_t>{266}));
  EXPECT_EQ(patches.sizes.front(), THW(1, 672, 912));
  // Positions are (x, y) pairs, flattened here, so patch i starts at 2 × i. Patches run row by row
  // over 19 columns: patch 265 is 13 × 19 + 18, hence x = 18 and y = 13.
  const auto positions = patches.positions.toVector<int32_t>();
  EXPECT_EQ(positions[2], 1);                  // (1, 0)
  EXPECT_EQ(positions[2 * 265], 18);           // (18, 13)
  EXPECT_EQ(positions[2 * 265 + 1], 13);
  EXPECT_EQ(positions[2 * 266], -1);           // padding
  // The 14 rows after the 266 real ones have to be zero as well as marked by −1.
  EXPECT_FLOAT_EQ(tensor::sum(tensor::slice(patches.pixels, 1, 266, 280)).item<float>(), 0.0f);

  // Without resizing a 96 × 144 image is 2 × 3 cells; without rescaling values stay on 0…255.
  Gemma4UnifiedProcessor raw(Gemma4UnifiedProcessorConfiguration::decode(json{{"do_resize", false}, {"do_rescale", false}}),
                             VisionTokenizer::make());
  auto small = raw.preprocess({MediaImage(96, 144, std::vector<float>(96 * 144 * 3, 1.0f))}, std::nullopt);
  EXPECT_EQ(small.softTokens, (std::vector<int64_t>{6}));
  // The input picture holds values from 0 to 1, so with rescaling off a value of 1 reaches the
  // patches as 255.
  EXPECT_NEAR(tensor::max(small.pixels).item<float>(), 255.0f, 1e-3f);
  // Normalising without mean and deviation lists keeps the values, as the published defaults do.
  auto patchesOf = [](bool normalize) {
    Gemma4UnifiedProcessor p(Gemma4UnifiedProcessorConfiguration::decode(json{{"do_resize", false}, {"do_normalize", normalize}}),
                             VisionTokenizer::make());
    return p.preprocess({MediaImage(96, 144, std::vector<float>(96 * 144 * 3, 0.8f))}, std::nullopt).pixels;
  };
  EXPECT_LT(maxAbsDiff(patchesOf(true), patchesOf(false)), 1e-6f);
}

// Needs a config with an end-of-image id, since that optional is dereferenced. The ids are set
// even when the vision part is left out, so a text-only model can be given this prompt too. The
// same seed gives the same pixels.
LMInput patchPrompt(const Gemma4Unified& model, unsigned seed) {
  // Two images of 3 and 2 valid patches among 4, with text around them.
  const auto image = int32_t(model.config.imageTokenId), boi = int32_t(model.config.boiTokenId),
             eoi = int32_t(*model.config.eoiTokenId);
  std::vector<int32_t> ids{10, boi, image, image, image, eoi, 11, boi, image, image, eoi, 12};
  tensor::random::seed(seed);
  Array pixels = tensor::random::uniform({2, 4, 8 * 8 * 3});
  // The first image's patches are (0,0), (1,0), (0,1) and one padding pair; the second's are
  // (0,0), (1,0) and two padding pairs. The valid counts, 3 and 2, match the runs of image tokens
  // above, as the model requires.
  Array positions(std::vector<int32_t>{0, 0, 1, 0, 0, 1, -1, -1, 0, 0, 1, 0, -1, -1, -1, -1}, {2, 4, 2});
  return LMInput(LMInput::Text{Array(ids, {1, int64_t(ids.size())}), std::nullopt},
                 LMInput::ProcessedImage{pixels, positions, std::nullopt});
}

TEST(Gemma4Unified, PatchPromptThenDecodingMatchesTheWholePass) {
  writeRandomCheckpoint(maker(), "unified.safetensors", 4);
  auto model = std::dynamic_pointer_cast<Gemma4Unified>(loadCheckpoint(maker(), "unified.safetensors"));
  const LMInput prompt = patchPrompt(*model, 3);
  const int64_t n = prompt.text.tokens.shape(1);
  // The prompt's 12 tokens exceed the sliding window of 8, so the comparison also covers a sliding
  // layer that has dropped older positions. The caches must be filled by prepare before the single
  // step reads them.
  auto caches = model->newCache(GenerateParameters());
  PrepareResult prepared = model->prepare(prompt, caches, std::nullopt, PrefillParameters());
  Array step = model->nextTokenLogits(LMInput::Text{Array(std::vector<int32_t>{20}, {1, 1}), std::nullopt}, caches,
                                      std::nullopt).logits;
  LMInput whole = prompt;
  std::vector<int32_t> longer = whole.text.tokens.toVector<int32_t>();
  longer.push_back(20);
  whole.text.tokens = Array(longer, {1, n + 1});
  // The whole pass covers n + 1 = 13 positions without a cache. Row n − 1 must equal what prepare
  // returned, and row n what the step for token 20 returned.
  Array all = gemma4vl::logits(*model->languageModel, model->hiddenStates(whole));
  EXPECT_EQ(prepared.logits->logits.shape(1), 1); // the last position's row only
  EXPECT_LT(maxAbsDiff(tensor::slice(all, 1, n - 1, n), prepared.logits->logits), 1e-4f);
  EXPECT_LT(maxAbsDiff(tensor::slice(all, 1, n, n + 1), step), 1e-4f);

  // A patch with one coordinate of −1 is padding: 3 + 2 rows, whatever its other coordinate.
  Array halfPadded(std::vector<int32_t>{0, 0, 1, 0, 0, 1, -1, -1, 0, 0, 1, 0, 2, -1, -1, 3}, {2, 4, 2});
  EXPECT_EQ(model->getImageFeatures(prompt.image->pixels, halfPadded).shape(0), 5);

  // Audio alone takes the media path: its two valid frames fill the two audio tokens.
  const auto audioToken = int32_t(*model->config.audioTokenId);
  LMInput audio(LMInput::Text{Array(std::vector<int32_t>{10, audioToken, audioToken, 11}, {1, 4}), std::nullopt});
  audio.audio = LMInput::ProcessedAudio(tensor::random::normal({1, 3, 16}),
                                        Array(std::vector<uint8_t>{1, 1, 0}, {1, 3}, tensor::bool_));
  // One pass whatever the step: its reading is told as it runs, and the whole prompt once at the end.
  std::vector<int64_t> told;
  auto audioCaches = model->newCache(GenerateParameters());
  // The step of 2 would split a 4-token text prompt, yet media is read in one pass. The callback
  // must still see a total of 4 each time and report 4 as done exactly once, at the end.
  PrepareResult heard = model->prepare(audio, audioCaches, std::nullopt,
                                       PrefillParameters(2, PrefillParameters::Chunking::remainder,
                                                         [&](int64_t done, int64_t total) {
                                                           told.push_back(done);
                                                           EXPECT_EQ(total, 4);
                                                         }));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), 4);
  EXPECT_EQ(std::count(told.begin(), told.end(), 4), 1);
  EXPECT_EQ(heard.logits->logits.shape(1), 1);

  // One placeholder too many.
  LMInput extra = prompt;
  // The added token makes six placeholders for five encoded rows. The mismatch has to throw, since
  // placing the rows anyway would leave a placeholder without its feature.
  std::vector<int32_t> more = extra.text.tokens.toVector<int32_t>();
  more.push_back(int32_t(model->config.imageTokenId));
  extra.text.tokens = Array(more, {1, n + 1});
  try {
    model->hiddenStates(extra);
    FAIL();
  } catch (const Gemma4Error& e) {
    EXPECT_STREQ(e.what(), "Gemma4 image token count mismatch: encoder produced 5 soft tokens, but the prompt contains "
                           "6 image tokens.");
  }
}

// Token embeddings are scaled by √hidden rounded to their dtype, as the published scaled
// embedding and the text path scale them.
TEST(Gemma4Unified, InputsScaleTheTokenEmbeddingsInTheirDtype) {
  json j = tinyUnifiedConfig(false, false);
  // √48 ≈ 6.928 has no exact binary form, so rounding it to the embedding's dtype changes the
  // result. The default width of 64 would give exactly 8 and hide a missing rounding.
  j["text_config"]["hidden_size"] = 48;
  Gemma4Unified model(configurationOf(j));
  expectGemma4TokenRowsScaledInTheirDtype(model.languageModel->model->embedTokens->weight, [&](const Array& ids) {
    return model.getInputEmbeddings(LMInput(LMInput::Text{ids, std::nullopt})).first;
  });
}

TEST(Gemma4Unified, MissingPartsRefuseMediaAndDropTheirWeights) {
  Gemma4Unified textOnly(configurationOf(tinyUnifiedConfig(false, false)));
  auto caches = textOnly.newCache(GenerateParameters());
  try {
    textOnly.prepare(patchPrompt(textOnly, 1), caches, std::nullopt, PrefillParameters());
    FAIL();
  } catch (const VLMError& e) {
    EXPECT_NE(std::string(e.what()).find("Vision inputs were provided, but vision_config is missing."), std::string::npos);
  }
  // The embeddings are tied here, so the separate head is dropped along with the weights of the
  // absent vision and audio parts. The one name that remains moves from model.language_model to
  // language_model.model.
  EXPECT_EQ(sanitizedNames(textOnly, {"lm_head.weight", "model.vision_embedder.patch_dense.weight",
                                      "model.embed_vision.embedding_projection.weight",
                                      "model.embed_audio.embedding_projection.weight",
                                      "model.language_model.layers.0.mlp.up_proj.weight"}),
            (std::vector<std::string>{"language_model.model.layers.0.mlp.up_proj.weight"}));
  Gemma4Unified full(configurationOf(tinyUnifiedConfig()));
  EXPECT_EQ(sanitizedNames(full, {"model.vision_embedder.patch_dense.weight", "model.embed_audio.embedding_projection.weight"})
                .size(),
            2u);
  // transformers keeps an untied head at the top of the checkpoint ("lm_head.weight"): it is the head.
  json untiedConfig = tinyUnifiedConfig(false, false);
  untiedConfig["text_config"]["tie_word_embeddings"] = false;
  Gemma4Unified untied(configurationOf(untiedConfig));
  // Ones for the embedding and zeros for the head tell the two apart. A head copied from the
  // embedding would sum to 300 × 64 = 19200 instead of 0.
  const auto moved = untied.sanitize({{"model.language_model.embed_tokens.weight", tensor::ones({300, 64})},
                                      {"lm_head.weight", tensor::zeros({300, 64})}});
  ASSERT_EQ(moved.count("language_model.lm_head.weight"), 1u);
  EXPECT_EQ(tensor::sum(moved.at("language_model.lm_head.weight")).item<float>(), 0.0f);
  // Both rows are in the registries.
  auto model = VLMTypeRegistry::shared().createModel(tinyUnifiedConfig().dump(), "gemma4_unified");
  EXPECT_NE(dynamic_cast<Gemma4Unified*>(model.get()), nullptr);
  auto processor = VLMProcessorTypeRegistry::shared().createModel("{}", "Gemma4UnifiedProcessor", VisionTokenizer::make());
  EXPECT_NE(dynamic_cast<Gemma4UnifiedProcessor*>(processor.get()), nullptr);
}

// transformers' unified Gemma 4 on tiny checkpoints as transformers saves them
// (fixtures/make_gemma4_unified_reference.py), built through the vision-language table: the logits
// of a prompt with four patch rows and a padding row (a run longer than the sliding window of 3)
// and a clip of two real sound rows and a padding one, with the picture's run seen both ways
// ("vision") and causally (a written null).
TEST(Gemma4Unified, MediaLogitsAreThePublishedModels) {
  const json fixture = publishedFixture("gemma4-unified-reference.json");
  for (const char* name : {"bidirectional", "causal"}) {
    SCOPED_TRACE(name);
    const json& reference = fixture[name];
    // Catching inside the loop turns an exception into a failure under the current trace name, so
    // the other case still runs.
    try {
      auto model = publishedFormulaModel(reference, "gemma4_unified");
      const auto positions = reference["positions"].get<std::vector<std::vector<std::int32_t>>>();
      // The reference stores one pair per patch, while the array takes flat data laid out as {1,
      // patches, 2}. Padding rows are included, so the patch count here is that of rows, not of
      // image tokens.
      std::vector<std::int32_t> flat;
      for (const auto& p : positions) flat.insert(flat.end(), p.begin(), p.end());
      const auto patches = std::int64_t(positions.size()), patchDim = reference["patch_dim"].get<std::int64_t>();
      std::vector<bool> sound = reference["sound_mask"].get<std::vector<bool>>();
      // std::vector<bool> packs its bits and has no plain element storage, so the mask is widened
      // to bytes before the boolean array is made from it.
      std::vector<std::uint8_t> soundMask(sound.begin(), sound.end());
      const auto frames = std::int64_t(sound.size());
      const LMInput input(
          publishedPrompt(reference),
          LMInput::ProcessedImage{Array(formulaValues("patches", patches * patchDim, 0.5), {1, patches, patchDim}),
                                  Array(flat, {1, patches, 2})},
          std::nullopt,
          LMInput::ProcessedAudio(Array(formulaValues("sound", frames * 8), {1, frames, 8}),
                                  Array(soundMask, {1, frames}, tensor::bool_)));
      expectPublishedPromptLogits(*model, input, reference);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

} // namespace

// Defined outside the unnamed namespace so that other test files can link to it. The checkpoint
// has its own file name and so does not overwrite the one used by the decoding test.
testing::PictureCase testing::gemma4UnifiedPictureCase() {
  writeRandomCheckpoint(maker(), "unified-picture.safetensors", 4);
  auto model = std::dynamic_pointer_cast<Gemma4Unified>(loadCheckpoint(maker(), "unified-picture.safetensors"));
  return {model, patchPrompt(*model, 3)};
}

// Sound alone: three frames of features, two of them valid, for two audio tokens.
testing::PictureCase testing::gemma4UnifiedAudioCase() {
  writeRandomCheckpoint(maker(), "unified-audio.safetensors", 5);
  auto model = std::dynamic_pointer_cast<Gemma4Unified>(loadCheckpoint(maker(), "unified-audio.safetensors"));
  const auto token = int32_t(*model->config.audioTokenId);
  LMInput input(LMInput::Text{Array(std::vector<int32_t>{10, token, token, 11, 12, 13}, {1, 6}), std::nullopt});
  // The features are drawn with an explicit key, so they don't depend on how much of the global
  // random state earlier tests have used. The mask keeps two of the three frames, matching the two
  // audio tokens in the prompt.
  input.audio = LMInput::ProcessedAudio(tensor::random::normal({1, 3, 16}, tensor::float32, 0.0f, 1.0f, tensor::random::key(6)),
                                        Array(std::vector<uint8_t>{1, 1, 0}, {1, 3}, tensor::bool_));
  return {model, input, true};
}

} // namespace pellucor

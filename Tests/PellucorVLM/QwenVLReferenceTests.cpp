// Qwen2-VL, Qwen2.5-VL, GLM-OCR, Ziro Ririzev, Qwen3-VL and Qwen 3.5 (each with and without
// experts) against transformers on tiny checkpoints laid out as transformers 5 saves them, read
// from the config.json it writes (fixtures/make_qwenvl_reference.py): a prompt without pictures,
// one with a picture run in one pass and as a chunked prefill, then one decoded token, one with two
// pictures and one with a video before a picture.
#include "PellucorVLM/QwenVL.h"
#include "PellucorVLM/VLMTypeRegistry.h"

#include "PellucorCommon/Generation/PreparedInputSplitting.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

// How far the logits are from the reference rows: the logits cover the prompt's last positions
// (all of them, the last one only, or those of a later turn), compared with the same rows.
float distance(const Array& logits, const json& rows) {
  const std::vector<float> got = logits.asType(tensor::float32).toVector<float>();
  const auto n = std::min<std::int64_t>(logits.shape(1), std::int64_t(rows.size()));
  return maxAbsDifference(got, json(std::vector<json>(rows.end() - n, rows.end())));
}

TEST(QwenVLFamilies, PictureLogitsAreThePublishedModels) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/qwenvl-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json reference = json::parse(file);
  const auto ids = reference["ids"].get<std::vector<std::int32_t>>();
  const auto grid = reference["grid"].get<std::vector<std::int64_t>>();
  const auto length = std::int64_t(ids.size());
  const Array next(std::vector<std::int32_t>{reference["next"].get<std::int32_t>()}, {1, 1});
  for (const json& family : reference["families"]) {
    SCOPED_TRACE(family["name"].get<std::string>());
    try {
      const json& config = family["config"];
      auto model = VLMTypeRegistry::shared().createModel(config.dump(), config["model_type"].get<std::string>());
      applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(formulaCheckpoint(family["tensors"]), {}, {})), *model);
      const json& vision = config["vision_config"];
      const std::int64_t temporal = vision.contains("patch_temporal") ? vision["patch_temporal"].get<std::int64_t>()
                                                                      : vision["temporal_patch_size"].get<std::int64_t>();
      const std::int64_t width = vision.value("in_channels", 3) * temporal * vision["patch_size"].get<std::int64_t>() *
                                 vision["patch_size"].get<std::int64_t>();
      const std::int64_t rows = grid[0] * grid[1] * grid[2];
      const LMInput input(LMInput::Text{Array(ids, {1, length}), std::nullopt},
                          LMInput::ProcessedImage{Array(formulaValues("pixels", rows * width), {rows, width}),
                                                  std::nullopt, std::vector<THW>{THW(grid[0], grid[1], grid[2])}});
      const auto textIds = reference["text_ids"].get<std::vector<std::int32_t>>();
      auto textCaches = model->newCache(GenerateParameters());
      PrepareResult text = model->prepare(LMInput(LMInput::Text{Array(textIds, {1, std::int64_t(textIds.size())}), std::nullopt}),
                                          textCaches, std::nullopt, PrefillParameters());
      ASSERT_TRUE(text.logits);
      EXPECT_LT(distance(text.logits->logits, family["text_logits"]), 2e-4f) << "without a picture";
      // One pass gives every row of the prompt; a prefill in chunks of 4 (which cut the picture)
      // gives the last, and the decoded token continues from the rope delta it leaves.
      for (const std::int64_t step : {512, 4}) {
        SCOPED_TRACE("prefill step " + std::to_string(step));
        auto caches = model->newCache(GenerateParameters());
        PrepareResult prompt = model->prepare(input, caches, std::nullopt, PrefillParameters(step, PrefillParameters::Chunking::remainder));
        ASSERT_TRUE(prompt.logits);
        EXPECT_LT(distance(prompt.logits->logits, family["logits"]), 2e-4f);
        const Array following =
            model->forward(LMInput::Text{next, std::nullopt}, caches, prompt.logits->state).logits;
        EXPECT_LT(maxAbsDifference(following.asType(tensor::float32).toVector<float>(),
                                   json::array({family["next_logits"]})),
                  2e-4f);
      }
      // Two pictures of different shapes in one prompt: each keeps its own windows, frames and
      // positions, the second's position embeddings resampled to its own grid.
      std::vector<THW> grids;
      std::int64_t pictureRows = 0;
      for (const auto& g : reference["grids"]) {
        grids.emplace_back(g[0].get<std::int64_t>(), g[1].get<std::int64_t>(), g[2].get<std::int64_t>());
        pictureRows += grids.back().product();
      }
      const auto picturesIds = reference["pictures_ids"].get<std::vector<std::int32_t>>();
      const LMInput pictures(
          LMInput::Text{Array(picturesIds, {1, std::int64_t(picturesIds.size())}), std::nullopt},
          LMInput::ProcessedImage{Array(formulaValues("pixels", pictureRows * width), {pictureRows, width}),
                                  std::nullopt, grids});
      auto pictureCaches = model->newCache(GenerateParameters());
      const Array picturesLogits = model->prepare(pictures, pictureCaches, std::nullopt, PrefillParameters()).logits->logits;
      EXPECT_LT(distance(picturesLogits, family["pictures_logits"]), 2e-4f) << "two pictures";
      // The same prompt as a later turn: the prompt through the first picture is cached, and the
      // rest, split off as the chat session splits it (Qwen3-VL MoE, which the session does not
      // split, as an embedding program may), continues on the warm cache.
      const auto* splitting = dynamic_cast<const PreparedInputSplitting*>(model.get());
      if (splitting || config["model_type"] == "qwen3_vl_moe") {
        const std::int64_t cut = reference["pictures_cut"], firstRows = grids.front().product();
        const LMInput cached(
            LMInput::Text{Array(std::vector<std::int32_t>(picturesIds.begin(), picturesIds.begin() + cut), {1, cut}),
                          std::nullopt},
            LMInput::ProcessedImage{Array(formulaValues("pixels", firstRows * width), {firstRows, width}),
                                    std::nullopt, std::vector<THW>{grids.front()}});
        auto turnCaches = model->newCache(GenerateParameters());
        const PrepareResult first = model->prepare(cached, turnCaches, std::nullopt, PrefillParameters());
        const std::optional<LMInput> rest =
            splitting ? splitting->splitPreparedInput(pictures, cut)
                      : QwenVL::splitPreparedInput(pictures, cut, config["image_token_id"], config["video_token_id"],
                                                   vision["spatial_merge_size"]);
        ASSERT_TRUE(rest);
        const PrepareResult second = model->prepare(*rest, turnCaches, first.logits->state, PrefillParameters());
        EXPECT_LT(distance(second.logits->logits, family["pictures_logits"]), 2e-4f) << "the second picture in a later turn";
      }
      // A video of two temporal groups before a picture, its pads taking the video's rows and its
      // time positions the published spacing (Qwen3-VL and Qwen 3.5: each group written apart).
      if (family.contains("video_logits")) {
        const auto g = reference["video_grid"].get<std::vector<std::int64_t>>();
        const std::int64_t videoRows = g[0] * g[1] * g[2];
        const auto videoIds = family.value("video_ids", reference["video_ids"]).get<std::vector<std::int32_t>>();
        const LMInput video(
            LMInput::Text{Array(videoIds, {1, std::int64_t(videoIds.size())}), std::nullopt},
            LMInput::ProcessedImage{Array(formulaValues("pixels", rows * width), {rows, width}), std::nullopt,
                                    std::vector<THW>{THW(grid[0], grid[1], grid[2])}},
            LMInput::ProcessedVideo{Array(formulaValues("video", videoRows * width), {videoRows, width}), std::nullopt,
                                    std::vector<THW>{THW(g[0], g[1], g[2])},
                                    std::vector<double>{reference["video_seconds"].get<double>()}});
        auto videoCaches = model->newCache(GenerateParameters());
        const Array videoLogits = model->prepare(video, videoCaches, std::nullopt, PrefillParameters()).logits->logits;
        EXPECT_LT(distance(videoLogits, family["video_logits"]), 2e-4f)
            << "a video before a picture";
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

} // namespace
} // namespace pellucor

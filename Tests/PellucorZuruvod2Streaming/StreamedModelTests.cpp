// A whole Zuruvod2 model whose routed experts stream from the safetensors shards of its own
// folder, against the same checkpoint with resident experts.
#include "StreamedFolderSupport.h"

#include "PellucorZuruvod2/Streaming/Zuruvod2ExpertStreamer.h"
#include "PellucorZuruvod2/Zuruvod2StreamingError.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace pellucor;
using pellucor::testing::StreamedFolder;
using pellucor::testing::writeStreamedFolder;
using tensor::Array;
namespace fs = std::filesystem;

// Builds a model whose routed experts come only from the shards in `f.dir`. The streamer is
// created first and handed to the constructor, and the checkpoint carries `f.dense` alone, because
// the model refuses expert tensors while it streams. `chunk` is the prefill chunk size; four keeps
// an eighty-token prompt running through many chunks.
std::shared_ptr<Zuruvod2> streamedModel(const StreamedFolder& f, int64_t slots, int64_t chunk = 4) {
  auto configuration = Zuruvod2Configuration::decode(pellucor::testing::zuruvodConfig());
  auto streamer = Zuruvod2ExpertStreamer::create(configuration.textConfiguration,
                                                 Zuruvod2StreamingConfig(f.dir, slots, Zuruvod2EvictionPolicy::sharedSLRU,
                                                                         chunk, 2));
  // `configuration` is moved from here, so the streamer above has to be created from its text part
  // first.
  auto model = std::make_shared<Zuruvod2>(std::move(configuration), streamer);
  applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(f.dense, {}, {})), *model);
  return model;
}

// Runs the whole prompt and returns its logits. `caches` is filled on the way, so later
// `stepLogits` calls with the same vector continue from this prompt.
Array promptLogits(Zuruvod2& model, const Array& ids, std::vector<KVCachePtr>& caches) {
  PrepareResult r = model.prepare(LMInput(LMInput::Text{ids, std::nullopt}), caches, PrefillParameters());
  return r.logits->logits;
}

// Decodes one token, given as a batch of one row and one column. A failed expert read does not
// throw from here; it is recorded and has to be fetched with `consumeStreamingError`.
Array stepLogits(Zuruvod2& model, int32_t token, std::vector<KVCachePtr>& caches) {
  return model.forward(LMInput::Text{Array(std::vector<int32_t>{token}, {1, 1}, tensor::int32), std::nullopt}, caches)
      .logits;
}

TEST(Zuruvod2StreamedModel, SameLogitsAsResidentExpertsForPromptAndDecoding) {
  for (auto mode : {tensor::QuantizationMode::nvfp4, tensor::QuantizationMode::affine}) {
    SCOPED_TRACE(int(mode));
    // The mode is part of the name so that the two passes use different folders.
    auto folder = writeStreamedFolder("streamed-model-" + std::to_string(int(mode)), mode);
    auto resident = pellucor::testing::loadZuruvod(folder.weights);
    // Two slots per layer for four experts routed two at a time: decoding evicts all along.
    auto streamed = streamedModel(folder, 2);
    ASSERT_TRUE(streamed->isStreamingExpertsActive());
    Array ids = pellucor::testing::decoderTestTokens(80);
    // Each model advances its own caches, so both must see the same prompt and the same tokens in
    // the same order for the comparison to hold.
    auto residentCaches = resident->newCache(GenerateParameters());
    auto streamedCaches = streamed->newCache(GenerateParameters());
    Array want = promptLogits(*resident, ids, residentCaches);
    EXPECT_LT(pellucor::testing::maxAbsDiff(promptLogits(*streamed, ids, streamedCaches), want), 2e-4f);
    // The tokens are fixed instead of picked from the logits, so a small numeric difference cannot
    // send the two models down different texts. Token 5 comes twice, the second time after four
    // other tokens.
    for (int32_t token : {5, 17, 42, 9, 63, 5}) {
      Array expected = stepLogits(*resident, token, residentCaches);
      EXPECT_LT(pellucor::testing::maxAbsDiff(stepLogits(*streamed, token, streamedCaches), expected), 2e-4f) << token;
    }
    // Polled before the counters are read: a step that failed to read would have returned logits
    // all the same.
    EXPECT_FALSE(streamed->consumeStreamingError());
    // The cast is unchecked and holds because `streamedModel` installed this very type.
    auto& streamer = static_cast<Zuruvod2ExpertStreamer&>(*streamed->expertStreamer);
    auto stats = streamer.stats();
    EXPECT_GT(stats.cacheMisses, 0);
    EXPECT_GT(stats.bytesRead, 0u);
    // The model hands out the same snapshot; a resident model has none.
    EXPECT_EQ(streamed->streamingStats(), std::optional(stats));
    EXPECT_FALSE(resident->streamingStats());
    // The staging buffer of the prompt was given back after it.
    EXPECT_FALSE(streamer.hasStagingState());
    // Comes last among the streaming checks, since the streamer can read no more experts after it.
    streamed->releaseStreamingResources();
    // A closed streamer fails the next step through the recorded error, not a crash.
    stepLogits(*streamed, 3, streamedCaches);
    EXPECT_TRUE(streamed->consumeStreamingError());
  }
}

TEST(Zuruvod2StreamedModel, TruncatedShardFailsThePromptAndTheNextPoll) {
  auto folder = writeStreamedFolder("streamed-truncated", tensor::QuantizationMode::nvfp4);
  auto streamed = streamedModel(folder, 2);
  // The cut comes after the streamer exists and the dense weights are loaded, so setup succeeds
  // and only later expert reads meet the shortened file. This shard holds the experts from layer 2
  // on; the first shard stays whole.
  fs::resize_file(folder.expertShard, fs::file_size(folder.expertShard) / 2);
  Array ids = pellucor::testing::decoderTestTokens(80);
  auto caches = streamed->newCache(GenerateParameters());
  try {
    promptLogits(*streamed, ids, caches);
    ADD_FAILURE() << "the prompt did not fail";
  } catch (const Zuruvod2StreamingError& e) {
    // Either kind is accepted for a read past the cut.
    EXPECT_TRUE(e.kind() == Zuruvod2StreamingError::Kind::shortRead ||
                e.kind() == Zuruvod2StreamingError::Kind::ioError)
        << e.what();
  }
  // Taking the error cleared it; decoding steps record it again for the engine's poll.
  EXPECT_FALSE(streamed->consumeStreamingError());
  // New caches, so that nothing the failed prompt left behind reaches this step.
  caches = streamed->newCache(GenerateParameters());
  Array logits = stepLogits(*streamed, 5, caches);
  // Unlike the prompt, the step returns normally with finite logits, so the logits alone do not
  // reveal the failed read.
  EXPECT_TRUE(tensor::all(tensor::isfinite(logits)).item<bool>());
  auto error = streamed->consumeStreamingError();
  // Must stop the test on null, because rethrowing an empty exception pointer is undefined.
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), Zuruvod2StreamingError);
  EXPECT_FALSE(streamed->consumeStreamingError());
}

TEST(Zuruvod2StreamedModel, ResidentExpertTensorsAreRefusedWhileStreaming) {
  auto folder = writeStreamedFolder("streamed-resident", tensor::QuantizationMode::nvfp4);
  auto configuration = Zuruvod2Configuration::decode(pellucor::testing::zuruvodConfig());
  auto model = std::make_shared<Zuruvod2>(
      configuration, Zuruvod2ExpertStreamer::create(configuration.textConfiguration,
                                                    Zuruvod2StreamingConfig(folder.dir, 2)));
  // One expert tensor of layer 3 is put back among the dense weights. A single stray one is enough
  // to be refused, and the error counts it: hence the 1 below.
  tensor::nn::ArrayMap withOne = folder.dense;
  withOne["language_model.layers.3.mlp.experts.down_proj.scales"] =
      folder.weights.at("language_model.layers.3.mlp.experts.down_proj.scales");
  try {
    model->prepareCheckpoint(ModelCheckpoint(withOne, {}, {}));
    ADD_FAILURE() << "resident experts were taken";
  } catch (const Zuruvod2StreamingError& e) {
    EXPECT_EQ(e, Zuruvod2StreamingError::unexpectedResidentExperts(1));
    EXPECT_STREQ(e.what(), "Fail-closed guard: 1 resident expert tensor(s) bypassed excludedCheckpointNamespaces.");
  }
}

} // namespace

// The in-memory engine runs a Zuruvod2 model with its routed experts streamed from the SSD: the
// load gate carries the streaming configuration to the model's creator, which builds the expert
// streamer over the folder's shards.
#include "../PellucorZuruvod2Streaming/StreamedFolderSupport.h"
#include "Engine/MLXEngine.h"
#include "PellucorCommon/Utilities/Uuid.h"
#include "PellucorZuruvod2/Zuruvod2.h"
#include "Tensor/Memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace brindle {
namespace {

namespace fs = std::filesystem;
using StreamedZuruvodEngineRole = EngineMessage::Role;

std::shared_ptr<MLXEngine> zuruvodEngine(const fs::path& dir, std::optional<StreamedMoERuntimeSettings> settings) {
    CatalogModel model;
    model.id = "test/zuruvod-streamed";
    model.displayName = "Zuruvod streamed";
    model.ctxTokens = 4096;
    if (settings) model.backend = CatalogModel::Backend::mlxStreamed;
    MLXEngine::Environment environment;
    environment.localModelDirectory = [dir](const std::string&) -> std::optional<fs::path> { return dir; };
    return MLXEngine::make(model, settings, environment);
}

struct Answer {
    std::string text;
    std::optional<std::string> failure;
};

// The first `words` answer deltas of a greedy turn (the random model may never stop by itself).
Answer firstWords(MLXEngine& engine, int words = 8) {
    auto stream = engine.stream({{StreamedZuruvodEngineRole::user, "hello hello user", {}}}, "", 0.0, pellucor::Uuid::random());
    Answer answer;
    int count = 0;
    try {
        while (auto event = stream.next()) {
            if (auto* delta = event->as<EngineEvent::Delta>()) {
                answer.text += delta->text;
                if (++count == words) break;
            }
        }
    } catch (const EngineError& e) {
        answer.failure = e.what();
    }
    stream.cancel();
    return answer;
}

TEST(MLXEngineStreamedZuruvod, StreamedExpertsAnswerLikeResidentOnesAndSurviveATruncatedShard) {
    auto folder = pellucor::testing::writeStreamedFolder("engine-streamed-zuruvod", tensor::QuantizationMode::nvfp4);

    auto resident = zuruvodEngine(folder.dir, std::nullopt);
    resident->load({});
    const Answer expected = firstWords(*resident);
    EXPECT_FALSE(resident->streamingStats());
    resident->unload();
    ASSERT_FALSE(expected.failure) << *expected.failure;
    ASSERT_FALSE(expected.text.empty());

    // The streamed load lowers the buffer-cache limit while the model is loaded.
    auto streamed = zuruvodEngine(folder.dir, StreamedMoERuntimeSettings(4096, 8));
    streamed->load({});
    ASSERT_TRUE(streamed->isLoaded());
    EXPECT_EQ(tensor::cacheLimit(), std::size_t(64) << 20);
    Answer got = firstWords(*streamed);
    ASSERT_FALSE(got.failure) << *got.failure;
    EXPECT_EQ(got.text, expected.text);
    // The streamer's counters reach the engine while the model is loaded.
    auto stats = streamed->streamingStats();
    ASSERT_TRUE(stats);
    EXPECT_GT(stats->totalRequests, 0);
    EXPECT_GT(stats->bytesRead, 0u);
    EXPECT_GT(stats->residentSlotBytes, 0u);

    streamed->unload();
    EXPECT_FALSE(streamed->streamingStats());

    // Half the expert shard gone after the load: the turn fails with the streaming error, the
    // engine stays loaded and answers as before once the file is whole again.
    std::string bytes;
    {
        std::ifstream in(folder.expertShard, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    streamed->load({});
    fs::resize_file(folder.expertShard, bytes.size() / 2);
    Answer broken = firstWords(*streamed);
    ASSERT_TRUE(broken.failure);
    EXPECT_NE(broken.failure->find("Unexpected EOF while reading expert weights from SSD"), std::string::npos)
        << *broken.failure;
    EXPECT_TRUE(streamed->isLoaded());
    std::ofstream(folder.expertShard, std::ios::binary | std::ios::trunc) << bytes;
    Answer again = firstWords(*streamed);
    ASSERT_FALSE(again.failure) << *again.failure;
    EXPECT_EQ(again.text, expected.text);
    streamed->unload();
    EXPECT_EQ(tensor::cacheLimit(), 0u);

    // A shard already cut when the model loads: the expert index refuses it and the load fails.
    fs::resize_file(folder.expertShard, bytes.size() / 2);
    try {
        streamed->load({});
        ADD_FAILURE() << "loaded over a cut shard";
    } catch (const EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("exceeds the size of model-00002-of-00002.safetensors"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(streamed->isLoaded());
}

} // namespace
} // namespace brindle

// Turns with images on the SSD-streamed engine: a tiny Gemma-shaped Tarnel model with a tiny
// vision companion beside it (a test-only tower configuration), the image encoded through a
// temporary file and prefilled in the prompt's image span, and the errors of a broken image and of
// a pack without a companion.

#include "StreamedEngineTestSupport.h"

#include "../Skerrow/VisionCompanionFixture.h"
#include "../Skerrow/VisionImageFixtures.cpp" // the image writers, not part of this suite's sources

#include "PellucorCommon/Utilities/CancellationError.h"
#include "Skerrow/Vision/MultimodalPromptRenderer.h"
#include "Skerrow/Vision/VisionConfig.h"
#include "Skerrow/Vision/MultimodalPrefillInput.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <utility>

namespace brindle::testing {
namespace {

namespace renderer = skerrow::MultimodalPromptRenderer;

// The tiny model with a source identity (which a companion is matched against) and a tokenizer
// that knows the image placeholder.
TinyStreamedModel writeImageModel(const std::string& base) {
    TinyStreamedModel out;
    const std::string dir = base + "/tiny.tarnel";
    out.model = skerrow::testing::writeTinyModel(
        dir, 8, [](skerrow::TarnelManifestV1& m) { m.sourceSnapshotHash = "snap-text"; });
    out.directory = dir;
    out.vocab = tinyStreamedVocab();
    std::string json = wordsFirstTokenizerJson(out.vocab);
    json.insert(json.find('[') + 1,
                R"({"id":258880,"content":"<|image|>","special":true,"lstrip":false,"rstrip":false,)"
                R"("normalized":false,"single_word":false},)");
    json.insert(json.find("\"vocab\":{") + 9, R"("<|image|>":258880,)");
    skerrow::testing::writeFile(dir + "/tokenizer/tokenizer.json", json);
    skerrow::testing::writeFile(dir + "/tokenizer/tokenizer_config.json", out.vocab.configJson);
    out.arch = out.model.pack.arch;
    return out;
}

std::string companionDirectory(const TinyStreamedModel& m) {
    return (m.directory.parent_path() / "tiny.vision.tarnel").string();
}

void writeTinyCompanion(const TinyStreamedModel& m) {
    const auto config = skerrow::visionfixture::tinyConfig();
    skerrow::visionfixture::writeCompanion(
        companionDirectory(m), skerrow::visionfixture::makeWeights(config, config.numLayers), "snap-text",
        skerrow::Sha256Verifier::hashFile((m.directory / "manifest.json").string()));
}

std::vector<std::uint8_t> photo(std::uint8_t shade) {
    std::vector<std::uint8_t> rgba(24 * 16 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(shade + (i * 7) % 50);
    return skerrow::testing::encodeJPEG(rgba, 24, 16);
}

EngineMessage withImage(const std::string& text, std::vector<std::uint8_t> image) {
    auto m = EngineMessage::user(text);
    m.images.push_back(std::move(image));
    return m;
}

std::vector<std::int32_t> heldTokens(const StreamedMoEEngine& engine) {
    auto cache = engine.session()->kvCache();
    return cache ? cache->kvTokenIDs : std::vector<std::int32_t>{};
}

// The length of the first run of image positions between its markers, or -1.
std::int64_t imageSpan(const std::vector<std::int32_t>& tokens) {
    const auto begin = std::find(tokens.begin(), tokens.end(), renderer::beginImageTokenID);
    if (begin == tokens.end()) return -1;
    const auto end = std::find(begin, tokens.end(), renderer::endImageTokenID);
    if (end == tokens.end()) return -1;
    if (!std::all_of(begin + 1, end, [](std::int32_t t) { return t == renderer::imageTokenID; })) return -1;
    return end - begin - 1;
}

// The engine's own runner, except that the image markers, which lie outside the tiny model's
// vocabulary, are looked up as two of its words; everything else goes through unchanged.
class MarkerMappingRunner : public skerrow::ContinuableLogitProducer,
                            public skerrow::ContextWindowReporting,
                            public skerrow::ChunkedPrefillRunner,
                            public skerrow::MultimodalPrefillRunner,
                            public CancellablePrefill,
                            public PrefixKeepingLogitProducer {
public:
    explicit MarkerMappingRunner(std::shared_ptr<skerrow::ContinuableLogitProducer> inner)
        : inner_(std::move(inner)), adapter_(dynamic_cast<StreamedRunnerAdapter*>(inner_.get())),
          keeping_(dynamic_cast<PrefixKeepingLogitProducer*>(inner_.get())) {
        if (!adapter_ || !keeping_) throw std::logic_error("expected the Gemma 4 runner");
    }
    void reset() override { inner_->reset(); }
    void produce(std::int32_t token, std::int64_t position, skerrow::LogitBuffer& into) override {
        inner_->produce(token, position, into);
        scriptLogits(into);
        keep(into);
    }
    std::int64_t continuationPosition() const override { return inner_->continuationPosition(); }
    void prepareForContinuation(std::int64_t p) override { inner_->prepareForContinuation(p); }
    std::int64_t maxContext() const override { return adapter_->maxContext(); }
    skerrow::PrefillResult prefillChunked(std::span<const std::int32_t> tokens, std::int64_t start,
                                          skerrow::PrefillOutputMode mode, const skerrow::PrefillRuntimeConfig& config,
                                          skerrow::LogitBuffer& into,
                                          const std::function<void(std::int64_t)>& onProgress) override {
        return adapter_->prefillChunked(tokens, start, mode, config, into, onProgress);
    }
    skerrow::PrefillResult prefillMultimodal(const skerrow::MultimodalPrefillInput& input, std::int64_t start,
                                             skerrow::PrefillOutputMode mode,
                                             const skerrow::PrefillRuntimeConfig& config, skerrow::LogitBuffer& into,
                                             const std::function<void(std::int64_t)>& onProgress) override {
        auto embedding = input.embeddingTokenIDs();
        for (auto& id : embedding) {
            if (id == renderer::beginImageTokenID) id = 1;
            if (id == renderer::endImageTokenID) id = 2;
        }
        ++multimodalPrefills;
        const skerrow::MultimodalPrefillInput mapped(input.effectiveTokenIDs(), std::move(embedding),
                                                     input.imageSpans());
        auto result = adapter_->prefillMultimodal(mapped, start, mode, config, into, [&](std::int64_t done) {
            if (onProgress) onProgress(done);
            if (auto report = std::exchange(onFirstReport, {})) report();
        });
        step_ = 0;
        scriptLogits(into);
        keep(into);
        return result;
    }
    void setCancellation(std::stop_token token) override { adapter_->setCancellation(std::move(token)); }
    std::int64_t maxRewindDistance() const override { return keeping_->maxRewindDistance(); }

    static inline std::atomic<int> multimodalPrefills{0};
    // When set, the reply after an image prompt is these tokens, one per step, in place of what
    // the random weights pick.
    std::vector<std::int32_t> script;
    // Runs at the first report of the next image prompt's prefill.
    std::function<void()> onFirstReport;
    // Every logit row given out, in order.
    std::vector<std::vector<std::uint16_t>> seen;

private:
    void keep(const skerrow::LogitBuffer& into) {
        const auto* p = into.at<std::uint16_t>(0);
        seen.emplace_back(p, p + into.length() / 2);
    }
    void scriptLogits(skerrow::LogitBuffer& into) {
        if (script.empty()) return;
        std::span<std::uint16_t> logits(into.at<std::uint16_t>(0), into.length() / 2);
        std::fill(logits.begin(), logits.end(), skerrow::floatToHalf(0.0f));
        logits[static_cast<std::size_t>(script[std::min(step_++, script.size() - 1)])] = skerrow::floatToHalf(8.0f);
    }
    std::size_t step_ = 0;
    std::shared_ptr<skerrow::ContinuableLogitProducer> inner_;
    StreamedRunnerAdapter* adapter_;
    PrefixKeepingLogitProducer* keeping_;
};

// Points the temporary directory at a folder of the test and checks it is left empty.
class StreamedMoEImage : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) savedTemp_ = old;
        base_ = skerrow::testing::scratchDir();
        temp_ = base_ + "/tmp";
        std::filesystem::create_directories(temp_);
        ::setenv("TMPDIR", temp_.c_str(), 1);
    }
    void TearDown() override {
        if (savedTemp_) ::setenv("TMPDIR", savedTemp_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    std::vector<std::string> leftInTemp() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(temp_)) names.push_back(e.path().filename().string());
        return names;
    }
    std::shared_ptr<StreamedMoEEngine> loaded(const TinyStreamedModel& m, std::int64_t replyCap = 4,
                                              bool thinking = false, std::vector<std::int32_t> script = {}) {
        auto knobs = std::make_shared<StreamedKnobs>();
        knobs->replyCap = replyCap;
        knobs->thinking = thinking;
        auto env = tinyEnvironment(m, knobs);
        env.visionConfig = std::make_shared<skerrow::VisionConfig>(skerrow::visionfixture::tinyConfig());
        env.makeRunner = [this, script](StreamedMoEArchitecture a, const skerrow::Model& model,
                                        const std::shared_ptr<skerrow::MetalContext>& context, std::int64_t maxContext,
                                        const skerrow::RuntimeConfiguration& configuration) {
            auto runner =
                std::make_shared<MarkerMappingRunner>(makeStreamedRunner(a, model, context, maxContext, configuration));
            runner->script = script;
            made_ = runner;
            return runner;
        };
        auto engine = StreamedMoEEngine::make(streamedEntry(), m.directory, {}, std::move(env));
        engine->load({});
        return engine;
    }

    std::string base_, temp_;
    std::optional<std::string> savedTemp_;
    // The runner of the newest load.
    std::shared_ptr<MarkerMappingRunner> made_;
};

TEST_F(StreamedMoEImage, ATurnWithAnImagePrefillsItsSpanAndAnswers) {
    auto m = writeImageModel(base_);
    writeTinyCompanion(m);
    auto engine = loaded(m);

    const int prefillsBefore = MarkerMappingRunner::multimodalPrefills;
    auto turn = runTurn(*engine, {withImage("hello", photo(40))}, pellucor::Uuid::random());
    ASSERT_FALSE(turn.error) << turn.errorText();
    EXPECT_EQ(MarkerMappingRunner::multimodalPrefills, prefillsBefore + 1);
    // The tower stays open with the load: the next image turns need no companion on disk.
    std::filesystem::remove_all(companionDirectory(m));
    ASSERT_FALSE(turn.prefills.empty());
    EXPECT_TRUE(turn.events.front().is<EngineEvent::Prefill>());
    ASSERT_TRUE(turn.completed);
    EXPECT_TRUE(turn.events.back().is<EngineEvent::Completed>());
    const auto report = *engine->session()->lastTurn();
    EXPECT_EQ(turn.prefills.back().done, report.promptTokens);
    EXPECT_EQ(report.cachedPromptTokens, 0);
    EXPECT_EQ(report.newTokens, 4);

    // The runner holds the prompt with the image's soft tokens between the markers.
    const auto withPicture = heldTokens(*engine);
    const std::int64_t span = imageSpan(withPicture);
    EXPECT_GT(span, 0);
    EXPECT_LE(span, skerrow::MultimodalPrefillInput::maximumSpanTokens);

    // The same turn without the image holds no span and a shorter prompt.
    auto plain = runTurn(*engine, {EngineMessage::user("hello")}, pellucor::Uuid::random());
    ASSERT_FALSE(plain.error) << plain.errorText();
    const auto withoutPicture = heldTokens(*engine);
    EXPECT_EQ(imageSpan(withoutPicture), -1);
    EXPECT_NE(withPicture, withoutPicture);
    EXPECT_GT(report.promptTokens, engine->session()->lastTurn()->promptTokens);

    // A second image turn after the same load, in the same conversation, starts afresh.
    const auto id = pellucor::Uuid::random();
    auto first = runTurn(*engine, {withImage("hello", photo(120))}, id);
    ASSERT_FALSE(first.error) << first.errorText();
    auto again = runTurn(*engine, {withImage("hello", photo(120))}, id);
    ASSERT_FALSE(again.error) << again.errorText();
    EXPECT_EQ(engine->session()->lastTurn()->cachedPromptTokens, 0);

    // Two images without text, after an earlier message with one: three spans in order.
    auto both = withImage("", photo(10));
    both.images.push_back(photo(200));
    auto three = runTurn(*engine, {withImage("hello", photo(60)), EngineMessage::assistant("more"), both}, id);
    ASSERT_FALSE(three.error) << three.errorText();
    const auto held = heldTokens(*engine);
    EXPECT_EQ(std::count(held.begin(), held.end(), renderer::beginImageTokenID), 3);
    EXPECT_EQ(std::count(held.begin(), held.end(), renderer::endImageTokenID), 3);
    EXPECT_TRUE(leftInTemp().empty());
}

// An image prompt is rendered by the chat template, which opens no reasoning: with thinking
// switched on the reply is still answer text as it streams, not reasoning reclassified at the end.
TEST_F(StreamedMoEImage, AnImageTurnIsAnswerTextWithThinkingOn) {
    auto m = writeImageModel(base_);
    writeTinyCompanion(m);
    auto word = [&](const std::string& w) {
        return static_cast<std::int32_t>(std::find(m.vocab.pieces.begin(), m.vocab.pieces.end(), w) - m.vocab.pieces.begin());
    };
    auto engine = loaded(m, 3, true, {word("hello"), word("again"), word("more")});
    auto turn = runTurn(*engine, {withImage("hello", photo(40))}, pellucor::Uuid::random());
    ASSERT_FALSE(turn.error) << turn.errorText();
    std::size_t deltas = 0;
    for (const auto& event : turn.events) {
        EXPECT_FALSE(event.is<EngineEvent::ThinkingDelta>());
        EXPECT_FALSE(event.is<EngineEvent::ThinkingReclassified>());
        deltas += event.is<EngineEvent::Delta>();
    }
    EXPECT_EQ(deltas, 3u);
}

// A turn stopped while the runner reads its image's prompt: the next turn of the chat gives the
// logits a fresh session gives the same history, bit for bit.
TEST_F(StreamedMoEImage, AnImagePromptStoppedWhileReadLeavesTheNextTurnTheLogitsOfAFreshSession) {
    auto m = writeImageModel(base_);
    writeTinyCompanion(m);
    auto engine = loaded(m);
    auto stoppedRunner = made_;
    const auto conversation = pellucor::Uuid::random();
    std::vector<EngineMessage> history = {withImage("hello", photo(40))};
    std::stop_source stop;
    bool reported = false;
    stoppedRunner->onFirstReport = [&] {
        reported = true;
        stop.request_stop();
    };
    EXPECT_THROW(engine->session()->generate(history, "Be brief.", 0, conversation, [](EngineEvent) {}, stop.get_token()),
                 pellucor::CancellationError);
    ASSERT_TRUE(reported);
    history.push_back(EngineMessage::assistant(""));
    history.push_back(EngineMessage::user("more"));
    stoppedRunner->seen.clear();
    engine->session()->generate(history, "Be brief.", 0, conversation, [](EngineEvent) {}, {});
    auto fresh = loaded(m);
    fresh->session()->generate(history, "Be brief.", 0, conversation, [](EngineEvent) {}, {});
    ASSERT_FALSE(made_->seen.empty());
    EXPECT_TRUE(stoppedRunner->seen == made_->seen);
    EXPECT_TRUE(leftInTemp().empty());
}

TEST_F(StreamedMoEImage, ABrokenImageFailsTheTurnAndTheSessionGoesOn) {
    auto m = writeImageModel(base_);
    writeTinyCompanion(m);
    auto engine = loaded(m);
    const auto id = pellucor::Uuid::random();
    ASSERT_FALSE(runTurn(*engine, {EngineMessage::user("hello")}, id).error);
    const auto before = engine->session()->kvCache();

    const std::vector<std::vector<std::uint8_t>> broken = {
        {0xFF, 0xD8, 0xFF, 0xD9},                       // a JPEG with nothing in it
        {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm'}, // no image at all
        {},
    };
    for (const auto& bytes : broken) {
        auto turn = runTurn(*engine, {withImage("hello", bytes)}, id);
        EXPECT_EQ(turn.errorKind(), EngineError::Kind::generationFailed);
        EXPECT_EQ(turn.errorText().rfind("Couldn’t encode the attached image: ", 0), 0u) << turn.errorText();
        EXPECT_GT(turn.errorText().size(), std::string("Couldn’t encode the attached image: ").size());
        EXPECT_FALSE(turn.completed);
        EXPECT_EQ(engine->session()->kvCache(), before);
        EXPECT_TRUE(leftInTemp().empty());
    }
    auto text = runTurn(*engine, {EngineMessage::user("hello again")}, id);
    EXPECT_FALSE(text.error) << text.errorText();
    auto image = runTurn(*engine, {withImage("hello", photo(90))}, id);
    EXPECT_FALSE(image.error) << image.errorText();
    EXPECT_TRUE(leftInTemp().empty());
}

TEST_F(StreamedMoEImage, APackWithoutACompanionCannotOpenTheTower) {
    auto m = writeImageModel(base_);
    auto engine = loaded(m);
    const auto id = pellucor::Uuid::random();
    auto turn = runTurn(*engine, {withImage("hello", photo(60))}, id);
    EXPECT_EQ(turn.errorKind(), EngineError::Kind::generationFailed);
    EXPECT_EQ(turn.errorText(), "Couldn’t open the vision pack: no vision companion pack at " + companionDirectory(m));
    EXPECT_TRUE(leftInTemp().empty());
    // A failed open is tried again by the next image turn.
    writeTinyCompanion(m);
    auto later = runTurn(*engine, {withImage("hello", photo(60))}, id);
    EXPECT_FALSE(later.error) << later.errorText();
    EXPECT_GT(imageSpan(heldTokens(*engine)), 0);
    EXPECT_TRUE(leftInTemp().empty());
}

// The adapter stops a prefill with images between chunks once the turn is cancelled, like a
// text prefill.
TEST_F(StreamedMoEImage, TheRunnerStopsAnImagePrefillBetweenChunks) {
    auto m = writeImageModel(base_);
    auto knobs = std::make_shared<StreamedKnobs>();
    auto env = tinyEnvironment(m, knobs);
    std::shared_ptr<skerrow::ContinuableLogitProducer> made;
    env.makeRunner = [&made](StreamedMoEArchitecture a, const skerrow::Model& model,
                             const std::shared_ptr<skerrow::MetalContext>& context, std::int64_t maxContext,
                             const skerrow::RuntimeConfiguration& configuration) {
        return made = makeStreamedRunner(a, model, context, maxContext, configuration);
    };
    auto engine = StreamedMoEEngine::make(streamedEntry(), m.directory, {}, std::move(env));
    engine->load({});
    auto* multimodal = dynamic_cast<skerrow::MultimodalPrefillRunner*>(made.get());
    auto* cancellable = dynamic_cast<CancellablePrefill*>(made.get());
    ASSERT_TRUE(multimodal && cancellable);

    // Eight text positions with an image of two rows at 3..4.
    constexpr auto width = skerrow::MultimodalPrefillInput::featureWidth;
    skerrow::VisionFeatures features;
    features.tokenCount = 2;
    features.hiddenSize = width;
    features.buffer = skerrow::Buffer::allocate(2 * width * 2);
    std::vector<std::int32_t> ids = {2, 7, 1, 0, 0, 2, 7, 7};
    const skerrow::MultimodalPrefillInput input(ids, ids, skerrow::TokenRange{3, 5}, features);
    auto logits = skerrow::Buffer::allocate(static_cast<std::size_t>(m.arch.vocabSize) * 4);
    const skerrow::PrefillRuntimeConfig chunks{skerrow::PrefillRuntimeConfig::Mode::chunked, 2};

    std::stop_source stop;
    std::vector<std::int64_t> progress;
    cancellable->setCancellation(stop.get_token());
    EXPECT_THROW(multimodal->prefillMultimodal(input, 0, skerrow::PrefillOutputMode::logits, chunks, *logits,
                                               [&](std::int64_t done) {
                                                   progress.push_back(done);
                                                   stop.request_stop();
                                               }),
                 skerrow::GenerationCancelled);
    EXPECT_EQ(progress.size(), 1u);
    // A turn cancelled before the prefill starts feeds nothing.
    made->reset();
    progress.clear();
    EXPECT_THROW(multimodal->prefillMultimodal(input, 0, skerrow::PrefillOutputMode::logits, chunks, *logits,
                                               [&](std::int64_t done) { progress.push_back(done); }),
                 skerrow::GenerationCancelled);
    EXPECT_TRUE(progress.empty());
    // Without a cancellation the whole prompt goes through.
    made->reset();
    cancellable->setCancellation({});
    multimodal->prefillMultimodal(input, 0, skerrow::PrefillOutputMode::logits, chunks, *logits,
                                  [&](std::int64_t done) { progress.push_back(done); });
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 8);
}

} // namespace
} // namespace brindle::testing

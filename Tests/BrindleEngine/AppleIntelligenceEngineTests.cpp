#include "Engine/AppleIntelligenceEngine.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

using namespace brindle;

namespace {

// A system model that plays back snapshots, then fails or waits to be stopped, as told.
class ScriptedSystemModel : public SystemLanguageModel {
public:
    SystemModelAvailability availability() const override { return available; }
    std::optional<std::int64_t> contextSize() const override { return context; }
    void streamResponse(const std::vector<SystemTranscriptEntry>& t, const std::string& p,
                        const SystemGenerationOptions& o, std::stop_token stop,
                        const std::function<void(const std::string&)>& onSnapshot) override {
        {
            std::lock_guard lock(mutex);
            transcript = t;
            prompt = p;
            options = o;
        }
        for (const auto& s : snapshots) onSnapshot(s);
        if (waitForStop) {
            for (int i = 0; i < 5000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawStop = stop.stop_requested();
            throw pellucor::CancellationError();
        }
        if (error) throw *error;
    }

    SystemModelAvailability available;
    std::optional<std::int64_t> context;
    std::vector<std::string> snapshots;
    std::optional<SystemModelError> error;
    bool waitForStop = false;
    std::atomic<bool> sawStop{false};

    std::mutex mutex;
    std::vector<SystemTranscriptEntry> transcript;
    std::string prompt;
    SystemGenerationOptions options;
};

struct Turn {
    std::vector<EngineEvent> events;
    std::exception_ptr error;
};

Turn collect(EngineEventStream stream) {
    Turn turn;
    try {
        while (auto e = stream.next()) turn.events.push_back(*e);
    } catch (...) {
        turn.error = std::current_exception();
    }
    return turn;
}

std::string errorText(std::exception_ptr e, EngineError::Kind expected) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), expected);
        return error.what();
    } catch (...) {
    }
    ADD_FAILURE() << "no engine error";
    return {};
}

std::vector<EngineMessage> conversation() {
    auto last = EngineMessage::user("And now?");
    last.images.push_back({0xFF, 0xD8, 0xFF});
    return {EngineMessage::user("First question"), EngineMessage::assistant("First answer"), last};
}

} // namespace

TEST(AppleIntelligenceEngine, UnavailableOnLinux) {
    AppleIntelligenceEngine engine;
    EXPECT_EQ(engine.id(), "apple-intelligence");
    EXPECT_TRUE(engine.isLoaded());
    engine.unload();
    EXPECT_TRUE(engine.isLoaded());
    auto message = engine.availabilityMessage();
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->starts_with("Apple Intelligence is unavailable: ")) << *message;
    try {
        engine.load(nullptr);
        ADD_FAILURE() << "loaded";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::unavailable);
        EXPECT_EQ(e.what(), *message);
    }
    auto turn = collect(engine.stream(conversation(), "sys", 0.7, pellucor::Uuid::random()));
    EXPECT_TRUE(turn.events.empty());
    EXPECT_EQ(errorText(turn.error, EngineError::Kind::unavailable), *message);

    using S = SystemModelAvailability::Status;
    EXPECT_EQ(AppleIntelligenceEngine::availabilityMessage({S::available, ""}), std::nullopt);
    EXPECT_EQ(AppleIntelligenceEngine::availabilityMessage({S::deviceNotEligible, ""}),
              "This Mac does not support Apple Intelligence.");
    EXPECT_EQ(AppleIntelligenceEngine::availabilityMessage({S::appleIntelligenceNotEnabled, ""}),
              "Turn on Apple Intelligence in System Settings.");
    EXPECT_EQ(AppleIntelligenceEngine::availabilityMessage({S::modelNotReady, ""}),
              "Apple Intelligence is still preparing. Try again shortly.");
    EXPECT_EQ(AppleIntelligenceEngine::availabilityMessage({S::other, "busy"}), "Apple Intelligence is unavailable: busy");
}

TEST(AppleIntelligenceEngine, SnapshotDelta) {
    struct Case {
        std::int64_t offset;
        std::string current;
        std::string delta;
        std::int64_t next;
    };
    for (const auto& c : std::vector<Case>{{0, "", "", 0},
                                           {5, "abc", "", 5},
                                           {10, "0123456789wxyz", "wxyz", 14},
                                           {-3, "ab", "ab", 2},
                                           {2, "aé!", "é!", 4}, // offset inside é: from its first byte
                                           {3, "aé!", "!", 4}}) {
        SCOPED_TRACE(c.current);
        auto [delta, next] = AppleIntelligenceEngine::snapshotDelta(c.offset, c.current);
        EXPECT_EQ(delta, c.delta);
        EXPECT_EQ(next, c.next);
    }
}

TEST(AppleIntelligenceEngine, AnswersFromTheTranscriptAndSnapshots) {
    auto model = std::make_shared<ScriptedSystemModel>();
    model->snapshots = {"Hel", "Hello", "Hello", "Hello wörld"};
    AppleIntelligenceEngine engine(model);
    auto turn = collect(engine.stream(conversation(), "Be kind.", 1.7, pellucor::Uuid::random()));
    ASSERT_FALSE(turn.error);
    EXPECT_EQ(turn.events, (std::vector<EngineEvent>{EngineEvent::delta("Hel"), EngineEvent::delta("lo"),
                                                     EngineEvent::delta(" wörld"), EngineEvent::completed()}));
    std::lock_guard lock(model->mutex);
    EXPECT_EQ(model->prompt, "And now?");
    EXPECT_EQ(model->options.temperature, 1.0);
    EXPECT_EQ(model->options.maximumResponseTokens, std::nullopt);
    ASSERT_EQ(model->transcript.size(), 3u);
    using K = SystemTranscriptEntry::Kind;
    EXPECT_EQ(model->transcript[0].kind, K::instructions);
    EXPECT_EQ(model->transcript[0].text, "Be kind.\n\nWrite the reply as chat text. Do not wrap the whole answer in a "
                                         "markdown, json, or xml fence.");
    EXPECT_EQ(model->transcript[1].kind, K::prompt);
    EXPECT_EQ(model->transcript[1].text, "First question");
    EXPECT_EQ(model->transcript[2].kind, K::response);
    EXPECT_EQ(model->transcript[2].text, "First answer");
    EXPECT_EQ(model->transcript[1].id.size(), 36u);
    EXPECT_NE(model->transcript[1].id, model->transcript[2].id);
    EXPECT_NE(model->transcript[1].id, model->transcript[1].segmentID);
}

TEST(AppleIntelligenceEngine, TemperatureAndTrimming) {
    auto model = std::make_shared<ScriptedSystemModel>();
    AppleIntelligenceEngine engine(model);
    for (auto [given, sent] : std::vector<std::pair<double, double>>{{-0.5, 0.0}, {0.0, 0.0}, {0.3, 0.3}, {1.0, 1.0}, {std::nan(""), 0.0}}) {
        collect(engine.stream({EngineMessage::user("hi")}, "s", given, pellucor::Uuid::random()));
        std::lock_guard lock(model->mutex);
        EXPECT_EQ(model->options.temperature, sent);
        EXPECT_EQ(model->transcript.size(), 1u); // a single message is the prompt alone
    }
    // A reported context of 100 tokens (budget 70) drops the oldest turn of 400 characters.
    model->context = 100;
    collect(engine.stream({EngineMessage::user(std::string(400, 'x')), EngineMessage::assistant("ok"),
                           EngineMessage::user("q")},
                          "s", 0.5, pellucor::Uuid::random()));
    std::lock_guard lock(model->mutex);
    EXPECT_EQ(model->transcript.size(), 1u);
    EXPECT_EQ(model->prompt, "q");
}

TEST(AppleIntelligenceEngine, Failures) {
    auto model = std::make_shared<ScriptedSystemModel>();
    AppleIntelligenceEngine engine(model);
    auto noUser = collect(engine.stream({EngineMessage::user("q"), EngineMessage::assistant("a")}, "s", 0.5,
                                        pellucor::Uuid::random()));
    EXPECT_EQ(errorText(noUser.error, EngineError::Kind::generationFailed), "No pending user message.");
    auto empty = collect(engine.stream({}, "s", 0.5, pellucor::Uuid::random()));
    EXPECT_EQ(errorText(empty.error, EngineError::Kind::generationFailed), "No pending user message.");

    using K = SystemModelError::Kind;
    struct Case {
        K kind;
        EngineError::Kind expected;
        std::string text;
    };
    model->snapshots = {"Partial"};
    for (const auto& c : std::vector<Case>{
             {K::contextWindowExceeded, EngineError::Kind::contextExceeded,
              "This conversation exceeds Apple Intelligence's context window. Start a new chat."},
             {K::guardrailViolation, EngineError::Kind::generationFailed,
              "Apple Intelligence declined this request (safety guardrails)."},
             {K::other, EngineError::Kind::generationFailed, "The model hiccuped."}}) {
        model->error = SystemModelError(c.kind, "The model hiccuped.");
        auto turn = collect(engine.stream({EngineMessage::user("q")}, "s", 0.5, pellucor::Uuid::random()));
        EXPECT_EQ(turn.events, std::vector<EngineEvent>{EngineEvent::delta("Partial")}); // sent text stays sent
        EXPECT_EQ(errorText(turn.error, c.expected), c.text);
    }

    model->available = {SystemModelAvailability::Status::modelNotReady, ""};
    auto notReady = collect(engine.stream({EngineMessage::user("q")}, "s", 0.5, pellucor::Uuid::random()));
    EXPECT_EQ(errorText(notReady.error, EngineError::Kind::unavailable),
              "Apple Intelligence is still preparing. Try again shortly.");
}

TEST(AppleIntelligenceEngine, CancellingTheStreamStopsGeneration) {
    auto model = std::make_shared<ScriptedSystemModel>();
    model->snapshots = {"Once"};
    model->waitForStop = true;
    AppleIntelligenceEngine engine(model);
    auto stream = engine.stream({EngineMessage::user("q")}, "s", 0.5, pellucor::Uuid::random());
    EXPECT_EQ(stream.next(), EngineEvent::delta("Once"));
    stream.cancel();
    for (int i = 0; i < 5000 && !model->sawStop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(model->sawStop);
    EXPECT_EQ(stream.next(), std::nullopt);
}

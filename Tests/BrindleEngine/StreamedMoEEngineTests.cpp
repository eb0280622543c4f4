// The SSD-streamed engine over a tiny Tarnel model written by the test: loading, turns, thinking,
// key-value reuse across turns, cancellation, and the errors of broken folders and image turns.
//
// The tiny model's weights are random, and a random model with tied embeddings keeps repeating
// the last token it was fed; the thinking and answer split is therefore shown with a scripted
// runner over the same loaded folder.

#include "EngineTestSupport.h"
#include "StreamedEngineTestSupport.h"

#include "Engine/EngineRuntime.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <unistd.h>

namespace brindle::testing {
namespace {

using skerrow::StopReason;

std::shared_ptr<StreamedMoEEngine> loadedEngine(const TinyStreamedModel& m, StreamedMoEEngine::Environment env,
                                                const std::string& id = tinyStreamedID) {
    auto engine = StreamedMoEEngine::make(streamedEntry(id), m.directory, {}, std::move(env));
    engine->load({});
    return engine;
}

StreamedMoESession::TurnReport lastTurn(const StreamedMoEEngine& engine) {
    auto session = engine.session();
    if (!session || !session->lastTurn()) {
        ADD_FAILURE() << "no turn report";
        return {};
    }
    return *session->lastTurn();
}

std::vector<std::int32_t> kvTokens(const StreamedMoEEngine& engine) {
    auto cache = engine.session()->kvCache();
    return cache ? cache->kvTokenIDs : std::vector<std::int32_t>{};
}

// The error a load throws: its kind and text, or "cancelled".
std::string loadFailure(ChatEngine& engine) {
    try {
        engine.load({});
    } catch (const EngineError& e) {
        return std::string(e.kind() == EngineError::Kind::unavailable ? "unavailable: " : "failed: ") + e.what();
    } catch (const pellucor::CancellationError&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "loaded";
}

TEST(StreamedMoEEngine, LoadsTheTinyModelAndStreamsATurn) {
    auto m = writeTinyStreamedModel();
    auto knobs = std::make_shared<StreamedKnobs>();
    knobs->thinking = true;
    knobs->replyCap = 12;
    auto engine = StreamedMoEEngine::make(streamedEntry(), m.directory, {}, tinyEnvironment(m, knobs));
    EXPECT_FALSE(engine->isLoaded());
    std::mutex lock;
    std::vector<double> fractions;
    engine->load([&](double f) {
        std::lock_guard g(lock);
        fractions.push_back(f);
    });
    EXPECT_EQ(fractions, (std::vector<double>{0.05, 0.3, 0.45, 0.8, 1.0}));
    ASSERT_TRUE(engine->isLoaded());
    // The decode runner cannot rewind, so nothing is pre-warmed; a second load is a no-op.
    EXPECT_FALSE(engine->session()->kvCache());
    engine->load([&](double) { ADD_FAILURE() << "progress on a loaded engine"; });

    auto turn = runTurn(*engine, {EngineMessage::user("hello again")}, pellucor::Uuid::random());
    ASSERT_FALSE(turn.error) << turn.errorText();
    const auto report = lastTurn(*engine);
    // The prompt is prefilled first and reported complete, then the reply streams, then the end.
    ASSERT_FALSE(turn.prefills.empty());
    EXPECT_TRUE(turn.events.front().is<EngineEvent::Prefill>());
    EXPECT_EQ(turn.prefills.back().done, report.promptTokens);
    EXPECT_EQ(turn.prefills.back().total, report.promptTokens);
    ASSERT_TRUE(turn.completed);
    EXPECT_TRUE(turn.events.back().is<EngineEvent::Completed>());
    ASSERT_TRUE(turn.completed->tokensPerSecond);
    EXPECT_GT(*turn.completed->tokensPerSecond, 0);
    // The Gemma thinking prompt opens the reasoning; a reply that never closes it comes back as
    // the answer at the end.
    std::string repeated;
    for (int i = 0; i < 12; ++i) repeated += "thought";
    EXPECT_EQ(turn.answer, repeated);
    ASSERT_FALSE(turn.thinking.empty());
    EXPECT_EQ(turn.answer.substr(0, turn.thinking.size()), turn.thinking);
    EXPECT_TRUE(turn.events[turn.events.size() - 2].is<EngineEvent::ThinkingReclassified>());
    EXPECT_EQ(report.newTokens, 12);
    EXPECT_EQ(report.stopReason, StopReason::maxTokens);
    EXPECT_EQ(report.cachedPromptTokens, 0);
    // The runner holds the prompt and every reply token it was fed.
    EXPECT_EQ(static_cast<std::int64_t>(kvTokens(*engine).size()), report.promptTokens + 11);
}

TEST(StreamedMoEEngine, SecondTurnReusesTheKeyValuePrefix) {
    auto m = writeTinyStreamedModel();
    auto knobs = std::make_shared<StreamedKnobs>();
    auto engine = loadedEngine(m, tinyEnvironment(m, knobs));
    const auto conversation = pellucor::Uuid::random();

    // One reply token: the runner then holds exactly the first prompt, which the second prompt
    // extends.
    knobs->replyCap = 1;
    auto first = runTurn(*engine, {EngineMessage::user("hello")}, conversation);
    ASSERT_FALSE(first.error) << first.errorText();
    const auto one = lastTurn(*engine);
    EXPECT_EQ(one.computedPrefillTokens, one.promptTokens);

    // The reply as the model wrote it, behind the empty thought channel that the prompt without
    // thinking ends with, so that the second prompt extends the first.
    knobs->replyCap = 6;
    const std::vector<EngineMessage> history = {
        EngineMessage::user("hello"), EngineMessage::assistant("<|channel>thought\n<channel|>" + first.answer),
        EngineMessage::user("more")};
    auto second = runTurn(*engine, history, conversation);
    ASSERT_FALSE(second.error) << second.errorText();
    const auto two = lastTurn(*engine);
    EXPECT_EQ(two.cachedPromptTokens, one.promptTokens);
    EXPECT_EQ(two.computedPrefillTokens, two.promptTokens - one.promptTokens);
    const auto reused = kvTokens(*engine);

    // A fresh session answering the same history prefills everything and says the same.
    auto fresh = loadedEngine(m, tinyEnvironment(m, knobs));
    auto again = runTurn(*fresh, history, conversation);
    ASSERT_FALSE(again.error) << again.errorText();
    EXPECT_EQ(lastTurn(*fresh).cachedPromptTokens, 0);
    EXPECT_EQ(kvTokens(*fresh), reused);
    EXPECT_EQ(again.answer, second.answer);

    // Another conversation, or the thinking switch toggled, starts afresh on the decode runner.
    auto other = runTurn(*engine, history, pellucor::Uuid::random());
    ASSERT_FALSE(other.error);
    EXPECT_EQ(lastTurn(*engine).cachedPromptTokens, 0);
    knobs->thinking = true;
    runTurn(*engine, {EngineMessage::user("hello")}, conversation);
    EXPECT_EQ(lastTurn(*engine).cachedPromptTokens, 0);
}

TEST(StreamedMoEEngine, CancelledTurnsEndCleanlyAndTheNextTurnWorks) {
    auto m = writeTinyStreamedModel();
    auto knobs = std::make_shared<StreamedKnobs>();
    knobs->thinking = true;
    knobs->replyCap = 8192; // far longer than the test waits
    auto engine = loadedEngine(m, tinyEnvironment(m, knobs));

    // A new turn cancels the running one: the old stream ends with `completed` and no speed.
    auto running = engine->stream({EngineMessage::user("hello")}, "", 0, pellucor::Uuid::random());
    auto firstPart = collect(running, [](const EngineEvent& e) { return !e.is<EngineEvent::ThinkingDelta>(); });
    ASSERT_FALSE(firstPart.error) << firstPart.errorText();
    ASSERT_FALSE(firstPart.thinking.empty());
    knobs->replyCap = 3;
    auto next = engine->stream({EngineMessage::user("more")}, "", 0, pellucor::Uuid::random());
    auto rest = collect(running);
    ASSERT_FALSE(rest.error) << rest.errorText();
    ASSERT_TRUE(rest.completed);
    EXPECT_FALSE(rest.completed->tokensPerSecond);
    auto nextTurn = collect(next);
    ASSERT_FALSE(nextTurn.error) << nextTurn.errorText();
    ASSERT_TRUE(nextTurn.completed);
    EXPECT_TRUE(nextTurn.completed->tokensPerSecond);
    EXPECT_EQ(lastTurn(*engine).newTokens, 3);

    // The reader going away cancels the turn too; the decode runner's state is then forgotten.
    knobs->replyCap = 8192;
    auto abandoned = engine->stream({EngineMessage::user("hello")}, "", 0, pellucor::Uuid::random());
    collect(abandoned, [](const EngineEvent& e) { return !e.is<EngineEvent::ThinkingDelta>(); });
    abandoned.cancel();
    knobs->replyCap = 2;
    auto after = runTurn(*engine, {EngineMessage::user("again")}, pellucor::Uuid::random());
    ASSERT_FALSE(after.error) << after.errorText();
    EXPECT_EQ(lastTurn(*engine).newTokens, 2);
    EXPECT_EQ(lastTurn(*engine).cachedPromptTokens, 0);

    // Unloading ends a running turn as cancelled and leaves the engine unloaded; a long prompt
    // stops between its prefill chunks.
    std::string words;
    for (int i = 0; i < 3000; ++i) words += "hello ";
    auto session = engine->session();
    auto cut = engine->stream({EngineMessage::user(words)}, "", 0, pellucor::Uuid::random());
    auto started = collect(cut, [](const EngineEvent& e) { return !e.is<EngineEvent::Prefill>(); });
    ASSERT_EQ(started.prefills.size(), 1u) << started.errorText();
    EXPECT_LT(started.prefills[0].done, started.prefills[0].total);
    engine->unload();
    auto cutRest = collect(cut);
    ASSERT_FALSE(cutRest.error) << cutRest.errorText();
    ASSERT_TRUE(cutRest.completed);
    EXPECT_FALSE(cutRest.completed->tokensPerSecond);
    EXPECT_TRUE(cutRest.answer.empty() && cutRest.thinking.empty());
    const auto cutReport = *session->lastTurn();
    EXPECT_GE(cutReport.computedPrefillTokens, started.prefills[0].done);
    EXPECT_LT(cutReport.computedPrefillTokens, cutReport.promptTokens);
    EXPECT_FALSE(engine->isLoaded());
    auto notLoaded = runTurn(*engine, {EngineMessage::user("hello")}, pellucor::Uuid::random());
    EXPECT_EQ(notLoaded.errorText(), "Model is not loaded.");
}

// Turns run one after the other on a thread the engine keeps (a thread made at a send would wait
// for the window's busy core before it ran), and a newer turn still stops the one before it, also
// one that is only queued.
TEST(StreamedMoEEngine, TurnsRunOnTheEnginesOwnThreadAndANewerOneStopsTheOneQueued) {
    auto m = writeTinyStreamedModel();
    auto knobs = std::make_shared<StreamedKnobs>();
    auto env = tinyEnvironment(m, knobs);
    std::mutex lock;
    std::vector<pid_t> turnThreads;
    env.maxReplyTokens = [knobs, &lock, &turnThreads] {
        std::lock_guard guard(lock);
        turnThreads.push_back(gettid());
        return knobs->replyCap.load();
    };
    auto engine = loadedEngine(m, std::move(env));
    knobs->replyCap = 2;
    for (const char* text : {"hello", "again"}) {
        auto turn = runTurn(*engine, {EngineMessage::user(text)}, pellucor::Uuid::random());
        ASSERT_FALSE(turn.error) << turn.errorText();
    }
    // A long turn, one queued behind it and a third: the third stops both.
    knobs->replyCap = 8192;
    knobs->thinking = true; // (the tiny model then thinks for as long as it may)
    auto running = engine->stream({EngineMessage::user("hello")}, "", 0, pellucor::Uuid::random());
    auto started = collect(running, [](const EngineEvent& e) { return !e.is<EngineEvent::ThinkingDelta>(); });
    ASSERT_FALSE(started.error) << started.errorText();
    ASSERT_FALSE(started.thinking.empty());
    auto queued = engine->stream({EngineMessage::user("more")}, "", 0, pellucor::Uuid::random());
    knobs->replyCap = 2;
    auto last = engine->stream({EngineMessage::user("again")}, "", 0, pellucor::Uuid::random());
    for (auto* stopped : {&running, &queued}) {
        auto rest = collect(*stopped);
        ASSERT_FALSE(rest.error) << rest.errorText();
        ASSERT_TRUE(rest.completed);
        EXPECT_FALSE(rest.completed->tokensPerSecond);
    }
    auto lastTurnEvents = collect(last);
    ASSERT_FALSE(lastTurnEvents.error) << lastTurnEvents.errorText();
    ASSERT_TRUE(lastTurnEvents.completed && lastTurnEvents.completed->tokensPerSecond);
    EXPECT_EQ(lastTurn(*engine).newTokens, 2);
    std::lock_guard guard(lock);
    ASSERT_EQ(turnThreads.size(), 4u); // the queued turn ended before it asked
    for (pid_t thread : turnThreads) EXPECT_EQ(thread, turnThreads.front());
    EXPECT_NE(turnThreads.front(), gettid());
}

TEST(StreamedMoEEngine, TurnErrorsAreClassified) {
    auto m = writeTinyStreamedModel();
    auto knobs = std::make_shared<StreamedKnobs>();
    auto engine = loadedEngine(m, tinyEnvironment(m, knobs));
    const auto id = pellucor::Uuid::random();

    auto noUser = runTurn(*engine, {EngineMessage::user("hello"), EngineMessage::assistant("more")}, id);
    EXPECT_EQ(noUser.errorKind(), EngineError::Kind::generationFailed);
    EXPECT_EQ(noUser.errorText(), "No pending user message.");

    // 4096 words cannot leave room for an answer in a 4K context.
    std::string words;
    for (int i = 0; i < 4096; ++i) words += "hello ";
    auto tooLong = runTurn(*engine, {EngineMessage::user(words)}, id);
    EXPECT_EQ(tooLong.errorKind(), EngineError::Kind::contextExceeded);
    EXPECT_EQ(tooLong.errorText(), "This conversation exceeds the streamed model’s 4K in-memory context. Start a new "
                                   "chat, shorten the prompt, or raise Context in the model’s SSD settings.");
    EXPECT_FALSE(tooLong.completed);
}

// A pack file cut short on disk under the loaded model (another program, a sync tool, a disk that
// filled): the turn that reads past the new end stops with a sentence naming the file, as the
// in-memory engine's does, and the next load reads the pack again. Before, the window showed the
// streamer's "file size mismatch: expected …, got …".
TEST(StreamedMoEEngine, APackFileCutUnderTheLoadedModelEndsTheTurnWithASentence) {
    auto m = writeTinyStreamedModel();
    auto knobs = std::make_shared<StreamedKnobs>();
    knobs->replyCap = 4;
    auto engine = loadedEngine(m, tinyEnvironment(m, knobs));
    ASSERT_TRUE(engine->isLoaded());
    // The largest file holds the experts, which a turn reads as it meets them.
    std::filesystem::path largest;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m.directory))
        if (entry.is_regular_file() && (largest.empty() || entry.file_size() > std::filesystem::file_size(largest)))
            largest = entry.path();
    ASSERT_FALSE(largest.empty());
    std::filesystem::resize_file(largest, 1024);

    auto turn = runTurn(*engine, {EngineMessage::user("hello")}, pellucor::Uuid::random());
    ASSERT_TRUE(turn.error);
    EXPECT_EQ(turn.errorKind(), EngineError::Kind::unavailable);
    EXPECT_EQ(turn.errorText(), "\"" + largest.filename().string() +
                                    "\" changed on disk while in use, so the answer stopped. Send again to reload the "
                                    "model.");
    EXPECT_FALSE(engine->isLoaded()) << "the next turn loads the model anew";
    EXPECT_NE(loadFailure(*engine), "loaded") << "a cut pack does not load";
}

TEST(StreamedMoEEngine, ImageTurnsOfOtherFamiliesAndWithoutACompanionFail) {
    auto m = writeTinyStreamedModel();
    struct Case {
        StreamedMoEArchitecture architecture;
        const char* message;
    } cases[] = {
        {StreamedMoEArchitecture::qwen36, "This SSD-streamed model cannot use images."},
        // The tiny folder names no source, which a companion would have to match.
        {StreamedMoEArchitecture::gemma4, "Couldn’t open the vision pack: "},
    };
    for (const auto& c : cases) {
        auto knobs = std::make_shared<StreamedKnobs>();
        knobs->architecture = c.architecture;
        knobs->replyCap = 1;
        auto engine = loadedEngine(m, tinyEnvironment(m, knobs));
        const auto id = pellucor::Uuid::random();
        ASSERT_FALSE(runTurn(*engine, {EngineMessage::user("hello")}, id).error);
        const auto before = engine->session()->kvCache();
        auto withImage = EngineMessage::user("hello");
        withImage.images.push_back({0xFF, 0xD8, 0xFF, 0xD9});
        auto turn = runTurn(*engine, {withImage}, id);
        EXPECT_EQ(turn.errorKind(), EngineError::Kind::generationFailed);
        EXPECT_EQ(turn.errorText().rfind(c.message, 0), 0u) << turn.errorText();
        EXPECT_EQ(engine->session()->kvCache(), before);
    }
}

TEST(StreamedMoEEngine, BrokenFoldersGiveClearErrors) {
    const std::string prefix = "failed: Couldn’t load the SSD-streamed model: ";
    struct Case {
        const char* name;
        std::function<void(const TinyStreamedModel&)> breakIt;
        std::string expected; // the full text, or a prefix when it ends in ": "
    } cases[] = {
        {"missing expert file",
         [](const TinyStreamedModel& m) { std::filesystem::remove(m.directory / "packed_experts/layer_01.bin"); }, prefix},
        {"truncated weights",
         [](const TinyStreamedModel& m) { std::filesystem::resize_file(m.directory / "model_weights.bin", 100); }, prefix},
        {"corrupt manifest",
         [](const TinyStreamedModel& m) { skerrow::testing::writeFile((m.directory / "manifest.json").string(), "{"); },
         prefix},
        {"no tokenizer", [](const TinyStreamedModel& m) { std::filesystem::remove_all(m.directory / "tokenizer"); },
         prefix},
        {"no folder", [](const TinyStreamedModel& m) { std::filesystem::remove_all(m.directory); }, prefix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = writeTinyStreamedModel();
        c.breakIt(m);
        auto engine = StreamedMoEEngine::make(streamedEntry(), m.directory, {},
                                              tinyEnvironment(m, std::make_shared<StreamedKnobs>()));
        const auto failure = loadFailure(*engine);
        EXPECT_EQ(failure.substr(0, c.expected.size()), c.expected) << failure;
        EXPECT_GT(failure.size(), prefix.size()) << "the underlying error is named";
        EXPECT_FALSE(engine->isLoaded());
    }

    auto m = writeTinyStreamedModel();
    auto knobs = std::make_shared<StreamedKnobs>();
    // What the install validation says is the message, unchanged.
    auto env = tinyEnvironment(m, knobs);
    env.validationError = [](const std::filesystem::path&, const std::string&) {
        return std::optional<std::string>("The install is missing files: manifest.json.");
    };
    auto invalid = StreamedMoEEngine::make(streamedEntry(), m.directory, {}, env);
    EXPECT_EQ(loadFailure(*invalid), "unavailable: The install is missing files: manifest.json.");
    // A model id without a streamed variant is refused before anything is read.
    auto unknown = StreamedMoEEngine::make(streamedEntry("streamed-moe/unknown"), m.directory, {},
                                           tinyEnvironment(m, knobs));
    EXPECT_EQ(loadFailure(*unknown), "unavailable: This SSD-streamed model is not supported.");
    // A variant of another family than the folder holds is refused, not run with the wrong runner.
    knobs->architecture = StreamedMoEArchitecture::lfm2moe;
    auto lfm = StreamedMoEEngine::make(streamedEntry(), m.directory, {}, tinyEnvironment(m, knobs));
    EXPECT_EQ(loadFailure(*lfm), prefix + "the model folder holds another model family than this variant.");
}

TEST(StreamedMoEEngine, TheRuntimeStaysUsableAfterABrokenFolder) {
    auto good = writeTinyStreamedModel();
    const auto broken = good.directory.parent_path() / "broken.tarnel";
    std::filesystem::copy(good.directory, broken, std::filesystem::copy_options::recursive);
    std::filesystem::remove(broken / "packed_experts/layer_00.bin");

    auto knobs = std::make_shared<StreamedKnobs>();
    knobs->replyCap = 2;
    auto env = tinyEnvironment(good, knobs);
    env.variantArchitecture = [](const std::string&) { return std::optional(StreamedMoEArchitecture::gemma4); };
    auto store = std::make_shared<FakeModelStore>();
    store->add(streamedEntry("streamed-moe/broken"));
    store->add(streamedEntry("streamed-moe/good"));
    store->directories["streamed-moe/broken"] = broken;
    store->directories["streamed-moe/good"] = good.directory;
    InMemoryUserDefaults defaults;
    ManualScheduler sched;
    EngineRuntime::EngineMakers makers;
    makers.streamed = StreamedMoEEngine::maker(env);
    EngineRuntime runtime(store, defaults, sched, makers);

    auto request = [&](const std::string& id) {
        std::pair<EngineRuntime::EnginePtr, std::exception_ptr> out;
        runtime.engine(id, [&](EngineRuntime::EnginePtr e, std::exception_ptr error) { out = {e, error}; });
        sched.runAll();
        return out;
    };
    auto [none, error] = request("streamed-moe/broken");
    EXPECT_FALSE(none);
    Turn failed;
    failed.error = error;
    EXPECT_EQ(failed.errorKind(), EngineError::Kind::generationFailed);
    EXPECT_EQ(runtime.state(), EngineRuntime::EngineState::empty());

    auto [engine, noError] = request("streamed-moe/good");
    ASSERT_TRUE(engine);
    EXPECT_FALSE(noError);
    EXPECT_EQ(runtime.state(), EngineRuntime::EngineState::ready("streamed-moe/good"));
    auto turn = runTurn(*engine, {EngineMessage::user("hello")}, pellucor::Uuid::random());
    EXPECT_FALSE(turn.error) << turn.errorText();
    EXPECT_TRUE(turn.completed);
}

// Holds loads inside the runner step until the test opens it.
struct RunnerGate {
    std::mutex lock;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;

    StreamedMoEEnvironment::RunnerMaker maker() {
        return [this](StreamedMoEArchitecture, const skerrow::Model&, const std::shared_ptr<skerrow::MetalContext>&,
                      std::int64_t, const skerrow::RuntimeConfiguration&) {
            std::unique_lock g(lock);
            ++entered;
            changed.notify_all();
            changed.wait(g, [this] { return open; });
            return std::make_shared<ScriptedRunner>(48, std::vector<std::int32_t>{});
        };
    }
    void waitForEntry() {
        std::unique_lock g(lock);
        changed.wait(g, [this] { return entered > 0; });
    }
    void release() {
        std::lock_guard g(lock);
        open = true;
        changed.notify_all();
    }
};

TEST(StreamedMoEEngine, ConcurrentLoadsShareOneAndUnloadCancelsALoad) {
    auto m = writeTinyStreamedModel();
    auto knobs = std::make_shared<StreamedKnobs>();
    {
        // Two loads at once make one session; the second reports no progress of its own.
        RunnerGate gate;
        auto env = tinyEnvironment(m, knobs);
        env.makeRunner = gate.maker();
        auto engine = StreamedMoEEngine::make(streamedEntry(), m.directory, {}, env);
        std::atomic<int> secondProgress{0};
        auto first = std::async(std::launch::async, [&] { return loadFailure(*engine); });
        gate.waitForEntry();
        auto second = std::async(std::launch::async, [&] {
            engine->load([&](double) { ++secondProgress; });
            return engine->isLoaded();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.release();
        EXPECT_EQ(first.get(), "loaded");
        EXPECT_TRUE(second.get());
        EXPECT_EQ(gate.entered, 1);
        EXPECT_EQ(secondProgress, 0);
    }
    {
        // An unload while the load runs: the load fails as cancelled and leaves nothing loaded.
        RunnerGate gate;
        auto env = tinyEnvironment(m, knobs);
        env.makeRunner = gate.maker();
        auto engine = StreamedMoEEngine::make(streamedEntry(), m.directory, {}, env);
        auto load = std::async(std::launch::async, [&] { return loadFailure(*engine); });
        gate.waitForEntry();
        engine->unload();
        gate.release();
        EXPECT_EQ(load.get(), "cancelled");
        EXPECT_FALSE(engine->isLoaded());
        // A later load starts afresh.
        EXPECT_EQ(loadFailure(*engine), "loaded");
        EXPECT_EQ(gate.entered, 2);
    }
}

// ---- The scripted runner: thinking, stop reasons and the pre-warmed prefix -------------------

TEST(StreamedMoEEngine, ThinkingIsRoutedApartFromTheAnswer) {
    auto m = writeTinyStreamedModel();
    auto knobs = std::make_shared<StreamedKnobs>();
    knobs->thinking = true;
    knobs->replyCap = 100;
    const auto id = [&](const char* s) {
        const auto& v = m.vocab;
        for (std::size_t i = 0; i < v.pieces.size(); ++i)
            if (v.pieces[i] == s) return static_cast<std::int32_t>(i);
        for (std::size_t i = 0; i < v.specials.size(); ++i)
            if (v.specials[i] == s) return static_cast<std::int32_t>(v.pieces.size() + i);
        throw std::out_of_range(s);
    };
    auto runner = std::make_shared<ScriptedRunner>(
        48, std::vector<std::int32_t>{id("hello"), id("again"), id("<channel|>"), id("more"), id("<turn|>")});
    auto env = tinyEnvironment(m, knobs);
    useRunner(env, runner);
    auto engine = loadedEngine(m, env);
    auto turn = runTurn(*engine, {EngineMessage::user("hello")}, pellucor::Uuid::random());
    ASSERT_FALSE(turn.error) << turn.errorText();
    EXPECT_EQ(turn.thinking, "helloagain");
    EXPECT_EQ(turn.answer, "more");
    EXPECT_EQ(lastTurn(*engine).stopReason, StopReason::endOfTurn);
    EXPECT_EQ(lastTurn(*engine).newTokens, 5);
    // No reasoning event comes after the first answer text.
    bool answered = false;
    for (const auto& e : turn.events) {
        if (e.is<EngineEvent::Delta>()) answered = true;
        if (answered) {
            EXPECT_FALSE(e.is<EngineEvent::ThinkingDelta>());
        }
    }

    // With the switch off every piece of text is answer text.
    knobs->thinking = false;
    auto plain = runTurn(*engine, {EngineMessage::user("hello")}, pellucor::Uuid::random());
    EXPECT_EQ(plain.thinking, "");
    EXPECT_EQ(plain.answer, "helloagainmore");
}

TEST(StreamedMoEEngine, PrefillProgressIsSentAtMostTenTimesASecondBesidesTheEnd) {
    auto m = writeTinyStreamedModel();
    auto knobs = std::make_shared<StreamedKnobs>();
    knobs->replyCap = 1;
    auto runner = std::make_shared<ScriptedRunner>(48, std::vector<std::int32_t>{});
    runner->progressEvery = 2;
    auto env = tinyEnvironment(m, knobs);
    useRunner(env, runner);
    auto engine = loadedEngine(m, env);
    // Many reports in quick succession: the first and the final one are sent.
    auto turn = runTurn(*engine, {EngineMessage::user("hello again")}, pellucor::Uuid::random());
    ASSERT_FALSE(turn.error) << turn.errorText();
    const auto total = lastTurn(*engine).promptTokens;
    ASSERT_GT(total, 4);
    ASSERT_GE(turn.prefills.size(), 2u);
    EXPECT_EQ(turn.prefills.front(), (EngineEvent::Prefill{2, total}));
    EXPECT_EQ(turn.prefills.back(), (EngineEvent::Prefill{total, total}));
    // Reports within a tenth of a second of the last one sent are dropped (only a stall of the
    // test machine lets more than these two through).
    EXPECT_LT(static_cast<std::int64_t>(turn.prefills.size()), (total + 1) / 2);
}

TEST(StreamedMoEEngine, RewindableRunnersArePreWarmedAndReuseTheSharedPrefix) {
    auto m = writeTinyStreamedModel();
    auto knobs = std::make_shared<StreamedKnobs>();
    knobs->architecture = StreamedMoEArchitecture::lfm2moe;
    knobs->replyCap = 2;
    auto runner = std::make_shared<RewindableScriptedRunner>(48, std::vector<std::int32_t>{});
    runner->fallback = 7;
    auto env = tinyEnvironment(m, knobs);
    useRunner(env, runner);
    auto engine = loadedEngine(m, env);
    auto session = engine->session();
    session->waitForPrewarm();
    const auto warmed = session->kvCache();
    ASSERT_TRUE(warmed);
    EXPECT_EQ(warmed->systemPrompt, "Be brief.");
    ASSERT_GT(warmed->kvTokenIDs.size(), 5u);
    EXPECT_EQ(runner->fed, warmed->kvTokenIDs);
    // A second pre-warm while the first is still on record starts nothing.
    session->prewarm("Be brief.");
    EXPECT_EQ(runner->prefilled.size(), 1u);

    // Any conversation under the same system prompt starts from the warmed prefix.
    auto turn = runTurn(*engine, {EngineMessage::user("hello")}, pellucor::Uuid::random());
    ASSERT_FALSE(turn.error) << turn.errorText();
    const auto report = lastTurn(*engine);
    EXPECT_EQ(report.cachedPromptTokens, static_cast<std::int64_t>(warmed->kvTokenIDs.size()));
    EXPECT_EQ(report.computedPrefillTokens, report.promptTokens - report.cachedPromptTokens);

    // Repeating the same prompt reuses all of it but the last token.
    auto repeat = runTurn(*engine, {EngineMessage::user("hello")}, pellucor::Uuid::random());
    ASSERT_FALSE(repeat.error);
    EXPECT_EQ(lastTurn(*engine).cachedPromptTokens, lastTurn(*engine).promptTokens - 1);

    // A cancelled turn keeps the prompt tokens the runner reached.
    runner->perTokenDelay = std::chrono::microseconds(2000);
    knobs->replyCap = 4000;
    auto cut = engine->stream({EngineMessage::user("again")}, "Be brief.", 0, pellucor::Uuid::random());
    collect(cut, [](const EngineEvent& e) { return !e.is<EngineEvent::ThinkingDelta>(); });
    cut.cancel();
    runner->perTokenDelay = std::chrono::microseconds(0);
    knobs->replyCap = 1;
    auto after = runTurn(*engine, {EngineMessage::user("again")}, pellucor::Uuid::random());
    ASSERT_FALSE(after.error);
    EXPECT_EQ(lastTurn(*engine).cachedPromptTokens, lastTurn(*engine).promptTokens - 1);
}

} // namespace
} // namespace brindle::testing

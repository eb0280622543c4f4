#include "EngineTestSupport.h"

#include "Engine/EngineRuntime.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include <gtest/gtest.h>

using namespace brindle;
using namespace brindle::testing;
using namespace std::chrono_literals;
using State = EngineRuntime::EngineState;
using Backend = CatalogModel::Backend;

namespace {

struct Outcome {
    bool done = false;
    EngineRuntime::EnginePtr engine;
    std::exception_ptr error;
};

bool isCancellation(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const pellucor::CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// The engine error's kind and text; fails the test for anything else.
std::pair<EngineError::Kind, std::string> engineError(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const EngineError& error) {
        return {error.kind(), error.what()};
    } catch (...) {
    }
    ADD_FAILURE() << "not an engine error";
    return {EngineError::Kind::generationFailed, ""};
}

// A system model that is there and answers nothing; enough to select the on-device engine.
class AvailableSystemModel : public SystemLanguageModel {
public:
    SystemModelAvailability availability() const override { return {}; }
    std::optional<std::int64_t> contextSize() const override { return std::nullopt; }
    void streamResponse(const std::vector<SystemTranscriptEntry>&, const std::string&, const SystemGenerationOptions&,
                        std::stop_token, const std::function<void(const std::string&)>&) override {}
};

class EngineRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        store->add(catalogModel("org/a"));
        store->add(catalogModel("org/b"));
        create();
    }

    void create(std::shared_ptr<AppleIntelligenceEngine> apple = nullptr) {
        EngineRuntime::EngineMakers makers;
        makers.inMemory = [this](const CatalogModel& m, std::optional<StreamedMoERuntimeSettings> s) {
            settingsSeen = s;
            auto e = std::make_shared<FakeEngine>(m.id);
            made[m.id] = e;
            ++makeCount;
            return e;
        };
        makers.streamed = [this](const CatalogModel& m, const std::filesystem::path& dir,
                                 const StreamedMoERuntimeSettings& s) {
            settingsSeen = s;
            directorySeen = dir;
            auto e = std::make_shared<FakeEngine>(m.id);
            made[m.id] = e;
            ++makeCount;
            return e;
        };
        published.clear();
        runtime = std::make_unique<EngineRuntime>(store, defaults, sched, makers, std::move(apple));
        runtime->addObserver([this] {
            if (published.empty() || published.back() != runtime->state()) published.push_back(runtime->state());
        });
    }

    std::shared_ptr<Outcome> request(const std::string& id) {
        auto o = std::make_shared<Outcome>();
        runtime->engine(id, [o](EngineRuntime::EnginePtr e, std::exception_ptr err) {
            o->done = true;
            o->engine = std::move(e);
            o->error = err;
        });
        return o;
    }

    EngineRuntime::EnginePtr loaded(const std::string& id) {
        auto o = request(id);
        sched.runAll();
        EXPECT_TRUE(o->done && o->engine && !o->error);
        return o->engine;
    }

    ManualScheduler sched;
    InMemoryUserDefaults defaults;
    std::shared_ptr<FakeModelStore> store = std::make_shared<FakeModelStore>();
    std::map<std::string, std::shared_ptr<FakeEngine>> made;
    int makeCount = 0;
    std::optional<StreamedMoERuntimeSettings> settingsSeen;
    std::filesystem::path directorySeen;
    std::unique_ptr<EngineRuntime> runtime;
    std::vector<State> published;
};

} // namespace

TEST_F(EngineRuntimeTest, LoadsPublishingProgressThenReady) {
    EXPECT_EQ(runtime->state(), State::empty());
    auto start = sched.now();
    sched.setNow(start + 5s);
    auto o = request("org/a");
    EXPECT_FALSE(o->done);
    EXPECT_EQ(runtime->state(), State::loading("org/a", 0.0));
    sched.runAll();
    ASSERT_TRUE(o->engine);
    EXPECT_EQ(o->engine->id(), "org/a");
    EXPECT_TRUE(o->engine->isLoaded());
    EXPECT_EQ(published, (std::vector<State>{State::loading("org/a", 0.0), State::loading("org/a", 0.25),
                                             State::loading("org/a", 0.5), State::ready("org/a")}));
    EXPECT_EQ(runtime->lastUsedAt(), start + 5s);

    // Reuse of a loaded engine: no new engine, no load, ready again with a fresh use time.
    sched.setNow(start + 9s);
    auto again = request("org/a");
    EXPECT_TRUE(again->done);
    EXPECT_EQ(again->engine, o->engine);
    EXPECT_EQ(made["org/a"]->loadCalls, 1);
    EXPECT_EQ(makeCount, 1);
    EXPECT_EQ(runtime->lastUsedAt(), start + 9s);

    // A progress report that arrives after ready changes nothing.
    made["org/a"]->lastProgress(0.75);
    sched.runMain();
    EXPECT_EQ(runtime->state(), State::ready("org/a"));
}

TEST_F(EngineRuntimeTest, SwitchingModelsUnloadsTheResidentOne) {
    loaded("org/a");
    auto a = made["org/a"];
    auto o = request("org/b");
    EXPECT_EQ(a->unloadCalls, 1);
    EXPECT_FALSE(a->isLoaded());
    sched.runAll();
    EXPECT_EQ(runtime->residentEngine(), made["org/b"]);
    EXPECT_EQ(runtime->state(), State::ready("org/b"));
}

TEST_F(EngineRuntimeTest, SupersededRequestEndsCancelledAndPublishesNothing) {
    auto first = request("org/a");
    auto second = request("org/b"); // before the first load ran
    EXPECT_EQ(made["org/a"]->unloadCalls, 1);
    published.clear();
    sched.runAll();
    EXPECT_TRUE(isCancellation(first->error));
    EXPECT_FALSE(first->engine);
    ASSERT_TRUE(second->engine);
    EXPECT_FALSE(made["org/a"]->isLoaded()); // the overlapped load left nothing resident
    EXPECT_EQ(runtime->state(), State::ready("org/b"));
    for (const auto& s : published) EXPECT_EQ(s.id, "org/b") << "the superseded request published a state";
}

TEST_F(EngineRuntimeTest, SecondRequestForTheSameModelTakesOverItsLoad) {
    // Superseded before its load started: the first request does not load at all.
    auto first = request("org/a");
    auto second = request("org/a");
    EXPECT_EQ(makeCount, 1);
    EXPECT_EQ(runtime->state(), State::loading("org/a", 0.0));
    published.clear();
    sched.runAll();
    EXPECT_EQ(made["org/a"]->loadCalls, 1);
    EXPECT_TRUE(isCancellation(first->error));
    EXPECT_EQ(second->engine, made["org/a"]);
    EXPECT_EQ(published, (std::vector<State>{State::loading("org/a", 0.25), State::loading("org/a", 0.5),
                                             State::ready("org/a")}));

    // The first load finished but its result has not come back yet: the second request finds the
    // engine loaded and returns it at once; the first's late progress and result are dropped.
    runtime->unloadSlot();
    auto early = request("org/b");
    sched.runOneBackground();
    auto late = request("org/b");
    EXPECT_EQ(late->engine, made["org/b"]);
    EXPECT_EQ(runtime->state(), State::ready("org/b"));
    published.clear();
    sched.runAll();
    EXPECT_TRUE(isCancellation(early->error));
    EXPECT_TRUE(published.empty());
}

TEST_F(EngineRuntimeTest, UnloadSlotDuringLoadCancelsIt) {
    auto o = request("org/a");
    runtime->unloadSlot();
    EXPECT_EQ(runtime->state(), State::empty());
    published.clear();
    sched.runAll();
    EXPECT_TRUE(isCancellation(o->error));
    EXPECT_TRUE(published.empty());
    EXPECT_FALSE(runtime->residentEngine());
}

TEST_F(EngineRuntimeTest, FailedLoadEmptiesTheSlotWithItsOwnError) {
    runtime->localEngineFactory = [this](const CatalogModel& m) {
        auto e = std::make_shared<FakeEngine>(m.id);
        e->loadError = std::make_exception_ptr(EngineError::generationFailed("weights are corrupt"));
        made[m.id] = e;
        return e;
    };
    auto o = request("org/a");
    sched.runAll();
    EXPECT_EQ(engineError(o->error), std::make_pair(EngineError::Kind::generationFailed, std::string("weights are corrupt")));
    EXPECT_EQ(runtime->state(), State::empty());
    EXPECT_FALSE(runtime->residentEngine());
    EXPECT_EQ(made["org/a"]->unloadCalls, 0);
    EXPECT_EQ(makeCount, 0); // the factory replaced the built-in choice
}

TEST_F(EngineRuntimeTest, GeneratingBlocksSwitchingButNotTheOnDeviceModel) {
    loaded("org/a");
    runtime->beginGenerating("org/b"); // not the resident engine: ignored
    EXPECT_EQ(runtime->state(), State::ready("org/a"));
    runtime->beginGenerating("org/a");
    EXPECT_EQ(runtime->state(), State::generating("org/a"));
    const auto token = runtime->activeRequestToken();
    auto o = request("org/b");
    EXPECT_EQ(engineError(o->error),
              std::make_pair(EngineError::Kind::unavailable, std::string("Stop the current response before switching models.")));
    EXPECT_EQ(runtime->activeRequestToken(), token);
    EXPECT_EQ(runtime->state(), State::generating("org/a"));

    // On Linux the on-device model is unavailable: its message, nothing unloaded.
    auto apple = request("apple-intelligence");
    auto [kind, text] = engineError(apple->error);
    EXPECT_EQ(kind, EngineError::Kind::unavailable);
    EXPECT_TRUE(text.starts_with("Apple Intelligence is unavailable: ")) << text;
    EXPECT_EQ(runtime->residentEngine(), made["org/a"]);

    sched.advance(30s);
    runtime->endGenerating();
    EXPECT_EQ(runtime->state(), State::ready("org/a"));
    EXPECT_EQ(runtime->lastUsedAt(), sched.now());
}

TEST_F(EngineRuntimeTest, OnDeviceModelWhereAvailable) {
    create(std::make_shared<AppleIntelligenceEngine>(std::make_shared<AvailableSystemModel>()));
    loaded("org/a");
    runtime->beginGenerating("org/a");
    auto o = request("apple-intelligence");
    ASSERT_TRUE(o->done);
    EXPECT_EQ(o->engine, runtime->appleEngine());
    EXPECT_EQ(runtime->residentEngine(), made["org/a"]); // still generating: kept
    EXPECT_EQ(runtime->state(), State::generating("org/a"));
    runtime->endGenerating();
    request("apple-intelligence");
    EXPECT_FALSE(runtime->residentEngine());
    EXPECT_EQ(made["org/a"]->unloadCalls, 1);
    EXPECT_EQ(runtime->state(), State::empty());
    runtime->beginGenerating("apple-intelligence");
    EXPECT_EQ(runtime->state(), State::empty());
}

TEST_F(EngineRuntimeTest, DownloadsMissingModels) {
    store->add(catalogModel("org/new"), false);
    auto o = request("org/new");
    EXPECT_EQ(runtime->state(), State::downloading("org/new"));
    sched.runAll();
    EXPECT_EQ(store->downloads, std::vector<std::string>{"org/new"});
    ASSERT_TRUE(o->engine);
    EXPECT_EQ(runtime->state(), State::ready("org/new"));

    store->add(catalogModel("org/broken"), false);
    store->downloadErrors["org/broken"] = "The server said no.";
    auto failed = request("org/broken");
    EXPECT_EQ(made["org/new"]->unloadCalls, 1); // dropped before the download started
    sched.runAll();
    EXPECT_EQ(engineError(failed->error).second, "The server said no.");
    EXPECT_EQ(runtime->state(), State::empty());

    // A download whose request was superseded ends cancelled and leaves the newer state alone.
    store->add(catalogModel("org/slow"), false);
    auto slow = request("org/slow");
    auto other = request("org/a");
    sched.runAll();
    EXPECT_TRUE(isCancellation(slow->error));
    EXPECT_TRUE(other->engine);
    EXPECT_EQ(runtime->state(), State::ready("org/a"));
}

TEST_F(EngineRuntimeTest, RefusalsBeforeLoading) {
    auto unknown = request("org/nope");
    EXPECT_EQ(engineError(unknown->error), std::make_pair(EngineError::Kind::generationFailed, std::string("Unknown model: org/nope")));

    store->unsupported["org/b"] = "Couldn't read the model config.";
    loaded("org/a");
    auto unsupported = request("org/b");
    EXPECT_EQ(engineError(unsupported->error),
              std::make_pair(EngineError::Kind::unavailable,
                             std::string("Model org/b can't run in this build: Couldn't read the model config.")));
    EXPECT_EQ(runtime->state(), State::empty());

    store->add(catalogModel("streamed-moe/x", Backend::streamedMoE));
    auto noDirectory = request("streamed-moe/x");
    EXPECT_EQ(engineError(noDirectory->error).second,
              "Choose this model’s completed .tarnel directory in Manage Models.");
    EXPECT_EQ(runtime->state(), State::empty());

    // A backend this build has no engine for.
    EngineRuntime bare(store, defaults, sched);
    Outcome none;
    bare.engine("org/a", [&](EngineRuntime::EnginePtr e, std::exception_ptr err) {
        none.engine = e;
        none.error = err;
    });
    EXPECT_EQ(engineError(none.error).second, "Model org/a can't run in this build: Its engine is not part of this build.");
    EXPECT_EQ(bare.state(), State::empty());
    bare.localEngineFactory = [](const CatalogModel&) { return EngineRuntime::EnginePtr(); };
    store->add(catalogModel("org/c"));
    bare.engine("org/c", [&](EngineRuntime::EnginePtr e, std::exception_ptr err) {
        none.engine = e;
        none.error = err;
    });
    EXPECT_EQ(engineError(none.error).second, "Model org/c can't run in this build: Its engine is not part of this build.");
    EXPECT_FALSE(bare.residentEngine());
}

TEST_F(EngineRuntimeTest, StreamedBackendsGetTheirSettings) {
    store->add(catalogModel("streamed-moe/x", Backend::streamedMoE));
    store->directories["streamed-moe/x"] = "/models/x.tarnel";
    defaults.setValue("streamedModel.runtime.contextTokens", std::int64_t{16384});
    defaults.setValue("streamedModel.runtime.expertCacheSlots", std::int64_t{20}); // not allowed: Auto
    loaded("streamed-moe/x");
    EXPECT_EQ(directorySeen, "/models/x.tarnel");
    EXPECT_EQ(settingsSeen, StreamedMoERuntimeSettings(16384, 0));

    store->add(catalogModel("mlx-streamed/y", Backend::mlxStreamed));
    loaded("mlx-streamed/y");
    EXPECT_EQ(settingsSeen, StreamedMoERuntimeSettings(16384, 0));
    loaded("org/a");
    EXPECT_EQ(settingsSeen, std::nullopt);
}

TEST(StreamedSettings, NormalisingReportsOnlyChangesAnEngineWouldSee) {
    using S = StreamedMoERuntimeSettings;
    struct Case {
        std::optional<DefaultsValue> context, slots;
        bool changed;
        std::int64_t contextAfter, slotsAfter;
    } cases[] = {
        {std::nullopt, std::nullopt, false, 4096, 0},
        {std::int64_t{8192}, std::int64_t{16}, false, 8192, 16},
        {std::int64_t{12345}, std::nullopt, true, 4096, 0},
        {std::nullopt, std::int64_t{12}, true, 4096, 0},
        // Not integers: they already read as the defaults, so no streamed engine reloads for them.
        {std::string("8K"), 8192.5, false, 4096, 0},
        {true, std::string("auto"), false, 4096, 0},
    };
    for (const auto& c : cases) {
        InMemoryUserDefaults d;
        if (c.context) d.setValue(S::contextTokensKey, *c.context);
        if (c.slots) d.setValue(S::expertCacheSlotsKey, *c.slots);
        EXPECT_EQ(S::normalise(d), c.changed) << c.contextAfter << " " << c.slotsAfter;
        EXPECT_EQ(d.integer(S::contextTokensKey), c.contextAfter);
        EXPECT_EQ(d.integer(S::expertCacheSlotsKey), c.slotsAfter);
        EXPECT_FALSE(S::normalise(d)) << "a second pass finds nothing to change";
    }
}

TEST_F(EngineRuntimeTest, IdleUnloadAfterTheConfiguredMinutes) {
    loaded("org/a");
    const auto used = runtime->lastUsedAt();
    sched.setNow(used + 600s);
    runtime->autoUnloadTick();
    EXPECT_EQ(runtime->state(), State::ready("org/a")); // exactly ten minutes: stays
    sched.setNow(used + 601s);
    runtime->autoUnloadTick();
    EXPECT_EQ(runtime->state(), State::empty());
    EXPECT_EQ(made["org/a"]->unloadCalls, 1);

    // Through the timer: unloaded between minutes x 60 and minutes x 60 + 60 seconds.
    defaults.setValue("autoUnloadMinutes", std::int64_t{2});
    loaded("org/a");
    sched.advance(120s);
    EXPECT_EQ(runtime->state(), State::ready("org/a"));
    sched.advance(60s);
    EXPECT_EQ(runtime->state(), State::empty());
}

TEST_F(EngineRuntimeTest, IdleUnloadSettings) {
    struct Case {
        std::optional<DefaultsValue> minutes;
        bool unloadedAfterElevenMinutes;
        bool unloadedAfterADay;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, true},                    // absent: ten minutes
        {DefaultsValue{std::string("5")}, true, true}, // not an integer: ten minutes
        {DefaultsValue{std::int64_t{0}}, false, false},
        {DefaultsValue{std::int64_t{-3}}, false, false},
        {DefaultsValue{std::int64_t{60}}, false, true},
        {DefaultsValue{std::numeric_limits<std::int64_t>::max()}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes ? c.minutes->index() : 99);
        if (c.minutes)
            defaults.setValue("autoUnloadMinutes", *c.minutes);
        else
            defaults.removeValue("autoUnloadMinutes");
        loaded("org/a");
        const auto used = runtime->lastUsedAt();
        sched.setNow(used + 11min);
        runtime->autoUnloadTick();
        EXPECT_EQ(runtime->state().kind == State::Kind::empty, c.unloadedAfterElevenMinutes);
        loaded("org/a");
        sched.setNow(runtime->lastUsedAt() + 24h);
        runtime->autoUnloadTick();
        EXPECT_EQ(runtime->state().kind == State::Kind::empty, c.unloadedAfterADay);
    }
}

TEST_F(EngineRuntimeTest, NeverUnloadsWhileGeneratingOrLoading) {
    loaded("org/a");
    runtime->beginGenerating("org/a");
    sched.advance(3600s);
    EXPECT_EQ(runtime->state(), State::generating("org/a"));
    runtime->endGenerating(); // counts as use
    sched.advance(540s);
    EXPECT_EQ(runtime->state(), State::ready("org/a"));

    auto pending = request("org/b"); // loading: its load has not run
    sched.advance(3600s);
    EXPECT_EQ(runtime->state(), State::loading("org/b", 0.0));
    sched.runAll();
    EXPECT_TRUE(pending->engine);
}

TEST_F(EngineRuntimeTest, ModelDeletion) {
    store->add(catalogModel("mlx-streamed/x", Backend::mlxStreamed));
    store->streamedSources["mlx-streamed/x"] = "org/x";
    loaded("mlx-streamed/x");
    runtime->modelDeleted("org/other");
    EXPECT_EQ(runtime->state(), State::ready("mlx-streamed/x"));
    runtime->beginGenerating("mlx-streamed/x");
    runtime->modelDeleted("org/x"); // its source: unloaded even while generating
    EXPECT_EQ(runtime->state(), State::empty());
    EXPECT_EQ(made["mlx-streamed/x"]->unloadCalls, 1);

    loaded("org/a");
    runtime->modelDeleted("org/a");
    EXPECT_EQ(runtime->state(), State::empty());
    runtime->modelDeleted("org/a"); // empty: nothing to do
}

TEST_F(EngineRuntimeTest, StreamingSettingsChangeReloadsOnlyStreamedModels) {
    loaded("org/a");
    const auto token = runtime->activeRequestToken();
    runtime->streamedModelSettingsDidChange();
    EXPECT_EQ(runtime->state(), State::ready("org/a"));
    EXPECT_EQ(runtime->activeRequestToken(), token);

    store->add(catalogModel("mlx-streamed/y", Backend::mlxStreamed));
    loaded("mlx-streamed/y");
    runtime->beginGenerating("mlx-streamed/y");
    runtime->streamedModelSettingsDidChange();
    EXPECT_EQ(runtime->state(), State::generating("mlx-streamed/y"));
    runtime->endGenerating();
    runtime->streamedModelSettingsDidChange();
    EXPECT_EQ(runtime->state(), State::empty());
}

// The runtime's end (the application's) also asks its engine to stop what it loads or answers.
TEST_F(EngineRuntimeTest, DestroyedRuntimeIgnoresLateWork) {
    auto o = request("org/a");
    EXPECT_EQ(sched.activeTimers(), 1u);
    runtime.reset();
    EXPECT_EQ(made.at("org/a")->unloadCalls, 1);
    EXPECT_EQ(sched.activeTimers(), 0u);
    sched.runAll();
    sched.advance(3600s);
    EXPECT_FALSE(o->done);
}

TEST(EngineSeam, ErrorsDescribeThemselvesByTheirMessage) {
    for (auto e : {EngineError::unavailable("A b."), EngineError::contextExceeded("A b."), EngineError::generationFailed("A b.")})
        EXPECT_STREQ(e.what(), "A b.");
}

TEST(EngineSeam, StreamEndsNormallyOrWithItsFailure) {
    auto [events, sink] = makeEngineEventStream();
    sink.send(EngineEvent::prefill(3, 10));
    sink.send(EngineEvent::delta("x"));
    sink.fail(std::make_exception_ptr(EngineError::contextExceeded("Too long.")));
    EXPECT_EQ(events.next(), EngineEvent::prefill(3, 10));
    EXPECT_EQ(events.next(), EngineEvent::delta("x"));
    EXPECT_THROW(events.next(), EngineError);
    EXPECT_EQ(events.next(), std::nullopt);

    // Dropping the stream tells the engine.
    bool told = false;
    {
        auto [dropped, producer] = makeEngineEventStream();
        producer.setOnTermination([&] { told = true; });
        EXPECT_TRUE(producer.send(EngineEvent::delta("y")));
    }
    EXPECT_TRUE(told);
}

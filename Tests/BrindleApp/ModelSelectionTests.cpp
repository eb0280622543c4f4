#include "App/ChatController.h"
#include "AppTestSupport.h"
#include "Data/ObjectContext.h"

#include <gtest/gtest.h>

using namespace brindle;
using namespace brindle::testing;
using namespace std::chrono_literals;

namespace {

struct Selection {
    TestScheduler scheduler;
    InMemoryUserDefaults defaults;
    std::shared_ptr<TestModelStore> store = std::make_shared<TestModelStore>();
    std::map<std::string, std::shared_ptr<ScriptedEngine>> engines;
    std::unique_ptr<ChatController> controller;

    void make() {
        controller = std::make_unique<ChatController>(store, defaults, scheduler);
        controller->runtime().localEngineFactory = [this](const CatalogModel& m) -> EngineRuntime::EnginePtr {
            auto& e = engines[m.id];
            if (!e) e = std::make_shared<ScriptedEngine>(m.id);
            return e;
        };
    }
    bool ready(const std::string& id) {
        return scheduler.pumpUntil([&] {
            auto& s = controller->runtime().state();
            return s.kind == EngineRuntime::EngineState::Kind::ready && s.id == id;
        });
    }
};

} // namespace

TEST(ModelSelection, RestoresOrFallsBack) {
    {
        Selection s; // nothing stored: the first usable local model (the on-device one is never offered here)
        s.store->add("A");
        s.make();
        EXPECT_EQ(s.controller->selectedModelID(), "A");
    }
    for (const char* stored : {"apple-intelligence", "", "deleted"}) {
        Selection s; // nothing usable on disk: no model, whatever was stored
        s.defaults.setValue("selectedModelID", std::string(stored));
        s.make();
        EXPECT_EQ(s.controller->selectedModelID(), "") << stored;
        EXPECT_EQ(s.controller->modelDisplayName(""), "No model");
        auto context = ObjectContext::inMemory();
        ConversationStore conversations(*context);
        s.controller->setConversationStore(&conversations);
        brindle::testing::LetsGoOfTheStore<ChatController> letsGo{*s.controller};
        auto c = conversations.createConversation();
        s.controller->send("hello", c);
        EXPECT_TRUE(c->messages.empty()); // nothing is sent without a model, and the banner says why
        EXPECT_EQ(s.controller->storedErrorBanner(), std::string(ChatController::noModelBanner));
        // A model set up (a folder opened, a download done): the banner no longer says there is none.
        s.store->add("A");
        s.controller->setSelectedModelID("A");
        EXPECT_EQ(s.controller->storedErrorBanner(), std::nullopt) << stored;
    }
    {
        Selection s; // stored model gone, on-device unavailable: first usable local model
        s.store->add("A");
        s.store->add("B", true, false, true);
        s.defaults.setValue("selectedModelID", std::string("deleted"));
        s.make();
        EXPECT_EQ(s.controller->selectedModelID(), "A");
        EXPECT_EQ(s.defaults.string("selectedModelID"), "deleted"); // not written back
    }
    {
        Selection s; // stored A no longer usable: B
        s.store->add("A");
        s.store->add("B", true, false, true);
        s.store->unsupported["A"] = "too new";
        s.defaults.setValue("selectedModelID", std::string("A"));
        s.make();
        EXPECT_EQ(s.controller->selectedModelID(), "B");
    }
    EXPECT_EQ(ChatController::resolveFallbackModelID("A", true, {"A", "B"}), "apple-intelligence");
    EXPECT_EQ(ChatController::resolveFallbackModelID("A", false, {"A", "B"}), "B");
    EXPECT_EQ(ChatController::resolveFallbackModelID(std::nullopt, false, {}), "");
}

// The window used to open on another model, or on none, without a word about the one chosen last
// time: now the banner says what became of it and what to do.
TEST(ModelSelection, AChosenModelThatIsGoneOrCannotRunIsSaidAtLaunch) {
    struct Case {
        const char* stored;
        const char* banner; // "" for none
    };
    for (const auto& c : std::initializer_list<Case>{
             {"A", ""},
             {"apple-intelligence", ""},
             {"gone", "gone, the model chosen last time, isn't on this computer now. Download it again from Manage "
                      "Models, or choose another model."},
             {"folder", "The folder went away."},
             {"new", "Model new, the model chosen last time, can't be used: too new"},
         }) {
        Selection s;
        s.store->add("A");
        s.store->add("new");
        s.store->unsupported["new"] = "too new";
        s.store->missing["folder"] = "The folder went away.";
        s.defaults.setValue("selectedModelID", std::string(c.stored));
        s.make();
        EXPECT_EQ(s.controller->selectedModelID(), "A") << c.stored;
        EXPECT_EQ(s.controller->storedErrorBanner().value_or(""), c.banner) << c.stored;
    }
}

TEST(ModelSelection, WarmLoadToastsOnlyAfterTheLoadAndOnlyIfStillSelected) {
    Selection s;
    s.store->add("A");
    s.store->add("B");
    s.defaults.setValue("selectedModelID", std::string("B"));
    s.make();
    s.engines["A"] = std::make_shared<ScriptedEngine>("A");
    s.engines["A"]->closeGate();
    s.controller->setSelectedModelID("A");
    EXPECT_EQ(s.defaults.string("selectedModelID"), "A");
    EXPECT_FALSE(s.controller->switchToast());
    ASSERT_TRUE(s.scheduler.pumpUntil([&] { return s.controller->isSelectedModelPreparing(); }));
    s.engines["A"]->openGate();
    ASSERT_TRUE(s.ready("A"));
    EXPECT_EQ(s.controller->switchToast(), "Switched to Model A");
    EXPECT_FALSE(s.controller->isSelectedModelPreparing());

    // Toast timing: a newer toast gets its own full 2.2 seconds.
    s.scheduler.advance(1000ms);
    s.controller->presentToast("Thinking on", ChatController::ToastStyle::thinking(true));
    s.scheduler.advance(2000ms);
    EXPECT_EQ(s.controller->switchToast(), "Thinking on");
    s.scheduler.advance(200ms);
    EXPECT_FALSE(s.controller->switchToast());
    EXPECT_EQ(s.controller->switchToastStyle(), ChatController::ToastStyle::thinking(true));

    // Assigning the same id again writes the setting and shows nothing.
    s.defaults.removeValue("selectedModelID");
    s.controller->setSelectedModelID("A");
    EXPECT_EQ(s.defaults.string("selectedModelID"), "A");
    EXPECT_FALSE(s.controller->switchToast());

    // Switching to B and away before its load ends: no toast for B.
    s.engines["B"] = std::make_shared<ScriptedEngine>("B");
    s.engines["B"]->closeGate();
    s.controller->setSelectedModelID("B");
    s.controller->setSelectedModelID("apple-intelligence");
    EXPECT_EQ(s.controller->switchToast(), "Switched to Apple Intelligence");
    s.scheduler.advance(2300ms);
    s.engines["B"]->openGate();
    s.scheduler.drain();
    EXPECT_FALSE(s.controller->switchToast());
}

// A model that fails to load when chosen (or when the window opens on it) says why in the banner,
// for as long as it is the chosen one; before, the loading row went away as if it had loaded and
// the reason came only after the next message had waited through a second load.
TEST(ModelSelection, AChosenModelThatFailsToLoadSaysWhy) {
    Selection s;
    s.store->add("A");
    s.store->add("B");
    s.defaults.setValue("selectedModelID", std::string("B"));
    s.make();
    s.engines["A"] = std::make_shared<ScriptedEngine>("A");
    s.engines["A"]->loadError = std::make_exception_ptr(EngineError::generationFailed("The model file is damaged."));
    s.controller->setSelectedModelID("A");
    ASSERT_TRUE(s.scheduler.pumpUntil([&] { return s.controller->storedErrorBanner().has_value(); }));
    EXPECT_EQ(s.controller->storedErrorBanner(), "The model file is damaged.");
    EXPECT_FALSE(s.controller->switchToast());
    EXPECT_FALSE(s.controller->retryConversation());

    // A load that fails after another model was chosen says nothing.
    s.controller->dismissBanner();
    s.engines["B"] = std::make_shared<ScriptedEngine>("B");
    s.engines["B"]->loadError = std::make_exception_ptr(EngineError::generationFailed("B is damaged."));
    s.engines["B"]->closeGate();
    s.controller->setSelectedModelID("B");
    ASSERT_TRUE(s.scheduler.pumpUntil([&] { return s.controller->isSelectedModelPreparing(); }));
    s.engines["A"]->loadError = nullptr;
    s.controller->setSelectedModelID("A");
    s.engines["B"]->openGate();
    ASSERT_TRUE(s.ready("A"));
    s.scheduler.drain();
    EXPECT_FALSE(s.controller->storedErrorBanner());

    // The window's first load of the remembered model.
    s.controller->runtime().unloadSlot();
    s.engines["A"]->loadError = std::make_exception_ptr(EngineError::unavailable("A needs more memory."));
    s.controller->preloadSelectedModelIfAvailable();
    ASSERT_TRUE(s.scheduler.pumpUntil([&] { return s.controller->storedErrorBanner().has_value(); }));
    EXPECT_EQ(s.controller->storedErrorBanner(), "A needs more memory.");

    // What the loader met in the files is followed by what to do about it, in memory and streamed
    // (the streamed engine's said only what it met: "tokenizer missing required special token").
    const struct {
        const char* error;
        const char* banner;
    } loads[] = {
        {"Couldn't load the model: model.safetensors: unknown dtype \"QQ16\"",
         "Couldn't load the model: model.safetensors: unknown dtype \"QQ16\". Its files may be damaged or of a kind "
         "this version can't read: download it again from Manage Models, or choose another model."},
        {"Couldn’t load the SSD-streamed model: tokenizer missing required special token: <pad>",
         "Couldn’t load the SSD-streamed model: tokenizer missing required special token: <pad>. Its files may be "
         "damaged or of a kind this version can't stream: install it again from Manage Models, or choose another "
         "model."},
        {"Couldn’t load the SSD-streamed model: manifest.arch.ropeTheta = 1000000.0; expected 10000000.0",
         "Couldn’t load the SSD-streamed model: manifest.arch.ropeTheta = 1000000.0; expected 10000000.0. Its files "
         "may be damaged or of a kind this version can't stream: install it again from Manage Models, or choose "
         "another model."},
    };
    for (const auto& load : loads) {
        SCOPED_TRACE(load.error);
        s.controller->dismissBanner();
        s.engines["A"]->loadError = std::make_exception_ptr(EngineError::generationFailed(load.error));
        s.controller->preloadSelectedModelIfAvailable();
        ASSERT_TRUE(s.scheduler.pumpUntil([&] { return s.controller->storedErrorBanner().has_value(); }));
        EXPECT_EQ(s.controller->storedErrorBanner(), std::optional<std::string>(load.banner));
    }
    // Another model chosen, the banner goes: it spoke of A (it stayed above B's loading row and
    // draft); B's own failure says why again.
    s.engines["B"]->loadError = nullptr;
    s.controller->setSelectedModelID("B");
    EXPECT_FALSE(s.controller->storedErrorBanner());
    ASSERT_TRUE(s.ready("B"));
    s.scheduler.drain();
    EXPECT_FALSE(s.controller->storedErrorBanner());
    s.controller->setSelectedModelID("A");
    ASSERT_TRUE(s.scheduler.pumpUntil([&] { return s.controller->storedErrorBanner().has_value(); }));
    s.engines["B"]->loadError = std::make_exception_ptr(EngineError::generationFailed("B is damaged."));
    s.controller->runtime().unloadSlot();
    s.controller->setSelectedModelID("B");
    ASSERT_TRUE(s.scheduler.pumpUntil([&] { return s.controller->storedErrorBanner().has_value(); }));
    EXPECT_EQ(s.controller->storedErrorBanner(), std::optional<std::string>("B is damaged."));
}

TEST(ModelSelection, ReadyModelToastsAtOnceAndSendWaitsWhilePreparing) {
    Selection s;
    s.store->add("A");
    s.defaults.setValue("selectedModelID", std::string("A"));
    s.make();
    s.engines["A"] = std::make_shared<ScriptedEngine>("A");
    s.engines["A"]->closeGate();
    s.controller->preloadSelectedModelIfAvailable();
    ASSERT_TRUE(s.scheduler.pumpUntil([&] { return s.controller->isSelectedModelPreparing(); }));
    auto context = ObjectContext::inMemory();
    ConversationStore conversations(*context);
    s.controller->setConversationStore(&conversations);
    brindle::testing::LetsGoOfTheStore<ChatController> letsGo{*s.controller};
    auto c = conversations.createConversation();
    s.controller->send("hi there", c);
    EXPECT_TRUE(c->messages.empty()); // blocked while the model loads
    s.engines["A"]->openGate();
    ASSERT_TRUE(s.ready("A"));
    EXPECT_FALSE(s.controller->switchToast()); // a preload shows no toast
    s.controller->setSelectedModelID("apple-intelligence");
    s.controller->setSelectedModelID("A"); // unloaded by the switch away: loads again
    ASSERT_TRUE(s.ready("A"));
    EXPECT_EQ(s.controller->switchToast(), "Switched to Model A");
    EXPECT_EQ(s.controller->modelDisplayName("unknown/id"), "unknown/id");
}

TEST(ModelSelection, EjectAndDeleteMoveToTheFallback) {
    Selection s;
    s.store->add("A");
    s.store->add("B");
    s.defaults.setValue("selectedModelID", std::string("A"));
    s.make();
    s.controller->ejectResidentModel();
    EXPECT_EQ(s.controller->selectedModelID(), "B");
    ASSERT_TRUE(s.ready("B"));
    s.store->installed.erase("B");
    s.controller->handleModelDeleted("B");
    EXPECT_EQ(s.controller->selectedModelID(), "A");
    EXPECT_EQ(s.controller->runtime().state().kind == EngineRuntime::EngineState::Kind::ready &&
                  s.controller->runtime().state().id == "B",
              false);
    s.controller->ejectResidentModel(); // no other model: A stays selected
    EXPECT_EQ(s.controller->selectedModelID(), "A");
    s.store->installed.erase("A");
    s.controller->handleModelDeleted("A"); // the last one gone: no model
    EXPECT_EQ(s.controller->selectedModelID(), "");
}

// Once the last model is gone, asking an old chat for an answer again says what to do, as a send
// does, and costs nothing: the answer stays, and so does the offer to retry.
TEST(ModelSelection, WithoutAModelRegenerateAndRetrySayWhatToDo) {
    Selection s;
    s.store->add("A");
    s.defaults.setValue("selectedModelID", std::string("A"));
    s.make();
    auto context = ObjectContext::inMemory();
    ConversationStore conversations(*context);
    s.controller->setConversationStore(&conversations);
    brindle::testing::LetsGoOfTheStore<ChatController> letsGo{*s.controller};
    auto answered = conversations.createConversation();
    conversations.appendMessage("user", "hello", answered);
    auto answer = conversations.appendMessage("assistant", "hi there", answered, std::string("A"));
    // A turn whose model could not be had: its empty answer is gone and Retry is offered.
    s.controller->setSelectedModelID("vanished");
    auto failed = conversations.createConversation();
    s.controller->send("are you there?", failed);
    ASSERT_TRUE(s.scheduler.pumpUntil([&] { return !s.controller->isStreaming(); }));
    ASSERT_EQ(s.controller->retryConversation(), failed);
    s.store->installed.erase("A");
    s.controller->handleModelDeleted("A");
    s.controller->setSelectedModelID(s.controller->fallbackModelID(std::string("vanished")));
    ASSERT_EQ(s.controller->selectedModelID(), "");

    s.controller->retry();
    s.scheduler.drain();
    EXPECT_EQ(s.controller->storedErrorBanner(), std::string(ChatController::noModelBanner));
    EXPECT_EQ(s.controller->retryConversation(), failed);
    EXPECT_EQ(failed->messages.size(), 1u);

    s.controller->regenerate(answer, answered);
    s.scheduler.drain();
    EXPECT_EQ(s.controller->storedErrorBanner(), std::string(ChatController::noModelBanner));
    ASSERT_EQ(answered->orderedMessages().size(), 2u);
    EXPECT_EQ(answered->orderedMessages().back(), answer);
}

TEST(ModelSelection, DisplayNameIsThePickersName) {
    Selection s;
    s.store->add("A");
    s.store->add("S");
    s.store->catalog.back().backend = CatalogModel::Backend::streamedMoE;
    s.make();
    // What the picker lists is what the toast, the header and the message footer say.
    EXPECT_EQ(s.controller->modelDisplayName("S"), "SSD \u00b7 Model S");
    EXPECT_EQ(s.controller->modelDisplayName("A"), "Model A");
}

#pragma once

// A main thread that tests pump by hand, background jobs on real threads, and a virtual
// monotonic clock whose timers fire only when a test advances it. Plus a model store and an
// engine whose events the test emits one by one.

#include "App/AppScheduler.h"
#include "App/ChatModelStore.h"
#include "Engine/ChatEngine.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace brindle::testing {

// For a conversation store made after the controller it is handed to: the controller lets go of
// it before the store goes (the app makes the store first, so its controller goes first).
template <class Controller>
struct LetsGoOfTheStore {
    Controller& controller;
    ~LetsGoOfTheStore() { controller.setConversationStore(nullptr); }
};

class TestScheduler : public AppScheduler {
public:
    ~TestScheduler() override {
        for (auto& t : threads_) t.join();
    }
    void postToMain(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        ++posted;
        main_.push_back(std::move(task));
        ready_.notify_all();
    }
    void runInBackground(std::function<void()> work) override { threads_.emplace_back(std::move(work)); }
    Clock::time_point now() const override { return Clock::time_point(std::chrono::duration_cast<Clock::duration>(virtual_)); }
    std::unique_ptr<Timer> scheduleRepeating(std::chrono::seconds, std::function<void()>) override {
        return std::make_unique<Timer>();
    }
    std::unique_ptr<Timer> scheduleAfter(std::chrono::milliseconds delay, std::function<void()> fire) override {
        auto record = std::make_shared<Record>(Record{virtual_ + delay, std::move(fire), false});
        timers_.push_back(record);
        return std::make_unique<Handle>(record);
    }
    Monotonic::time_point monotonicNow() const override { return Monotonic::time_point(virtual_); }

    // Runs main-thread tasks until `done` holds, waiting for background jobs up to two seconds.
    template <typename Pred> bool pumpUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            runMain();
            if (done()) return true;
            std::unique_lock lock(mutex_);
            if (!ready_.wait_until(lock, deadline, [&] { return !main_.empty(); })) return done();
        }
    }
    // Runs whatever background jobs post back within a short while.
    void drain() {
        pumpUntil([] { return false; }, std::chrono::milliseconds(150));
    }
    void runMain() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (main_.empty()) return;
                task = std::move(main_.front());
                main_.pop_front();
            }
            task();
        }
    }
    // Moves the virtual clock, firing due timers in order.
    void advance(std::chrono::milliseconds by) {
        auto end = virtual_ + by;
        for (;;) {
            std::shared_ptr<Record> due;
            for (auto& t : timers_)
                if (!t->cancelled && !t->fired && t->at <= end && (!due || t->at < due->at)) due = t;
            if (!due) break;
            virtual_ = due->at;
            due->fired = true;
            due->fire();
            runMain();
        }
        virtual_ = end;
        runMain();
    }
    // Tasks posted to the main thread so far: each one wakes it.
    std::atomic<int> posted{0};

    std::size_t pendingTimers() const {
        std::size_t n = 0;
        for (auto& t : timers_) n += (!t->cancelled && !t->fired) ? 1 : 0;
        return n;
    }

private:
    struct Record {
        std::chrono::steady_clock::duration at;
        std::function<void()> fire;
        bool cancelled;
        bool fired = false;
    };
    struct Handle : Timer {
        explicit Handle(std::shared_ptr<Record> r) : record(std::move(r)) {}
        ~Handle() override { record->cancelled = true; }
        std::shared_ptr<Record> record;
    };
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> main_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<Record>> timers_;
    std::chrono::steady_clock::duration virtual_ = std::chrono::hours(1000);
};

class TestModelStore : public ChatModelStore {
public:
    std::vector<CatalogModel> catalog, custom;
    std::set<std::string> installed;
    std::map<std::string, std::string> unsupported;
    std::map<std::string, std::string> missing; // what `whyMissing` says of a model

    void add(const std::string& id, bool isInstalled = true, bool vision = false, bool isCustom = false) {
        CatalogModel m;
        m.id = id;
        m.displayName = "Model " + id;
        m.supportsVision = vision;
        (isCustom ? custom : catalog).push_back(m);
        if (isInstalled) installed.insert(id);
    }
    std::optional<CatalogModel> model(const std::string& id) const override {
        for (auto* list : {&catalog, &custom})
            for (auto& m : *list)
                if (m.id == id) return m;
        return std::nullopt;
    }
    bool isAvailable(const std::string& id) const override { return installed.count(id) > 0; }
    void downloadAndWait(const std::string& id) override { installed.insert(id); }
    std::optional<std::string> unsupportedReason(const std::string& id) override {
        if (auto it = unsupported.find(id); it != unsupported.end()) return it->second;
        return std::nullopt;
    }
    std::optional<std::filesystem::path> availableDirectory(const std::string&) const override { return std::nullopt; }
    std::optional<std::string> streamedVariantSourceModelID(const std::string&) const override { return std::nullopt; }
    std::vector<CatalogModel> catalogModels() const override { return catalog; }
    std::vector<CatalogModel> customModels() const override { return custom; }
    bool isUsableLocalSelection(const std::string& id) override { return isAvailable(id) && !unsupportedReason(id); }
    bool isStreamedMoEVariant(const std::string&) const override { return false; }
    std::optional<std::string> whyMissing(const std::string& id) const override {
        if (auto it = missing.find(id); it != missing.end()) return it->second;
        return std::nullopt;
    }
};

// An engine whose turns the test drives through `sink()`.
class ScriptedEngine : public ChatEngine {
public:
    explicit ScriptedEngine(std::string id) : id_(std::move(id)) {}
    std::string id() const override { return id_; }
    bool isLoaded() const override { return loaded_; }
    void load(const LoadProgress& progress) override {
        std::unique_lock lock(mutex_);
        gate_.wait(lock, [&] { return open_; });
        if (loadError) std::rethrow_exception(loadError);
        progress(1.0);
        loaded_ = true;
    }
    void unload() override { loaded_ = false; }
    EngineEventStream stream(std::vector<EngineMessage> history, std::string systemPrompt, double temperature,
                             pellucor::Uuid) override {
        if (onStream) onStream();
        auto [events, sink] = makeEngineEventStream();
        std::lock_guard lock(mutex_);
        histories.push_back(std::move(history));
        systemPrompts.push_back(std::move(systemPrompt));
        temperatures.push_back(temperature);
        sinks_.push_back(sink);
        return std::move(events);
    }
    // Holds loads until `openGate`.
    void closeGate() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void openGate() {
        std::lock_guard lock(mutex_);
        open_ = true;
        gate_.notify_all();
    }
    EngineEventSink sink() {
        std::lock_guard lock(mutex_);
        return sinks_.back();
    }
    // Ends every stream so that no reader is left waiting.
    void finishAll() {
        std::lock_guard lock(mutex_);
        for (auto& s : sinks_) s.finish();
    }
    std::size_t streams() {
        std::lock_guard lock(mutex_);
        return sinks_.size();
    }

    std::vector<std::vector<EngineMessage>> histories;
    std::function<void()> onStream; // runs as a turn asks for its stream
    std::vector<std::string> systemPrompts;
    std::vector<double> temperatures;
    std::exception_ptr loadError;

private:
    std::string id_;
    std::atomic<bool> loaded_{false};
    std::mutex mutex_;
    std::condition_variable gate_;
    bool open_ = true;
    std::vector<EngineEventSink> sinks_;
};

// A model folder as the hub gives it (config, weights of `weightBytes`, tokenizer), made afresh.
inline std::filesystem::path writeModelFolder(const std::filesystem::path& dir,
                                              const std::string& config = R"({"model_type":"qwen3"})",
                                              std::size_t weightBytes = 64) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << config;
    std::ofstream(dir / "model.safetensors") << std::string(weightBytes, 'w');
    std::ofstream(dir / "tokenizer.json") << "{}";
    return dir;
}

} // namespace brindle::testing

/*
 * Lets a test drive engine code step by step on its own thread. Posted tasks and background work
 * wait in two queues, and timers fire only while the simulated clock is being advanced. The store
 * answers from maps and sets the test fills beforehand, and a successful download adds its id to
 * the set that availability is read from. The engine plays scripted progress, an optional failure
 * and a fixed reply, counting loads and unloads for later assertions.
 */
#pragma once

// A scheduler that runs nothing by itself (tests step the main thread, the background work and
// the clock), a model store and an engine that record what the runtime asks of them.

#include "Engine/ChatEngine.h"
#include "Engine/EngineModelStore.h"
#include "Engine/EngineScheduler.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace brindle::testing {

class ManualScheduler : public EngineScheduler {
public:
    void postToMain(std::function<void()> task) override { main_.push_back(std::move(task)); }
    void runInBackground(std::function<void()> work) override { background_.push_back(std::move(work)); }
    Clock::time_point now() const override { return now_; }
    // The first tick falls due one full interval from now. The caller must keep the returned
    // handle, since destroying it cancels the timer. The interval must be positive, or advance
    // would find the same timer due forever.
    std::unique_ptr<Timer> scheduleRepeating(std::chrono::seconds interval, std::function<void()> tick) override {
        auto record = std::make_shared<TimerRecord>(TimerRecord{interval, now_ + interval, std::move(tick), false});
        timers_.push_back(record);
        return std::make_unique<Handle>(record);
    }

    // Runs the main-thread queue until it is empty.
    void runMain() {
        while (!main_.empty()) {
            auto task = std::move(main_.front());
            // Popped before it runs, so a task may post further tasks; those run in this same
            // loop.
            main_.pop_front();
            task();
        }
    }
    // Runs the oldest background job, then the main thread.
    bool runOneBackground() {
        if (background_.empty()) return false;
        auto work = std::move(background_.front());
        background_.pop_front();
        // Tasks this job posts to the main thread stay queued until runMain is called, which lets
        // a test look at the state in between.
        work();
        return true;
    }
    // Runs all background work and main-thread tasks until nothing is left.
    void runAll() {
        do runMain();
        while (runOneBackground());
        runMain();
    }
    // Moves the clock forward, firing the timers that fall due, and runs the main thread.
    void advance(std::chrono::seconds by) {
        auto end = now_ + by;
        for (;;) {
            std::shared_ptr<TimerRecord> due;
            // Picks the earliest due timer on each pass, so several timers interleave in time
            // order; on a tie the one scheduled first wins. With a 10 s timer, advance(25 s) ticks
            // at 10 and 20, leaves the next tick at 30 and ends the clock at 25.
            for (auto& t : timers_)
                if (!t->cancelled && t->next <= end && (!due || t->next < due->next)) due = t;
            if (!due) break;
            now_ = due->next;
            // Rescheduled before the tick, which may itself cancel this timer or add others; the
            // next pass scans the list afresh.
            due->next += due->interval;
            due->tick();
            runMain();
        }
        now_ = end;
        runMain();
    }
    // Jumps the clock without firing anything; the timers keep their due times.
    void setNow(Clock::time_point t) { now_ = t; }
    std::size_t pendingBackground() const { return background_.size(); }
    std::size_t activeTimers() const {
        std::size_t n = 0;
        for (auto& t : timers_) n += t->cancelled ? 0 : 1;
        return n;
    }

private:
    struct TimerRecord {
        std::chrono::seconds interval;
        Clock::time_point next;
        std::function<void()> tick;
        bool cancelled;
    };
    struct Handle : Timer {
        explicit Handle(std::shared_ptr<TimerRecord> r) : record(std::move(r)) {}
        // Only marks the shared record, which stays in the scheduler's list and is skipped from
        // then on. A tick may therefore destroy its own handle while running.
        ~Handle() override { record->cancelled = true; }
        std::shared_ptr<TimerRecord> record;
    };
    std::deque<std::function<void()>> main_;
    std::deque<std::function<void()>> background_;
    std::vector<std::shared_ptr<TimerRecord>> timers_;
    // A fixed start, 438000 hours after the clock's epoch, so each run sees the same times.
    Clock::time_point now_ = Clock::time_point(std::chrono::hours(24 * 365 * 50));
};

class FakeModelStore : public EngineModelStore {
public:
    std::map<std::string, CatalogModel> models;
    std::set<std::string> installed;
    std::map<std::string, std::string> downloadErrors;
    std::map<std::string, std::string> unsupported;
    std::map<std::string, std::filesystem::path> directories;
    std::map<std::string, std::string> streamedSources;
    std::vector<std::string> downloads;

    void add(CatalogModel m, bool isInstalled = true) {
        if (isInstalled) installed.insert(m.id);
        // The key is read before the move assignment empties the model. Adding an id again
        // replaces its entry but does not uninstall it.
        models[m.id] = std::move(m);
    }
    std::optional<CatalogModel> model(const std::string& id) const override {
        auto it = models.find(id);
        if (it == models.end()) return std::nullopt;
        return it->second;
    }
    bool isAvailable(const std::string& id) const override { return installed.count(id) > 0; }
    void downloadAndWait(const std::string& id) override {
        // Recorded before the failure check, so failed attempts count too, while the id stays
        // uninstalled.
        downloads.push_back(id);
        if (auto it = downloadErrors.find(id); it != downloadErrors.end())
            throw EngineError::generationFailed(it->second);
        installed.insert(id);
    }
    std::optional<std::string> unsupportedReason(const std::string& id) override {
        auto it = unsupported.find(id);
        if (it == unsupported.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::filesystem::path> availableDirectory(const std::string& id) const override {
        auto it = directories.find(id);
        if (it == directories.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> streamedVariantSourceModelID(const std::string& id) const override {
        auto it = streamedSources.find(id);
        if (it == streamedSources.end()) return std::nullopt;
        return it->second;
    }
};

// An engine whose load reports the given fractions and then succeeds (or throws `loadError`).
// A load that overlaps an `unload()` leaves the model unloaded.
class FakeEngine : public ChatEngine {
public:
    explicit FakeEngine(std::string id) : id_(std::move(id)) {}

    std::string id() const override { return id_; }
    bool isLoaded() const override { return loaded; }
    void load(const LoadProgress& progress) override {
        ++loadCalls;
        const int unloadsBefore = unloadCalls;
        lastProgress = progress;
        for (double f : fractions) progress(f);
        if (loadError) std::rethrow_exception(loadError);
        // If a progress callback calls unload during the first load, the count goes from 0 to 1,
        // the comparison fails and the model stays unloaded.
        if (unloadCalls == unloadsBefore) loaded = true;
    }
    void unload() override {
        ++unloadCalls;
        loaded = false;
    }
    EngineEventStream stream(std::vector<EngineMessage>, std::string, double, pellucor::Uuid) override {
        auto [events, sink] = makeEngineEventStream();
        sink.send(EngineEvent::delta("hi"));
        sink.send(EngineEvent::completed(12.5));
        sink.finish();
        return std::move(events);
    }

    std::vector<double> fractions{0.25, 0.5};
    // Null means success. Once set, it fails each load, after the fractions are reported, until
    // the test clears it.
    std::exception_ptr loadError;
    std::atomic<bool> loaded{false};
    int loadCalls = 0;
    int unloadCalls = 0;
    // Kept after load returns, so a test can send a late progress report.
    LoadProgress lastProgress;

private:
    std::string id_;
};

inline CatalogModel catalogModel(std::string id, CatalogModel::Backend backend = CatalogModel::Backend::mlx) {
    CatalogModel m;
    // Built first, because the next line moves the id away.
    m.displayName = "Model " + id;
    m.id = std::move(id);
    m.backend = backend;
    return m;
}

} // namespace brindle::testing

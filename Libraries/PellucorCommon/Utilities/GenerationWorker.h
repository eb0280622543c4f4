#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace pellucor {

// The serial executor of one generation: one thread that runs submitted work items one at a
// time, in order, so that all array work of a generation happens on one thread.
class GenerationWorker {
public:
    GenerationWorker();
    ~GenerationWorker();
    GenerationWorker(const GenerationWorker&) = delete;
    GenerationWorker& operator=(const GenerationWorker&) = delete;

    template <typename F>
    auto submit(F&& work) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        auto future = task->get_future();
        enqueue([task] { (*task)(); });
        return future;
    }

    // Runs the work on the worker and waits for its result (errors are rethrown here).
    template <typename F>
    auto run(F&& work) -> std::invoke_result_t<F> {
        if (std::this_thread::get_id() == thread_.get_id()) return std::forward<F>(work)();
        return submit(std::forward<F>(work)).get();
    }

    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void enqueue(std::function<void()> item);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    std::jthread thread_;
};

} // namespace pellucor

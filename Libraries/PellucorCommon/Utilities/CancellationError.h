#pragma once

#include <stdexcept>
#include <stop_token>

namespace pellucor {

// Thrown when a task notices that it was cancelled (its stop token was requested).
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// Makes `stop` the cancellation that currentTaskIsCancelled() reads on this thread while the scope
// lasts; the generation loop opens one around its body, so that the iterator's end-of-generation
// work can leave out what a cancelled generation no longer needs. Scopes nest.
class TaskCancellationScope {
public:
    explicit TaskCancellationScope(std::stop_token stop);
    ~TaskCancellationScope();
    TaskCancellationScope(const TaskCancellationScope&) = delete;
    TaskCancellationScope& operator=(const TaskCancellationScope&) = delete;

private:
    std::stop_token stop_;
    const std::stop_token* previous_;
};

// Whether the task running on this thread was cancelled; false outside every scope.
bool currentTaskIsCancelled();

// Stops the process for a programming error (a broken invariant), after printing the message.
[[noreturn]] void fatalError(const char* message);

} // namespace pellucor

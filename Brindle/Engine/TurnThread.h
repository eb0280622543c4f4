#pragma once

// The thread an engine runs its turns on, made with the engine and kept for its lifetime. A send
// starts a turn from the window's thread, which goes on at once to lay out the new rows: a thread
// made at that moment waited for that busy core for several milliseconds before it ran (the
// kernel starts a new thread beside the one that made it), where a thread already waiting is
// woken on an idle core within a few tens of microseconds. Work runs in the order it was posted.
//
// The thread holds its own state, not its owner: the owner may go away while work is queued or
// running (its last reference may even be dropped by that work, on this thread); the thread then
// runs what is queued and ends by itself.

#include <functional>
#include <memory>

namespace brindle {

class TurnThread {
public:
    explicit TurnThread(const char* name);
    ~TurnThread();
    TurnThread(const TurnThread&) = delete;
    TurnThread& operator=(const TurnThread&) = delete;

    void post(std::function<void()> work);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace brindle

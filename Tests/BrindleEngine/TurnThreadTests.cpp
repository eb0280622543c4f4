#include "Engine/TurnThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace brindle;
using namespace std::chrono_literals;

// Work runs in posting order on one thread. The owner may be dropped while work is queued, and
// from inside that work (as an engine whose last reference a finished turn held): what was queued
// still runs, and the thread ends without hanging anyone.
TEST(TurnThread, RunsWorkInOrderAndOutlivesAnOwnerDroppedByItsOwnWork) {
    struct Owner {
        TurnThread turns{"test.turn"};
    };
    auto owner = std::make_shared<Owner>();
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> done;
    owner->turns.post([&, released] {
        released.wait();
        order.push_back(1);
        threads.push_back(std::this_thread::get_id());
    });
    // The last reference goes with this work, on the thread itself.
    owner->turns.post([&, keep = owner]() mutable {
        order.push_back(2);
        threads.push_back(std::this_thread::get_id());
        keep.reset();
    });
    owner->turns.post([&] {
        order.push_back(3);
        threads.push_back(std::this_thread::get_id());
        done.set_value();
    });
    std::weak_ptr<Owner> watch = owner;
    owner.reset(); // the queued work holds it now
    release.set_value();
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_EQ(threads[1], threads[2]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_TRUE(watch.expired());
}

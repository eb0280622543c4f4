#include "PellucorCommon/Generation/AsyncEventStream.h"
#include "PellucorCommon/Utilities/AsyncMutex.h"
#include "PellucorCommon/Utilities/GenerationWorker.h"
#include "PellucorCommon/Utilities/SendableBox.h"
#include "PellucorCommon/Utilities/SerialAccessContainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace pellucor;
using namespace std::chrono_literals;

TEST(SerialAccessContainer, ServesCallersInOrderAcrossBlockingBodies) {
    SerialAccessContainer<std::vector<int>> container({});
    std::atomic<bool> firstInside{false}, release{false};
    std::thread first([&] {
        container.update([&](std::vector<int>& v) {
            firstInside = true;
            while (!release) std::this_thread::sleep_for(1ms); // the lock is held across a wait
            v.push_back(1);
        });
    });
    while (!firstInside) std::this_thread::yield();
    std::vector<std::thread> later;
    for (int i = 2; i <= 4; ++i) {
        later.emplace_back([&, i] { container.update([&](std::vector<int>& v) { v.push_back(i); }); });
        // Each caller is queued before the next one starts, however slow the machine.
        while (container.queueLength() < static_cast<std::uint64_t>(i)) std::this_thread::yield();
    }
    release = true;
    first.join();
    for (auto& t : later) t.join();
    container.read([](const std::vector<int>& v) { EXPECT_EQ(v, (std::vector<int>{1, 2, 3, 4})); });
}

TEST(SerialAccessContainer, ReadCopiesAndAFailedUpdateKeepsItsChanges) {
    SerialAccessContainer<int> container(1);
    container.read([](int& copy) { copy = 99; });
    EXPECT_EQ(container.read([](int v) { return v; }), 1);
    EXPECT_THROW(container.update([](int& v) {
        v = 5;
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(container.read([](int v) { return v; }), 5); // the change stays, and the lock was released
    EXPECT_EQ(container.update([](int& v) { return ++v; }), 6);
}

TEST(SerialAccessContainer, ReentryIsReportedNotADeadlock) {
    SerialAccessContainer<int> container(0);
    EXPECT_THROW(container.update([&](int&) { container.read([](int) {}); }), SerialAccessError);
    EXPECT_EQ(container.read([](int v) { return v; }), 0);
}

TEST(AsyncMutex, FifoHandOver) {
    AsyncMutex mutex;
    std::vector<int> order;
    mutex.lock();
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.emplace_back([&, i] { mutex.withLock([&] { order.push_back(i); }); });
        while (mutex.queueLength() < static_cast<std::uint64_t>(i + 2)) std::this_thread::yield();
    }
    mutex.unlock();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SendableBox, ConsumesOnce) {
    SendableBox<std::unique_ptr<int>> box(std::make_unique<int>(7));
    EXPECT_EQ(*box.consume(), 7);
    EXPECT_DEATH(box.consume(), "value already consumed");
}

TEST(GenerationWorker, RunsWorkSeriallyOnItsThread) {
    GenerationWorker worker;
    auto id = worker.run([] { return std::this_thread::get_id(); });
    EXPECT_NE(id, std::this_thread::get_id());
    std::vector<int> seen;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 20; ++i) done.push_back(worker.submit([&, i] {
        EXPECT_EQ(std::this_thread::get_id(), id);
        seen.push_back(i);
    }));
    for (auto& f : done) f.get();
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_THROW(worker.run([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(AsyncEventStream, CancelWakesAWaitingReader) {
    auto [stream, continuation] = AsyncEventStream<int>::make();
    std::atomic<bool> terminated{false};
    continuation.setOnTermination([&] { terminated = true; });
    std::optional<int> got = 1;
    std::thread reader([&] { got = stream.next(); });
    std::this_thread::sleep_for(20ms); // let the reader wait (the test holds either way)
    stream.cancel();
    reader.join(); // hangs here if cancelling leaves the reader asleep
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(terminated);
    EXPECT_FALSE(continuation.yield(2));
}

// A reader with a loop of its own takes what is queued and is woken only when it asked to be,
// once per asking, and always at the end; never after it cancelled.
TEST(AsyncEventStream, WakesOncePerAskingAndAtTheEndButNeverAfterCancel) {
    auto [stream, continuation] = AsyncEventStream<int>::make();
    int wakes = 0;
    bool ended = false;
    stream.wakeOnNext([&] { ++wakes; });
    EXPECT_EQ(wakes, 0);
    continuation.yield(1);
    continuation.yield(2);
    EXPECT_EQ(wakes, 1); // the second event found the reader not asking
    EXPECT_EQ(stream.takeAll(ended), (std::deque<int>{1, 2}));
    EXPECT_FALSE(ended);
    continuation.yield(3);
    stream.wakeOnNext([&] { ++wakes; }); // asked with an event waiting: woken at once
    EXPECT_EQ(wakes, 2);
    continuation.yield(4);
    EXPECT_EQ(wakes, 2);
    continuation.finish(); // the end wakes the reader though it did not ask again
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(stream.takeAll(ended), (std::deque<int>{3, 4}));
    EXPECT_TRUE(ended);

    auto [cancelled, producer] = AsyncEventStream<int>::make();
    cancelled.wakeOnNext([&] { ++wakes; });
    cancelled.cancel();
    EXPECT_FALSE(producer.yield(5));
    producer.finish();
    EXPECT_EQ(wakes, 3);
}

// A reader that only passes events on has the producer's thread run its handler: what was
// queued before comes first, on the reader's thread, then each event as it is yielded, in order;
// a handler that wants no more ends the stream for the producer, and a finished stream ends the
// reading.
TEST(AsyncEventStream, AHandlerOnTheProducersThreadSeesEveryEventInOrder) {
    auto [stream, continuation] = AsyncEventStream<int>::make();
    continuation.yield(1);
    std::atomic<bool> reading{false};
    std::thread::id producerThread;
    std::thread producer([&, c = continuation] {
        producerThread = std::this_thread::get_id();
        while (!reading) std::this_thread::yield();
        for (int i = 2; i <= 4; ++i) EXPECT_TRUE(c.yield(i));
        EXPECT_FALSE(c.yield(5)); // the handler wants no more after this one
        EXPECT_FALSE(c.yield(6));
    });
    std::vector<std::pair<int, std::thread::id>> seen;
    const bool ended = stream.consumeOnProducer([&](int& value) {
        seen.emplace_back(value, std::this_thread::get_id());
        reading = true;
        return value < 5;
    });
    producer.join();
    EXPECT_FALSE(ended);
    ASSERT_EQ(seen.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(seen[i].first, i + 1);
        EXPECT_EQ(seen[i].second, i == 0 ? std::this_thread::get_id() : producerThread) << "event " << i + 1;
    }

    auto [finishing, producerEnd] = AsyncEventStream<int>::make();
    std::thread ends([c = producerEnd] {
        c.yield(7);
        c.finish();
    });
    int sum = 0;
    EXPECT_TRUE(finishing.consumeOnProducer([&](int& value) { return (sum += value), true; }));
    ends.join();
    EXPECT_EQ(sum, 7);
}

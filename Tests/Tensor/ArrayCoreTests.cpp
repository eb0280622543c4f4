// The array handle, lazy evaluation, donation and memory accounting.
#include "Tensor/Allocator.h"
#include "Tensor/ArrayNode.h"
#include "Tensor/LentCore.h"
#include "Tensor/Primitive.h"
#include "Tensor/Tensor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stop_token>
#include <thread>

using namespace tensor;

namespace {

// Counts how often its kernel runs, to observe what evaluation computes.
std::atomic<int> countedRuns{0};
class Counted : public Primitive {
public:
  const char* name() const override { return "Counted"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    ++countedRuns;
    Array x = contiguousInput(in[0]);
    allocateOutput(out[0]);
    const float* s = x.data<float>();
    float* d = out[0].mutableData<float>();
    for (int64_t i = 0; i < x.size(); ++i) d[i] = s[i] + 1.0f;
  }
};
Array counted(const Array& x) { return makeArray(x.shape(), float32, std::make_shared<Counted>(), {x}); }

class MinMax : public Primitive {
public:
  const char* name() const override { return "MinMax"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    ++countedRuns;
    auto v = in[0].toVector<float>();
    for (Array& o : out) allocateOutput(o);
    out[0].mutableData<float>()[0] = *std::min_element(v.begin(), v.end());
    out[1].mutableData<float>()[0] = *std::max_element(v.begin(), v.end());
  }
};

} // namespace

TEST(ArrayCore, AddAndReshapeEvaluateLazily) {
  Array a(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3});
  Array b = reshape(add(a, 10.0f), {3, 2});
  EXPECT_EQ(b.shape(), (Shape{3, 2}));
  EXPECT_EQ(b.dtype(), float32);
  EXPECT_FALSE(b.isEvaluated());
  EXPECT_EQ(b.toVector<float>(), (std::vector<float>{11, 12, 13, 14, 15, 16}));
  EXPECT_TRUE(b.isEvaluated());
  EXPECT_EQ(reshape(a, {-1}).shape(), (Shape{6}));
  EXPECT_FLOAT_EQ(sum(a).item<float>(), 21.0f);
  EXPECT_EQ(Array(7).item<int>(), 7);
  EXPECT_THROW(a.item<float>(), Error);
  EXPECT_THROW(reshape(a, {4, 2}), Error);
  EXPECT_THROW(add(a, Array(std::vector<float>{1, 2}, {2})), Error);
}

TEST(ArrayCore, ErrorsNameTheOperation) {
  Array a = zeros({2, 3});
  try {
    matmul(a, a);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("[matmul]"), std::string::npos) << e.what();
  }
  try {
    bitwiseAnd(a, a);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("[bitwiseAnd]"), std::string::npos) << e.what();
  }
  EXPECT_THROW(add(Array(), a), Error);
}

TEST(ArrayCore, DiscardedOutputsAreNeverComputed) {
  countedRuns = 0;
  Array x = ones({4});
  Array kept = counted(x);
  {
    Array discarded = counted(counted(x)); // like the logits of a prefill chunk
    (void)discarded;
  }
  Array alsoUnused = counted(kept);
  eval(kept);
  EXPECT_EQ(countedRuns.load(), 1);
  eval(kept);
  EXPECT_EQ(countedRuns.load(), 1) << "an evaluated array is not computed again";
}

TEST(ArrayCore, MultiOutputPrimitiveRunsOnceForAllOutputs) {
  countedRuns = 0;
  Array x(std::vector<float>{3, -1, 7}, {3});
  auto outs = makeArrays({{1}, {1}}, {float32, float32}, std::make_shared<MinMax>(), {x});
  Array hi = outs[1];
  outs.clear(); // the first output is dropped before evaluation
  EXPECT_FLOAT_EQ(hi.toVector<float>()[0], 7.0f);
  EXPECT_EQ(countedRuns.load(), 1);
}

TEST(ArrayCore, IntermediatesAreReleasedAfterTheirLastConsumer) {
  clearCache();
  size_t before = activeMemory();
  const int64_t n = 1 << 20; // 4 MiB per float32 array
  Array x = ones({n});
  eval(x);
  resetPeakMemory();
  Array y = x;
  for (int i = 0; i < 20; ++i) y = multiply(add(y, 1.0f), 0.5f);
  eval(y);
  // Straight-line code would hold x, y and one temporary; 40 intermediates were made.
  EXPECT_LE(peakMemory() - before, size_t(4) * 4 * n);
  x = Array();
  y = Array();
  EXPECT_EQ(activeMemory(), before);
  EXPECT_GT(cacheMemory(), 0u);
  clearCache();
  EXPECT_EQ(cacheMemory(), 0u);
}

TEST(ArrayCore, SliceUpdateOfLargeArrayWritesInPlace) {
  const int64_t rows = 4096, cols = 256; // 4 MiB
  Array cache = zeros({rows, cols});
  eval(cache);
  const void* before = cache.rawData();
  size_t active = activeMemory();
  resetPeakMemory();
  for (int step = 0; step < 8; ++step) {
    Array update = full({1, cols}, Array(float(step + 1)));
    cache = sliceUpdate(cache, update, {step, 0}, {step + 1, cols});
    eval(cache);
  }
  EXPECT_EQ(cache.rawData(), before) << "the update must reuse the cache's buffer";
  EXPECT_LT(peakMemory(), active + size_t(rows * cols * 4) / 2) << "no copy of the cache";
  auto v = cache.toVector<float>();
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[7 * cols + 5], 8.0f);
  EXPECT_EQ(v[8 * cols], 0.0f);
  // A second owner forces a copy, and the owner's data stays as it was.
  Array other = cache;
  Array updated = sliceUpdate(cache, Array(9.0f), {0, 0}, {1, 1});
  EXPECT_EQ(updated.toVector<float>()[0], 9.0f);
  EXPECT_EQ(other.toVector<float>()[0], 1.0f);
}

TEST(ArrayCore, ViewsShareTheBuffer) {
  Array a = reshape(arange(24), {2, 3, 4});
  eval(a);
  Array t = transpose(a, {2, 0, 1});
  Array s = slice(a, {0, 1, 0}, {2, 3, 4}, {1, 1, 2});
  Array b = broadcastTo(reshape(arange(4), {1, 4}), {3, 4});
  eval(t, s, b);
  EXPECT_EQ(t.node()->buffer, a.node()->buffer);
  EXPECT_EQ(s.node()->buffer, a.node()->buffer);
  EXPECT_EQ(t.strides(), (Strides{1, 12, 4}));
  EXPECT_EQ(s.strides(), (Strides{12, 4, 2}));
  EXPECT_EQ(b.strides(), (Strides{0, 1}));
  EXPECT_FALSE(t.isRowContiguous());
  EXPECT_EQ(s.toVector<int>(), (std::vector<int>{4, 6, 8, 10, 16, 18, 20, 22}));
  Array c = contiguous(t);
  EXPECT_TRUE(c.isRowContiguous() || (eval(c), c.isRowContiguous()));
  EXPECT_EQ(c.toVector<int>()[1], 4);
  EXPECT_EQ(c.toVector<int>()[6], 1);
}

TEST(ArrayCore, ExternalMemoryIsUsedInPlaceAndKeptAlive) {
  auto owner = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, 4});
  std::weak_ptr<std::vector<float>> watch = owner;
  Array a = Array::fromExternal(owner->data(), {2, 2}, float32, owner);
  const void* p = owner->data();
  owner.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(a.rawData(), p);
  Array b = add(a, 1.0f); // must not write into the external memory
  EXPECT_EQ(b.toVector<float>(), (std::vector<float>{2, 3, 4, 5}));
  EXPECT_EQ(a.toVector<float>(), (std::vector<float>{1, 2, 3, 4}));
  a = Array();
  b = Array();
  EXPECT_TRUE(watch.expired());
}

TEST(ArrayCore, ConcurrentEvaluationComputesSharedNodesOnce) {
  for (int round = 0; round < 20; ++round) {
    countedRuns = 0;
    Array shared = counted(ones({64}));
    std::vector<Array> roots;
    for (int t = 0; t < 4; ++t) roots.push_back(counted(multiply(shared, float(t))));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { eval(roots[t], roots[(t + 1) % 4]); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(countedRuns.load(), 5);
    EXPECT_FLOAT_EQ(roots[3].toVector<float>()[0], 7.0f);
  }
}

TEST(ArrayCore, AsyncEvalAndSynchronize) {
  Array a = arange(0.0, 1000.0, 1.0);
  Array s = sum(multiply(a, 2.0f));
  asyncEval(s);
  synchronize();
  EXPECT_TRUE(s.isEvaluated());
  EXPECT_FLOAT_EQ(s.item<float>(), 999000.0f);
  Array t = sum(a);
  asyncEval(t);
  EXPECT_FLOAT_EQ(t.item<float>(), 499500.0f); // reading waits for the executor
}

// A job given a width runs its kernels over that many threads; the next job is back at the
// process's count.
TEST(ArrayCore, AsyncEvalOverFewerThreads) {
  static std::atomic<int> seen{0};
  fast::registerKernel("test_width", [](fast::KernelContext& ctx) {
    seen.store(threadCount());
    ctx.output("y").mutableData<float>()[0] = ctx.input("x").data<float>()[0];
  });
  auto run = [](float v) {
    return fast::customKernel("test_width", {"x"}, {"y"})({Array(std::vector<float>{v}, {1}, float32)}, {},
                                                          {1, 1, 1}, {1, 1, 1}, {{1}}, {float32})[0];
  };
  setThreadCount(6);
  Array narrow = run(1.f);
  asyncEval({narrow}, 3);
  EXPECT_FLOAT_EQ(narrow.item<float>(), 1.f);
  EXPECT_EQ(seen.load(), 3);
  EXPECT_EQ(threadCount(), 6); // the caller's count is untouched
  Array full = run(2.f);
  asyncEval(full);
  EXPECT_FLOAT_EQ(full.item<float>(), 2.f);
  EXPECT_EQ(seen.load(), 6);
  setThreadCount(0);
}

// A decoding step queued by a caller that builds the next one beside it: from the end of the job
// before it until the caller queues the next such job, the pool's last worker is lent to the
// caller; once nothing such is queued (the generation ended) the pool has it back.
TEST(ArrayCore, AStepQueuedBesideItsBuilderBorrowsACoreUntilTheNextIsQueued) {
  static std::atomic<int> gate{0};
  static std::atomic<int> lentIn[5];
  // x = (slot, gate): waits for the gate, then notes whether the worker was lent while it ran.
  fast::registerKernel("test_lend", [](fast::KernelContext& ctx) {
    const float* x = ctx.input("x").data<float>();
    while (gate.load() < int(x[1])) std::this_thread::sleep_for(std::chrono::microseconds(100));
    lentIn[int(x[0])].store(lastWorkerLent() ? 1 : 0);
    ctx.output("y").mutableData<float>()[0] = x[0];
  });
  auto run = [](int slot, int waitFor) {
    return fast::customKernel("test_lend", {"x"}, {"y"})(
        {Array(std::vector<float>{float(slot), float(waitFor)}, {2}, float32)}, {}, {1, 1, 1}, {1, 1, 1}, {{1}},
        {float32})[0];
  };
  for (auto& l : lentIn) l.store(-1);
  gate.store(0);
  Array first = run(1, 1), second = run(2, 2), third = run(3, 0);
  asyncEvalBuildingNext({first});
  asyncEvalBuildingNext({second});
  gate.store(1);
  EXPECT_FLOAT_EQ(first.item<float>(), 1.f);
  EXPECT_TRUE(lastWorkerLent()); // the second runs while its caller builds the third
  asyncEvalBuildingNext({third});
  EXPECT_FALSE(lastWorkerLent()); // built: given back
  gate.store(2);
  EXPECT_FLOAT_EQ(third.item<float>(), 3.f);
  synchronize();
  EXPECT_EQ(lentIn[1].load(), 0); // nothing of its kind before it
  EXPECT_EQ(lentIn[2].load(), 0);
  EXPECT_EQ(lentIn[3].load(), 1); // lent again from the second's end
  EXPECT_FALSE(lastWorkerLent()); // the last one ended with nothing queued
  // A job of another kind after a step is not lent while it runs.
  Array fourth = run(4, 3), other = run(0, 0);
  asyncEvalBuildingNext({fourth});
  asyncEval({other});
  gate.store(3);
  EXPECT_FLOAT_EQ(other.item<float>(), 0.f);
  EXPECT_EQ(lentIn[0].load(), 0);
  EXPECT_FALSE(lastWorkerLent());
}

// When synchronize() returns, the executor holds nothing of its finished jobs: buffers that only
// a job kept alive are back in the allocator (a generation's caches, which its last step held,
// were otherwise freed after the next prompt had cleared the allocator's cache).
TEST(ArrayCore, SynchronizeReturnsAfterTheExecutorLetsGoOfItsJobs) {
  synchronize(); // jobs of earlier tests
  const size_t before = activeMemory();
  for (int round = 0; round < 200; ++round) {
    {
      Array big = add(zeros({1 << 18}, float32), 1.0f); // 1 MiB, held only by the job below
      asyncEval(big);
    }
    synchronize();
    ASSERT_EQ(activeMemory(), before) << "round " << round;
  }
}

// On the executor, what an operation held last is let go of in two parts: the buffers of its
// inputs at once (a chain of 1 MiB steps needs two or three of them at a time, not one a step),
// the graph's nodes and primitives by the next submit or, at the latest, before synchronize()
// returns (none is left behind).
TEST(ArrayCore, TheExecutorFreesBuffersAtOnceAndTheGraphBySynchronize) {
  static std::atomic<int> live{0};
  struct Step : Primitive {
    Step() { ++live; }
    ~Step() override { --live; }
    const char* name() const override { return "Step"; }
    void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
      allocateOutput(out[0]);
      const float* s = in[0].data<float>();
      float* d = out[0].mutableData<float>();
      for (int64_t i = 0; i < in[0].size(); ++i) d[i] = s[i] + 1.0f;
    }
  };
  synchronize(); // jobs of earlier tests
  const int64_t n = 1 << 18; // 1 MiB of float32
  for (int jobs : {1, 3}) {
    const size_t before = activeMemory();
    resetPeakMemory();
    std::vector<std::weak_ptr<ArrayNode>> nodes;
    std::vector<Array> ends;
    for (int j = 0; j < jobs; ++j) {
      Array x = add(zeros({n}, float32), float(j));
      for (int k = 0; k < 16; ++k) {
        x = makeArray({n}, float32, std::make_shared<Step>(), {x});
        nodes.push_back(x.node());
      }
      asyncEval(x); // the later jobs are queued behind the first
      ends.push_back(x);
    }
    for (int j = 0; j < jobs; ++j) EXPECT_FLOAT_EQ(ends[size_t(j)].toVector<float>()[7], float(j + 16));
    EXPECT_LE(peakMemory() - before, size_t(4 * jobs + 2) << 20) << jobs << " jobs";
    ends.clear();
    synchronize();
    EXPECT_EQ(live.load(), 0) << jobs << " jobs";
    for (const auto& w : nodes) EXPECT_TRUE(w.expired());
    EXPECT_EQ(activeMemory(), before);
  }
}

// An array handed to asyncEval is computed on the executor: a thread reading it waits there
// instead of computing part of the graph itself, even when the executor is busy with another
// array of the same job.
TEST(ArrayCore, ReadingAnAsyncArrayLeavesItsWorkToTheExecutor) {
  static std::atomic<bool> reading{false};
  static std::atomic<std::thread::id> ranOn{};
  fast::registerKernel("test_gate", [](fast::KernelContext& ctx) {
    // Holds the executor until the reader has started reading (or a while has passed).
    for (int i = 0; i < 2000000 && !reading.load(); ++i) std::this_thread::yield();
    ctx.output("y").mutableData<float>()[0] = ctx.input("x").data<float>()[0];
  });
  fast::registerKernel("test_where", [](fast::KernelContext& ctx) {
    ranOn.store(std::this_thread::get_id());
    ctx.output("y").mutableData<float>()[0] = ctx.input("x").data<float>()[0] + 1.f;
  });
  auto run = [](const char* name, const Array& x) {
    return fast::customKernel(name, {"x"}, {"y"})({x}, {}, {1, 1, 1}, {1, 1, 1}, {{1}}, {float32})[0];
  };
  Array t = run("test_where", Array(std::vector<float>{2.f}, {1}, float32));
  Array u = run("test_gate", Array(std::vector<float>{5.f}, {1}, float32));
  asyncEval(std::vector<Array>{t, u});  // the executor starts from the last array: the gate
  reading.store(true);
  EXPECT_FLOAT_EQ(t.item<float>(), 3.f);
  EXPECT_NE(ranOn.load(), std::this_thread::get_id());
  EXPECT_FLOAT_EQ(u.item<float>(), 5.f);
}

TEST(ArrayCore, CompileKeepsTraceBookkeeping) {
  int calls = 0;
  auto f = compile([&](const std::vector<Array>& in) {
    ++calls;
    return std::vector<Array>{add(in[0], 1.0f)};
  });
  EXPECT_FALSE(f.hasTrace());
  EXPECT_FLOAT_EQ(f({Array(1.0f)})[0].item<float>(), 2.0f);
  f({Array(2.0f)});
  EXPECT_EQ(f.traceCount(), 1);
  f.invalidate();
  EXPECT_FALSE(f.hasTrace());
  f({Array(3.0f)});
  EXPECT_EQ(f.traceCount(), 2);
  EXPECT_EQ(calls, 3);
}

TEST(ArrayCore, CacheLimitBoundsTheBufferCache) {
  clearCache();
  size_t old = setCacheLimit(1 << 20);
  {
    Array a = zeros({1 << 19}); // 2 MiB: over the limit, freed instead of cached
    Array b = zeros({1 << 16});
    eval(a, b);
  }
  EXPECT_LE(cacheMemory(), size_t(1) << 20);
  EXPECT_GT(cacheMemory(), 0u);
  setCacheLimit(old);
  clearCache();
  EXPECT_EQ(cacheMemory(), 0u);
  WiredMemoryTicket ticket(1 << 20);
  EXPECT_EQ(WiredMemoryTicket::withWiredLimit(&ticket, [] { return 5; }), 5);
}

TEST(ArrayCore, FreedBlocksComeBackOnlyForRequestsOfTheirSizeClass) {
  synchronize(); // jobs of earlier tests in this process would free their buffers into the cache meanwhile
  clearCache();
  // Each side of the class boundaries: 64-byte classes up to 4 KiB, 4 KiB ones up to 1 MiB.
  for (size_t bytes : {size_t(1), size_t(64), size_t(65), size_t(4096), size_t(4097), size_t(8192), size_t(8193),
                       (size_t(1) << 20) - 1, size_t(1) << 20}) {
    SCOPED_TRACE(bytes);
    size_t capacity = 0;
    void* p = allocator::allocate(bytes, capacity);
    ASSERT_GE(capacity, bytes);
    std::memset(p, 1, capacity);
    allocator::release(p, capacity);
    EXPECT_EQ(cacheMemory(), capacity);
    size_t again = 0;
    void* q = allocator::allocate(bytes, again);
    EXPECT_EQ(q, p);
    EXPECT_EQ(again, capacity);
    allocator::release(q, again);
    // The next class up needs a bigger block than the cached one.
    size_t larger = 0;
    void* r = allocator::allocate(capacity + 1, larger);
    EXPECT_NE(r, p);
    EXPECT_GT(larger, capacity);
    std::memset(r, 1, larger);
    allocator::release(r, larger);
    clearCache();
    EXPECT_EQ(cacheMemory(), 0u);
  }
}

// Zeros over fresh pages from the system are left unwritten; a block that comes back from the
// cache carries what its last user wrote, so zeros over it are written (small and large blocks,
// as a prompt's key-value caches are made, and a value broadcast from a view).
TEST(ArrayCore, ZerosAreZerosOverFreshAndRecycledBlocks) {
  for (int64_t n : {int64_t(1000), int64_t(1) << 18, int64_t(3) << 18}) {
    SCOPED_TRACE(n);
    clearCache();
    Array fresh = zeros({n}, float32);
    eval({fresh});
    const std::vector<float> want(size_t(n), 0.f);
    EXPECT_EQ(fresh.toVector<float>(), want);
    {
      Array dirty = full({n}, Array(3.5f), float32);
      eval({dirty});
      EXPECT_EQ(dirty.toVector<float>()[size_t(n - 1)], 3.5f);
    }  // its block goes back to the cache, full of 3.5
    Array again = zeros({n}, float32);
    eval({again});
    EXPECT_EQ(again.toVector<float>(), want);
    Array ones = full({n}, Array(1.f), float32);
    eval({ones});
    EXPECT_EQ(ones.toVector<float>(), std::vector<float>(size_t(n), 1.f));
  }
  clearCache();
}

TEST(ArrayCore, LongUnevaluatedChainsAreDroppedAndEvaluatedSafely) {
  Array x = zeros({4});
  for (int i = 0; i < 200000; ++i) x = add(x, 1.0f);
  x = Array(); // dropping must not recurse once per node
  Array y = zeros({2});
  for (int i = 0; i < 100000; ++i) y = add(y, 1.0f);
  EXPECT_FLOAT_EQ(y.toVector<float>()[1], 100000.0f);
}

TEST(ArrayCore, SoleOwnedInputsAreDonatedToUnaryBinaryAndScans) {
  Array x = full({1 << 16}, Array(0.5f));
  eval(x);
  const void* p = x.rawData();
  x = exp(x);
  eval(x);
  EXPECT_EQ(x.rawData(), p) << "unary";
  x = add(x, 1.0f);
  eval(x);
  EXPECT_EQ(x.rawData(), p) << "binary";
  x = cumsum(x, 0);
  eval(x);
  EXPECT_EQ(x.rawData(), p) << "scan";
  x = softmax(x);
  eval(x);
  EXPECT_EQ(x.rawData(), p) << "softmax";
  Array kept = x;
  Array y = negative(x);
  eval(y);
  EXPECT_NE(y.rawData(), p) << "an input with another owner is not overwritten";
  EXPECT_GT(kept.toVector<float>().back(), 0.0f);
  EXPECT_EQ(y.toVector<float>().back(), -kept.toVector<float>().back());
}

// Adds one like Counted, then asks for a stop, as a Stop button pressed meanwhile would.
class Stopper : public Counted {
public:
  explicit Stopper(std::stop_source stop) : stop_(std::move(stop)) {}
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Counted::evalCpu(in, out);
    stop_.request_stop();
  }

private:
  std::stop_source stop_;
};

TEST(ArrayCore, AnInterruptedEvaluationStopsAtTheNextOperationAndCanBeFinishedLater) {
  // Ten operations in a chain, the third asking for the stop: the evaluation ends before the
  // fourth, and a later one outside the scope runs only the seven left.
  std::stop_source stop;
  Array x = ones({8});
  for (int i = 0; i < 10; ++i)
    x = i == 2 ? makeArray(x.shape(), float32, std::make_shared<Stopper>(stop), {x}) : counted(x);
  countedRuns = 0;
  {
    ScopedEvalInterruption interruption(stop.get_token());
    EXPECT_THROW(eval(x), EvalInterrupted);
  }
  EXPECT_EQ(countedRuns.load(), 3);
  EXPECT_FALSE(x.isEvaluated());
  EXPECT_FLOAT_EQ(x.toVector<float>()[0], 11.0f);
  EXPECT_EQ(countedRuns.load(), 10);
}

TEST(ArrayCore, EvaluationProgressCountsEachOperationLeftToRunOnce) {
  // A chain of three already computed, then a diamond over it: two branches of two operations
  // that share their first input, joined by an add. Five operations are left, the shared ones
  // counted once, the computed ones not at all.
  Array base = counted(counted(counted(ones({4}))));
  eval(base);
  Array shared = counted(base);
  Array joined = add(counted(shared), counted(counted(shared)));
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  {
    ScopedEvalProgress progress([&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); });
    eval(joined);
    eval(joined); // nothing left to run: nothing to report
  }
  ASSERT_EQ(reports.size(), 5u);
  for (std::size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i], std::make_pair(std::int64_t(i + 1), std::int64_t(5)));
  EXPECT_FLOAT_EQ(joined.toVector<float>()[0], 13.0f);

  // Out of the scope, evaluation reports to no one.
  reports.clear();
  eval(counted(joined));
  EXPECT_TRUE(reports.empty());
}

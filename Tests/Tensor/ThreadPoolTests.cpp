#include "Tensor/CpuFeatures.h"
#include "Tensor/CpuTopology.h"
#include "Tensor/LentCore.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/PanelTasks.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tensor;

// Every index exactly once, in non-empty chunks; ranges long enough for chunks of halving size
// (fifteen times the grain a thread and more) still keep every chunk to the grain. Shares run
// every index once too, in steps of at most the step asked for, also when the thread holding
// the first share stalls and the others take it over.
TEST(ThreadPool, CoversEveryIndexOnceForManySizesAndGrains) {
  for (int threads : {1, 3, 8}) {
    setThreadCount(threads);
    for (int64_t n : {1, 2, 7, 64, 119, 120, 1000, 100003}) {
      for (int64_t grain : {1, 16, 4096}) {
        std::vector<std::atomic<int>> hits(n);
        parallelFor(n, grain, [&](int64_t b, int64_t e) {
          ASSERT_LE(0, b);
          ASSERT_LT(b, e);
          ASSERT_LE(e, n);
          if (n >= 15 * threads * grain) {
            ASSERT_GE(e - b, grain) << n << " " << grain;
          }
          for (int64_t i = b; i < e; ++i) hits[i].fetch_add(1);
        });
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << grain << " " << i;
        std::vector<std::atomic<int>> shared(n);
        parallelShares(n, grain, [&](int64_t b, int64_t e) {
          ASSERT_LE(0, b);
          ASSERT_LT(b, e);
          ASSERT_LE(e, n);
          if (threads > 1 && n >= 2 * grain) {
            ASSERT_LE(e - b, grain) << n << " " << grain;
          }
          if (b == 0 && n > 1000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          for (int64_t i = b; i < e; ++i) shared[i].fetch_add(1);
        });
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(shared[i].load(), 1) << "shares " << n << " " << grain << " " << i;
      }
    }
  }
  setThreadCount(0);
}

// Jobs of changing sizes back to back, so that workers still leaving one job meet the next one
// (with another chunk count, or shares after chunks and chunks after shares): every job still
// runs each of its indices exactly once.
TEST(ThreadPool, ManyBackToBackJobsAndNestedCallsRunInline) {
  for (int threads : {4, 16}) {
    setThreadCount(threads);
    std::atomic<int64_t> total{0};
    int64_t expected = 0;
    for (int rep = 0; rep < 2000; ++rep) {
      const int64_t n = 2 + rep % 97;  // one index would run inline, outside the pool
      expected += n;
      auto body = [&](int64_t b, int64_t e) {
        EXPECT_TRUE(inParallelRegion());
        // A nested loop runs on the calling worker.
        parallelFor(e - b, 1, [&](int64_t nb, int64_t ne) { total.fetch_add(ne - nb); });
      };
      if (rep % 3 == 2) parallelShares(n, std::min<int64_t>(1 + rep % 5, n / 2), body);
      else parallelFor(n, 1, body);
      ASSERT_EQ(total.load(), expected) << threads << " threads, job " << rep;
    }
    EXPECT_FALSE(inParallelRegion());
  }
  setThreadCount(0);
}

TEST(ThreadPool, ExceptionsReachTheCallerAndThePoolStaysUsable) {
  setThreadCount(4);
  EXPECT_THROW(parallelFor(100, 1, [](int64_t b, int64_t) {
                 if (b > 0) throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_THROW(parallelShares(100, 3, [](int64_t b, int64_t) {
                 if (b > 50) throw std::runtime_error("boom");
               }),
               std::runtime_error);
  std::atomic<int> n{0};
  parallelFor(100, 1, [&](int64_t b, int64_t e) { n.fetch_add(int(e - b)); });
  parallelShares(100, 3, [&](int64_t b, int64_t e) { n.fetch_add(int(e - b)); });
  EXPECT_EQ(n.load(), 200);
  setThreadCount(0);
}

TEST(ThreadPool, ConcurrentCallersFromSeveralThreadsAllComplete) {
  setThreadCount(4);
  std::atomic<int64_t> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int rep = 0; rep < 300; ++rep)
        parallelFor(1000, 10, [&](int64_t b, int64_t e) { total.fetch_add(e - b); });
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 4 * 300 * 1000);
  setThreadCount(0);
}

// Work under a narrower count runs on at most that many threads, and switching back and forth
// between the two widths (two pools) loses no index and leaves the count as it was.
TEST(ThreadPool, ScopedThreadCountNarrowsTheWorkOnThisThreadOnly) {
  setThreadCount(8);
  for (int round = 0; round < 20; ++round) {
    const int width = round % 2 ? 8 : 3;
    std::optional<ScopedThreadCount> narrow;
    if (width == 3) narrow.emplace(3);
    ASSERT_EQ(threadCount(), width);
    std::mutex m;
    std::set<std::thread::id> ids;
    std::atomic<int64_t> total{0};
    parallelFor(64, 1, [&](int64_t b, int64_t e) {
      std::this_thread::sleep_for(std::chrono::microseconds(200)); // long enough for every worker to join
      total.fetch_add(e - b);
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(total.load(), 64);
    EXPECT_LE(int(ids.size()), width) << "round " << round;
    if (width == 3) {
      // Another thread still sees the process's count.
      int other = 0;
      std::thread([&] { other = threadCount(); }).join();
      EXPECT_EQ(other, 8);
    }
  }
  EXPECT_EQ(threadCount(), 8);
  setThreadCount(0);
}

// Work of equal cost an index split by evenGrain: every thread gets the same number of chunks,
// of sizes within one index of each other, where the grain as asked leaves some threads a chunk
// more than others (or idle); work too small for every thread keeps its grain.
TEST(ThreadPool, EvenGrainGivesEveryThreadTheSameNumberOfChunks) {
  struct Case { int threads; int64_t n, grain, chunks; };
  const Case cases[] = {
      {15, 256, 28, 15},      // 10 chunks of the grain: five threads idle
      {15, 1024, 28, 30},     // 37 chunks: three rounds, the last with seven threads busy
      {15, 100000, 16, 60},   // many chunks of the grain: four a thread
      {8, 100, 64, 2},        // not enough for every thread at half the grain
      {1, 1000, 10, 1},
  };
  for (const Case& c : cases) {
    setThreadCount(c.threads);
    std::mutex m;
    std::vector<int64_t> sizes;
    parallelFor(c.n, evenGrain(c.n, c.grain), [&](int64_t b, int64_t e) {
      std::lock_guard lock(m);
      sizes.push_back(e - b);
    });
    const auto [lo, hi] = std::minmax_element(sizes.begin(), sizes.end());
    EXPECT_EQ(int64_t(sizes.size()), c.chunks) << c.threads << " threads, n " << c.n;
    EXPECT_LE(*hi - *lo, 1) << c.threads << " threads, n " << c.n;
  }
  setThreadCount(0);
}

TEST(CpuFeatures, KernelIsaCanBeLoweredAndRestored) {
  Isa best = kernelIsa();
  EXPECT_EQ(setKernelIsa(Isa::portable), Isa::portable);
  EXPECT_EQ(kernelIsa(), Isa::portable);
  setKernelIsa(best);
  EXPECT_EQ(kernelIsa(), best);
}

// Hand-offs are timed only while timing is on: each job the workers were handed is counted once,
// its wait at the end is part of its time, and every worker that came to a job counts.
TEST(ThreadPool, TimingCountsTheHandOffsWhileOn) {
  setThreadCount(4);
  auto jobs = [](int count) {
    for (int rep = 0; rep < count; ++rep) {
      parallelFor(64, 1, [](int64_t, int64_t) { std::this_thread::sleep_for(std::chrono::microseconds(20)); });
      parallelShares(64, 4, [](int64_t, int64_t) {});
    }
  };
  jobs(5); // the pool built
  setPoolTiming(true);
  const int64_t before = poolJobCount();
  jobs(10);
  parallelFor(1, 1, [](int64_t, int64_t) {}); // runs inline: no hand-off
  const PoolTiming on = poolTiming();
  EXPECT_EQ(on.jobs, 20);
  EXPECT_EQ(poolJobCount() - before, 20);
  EXPECT_GT(on.jobSeconds, 0);
  EXPECT_LE(on.barrierSeconds, on.jobSeconds);
  EXPECT_LE(on.wakeSeconds, on.jobSeconds);
  EXPECT_GT(on.joins, 0);
  EXPECT_GE(on.joinSeconds, 0);
  EXPECT_GE(on.idleThreadSeconds, 0);
  EXPECT_LE(on.idleThreadSeconds, 4 * on.jobSeconds);
  // One part of four takes 20 ms, the others nothing: the three other threads are idle through most
  // of the job.
  parallelFor(4, 1, [](int64_t b, int64_t) {
    if (b == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  const PoolTiming skewed = poolTiming();
  EXPECT_GT(skewed.idleThreadSeconds - on.idleThreadSeconds, 0.045);
  EXPECT_LE(skewed.idleThreadSeconds, 4 * skewed.jobSeconds);
  setPoolTiming(false);
  jobs(3);
  EXPECT_EQ(poolTiming().jobs, 21);
  setPoolTiming(true);
  EXPECT_EQ(poolTiming().jobs, 0);
  setPoolTiming(false);
  setThreadCount(0);
}

// The panel products' schedule, over products of many shapes and thread counts: every input row of
// every panel computed once, in parts of whole tiles; each panel finished once, after its last
// part; a task that reuses its thread's panel only right after a task of that panel in the same
// call (a panel left from the call before, even of the same number, is packed again).
TEST(ThreadPool, PanelTasksRunEveryPartOnceAndFinishEachPanelAfterItsLast) {
  struct Case { std::vector<int64_t> rows; int cols; int64_t M, tileRows; int threads; };
  const Case cases[] = {
      {{1024}, 32, 15, 6, 15}, {{1024}, 32, 15, 6, 4}, {{2048, 1024, 1024}, 32, 15, 6, 15},
      {{3072, 3072}, 32, 15, 6, 8}, {{1000}, 16, 15, 4, 15}, {{33}, 32, 64, 6, 15},
      {{100, 7}, 16, 200, 4, 3}, {{31}, 32, 1, 6, 4}, {{64}, 32, 12, 6, 1}, {{512, 96}, 32, 128, 6, 15}};
  for (const Case& c : cases) {
    setThreadCount(c.threads);
    const int count = int(c.rows.size());
    auto rowsOf = [&](int t) { return c.rows[size_t(t)]; };
    std::mutex mutex;
    std::map<std::pair<int, int64_t>, std::vector<int>> covered;  // (product, n0) → hits of each input row
    std::map<std::pair<int, int64_t>, int> finished;
    std::map<std::thread::id, std::pair<int64_t, std::pair<int, int64_t>>> last;  // thread → (call, panel)
    for (int call = 0; call < 2; ++call) {
      kernels::forPanelTasks(
          count, rowsOf, c.cols, c.M, c.tileRows, [] {},
          [&](int t, int64_t n0, int n, int64_t m0, int64_t m1, bool pack) {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_TRUE(t >= 0 && t < count && n0 % c.cols == 0 && n0 < c.rows[size_t(t)]);
            ASSERT_EQ(n, std::min<int64_t>(c.cols, c.rows[size_t(t)] - n0));
            ASSERT_TRUE(0 <= m0 && m0 < m1 && m1 <= c.M && m0 % c.tileRows == 0);
            const auto panel = std::make_pair(t, n0);
            ASSERT_EQ(finished[panel], call) << "a part after its panel was finished";
            auto& hits = covered[panel];
            hits.resize(size_t(c.M));
            for (int64_t m = m0; m < m1; ++m) ++hits[size_t(m)];
            const auto it = last.find(std::this_thread::get_id());
            const bool holds = it != last.end() && it->second == std::make_pair(int64_t(call), panel);
            if (!holds) {
              ASSERT_TRUE(pack) << "a panel not on this thread's buffer taken as packed";
            }
            last[std::this_thread::get_id()] = {call, panel};
          },
          [&](int t, int64_t n0, int) {
            std::lock_guard<std::mutex> lock(mutex);
            const auto panel = std::make_pair(t, n0);
            const auto& hits = covered[panel];
            ASSERT_EQ(int64_t(hits.size()), c.M);
            for (int h : hits) ASSERT_EQ(h, call + 1) << "finished before its every row was in";
            ++finished[panel];
          });
    }
    int64_t panels = 0;
    for (int64_t r : c.rows) panels += (r + c.cols - 1) / c.cols;
    EXPECT_EQ(int64_t(finished.size()), panels) << c.threads << " threads, " << c.M << " rows";
    for (const auto& [panel, times] : finished) EXPECT_EQ(times, 2);
  }
  setThreadCount(0);
}

// Work that reads weights is counted by its size while timing is on: the jobs handed out under a
// ScopedReadBytes, each size apart and the largest first, not the work run inline, nor work handed
// out without a count, nor another thread's; switching timing on again clears them.
TEST(ThreadPool, ReadTimingCountsEachSizeOfWorkHandedOut) {
  setThreadCount(4);
  auto body = [](int64_t, int64_t) { std::this_thread::sleep_for(std::chrono::microseconds(5)); };
  parallelShares(64, 4, body); // the pool built
  setPoolTiming(true);
  {
    const ScopedReadBytes reads(100);
    for (int rep = 0; rep < 5; ++rep) parallelShares(64, 4, body);
    parallelFor(1, 1, body); // inline: not handed out
    {
      const ScopedReadBytes more(300);
      for (int rep = 0; rep < 3; ++rep) parallelRows(128, 4, 300, body);
    }
    parallelShares(64, 4, body);
    std::thread other([&] { parallelFor(64, 1, body); });  // its own count: none
    other.join();
  }
  parallelFor(64, 1, body); // no count
  const std::vector<PoolReadTiming> sizes = poolReadTiming();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0].indices, 128);
  EXPECT_EQ(sizes[0].bytesPerIndex, 300);
  EXPECT_EQ(sizes[0].jobs, 3);
  EXPECT_EQ(sizes[1].indices, 64);
  EXPECT_EQ(sizes[1].bytesPerIndex, 100);
  EXPECT_EQ(sizes[1].jobs, 6);
  EXPECT_DOUBLE_EQ(sizes[1].bytes(), 64.0 * 100 * 6);
  for (const PoolReadTiming& r : sizes) {
    EXPECT_GT(r.ownSeconds, 0);
    EXPECT_LE(r.ownSeconds, r.seconds);
  }
  setPoolTiming(false);
  {
    const ScopedReadBytes reads(100);
    parallelShares(64, 4, body);
  }
  EXPECT_EQ(poolReadTiming().size(), 2u); // timing off: nothing more
  setPoolTiming(true);
  EXPECT_TRUE(poolReadTiming().empty());
  setPoolTiming(false);
  setThreadCount(0);
}

// While the last worker is lent, jobs of chunks and of shares still run every index once, on one
// thread fewer; pools rebuilt meanwhile end with their last worker asleep, and given back, the
// worker comes to the jobs again.
TEST(ThreadPool, ALentWorkerClaimsNothingAndTheOthersRunItsShare) {
  auto threadsOf = [](int64_t n, bool shares) {
    std::mutex m;
    std::set<std::thread::id> ids;
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    auto body = [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) hits[size_t(i)].fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      std::lock_guard<std::mutex> lock(m);
      ids.insert(std::this_thread::get_id());
    };
    if (shares) parallelShares(n, 2, body);
    else parallelFor(n, 1, body);
    for (int64_t i = 0; i < n; ++i) EXPECT_EQ(hits[size_t(i)].load(), 1) << i;
    return ids.size();
  };
  setThreadCount(4);
  threadsOf(64, false); // the pool built, its workers awake
  setLastWorkerLent(true);
  EXPECT_TRUE(lastWorkerLent());
  for (int rep = 0; rep < 20; ++rep)
    for (bool shares : {false, true}) EXPECT_LE(threadsOf(200, shares), 3u) << rep << " " << shares;
  for (int threads : {5, 6, 7, 4}) { // each new size deletes a pool whose last worker sleeps
    setThreadCount(threads);
    EXPECT_LE(threadsOf(200, true), size_t(threads - 1)) << threads;
  }
  setLastWorkerLent(false);
  EXPECT_FALSE(lastWorkerLent());
  size_t most = 0;
  for (int rep = 0; rep < 200 && most < 4; ++rep) most = std::max(most, threadsOf(200, rep % 2 == 1));
  EXPECT_EQ(most, 4u);
  setThreadCount(0);
}

// Without TENSOR_NUM_THREADS the work is split over the cores the process may run on, no more.
TEST(ThreadPool, DefaultCountIsTheCoresThisProcessMayUse) {
  if (std::getenv("TENSOR_NUM_THREADS")) GTEST_SKIP() << "TENSOR_NUM_THREADS sets the count";
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  setThreadCount(0);
  EXPECT_EQ(threadCount(), CPU_COUNT(&allowed)) << CPU_COUNT(&allowed) << " cores allowed";
}

// The same, in a fresh process that may use two cores (as under `taskset -c 0,1`).
TEST(ThreadPool, DefaultCountFollowsARestrictedAffinity) {
  cpu_set_t allowed, two;
  CPU_ZERO(&allowed);
  CPU_ZERO(&two);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two), ++taken;
  if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "needs three cores or more";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sched_setaffinity(0, sizeof two, &two);
    unsetenv("TENSOR_NUM_THREADS");
    execl("/proc/self/exe", "tensor_tests", "--gtest_filter=ThreadPool.DefaultCountIsTheCoresThisProcessMayUse",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the pool took more threads than the two cores it may use";
}

TEST(CpuTopology, ParsesTheKernelsCpuLists) {
  struct Case { const char* text; std::vector<int> cpus; };
  const Case cases[] = {
      {"0-3\n", {0, 1, 2, 3}},
      {"0-2,8,10-11", {0, 1, 2, 8, 10, 11}},
      {"5", {5}},
      {"3,1-2,2", {1, 2, 3}},
      {"", {}},
      {"3-1", {}},       // a range backwards
      {"0-", {}},
      {"1,,2", {}},
      {"1,", {}},
      {"a-b", {}},
      {"0-99999999", {}}, // far more CPUs than any machine has
  };
  for (const Case& c : cases) EXPECT_EQ(parseCpuList(c.text), c.cpus) << "'" << c.text << "'";
}

// Threads go to the groups in consecutive runs in proportion to their CPUs, so neighbouring
// indices share a complex; one group (or one thread) binds nothing.
TEST(CpuTopology, PlacesNeighbouringThreadsInOneGroup) {
  const std::vector<int> a{0, 1, 2, 3}, b{4, 5, 6, 7}, c{8, 9}, d{10, 11, 12, 13, 14};
  struct Case {
    std::vector<CpuGroup> groups;
    int threads;
    std::vector<std::vector<int>> places;
  };
  const Case cases[] = {
      {{{0, a}, {0, b}}, 8, {a, a, a, a, b, b, b, b}},
      {{{0, a}, {0, b}}, 3, {a, a, b}},                 // equal remainders: the first group first
      {{{0, a}, {0, b}, {1, c}}, 5, {a, a, b, b, c}},    // 2.0, 2.0, 1.0
      {{{0, a}, {0, d}}, 15, {a, a, a, a, a, a, a, d, d, d, d, d, d, d, d}}, // 6.67 and 8.33
      {{{0, a}, {0, b}}, 12, {a, a, a, a, a, a, b, b, b, b, b, b}},          // more threads than CPUs
      {{{0, a}}, 4, {}},
      {{{0, a}, {0, {}}}, 4, {}},
      {{{0, a}, {0, b}}, 1, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(threadPlacement(c.groups, c.threads), c.places) << c.threads << " threads";
}

// The groups of this machine cover the CPUs this process may use, each once.
TEST(CpuTopology, GroupsOfThisMachineCoverItsCpusOnce) {
  std::set<int> seen;
  size_t total = 0;
  for (const CpuGroup& g : cpuGroups()) {
    EXPECT_FALSE(g.cpus.empty());
    EXPECT_TRUE(std::is_sorted(g.cpus.begin(), g.cpus.end()));
    seen.insert(g.cpus.begin(), g.cpus.end());
    total += g.cpus.size();
  }
  EXPECT_EQ(seen.size(), total);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (total) {
    EXPECT_EQ(int(total), CPU_COUNT(&allowed));
  }
}

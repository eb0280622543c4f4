#include "Tensor/ThreadPool.h"

#include "Tensor/CpuTopology.h"
#include "Tensor/LentCore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace tensor {
namespace {

thread_local bool tlsInRegion = false;
thread_local int64_t tlsHandedOutNs = 0; // PoolTiming's job time of the jobs this thread handed out
thread_local int64_t tlsHandedOutIdleNs = 0; // of which, summed over the pool's threads, no thread's work
// Written by the thread that hands out each piece of work: on a line of its own, away from what
// the workers read.
alignas(64) std::atomic<int64_t> jobsRun{0};
constexpr int64_t kChunksPerThread = 4;
// About half a millisecond of pausing (a pause is ~20 ns on current x86 cores): longer than the
// gap between the products of a decode step, so the workers stay awake through a whole step and
// a hand-off costs no futex wake-up.
constexpr int kSpins = 20000, kYields = 256;

// setLastWorkerLent: while set, every pool's last worker claims nothing and sleeps on lentCv. On a
// line of its own: it is written twice a decoding step and read by that worker at every claim.
alignas(64) std::atomic<bool> coreLent{false};
std::mutex lentMutex;
std::condition_variable lentCv;

// PoolTiming's counters, one cache line for each thread index (the handing thread is 0), so that
// timing a job adds no line that fifteen threads fight over. Slot i serves worker i of every pool.
std::atomic<bool> timingOn{false};
struct alignas(64) TimingSlot {
  std::atomic<int64_t> jobs{0}, jobNs{0}, barrierNs{0}, wakeNs{0}, joins{0}, joinNs{0}, sleeps{0}, idleNs{0};
};
constexpr int kMaxThreads = 1024;
TimingSlot timingSlots[kMaxThreads];

// ScopedReadBytes's count for the work this thread hands out, and what was read, by size (guarded
// by readMutex; written only while timing, by the thread that hands out a job).
thread_local int64_t tlsReadBytes = 0;
std::mutex readMutex;
constexpr int kReadSizes = 64;
PoolReadTiming readSizes[kReadSizes];
int readSizesUsed = 0;

void countRead(int64_t n, int64_t bytes, int64_t jobNs, int64_t ownNs) {
  std::lock_guard<std::mutex> lock(readMutex);
  int i = 0;
  while (i < readSizesUsed && (readSizes[i].indices != n || readSizes[i].bytesPerIndex != bytes)) ++i;
  if (i == readSizesUsed) {
    if (readSizesUsed == kReadSizes) return;
    readSizes[readSizesUsed++] = {n, bytes, 0, 0, 0};
  }
  PoolReadTiming& r = readSizes[i];
  ++r.jobs;
  r.seconds += double(jobNs) * 1e-9;
  r.ownSeconds += double(ownNs) * 1e-9;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void addTo(std::atomic<int64_t>& counter, int64_t by) { counter.fetch_add(by, std::memory_order_relaxed); }

int computeDefaultThreadCount() {
  if (const char* env = std::getenv("TENSOR_NUM_THREADS")) {
    int v = std::atoi(env);
    if (v > 0) return std::min(v, kMaxThreads);
  }
#if defined(__linux__)
  // The cores this process may run on (taskset, a container's or a service's CPU set), not every
  // core of the machine: more threads than cores spin against each other at every hand-off.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return std::min(CPU_COUNT(&allowed), kMaxThreads);
#endif
  unsigned hc = std::thread::hardware_concurrency();
  return hc == 0 ? 1 : static_cast<int>(hc);
}

// Asked on every parallelFor: computed once (the core count query reads sysfs each time).
int defaultThreadCount() {
  static const int count = computeDefaultThreadCount();
  return count;
}

// A job is published as one 64-bit word: job id (32 bits), chunk count (16) and next unclaimed
// chunk (16). A thread claims a chunk by adding one to that word: the word it gets back names
// the job and the chunk, and a chunk number below the count is a claim of that chunk of that job,
// whichever job the thread came for (a late worker may claim a chunk of the next job: it is
// published only after every chunk of the last one has reported, and its body and size are
// written before the word, so the thread runs the job it claimed from). A number at or past the
// count claims nothing. An addition never fails, where a compare-and-swap of fifteen threads at
// once failed and went round again; the count runs past the chunks by at most two additions a
// thread, far within its 16 bits for the 4 · 1024 chunks a job has at most. Each thread reports
// the chunks it ran once, when it finds no more to claim, so the count the caller waits on is
// written once a thread, not once a chunk.
// Shares (parallelShares): thread i owns the i-th contiguous share of the range, in a word of
// its own that packs the job (24 bits), the next index to run and the end of what is left (20
// bits each). The owner takes steps from the front; a thread whose share is done takes steps from
// the back of the others'. A word still holding an earlier job's id is first set to its share of
// the current one, by whichever thread gets there first: the caller does not write fifteen lines
// that the owners then pull back. Every index of a job is claimed before the job ends, so a
// thread still looking at the words of a finished job finds them empty or of a later job, which
// it leaves alone.
constexpr int kShareBits = 20;
constexpr uint64_t kShareMask = (uint64_t(1) << kShareBits) - 1, kShareJobMask = (uint64_t(1) << 24) - 1;
constexpr int64_t kMaxShareRange = int64_t(kShareMask);

// The machine's groups of CPUs that share a last-level cache, read once.
const std::vector<CpuGroup>& machineGroups() {
  static const std::vector<CpuGroup> groups = cpuGroups();
  return groups;
}

// Binds the calling worker to the CPUs of its place (see CpuTopology.h); a refusal leaves it free.
void bindTo(const std::vector<int>& cpus) {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus)
    if (c >= 0 && c < CPU_SETSIZE) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
#else
  (void)cpus;
#endif
}

class Pool {
public:
  explicit Pool(int threads)
      : threads_(std::clamp(threads, 1, kMaxThreads)), shares_(size_t(threads_)) {
    const std::vector<std::vector<int>> places = threadPlacement(machineGroups(), threads_);
    for (int i = 1; i < threads_; ++i) {
      std::vector<int> place = places.empty() ? std::vector<int>() : places[size_t(i)];
      workers_.emplace_back([this, i, place = std::move(place)] {
        if (!place.empty()) bindTo(place);
        workerLoop(i);
      });
    }
  }
  ~Pool() {
    stop_.store(true, std::memory_order_relaxed);
    state_.fetch_add(uint64_t(1) << 32, std::memory_order_seq_cst);
    wakeSleepers();
    { std::lock_guard<std::mutex> lock(lentMutex); }
    lentCv.notify_all();
    for (auto& t : workers_) t.join();
  }

  int threads() const { return threads_; }

  // `guided`: chunks in rounds of halving size (see boundary); needs four chunks a thread.
  // `step` > 0: shares instead of chunks (`chunks` is then unused).
  void run(int64_t n, int64_t chunks, bool guided, const RangeFn& fn, int64_t step = 0) {
    jobsRun.fetch_add(1, std::memory_order_relaxed);
    fn_ = &fn;
    n_.store(n, std::memory_order_relaxed);
    step_.store(step, std::memory_order_relaxed);
    static_assert(kChunksPerThread == 4, "boundary() splits four rounds");
    guided_ = guided && chunks == kChunksPerThread * int64_t(threads_);
    error_ = nullptr;
    pending_.store(step ? n : chunks, std::memory_order_relaxed);
    const bool timed = timingOn.load(std::memory_order_relaxed);
    busyNs_.store(0, std::memory_order_relaxed);
    const int64_t handedOut = timed ? nowNs() : 0;
    publishedNs_.store(handedOut, std::memory_order_relaxed);
    uint64_t job = (state_.load(std::memory_order_relaxed) >> 32) + 1;
    // A shares job claims nothing from the word: its chunk count is 0.
    state_.store((job << 32) | (step ? 0 : uint64_t(chunks) << 16), std::memory_order_seq_cst);
    if (wakeSleepers() && timed) addTo(timingSlots[0].wakeNs, nowNs() - handedOut);
    if (step) workShares(0, uint32_t(job));
    else work(0);
    const int64_t ownDone = timed ? nowNs() : 0;
    for (int spins = 0; pending_.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins < 1 << 16) cpuRelax();
      else std::this_thread::yield();
    }
    if (timed) {
      const int64_t end = nowNs();
      TimingSlot& slot = timingSlots[0];
      addTo(slot.jobs, 1);
      addTo(slot.jobNs, end - handedOut);
      tlsHandedOutNs += end - handedOut;
      // The threads' time in the job that ran no part of it: waiting for a part, or for the end.
      const int64_t idle = std::max<int64_t>(0, int64_t(threads_) * (end - handedOut) - busyNs_.load(std::memory_order_relaxed));
      addTo(slot.idleNs, idle);
      tlsHandedOutIdleNs += idle;
      addTo(slot.barrierNs, end - ownDone);
      if (tlsReadBytes > 0) countRead(n, tlsReadBytes, end - handedOut, ownDone - handedOut);
    }
    if (error_) std::rethrow_exception(error_);
  }

private:
  // True when some worker was asleep.
  bool wakeSleepers() {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return false;
    { std::lock_guard<std::mutex> lock(sleepMutex_); }
    sleepCv_.notify_all();
    return true;
  }

  // Where chunk c starts. Guided: the first round of chunks (one a thread) holds 8/15 of the
  // range, the next 4/15, then 2/15 and 1/15, so the last chunks to run are short and the threads
  // finish close together; threads still claim chunks in order as they come free.
  int64_t boundary(uint64_t c, uint64_t chunks) const {
    const int64_t n = n_.load(std::memory_order_relaxed);
    if (!guided_) return n * static_cast<int64_t>(c) / static_cast<int64_t>(chunks);
    static constexpr uint64_t kBefore[5] = {0, 8, 12, 14, 15};  // weight of the rounds before
    const uint64_t t = uint64_t(threads_), round = std::min<uint64_t>(c / t, 4);
    const uint64_t weight = kBefore[round] * t + (round < 4 ? (c % t) * (8u >> round) : 0);
    return static_cast<int64_t>(static_cast<unsigned __int128>(n) * weight / (15 * t));
  }

  // Worker `me` is the one that gives its core up (setLastWorkerLent), and it is given up now.
  bool lent(int me) const {
    return me > 0 && me == threads_ - 1 && threads_ >= 3 && coreLent.load(std::memory_order_relaxed);
  }

  // Runs fn over [begin, end), keeping the first error for the caller.
  void call(int64_t begin, int64_t end) {
    try {
      (*fn_)(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorMutex_);
      if (!error_) error_ = std::current_exception();
    }
  }

  int64_t shareStart(int i) const { return n_.load(std::memory_order_relaxed) * i / threads_; }
  static uint64_t shareWord(uint64_t id, int64_t begin, int64_t end) {
    return (id << (2 * kShareBits)) | (uint64_t(begin) << kShareBits) | uint64_t(end);
  }

  // One step of share i for job `job`: from the front for its owner, else from the back; false
  // when the share is empty or belongs to another job.
  bool claimShare(int i, bool owner, uint32_t job, int64_t& begin, int64_t& end) {
    std::atomic<uint64_t>& word = shares_[size_t(i)].word;
    const uint64_t id = job & kShareJobMask;
    uint64_t s = word.load(std::memory_order_acquire);
    for (;;) {
      const uint64_t sid = s >> (2 * kShareBits);
      if (sid != id) {
        // Earlier jobs' ids are behind this one (modulo the 24 bits); a later one is not ours.
        if (((id - sid) & kShareJobMask) > (kShareJobMask >> 1)) return false;
        const uint64_t fresh = shareWord(id, shareStart(i), shareStart(i + 1));
        if (!word.compare_exchange_weak(s, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        s = fresh;
      }
      const int64_t b = int64_t((s >> kShareBits) & kShareMask), e = int64_t(s & kShareMask);
      if (b >= e) return false;
      const int64_t step = step_.load(std::memory_order_relaxed);
      if (owner) begin = b, end = std::min(e, b + step);
      else begin = std::max(b, e - step), end = e;
      const uint64_t next = owner ? shareWord(id, end, e) : shareWord(id, b, begin);
      if (word.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
    }
  }

  void workShares(int me, uint32_t job) {
    bool was = tlsInRegion;
    tlsInRegion = true;
    const int64_t started = timingOn.load(std::memory_order_relaxed) ? nowNs() : 0;
    int64_t ran = 0, begin = 0, end = 0;
    for (int k = 0; k < threads_ && !lent(me); ++k) {
      const int share = (me + k) % threads_;
      while (!lent(me) && claimShare(share, k == 0, job, begin, end)) {
        call(begin, end);
        ran += end - begin;
      }
    }
    if (ran && started) busyNs_.fetch_add(nowNs() - started, std::memory_order_relaxed);
    if (ran) pending_.fetch_sub(ran, std::memory_order_acq_rel);
    tlsInRegion = was;
  }

  void work(int me) {
    bool was = tlsInRegion;
    tlsInRegion = true;
    const int64_t started = timingOn.load(std::memory_order_relaxed) ? nowNs() : 0;
    int64_t ran = 0;
    while (!lent(me)) {
      const uint64_t s = state_.fetch_add(1, std::memory_order_acq_rel);
      const uint64_t chunks = (s >> 16) & 0xffff, c = s & 0xffff;
      if (c >= chunks) break;
      call(boundary(c, chunks), boundary(c + 1, chunks));
      ++ran;
    }
    if (ran && started) busyNs_.fetch_add(nowNs() - started, std::memory_order_relaxed);
    if (ran) pending_.fetch_sub(ran, std::memory_order_acq_rel);
    tlsInRegion = was;
  }

  void workerLoop(int me) {
    // Job ids start at 0 when the pool is built; a worker that starts late must not take the
    // current id as already seen, or it would sleep through the stop signal.
    uint32_t seen = 0;
    for (;;) {
      uint64_t s = state_.load(std::memory_order_acquire);
      // Spin briefly, then offer the core to whatever else is runnable (on a busy machine a
      // spinning worker would hold a core that a thread with work is waiting for), then sleep.
      for (int spins = 0; static_cast<uint32_t>(s >> 32) == seen && spins < kSpins + kYields && !lent(me); ++spins) {
        if (spins < kSpins) cpuRelax();
        else std::this_thread::yield();
        s = state_.load(std::memory_order_acquire);
      }
      if (lent(me)) {
        // Its core is lent: it sleeps until given back, then comes to whatever job is running.
        std::unique_lock<std::mutex> lock(lentMutex);
        lentCv.wait(lock, [&] { return !lent(me) || stop_.load(std::memory_order_relaxed); });
        if (stop_.load(std::memory_order_relaxed)) return;
        continue;
      }
      if (static_cast<uint32_t>(s >> 32) == seen) {
        // Sleep on a condition variable (the predicate is checked under its mutex, and the
        // publisher takes the mutex when anyone sleeps, so no wake-up is lost).
        std::unique_lock<std::mutex> lock(sleepMutex_);
        if (timingOn.load(std::memory_order_relaxed)) addTo(timingSlots[me].sleeps, 1);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        sleepCv_.wait(lock, [&] {
          s = state_.load(std::memory_order_seq_cst);
          return static_cast<uint32_t>(s >> 32) != seen || stop_.load(std::memory_order_relaxed);
        });
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
      }
      seen = static_cast<uint32_t>(s >> 32);
      if (stop_.load(std::memory_order_relaxed)) return;
      if (timingOn.load(std::memory_order_relaxed)) {
        // (A worker that comes late may read a later job's hand-out time: never below zero.)
        const int64_t handedOut = publishedNs_.load(std::memory_order_relaxed);
        if (handedOut > 0) {
          addTo(timingSlots[me].joins, 1);
          addTo(timingSlots[me].joinNs, std::max<int64_t>(0, nowNs() - handedOut));
        }
      }
      // A chunk job's word counts chunks; a shares job's counts none.
      if (((s >> 16) & 0xffff) == 0) workShares(me, seen);
      else work(me);
    }
  }

  // The word every idle worker spins on and claims chunks from, the count every finished chunk
  // writes, and the job's description, each on a cache line of its own: on one line, every
  // count and every claim took the line from all the other threads reading it.
  int threads_;
  std::vector<std::thread> workers_;
  alignas(64) std::atomic<uint64_t> state_{0};
  alignas(64) std::atomic<int64_t> pending_{0};
  // While timing: the threads' time in the current job's parts, from coming to it to their last
  // part's end, added by each thread that ran one before it reports (so the handing thread, which
  // waits for those reports, reads every addition).
  alignas(64) std::atomic<int64_t> busyNs_{0};
  alignas(64) const RangeFn* fn_ = nullptr;
  // Atomic (relaxed) because a worker still leaving a shares job (one that ran nothing, so it
  // never wrote the count the caller waits on) may read them while the caller sets up the next
  // job; its compare-and-swap on the share word then fails and the value is dropped. What is used
  // is ordered by the job word and the share words.
  std::atomic<int64_t> n_{0};
  std::atomic<int64_t> step_{0};
  std::atomic<int64_t> publishedNs_{0}; // the current job's hand-out time while timing, else 0
  bool guided_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> sleepers_{0};
  alignas(64) std::mutex sleepMutex_;
  std::condition_variable sleepCv_;
  std::mutex errorMutex_;
  std::exception_ptr error_;
  struct alignas(64) Share {
    std::atomic<uint64_t> word{0};
  };
  std::vector<Share> shares_;
};

std::mutex poolMutex;            // held while a job runs on a pool, and to rebuild one
// The pools of the last two sizes asked for, the latest first (guarded by poolMutex). Two, so
// that work run on one thread fewer (a decode step evaluated beside the thread that builds the
// next one) and the full-width work around it (the prompt) do not rebuild a pool at each switch;
// the workers of the pool not in use sleep.
Pool* pools[2] = {nullptr, nullptr};
std::atomic<int> requested{0};   // 0: default
thread_local int tlsCount = 0;   // this thread's own count (ScopedThreadCount), 0: none

Pool& poolLocked(int want) {
  if (pools[0] && pools[0]->threads() == want) return *pools[0];
  std::swap(pools[0], pools[1]);
  if (pools[0] && pools[0]->threads() == want) return *pools[0];
  delete pools[0];
  pools[0] = new Pool(want);
  return *pools[0];
}

} // namespace

int threadCount() {
  if (tlsCount > 0) return tlsCount;
  int r = requested.load();
  return r > 0 ? r : defaultThreadCount();
}

ScopedThreadCount::ScopedThreadCount(int count) : previous_(tlsCount) {
  if (count > 0) tlsCount = std::min(count, kMaxThreads);
}
ScopedThreadCount::~ScopedThreadCount() { tlsCount = previous_; }

void setThreadCount(int count) { requested.store(std::max(0, count)); }

bool lastWorkerLent() { return coreLent.load(std::memory_order_relaxed); }

void setLastWorkerLent(bool lent) {
  if (lent) return coreLent.store(true, std::memory_order_relaxed);
  if (!coreLent.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard<std::mutex> lock(lentMutex);
    coreLent.store(false, std::memory_order_relaxed);
  }
  lentCv.notify_all();
}

bool inParallelRegion() { return tlsInRegion; }

int64_t poolJobCount() { return jobsRun.load(std::memory_order_relaxed); }

ScopedReadBytes::ScopedReadBytes(int64_t bytes) : previous_(tlsReadBytes) { tlsReadBytes = bytes; }
ScopedReadBytes::~ScopedReadBytes() { tlsReadBytes = previous_; }

std::vector<PoolReadTiming> poolReadTiming() {
  std::lock_guard<std::mutex> lock(readMutex);
  std::vector<PoolReadTiming> v(readSizes, readSizes + readSizesUsed);
  std::sort(v.begin(), v.end(), [](const PoolReadTiming& a, const PoolReadTiming& b) {
    return double(a.indices) * double(a.bytesPerIndex) > double(b.indices) * double(b.bytesPerIndex);
  });
  return v;
}

void setPoolTiming(bool on) {
  if (on) {
    std::lock_guard<std::mutex> lock(readMutex);
    readSizesUsed = 0;
  }
  if (on)
    for (TimingSlot& slot : timingSlots)
      for (std::atomic<int64_t>* c : {&slot.jobs, &slot.jobNs, &slot.barrierNs, &slot.wakeNs, &slot.joins,
                                      &slot.joinNs, &slot.sleeps, &slot.idleNs})
        c->store(0, std::memory_order_relaxed);
  timingOn.store(on, std::memory_order_relaxed);
}

double poolSecondsHandedOutHere() { return double(tlsHandedOutNs) * 1e-9; }
double poolIdleSecondsHandedOutHere() { return double(tlsHandedOutIdleNs) * 1e-9; }

PoolTiming poolTiming() {
  PoolTiming t;
  int64_t jobNs = 0, barrierNs = 0, wakeNs = 0, joinNs = 0, idleNs = 0;
  for (const TimingSlot& slot : timingSlots) {
    t.jobs += slot.jobs.load(std::memory_order_relaxed);
    jobNs += slot.jobNs.load(std::memory_order_relaxed);
    barrierNs += slot.barrierNs.load(std::memory_order_relaxed);
    wakeNs += slot.wakeNs.load(std::memory_order_relaxed);
    t.joins += slot.joins.load(std::memory_order_relaxed);
    joinNs += slot.joinNs.load(std::memory_order_relaxed);
    t.sleeps += slot.sleeps.load(std::memory_order_relaxed);
    idleNs += slot.idleNs.load(std::memory_order_relaxed);
  }
  t.idleThreadSeconds = double(idleNs) * 1e-9;
  t.jobSeconds = double(jobNs) * 1e-9, t.barrierSeconds = double(barrierNs) * 1e-9;
  t.wakeSeconds = double(wakeNs) * 1e-9, t.joinSeconds = double(joinNs) * 1e-9;
  return t;
}

int64_t evenGrain(int64_t n, int64_t grain) {
  grain = std::max<int64_t>(grain, 1);
  const int64_t threads = threadCount();
  if (threads <= 1 || tlsInRegion || 2 * n < threads * grain) return grain;
  const int64_t perThread = std::clamp<int64_t>(n / (threads * grain), 1, kChunksPerThread);
  return (n + threads * perThread - 1) / (threads * perThread);
}

// The pool for work issued on this thread, locked through `lock`; null when the work is to run
// on this thread instead: another thread's work holds the pool (ours runs here rather than
// queue), or the pool has one thread.
static Pool* lockedPool(std::unique_lock<std::mutex>& lock) {
  lock = std::unique_lock<std::mutex>(poolMutex, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  Pool& p = poolLocked(threadCount());
  if (p.threads() > 1) return &p;
  lock.unlock();
  return nullptr;
}

void parallelFor(int64_t n, int64_t grain, RangeFn fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  // Up to four chunks a thread, claimed as threads come free: a thread that the system
  // preempts, or that starts late, holds back only a small share of the work.
  int64_t maxChunks = std::min<int64_t>(int64_t(threadCount()) * kChunksPerThread, (n + grain - 1) / grain);
  std::unique_lock<std::mutex> lock;
  Pool* p = maxChunks <= 1 || threadCount() <= 1 || tlsInRegion ? nullptr : lockedPool(lock);
  if (!p) return fn(0, n);
  int64_t chunks = std::min<int64_t>({maxChunks, int64_t(p->threads()) * kChunksPerThread, int64_t(0xffff)});
  // Chunks in rounds of halving size when even the smallest, n / (15 · threads), keeps to the grain.
  p->run(n, chunks, n >= 15 * int64_t(p->threads()) * grain, fn);
}

void parallelShares(int64_t n, int64_t step, RangeFn fn) {
  if (n <= 0) return;
  step = std::max<int64_t>(step, 1);
  if (n > kMaxShareRange) return parallelFor(n, step, fn);
  std::unique_lock<std::mutex> lock;
  Pool* p = threadCount() <= 1 || tlsInRegion || n < 2 * step ? nullptr : lockedPool(lock);
  if (!p) return fn(0, n);
  p->run(n, 0, false, fn, step);
}

void parallelRows(int64_t n, int64_t grain, int64_t rowBytes, RangeFn fn) {
  grain = std::max<int64_t>(grain, 1);
  // Steps of about 64 KiB of weights where every thread's share holds two of them, else of 16
  // KiB (a share under two steps would run on one thread). Against 16 KiB everywhere, a 1B 4-bit
  // decoding step's pieces of work took 5-7 % less time on 8 and 15 Zen 5 cores (alternating
  // halves of one run): fewer steps a share, each a stream of its own. Up to 128 KiB where a
  // share holds four of them (the products of 4096-wide layers, a vocabulary's head): an 8B
  // layer shape's step took 0.4-2.6 % less time on 8 and 15 threads, the smaller shapes' the same
  // or up to 1 % less; 128 KiB wherever a share holds two measured no better on those (the longer
  // last step of a share is waited for at the job's end).
  const int64_t bytes = std::max<int64_t>(rowBytes, 1), threads = threadCount();
  const int64_t step = std::max<int64_t>({1, 16384 / bytes, std::min(65536 / bytes, n / (2 * threads)),
                                          std::min(131072 / bytes, n / (4 * threads))});
  if (n >= threads * grain) parallelShares(n, step, fn);
  else parallelFor(n, evenGrain(n, grain), fn);
}

} // namespace tensor

#pragma once
// The process-wide pool of CPU workers that every kernel splits its work over.
//
// One persistent pool: the calling thread takes a share of the work itself, workers spin
// briefly before sleeping so back-to-back kernels do not pay a wake-up each, and work too small
// to pay for a split runs inline. A parallelFor issued from inside a worker, or while another
// thread holds the pool, also runs inline, so two generations never fight over the cores.
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace tensor {

/// Number of threads parallel work is split over (the caller included). Defaults to the
/// TENSOR_NUM_THREADS environment variable, else the number of cores the process may run on.
int threadCount();

/// Sets the thread count for later parallel work; 0 restores the default. Safe to call at any
/// time; the pool is rebuilt when no work is running.
void setThreadCount(int count);

/// For its lifetime, parallel work issued on the constructing thread is split over `count`
/// threads (the caller included) instead of threadCount(), which reports `count` on that thread;
/// 0 keeps the current count. For work that leaves cores to other threads of the process.
class ScopedThreadCount {
public:
  explicit ScopedThreadCount(int count);
  ~ScopedThreadCount();
  ScopedThreadCount(const ScopedThreadCount&) = delete;
  ScopedThreadCount& operator=(const ScopedThreadCount&) = delete;

private:
  int previous_;
};

/// A non-owning reference to a callable of the given signature, for the kernels' hot calls (no
/// allocation, one indirect call). The callable must outlive the reference.
template <typename Signature> class FunctionRef;
template <typename... Args> class FunctionRef<void(Args...)> {
public:
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f) noexcept // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) { (*static_cast<std::remove_reference_t<F>*>(o))(args...); }) {}
  void operator()(Args... args) const { call_(object_, args...); }

private:
  void* object_;
  void (*call_)(void*, Args...);
};

/// A non-owning reference to a callable taking (begin, end) of a range of indices.
using RangeFn = FunctionRef<void(int64_t begin, int64_t end)>;

/// Calls fn(begin, end) over disjoint subranges covering [0, n). `grain` is the smallest
/// number of indices worth giving a thread of its own; chunks never go below it. Exceptions
/// thrown by fn are rethrown on the calling thread (the first one wins).
void parallelFor(int64_t n, int64_t grain, RangeFn fn);

/// Calls fn(begin, end) over disjoint subranges covering [0, n), for work that each thread reads
/// best as one stream (the weight rows of a decode step's product): every thread gets one
/// contiguous share and runs it from the front, `step` indices at a time; a thread whose share
/// is done takes steps from the back of the shares still running, so threads that the memory
/// serves more slowly hold back no one. Exceptions as parallelFor.
void parallelShares(int64_t n, int64_t step, RangeFn fn);

/// How a decode step's product splits its output rows (`rowBytes` of weights each):
/// parallelShares in steps of 16-128 KiB when every thread gets at least `grain` rows, else
/// parallelFor in chunks of evenGrain(n, grain).
void parallelRows(int64_t n, int64_t grain, int64_t rowBytes, RangeFn fn);

/// A grain for parallelFor(n, grain, ...) that gives every thread the same number of chunks (one
/// to four), each near `grain`: the right split for work of equal cost an index, such as a
/// product's rows, that takes a few chunks a thread. Chunks of the grain as asked are rarely a
/// whole number a thread: 36 of them over 15 threads run in three rounds, the last with six
/// threads busy, and the work ends when those do (a quarter longer than an even split). A chunk
/// goes down to half the grain to keep every thread busy.
int64_t evenGrain(int64_t n, int64_t grain);

/// True while the current thread runs inside a parallelFor body.
bool inParallelRegion();

/// How many pieces of work have been handed to the pool's workers so far (work run inline on the
/// calling thread is not counted). Each is a point where the threads meet: a decode step's count
/// of them is what its cost per step grows with as threads are added.
int64_t poolJobCount();

/// Where the pool's hand-offs spend their time, collected while setPoolTiming(true) holds (off,
/// the pool reads no clock). A job's time runs from its hand-out to its last part's report.
struct PoolTiming {
  int64_t jobs = 0;             // pieces of work handed to the workers
  double jobSeconds = 0;        // their wall time, hand-out to the end
  double barrierSeconds = 0;    // of which the handing thread waited for the others, its own part done
  double wakeSeconds = 0;       // of which it spent waking workers that had gone to sleep
  int64_t joins = 0;            // times a worker came to a job
  double joinSeconds = 0;       // summed over those: from the hand-out to the worker being there
  int64_t sleeps = 0;           // times a worker went to sleep (each needs a wake-up later)
  double idleThreadSeconds = 0; // summed over the pool's threads: their time in the jobs outside any
                                // part of them (a wait for a part to claim, or for the others at the end)
};

/// Starts (clearing what was collected) or stops collecting PoolTiming.
void setPoolTiming(bool on);

/// What was collected since timing was last switched on.
PoolTiming poolTiming();

/// While it lives, and while timing is on, the pieces of work this thread hands out are counted as
/// reading `bytes` of weights an index, by their size: a decode step's products, whose rate while
/// they run against the memory's is what poolReadTiming gives; 0 counts none.
class ScopedReadBytes {
public:
  explicit ScopedReadBytes(int64_t bytes);
  ~ScopedReadBytes();
  ScopedReadBytes(const ScopedReadBytes&) = delete;
  ScopedReadBytes& operator=(const ScopedReadBytes&) = delete;

private:
  int64_t previous_;
};

/// Pieces of work of one size that read weights (ScopedReadBytes), collected while timing holds.
struct PoolReadTiming {
  int64_t indices = 0;        // the range split over the threads
  int64_t bytesPerIndex = 0;  // weights read an index
  int64_t jobs = 0;
  double seconds = 0;         // hand-out to the last part's report, summed over the jobs
  double ownSeconds = 0;      // of which hand-out to the end of the handing thread's own part
  double bytes() const { return double(indices) * double(bytesPerIndex) * double(jobs); }
};

/// What was collected since timing was last switched on, a line for each size, largest reads
/// first (at most 64 sizes; later ones are not counted).
std::vector<PoolReadTiming> poolReadTiming();

/// The wall time of the pool jobs this thread has handed out while timing was on, since the
/// thread started: the difference across a call is how much of it the pool ran.
double poolSecondsHandedOutHere();

/// The same for PoolTiming::idleThreadSeconds.
double poolIdleSecondsHandedOutHere();

/// One step of a spin wait: tells the core that the thread waits on memory another core writes.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

} // namespace tensor

#include "Tensor/Eval.h"

#include "Tensor/ArrayNode.h"
#include "Tensor/LentCore.h"
#include "Tensor/OpProfile.h"
#include "Tensor/Primitive.h"
#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace tensor {

namespace {

std::atomic<bool> profiling{false};
std::mutex profileMutex;
std::vector<OpProfileEntry> profileEntries; // guarded by profileMutex

void recordOp(const char* name, double seconds, double poolSeconds, double poolIdleSeconds) {
  std::lock_guard lock(profileMutex);
  for (OpProfileEntry& e : profileEntries)
    if (e.name == name) {
      ++e.count;
      e.seconds += seconds;
      e.poolSeconds += poolSeconds;
      e.poolIdleSeconds += poolIdleSeconds;
      return;
    }
  profileEntries.push_back({name, 1, seconds, poolSeconds, poolIdleSeconds});
}

// Where the executor's evaluation puts the graph's objects it held last (an operation's
// inputs' nodes, its primitive), instead of freeing them between two hand-offs to the pool: the
// building thread, which allocated them (their memory goes back to its own heap without a lock)
// frees them when it hands in the next job, or the executor once it has nothing queued. Their
// buffers go back to the allocator at once, as before, for the next operations to take. Null
// elsewhere, where everything is freed at once.
struct Released {
  std::vector<Array> arrays;
  std::vector<std::shared_ptr<Primitive>> primitives;
  bool empty() const { return arrays.empty() && primitives.empty(); }
  void append(Released&& other) {
    if (empty()) return std::swap(*this, other);
    for (Array& a : other.arrays) arrays.push_back(std::move(a));
    for (auto& p : other.primitives) primitives.push_back(std::move(p));
    other = Released{};
  }
};
thread_local Released* releaseLater = nullptr;

// Drops the operation's inputs and primitive. Under releaseLater, an input this was the last
// holder of (no operation can read or take it over any more) gives its buffer back now and goes
// to the list, as does the primitive.
void releaseInputs(OpNode& op) {
  if (Released* later = releaseLater) {
    for (Array& in : op.inputs)
      if (in.node().use_count() == 1) {
        in.node()->buffer.reset();
        later->arrays.push_back(std::move(in));
      }
    if (op.primitive.use_count() == 1) later->primitives.push_back(std::move(op.primitive));
  }
  op.inputs.clear();
  op.inputs.shrink_to_fit();
  op.primitive.reset();
}

// Runs one operation whose inputs are all computed; the caller holds op.mutex. `outs` is the
// caller's list, empty, kept from one operation to the next so that none allocates one.
void runOp(OpNode& op, std::vector<Array>& outs) {
  for (size_t i = 0; i < op.outputCount(); ++i) {
    if (auto n = op.output(i).lock()) {
      outs.emplace_back(std::move(n));
    } else {
      // A dropped output of a multi-output operation: the kernel still gets somewhere to write.
      const auto& t = op.outputTypes.at(i);
      outs.emplace_back(std::make_shared<ArrayNode>(t.first, t.second));
    }
  }
  if (profiling.load(std::memory_order_relaxed)) {
    const auto start = std::chrono::steady_clock::now();
    const double pooled = poolSecondsHandedOutHere(), idle = poolIdleSecondsHandedOutHere();
    op.primitive->evalCpu(op.inputs, outs);
    recordOp(op.primitive->name(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
             poolSecondsHandedOutHere() - pooled, poolIdleSecondsHandedOutHere() - idle);
  } else {
    op.primitive->evalCpu(op.inputs, outs);
  }
  for (Array& o : outs) {
    if (!o.node()->buffer)
      throw Error(op.primitive->name(), "The kernel left an output without data");
    o.node()->ready.store(true, std::memory_order_release);
  }
  outs.clear();
  op.done = true;
  // Release the inputs: intermediates are freed as soon as their last consumer has run.
  releaseInputs(op);
}

struct Frame {
  ArrayNode* node;
  OpNode* op;
};

// Asks for a cache line to be written (most of what the walk touches is a count, a flag or a
// lock): a line another core wrote last then comes over once, as this core's own, not first to
// be shared and then taken over by the write. x86 has the instruction on every 64-bit processor
// (a no-op where it is not implemented); the compiler's builtin emits it only when told the
// processor has it.
[[gnu::always_inline]] inline void prefetchForWrite(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetchw (%0)" : : "r"(p));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

// The cache lines of [p, p + bytes), for writing.
[[gnu::always_inline]] inline void prefetchSpan(const void* p, size_t bytes) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(63);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + bytes - 1) & ~uintptr_t(63);
  for (uintptr_t a = first; a <= last; a += 64) prefetchForWrite(reinterpret_cast<const void*>(a));
}

// An array's node with the reference counts just before it (a node is made with make_shared).
[[gnu::always_inline]] inline void prefetchNode(const ArrayNode* n) {
  prefetchSpan(reinterpret_cast<const char*>(n) - 16, 16 + sizeof(ArrayNode));
}

// The graph is built on another core (the one building the next step while this one evaluates),
// so its lines are rarely in this core's cache when the walk gets to them; fetched while the
// operation before runs in the pool, they are there when it does. Each stage reads only what the
// stage before asked for one operation earlier, so none of these loads waits on memory:
// - two operations ahead: the operation's node, with the operation itself after it in the same
//   allocation for a one-output operation (a node not visited yet, whose operation is not known
//   without reading it, gets this much too);
// - one ahead: the list of its inputs;
// - next: each input's node (the count its release drops, the flag the walk reads), the
//   primitive, the output's shape and strides (the kernel's set-up reads and writes them).
// Inlined by force: a function of prefetches alone counts as one without effects, and its calls
// are dropped.
[[gnu::always_inline]] inline void prefetchAhead(const Frame& f, int stage) {
  if (!f.op || stage == 2) {
    prefetchSpan(reinterpret_cast<const char*>(f.node) - 16, 16 + sizeof(ArrayNode) + sizeof(OpNode));
    if (f.op && static_cast<const void*>(f.op) != static_cast<const void*>(f.node + 1))
      prefetchSpan(f.op, sizeof(OpNode));
    return;
  }
  const std::vector<Array>& inputs = f.op->inputs;
  if (stage == 1) {
    if (!inputs.empty()) prefetchSpan(inputs.data(), inputs.size() * sizeof(Array));
    return;
  }
  for (const Array& in : inputs) prefetchNode(in.node().get());
  // The primitive with its count (made with make_shared, like the nodes).
  prefetchSpan(reinterpret_cast<const char*>(f.op->primitive.get()) - 16, 80);
  prefetchForWrite(f.node->shape.data());
  prefetchForWrite(f.node->strides.data());
}

// The interruption in force on this thread (ScopedEvalInterruption), if any.
thread_local const std::stop_token* evalInterruption = nullptr;
// The progress report in force on this thread (ScopedEvalProgress), if any.
thread_local const ScopedEvalProgress::Report* evalProgress = nullptr;

// The operations an evaluation of `arrays` has to run: those not computed yet, each once. Each
// operation is looked at under its lock (another thread may be computing it and releasing its
// inputs); one lock is held at a time, so this cannot deadlock with an evaluation in progress.
// The arrays looked at are kept until the end, so no operation counted is freed and its address
// taken by another one meanwhile.
int64_t pendingOperations(const std::vector<Array>& arrays) {
  std::unordered_set<const OpNode*> seen;
  std::vector<Array> stack, visited;
  for (const Array& a : arrays)
    if (a.valid() && !a.node()->ready.load(std::memory_order_acquire)) stack.push_back(a);
  int64_t count = 0;
  while (!stack.empty()) {
    Array a = std::move(stack.back());
    stack.pop_back();
    OpNode* op = a.node()->op.get();
    if (!op || a.node()->ready.load(std::memory_order_acquire) || !seen.insert(op).second) continue;
    std::lock_guard lock(op->mutex);
    if (op->done) continue;
    ++count;
    for (const Array& in : op->inputs)
      if (!in.node()->ready.load(std::memory_order_acquire)) stack.push_back(in);
    visited.push_back(std::move(a));
  }
  return count;
}

} // namespace

ScopedEvalInterruption::ScopedEvalInterruption(std::stop_token stop)
    : stop_(std::move(stop)), previous_(evalInterruption) {
  evalInterruption = &stop_;
}

ScopedEvalInterruption::~ScopedEvalInterruption() { evalInterruption = previous_; }

ScopedEvalProgress::ScopedEvalProgress(Report report) : report_(std::move(report)), previous_(evalProgress) {
  evalProgress = report_ ? &report_ : nullptr;
}

ScopedEvalProgress::~ScopedEvalProgress() { evalProgress = previous_; }

// Depth-first over the graph with an explicit stack. A thread locks an operation before looking
// at its inputs and keeps it locked until it has computed it; locks are taken from consumers
// towards producers only, so two threads evaluating overlapping graphs cannot deadlock, and the
// second one simply waits for the first where their graphs meet.
static void evalGraph(const std::vector<Array>& arrays) {
  // The report is this evaluation's alone: one started from within an operation stays silent.
  const ScopedEvalProgress::Report* progress = evalProgress;
  struct Silence {
    const ScopedEvalProgress::Report* saved;
    ~Silence() { evalProgress = saved; }
  } silence{progress};
  evalProgress = nullptr;
  int64_t total = progress ? pendingOperations(arrays) : 0;
  int64_t done = 0;

  std::vector<Frame> stack;
  std::vector<Array> outs;
  for (auto it = arrays.rbegin(); it != arrays.rend(); ++it) {
    if (!it->valid()) throw Error("eval", "Use of an empty array handle");
    if (!it->node()->ready.load(std::memory_order_acquire)) stack.push_back({it->node().get(), nullptr});
  }
  try {
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (!f.op) {
        if (f.node->ready.load(std::memory_order_acquire)) {
          stack.pop_back();
          continue;
        }
        OpNode* op = f.node->op.get();
        op->mutex.lock();
        if (op->done) {
          op->mutex.unlock();
          stack.pop_back();
          continue;
        }
        f.op = op;
        for (auto it = op->inputs.rbegin(); it != op->inputs.rend(); ++it)
          if (!it->node()->ready.load(std::memory_order_acquire))
            stack.push_back({it->node().get(), nullptr});
        continue;
      }
      OpNode* op = f.op;
      stack.pop_back();
      // What the walk does next is mostly right below on the stack.
      for (size_t k = stack.size(), n = 0; k > 0 && n < 3; --k, ++n) prefetchAhead(stack[k - 1], int(n));
      try {
        if (evalInterruption && evalInterruption->stop_requested()) throw EvalInterrupted();
        runOp(*op, outs);
      } catch (...) {
        outs.clear();
        op->mutex.unlock();
        throw;
      }
      op->mutex.unlock();
      // (An operation that another thread's graph added meanwhile is not among those counted.)
      if (progress && total > 0) (*progress)(std::min(++done, total), total);
    }
  } catch (...) {
    for (Frame& f : stack)
      if (f.op) f.op->mutex.unlock();
    throw;
  }
}

namespace {
void waitForQueued(const std::vector<Array>& arrays);
} // namespace

void eval(const std::vector<Array>& arrays) {
  waitForQueued(arrays);
  evalGraph(arrays);
}

void setOpProfiling(bool on) {
  std::lock_guard lock(profileMutex);
  if (on) profileEntries.clear();
  profiling.store(on, std::memory_order_relaxed);
}

std::vector<OpProfileEntry> opProfile() {
  std::lock_guard lock(profileMutex);
  std::vector<OpProfileEntry> v = profileEntries;
  std::sort(v.begin(), v.end(), [](const OpProfileEntry& a, const OpProfileEntry& b) { return a.seconds > b.seconds; });
  return v;
}

// --- The background executor behind asyncEval ----------------------------------------------

namespace {

// Set on the executor's thread, which must not wait for its own queue.
thread_local bool onExecutor = false;

class Executor {
public:
  Executor() : thread_([this] { loop(); }) {}
  ~Executor() {
    {
      std::lock_guard l(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void submit(std::vector<Array> arrays, int threads, bool buildsNext) {
    Released finished;
    {
      std::lock_guard l(mutex_);
      for (const Array& a : arrays) queued_.insert(a.node().get());
      queue_.push_back({std::move(arrays), threads, buildsNext});
      // The caller has built this one: the core it borrowed goes back to the pool.
      if (buildsNext) setLastWorkerLent(false);
      ++pending_;
      std::swap(finished, released_);
    }
    cv_.notify_all();
    // What finished jobs let go of is freed here, once the job is on its way.
  }
  // Waits while any of the arrays is the result of a queued job.
  void waitFor(const std::vector<Array>& arrays) {
    std::unique_lock l(mutex_);
    idle_.wait(l, [&] {
      for (const Array& a : arrays)
        if (queued_.count(a.node().get())) return false;
      return true;
    });
  }
  void wait() {
    std::unique_lock l(mutex_);
    idle_.wait(l, [&] { return pending_ == 0; });
  }

private:
  void loop() {
    onExecutor = true;
    std::unique_lock l(mutex_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job queued = std::move(queue_.front());
      queue_.pop_front();
      std::vector<Array>& job = queued.arrays;
      l.unlock();
      Released released;
      released.arrays.reserve(1024);  // a decode step's worth, so the list grows at most rarely
      released.primitives.reserve(512);
      releaseLater = &released;
      try {
        ScopedThreadCount width(queued.threads);
        evalGraph(job);
      } catch (...) {
        // The error surfaces again when the caller reads or evaluates the arrays.
      }
      releaseLater = nullptr;
      l.lock();
      for (const Array& a : job) queued_.erase(queued_.find(a.node().get()));
      released_.append(std::move(released));
      // With nothing queued, nothing waits for this thread: it frees what was let go itself.
      if (queue_.empty()) std::swap(released, released_);
      // The next job's caller, woken here, builds the one after it while this thread runs it.
      setLastWorkerLent(!queue_.empty() && queue_.front().buildsNext);
      idle_.notify_all();
      l.unlock();
      // The job's arrays are let go before it counts as finished: after synchronize() the
      // buffers that only the job held (a finished generation's key-value caches, whose last
      // step it computed) are back in the allocator, where a clearing of its cache finds them.
      // So is what its operations let go of, unless a job was queued meanwhile (the next one
      // frees it, or its submitter).
      job.clear();
      released = Released{};
      l.lock();
      --pending_;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_, idle_;
  struct Job {
    std::vector<Array> arrays;
    int threads; // 0: threadCount()
    bool buildsNext;
  };
  std::deque<Job> queue_;
  // What finished jobs' operations let go of (see releaseLater), for the next submit to free.
  Released released_;
  // The arrays of jobs not yet finished (an array may be in several).
  std::unordered_multiset<const ArrayNode*> queued_;
  int64_t pending_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

std::atomic<Executor*> executorInstance{nullptr};

Executor& executor() {
  static Executor* e = [] {
    auto* x = new Executor(); // lives for the process
    executorInstance.store(x, std::memory_order_release);
    return x;
  }();
  return *e;
}

// An array handed to asyncEval is computed by the executor alone: a thread that reads it waits
// for it there rather than walking the same graph alongside, which would compute part of the
// step on a second core (and, while the executor holds the thread pool, one operation at a time
// on one thread, holding up the executor when it gets there).
void waitForQueued(const std::vector<Array>& arrays) {
  if (onExecutor) return;
  Executor* e = executorInstance.load(std::memory_order_acquire);
  if (!e) return;
  bool anyPending = false;
  for (const Array& a : arrays)
    if (a.valid() && !a.node()->ready.load(std::memory_order_acquire)) anyPending = true;
  if (anyPending) e->waitFor(arrays);
}

std::atomic<bool> compileEnabled{true};

} // namespace

static void queueJob(const std::vector<Array>& arrays, int threads, bool buildsNext) {
  for (const Array& a : arrays)
    if (!a.valid()) throw Error("asyncEval", "Use of an empty array handle");
  executor().submit(arrays, std::max(threads, 0), buildsNext);
}

void asyncEval(const std::vector<Array>& arrays, int threads) { queueJob(arrays, threads, false); }

void asyncEvalBuildingNext(const std::vector<Array>& arrays, int threads) { queueJob(arrays, threads, true); }

Stream defaultStream() { return Stream{}; }
Stream cpuStream() { return Stream{}; }
Device defaultDevice() { return Device{}; }
void synchronize(Stream) { executor().wait(); }

struct CompiledFunction::State {
  std::mutex mutex;
  bool traced = false;
  int traces = 0;
};

CompiledFunction::CompiledFunction(ArrayFunction fn, bool shapeless)
    : fn_(std::move(fn)), shapeless_(shapeless), state_(std::make_shared<State>()) {}

std::vector<Array> CompiledFunction::operator()(const std::vector<Array>& inputs) const {
  if (compileEnabled.load(std::memory_order_relaxed)) {
    std::lock_guard l(state_->mutex);
    if (!state_->traced) {
      state_->traced = true;
      ++state_->traces;
    }
  }
  return fn_(inputs);
}
void CompiledFunction::invalidate() {
  std::lock_guard l(state_->mutex);
  state_->traced = false;
}
int CompiledFunction::traceCount() const {
  std::lock_guard l(state_->mutex);
  return state_->traces;
}
bool CompiledFunction::hasTrace() const {
  std::lock_guard l(state_->mutex);
  return state_->traced;
}

CompiledFunction compile(ArrayFunction fn, bool shapeless) { return CompiledFunction(std::move(fn), shapeless); }
void disableCompile() { compileEnabled.store(false); }
void enableCompile() { compileEnabled.store(true); }

} // namespace tensor

#pragma once
// Evaluation: computing arrays, asynchronously or not, streams, and function compilation.
#include "Tensor/Array.h"
#include "Tensor/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <vector>

namespace tensor {

/// Computes the given arrays and everything they need, in dependency order. Parts of the graph
/// already computed (or being computed by another thread) are not computed again.
void eval(const std::vector<Array>& arrays);
template <typename... A> void eval(const Array& first, const A&... rest) {
  eval(std::vector<Array>{first, rest...});
}

/// Thrown by eval() when the evaluating thread's interruption (ScopedEvalInterruption) was
/// requested. The operations already run stay computed; the rest of the graph stays as it was,
/// for a later evaluation to finish or for its owner to drop.
class EvalInterrupted : public Error {
public:
  EvalInterrupted() : Error("eval", "The evaluation was interrupted") {}
};

/// While alive, eval() on this thread checks `stop` before every operation and throws
/// EvalInterrupted once a stop is requested, so that a long evaluation ends within one operation.
/// Scopes nest: the innermost one applies. Work handed to asyncEval runs on the executor and is
/// not interrupted.
class ScopedEvalInterruption {
public:
  explicit ScopedEvalInterruption(std::stop_token stop);
  ~ScopedEvalInterruption();
  ScopedEvalInterruption(const ScopedEvalInterruption&) = delete;
  ScopedEvalInterruption& operator=(const ScopedEvalInterruption&) = delete;

private:
  std::stop_token stop_;
  const std::stop_token* previous_;
};

/// While alive, eval() on this thread tells `report(done, total)` after each operation it runs:
/// `total` is the number of operations the evaluation found to compute before it began (those
/// already computed or being computed by another thread not counted), `done` how many it has run.
/// A caller that knows what the graph stands for (a chunk of a prompt) can show how far along
/// one long evaluation is. Scopes nest: the innermost one applies; an evaluation started from
/// within an operation reports nothing, and work handed to asyncEval is not reported.
class ScopedEvalProgress {
public:
  using Report = std::function<void(std::int64_t done, std::int64_t total)>;
  explicit ScopedEvalProgress(Report report);
  ~ScopedEvalProgress();
  ScopedEvalProgress(const ScopedEvalProgress&) = delete;
  ScopedEvalProgress& operator=(const ScopedEvalProgress&) = delete;

private:
  Report report_;
  const Report* previous_;
};

/// Starts evaluating the arrays on the background executor and returns at once. Reading them,
/// eval() or synchronize() waits for the result. `threads` > 0 splits the work over that many
/// threads instead of threadCount() (to leave a core to the caller meanwhile).
void asyncEval(const std::vector<Array>& arrays, int threads = 0);
template <typename... A>
  requires(std::is_same_v<A, Array> && ...) // asyncEval(x, 3) is the width form, not two arrays
void asyncEval(const Array& first, const A&... rest) {
  asyncEval(std::vector<Array>{first, rest...});
}

enum class DeviceType { cpu };
struct Device {
  DeviceType type = DeviceType::cpu;
  int index = 0;
};
/// A queue of work on a device. All streams of this library run on the CPU executor.
struct Stream {
  int index = 0;
  Device device;
};
Stream defaultStream();
/// The CPU stream (the same queue as the default stream here).
Stream cpuStream();
Device defaultDevice();
/// Waits until every asyncEval queued on the stream has finished.
void synchronize(Stream stream = defaultStream());

using ArrayFunction = std::function<std::vector<Array>(const std::vector<Array>&)>;

/// A compiled function. Compilation is the identity for now (the function runs as written), but
/// the trace bookkeeping is kept: a trace is recorded on the first call and after each
/// invalidate(), so code that invalidates traces over replaced weights behaves as it would
/// with a tracing compiler.
class CompiledFunction {
public:
  explicit CompiledFunction(ArrayFunction fn, bool shapeless = false);
  std::vector<Array> operator()(const std::vector<Array>& inputs) const;
  /// Drops the recorded trace; the next call traces again.
  void invalidate();
  /// Number of traces recorded so far.
  int traceCount() const;
  bool hasTrace() const;
  bool shapeless() const { return shapeless_; }

private:
  ArrayFunction fn_;
  bool shapeless_;
  struct State;
  std::shared_ptr<State> state_;
};

/// Compiles `fn` (see CompiledFunction).
CompiledFunction compile(ArrayFunction fn, bool shapeless = false);
/// Globally turns compilation off or on (a no-op switch kept for callers).
void disableCompile();
void enableCompile();

} // namespace tensor

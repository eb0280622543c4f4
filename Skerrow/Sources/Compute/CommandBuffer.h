#pragma once
// Command queue, command buffers and compute encoders. Encoders record dispatches; a committed
// command buffer runs its dispatches in order on the queue's worker thread (each kernel splits
// its grid over the tensor thread pool), and command buffers run in commit order, so the host
// may do other work (expert reads) between commit and wait.
#include "Compute/Buffer.h"
#include "Compute/ComputePipelineState.h"
#include "Compute/Dispatch.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace skerrow {

enum class CommandBufferStatus : uint64_t { notEnqueued = 0, enqueued = 1, committed = 2, scheduled = 3, completed = 4, error = 5 };

/// The failure of a command buffer, as the platform reports it.
struct CommandBufferError {
  std::string domain;
  int64_t code = 0;
  std::string description;
  std::map<std::string, std::string> userInfo;
};

enum class ResourceUsage { read, write };

class CommandBuffer;

class ComputeCommandEncoder {
public:
  void setComputePipelineState(PipelinePtr pipeline);
  void setBuffer(const BufferPtr& buffer, uint64_t offset, int index);
  void setBytes(const void* bytes, size_t length, int index);
  template <typename T> void setValue(const T& value, int index) { setBytes(&value, sizeof(T), index); }
  /// Keeps a buffer reached indirectly (through an argument buffer) alive until completion.
  void useResource(const BufferPtr& buffer, ResourceUsage usage);
  /// `groups` threadgroups of `threadsPerGroup` threads.
  void dispatchThreadgroups(Size3 groups, Size3 threadsPerGroup);
  /// Exactly `threads` threads in groups of `threadsPerGroup` (the last groups may be partial).
  void dispatchThreads(Size3 threads, Size3 threadsPerGroup);
  void endEncoding();

  const PipelinePtr& pipeline() const { return pipeline_; }

private:
  friend class CommandBuffer;
  explicit ComputeCommandEncoder(CommandBuffer& owner) : owner_(owner) {}
  void record(Size3 groups, Size3 threadsPerGroup, Size3 threads);
  CommandBuffer& owner_;
  PipelinePtr pipeline_;
  Bindings bindings_;
  bool ended_ = false;
};

/// One recorded dispatch (exposed for tests and diagnostics).
struct RecordedDispatch {
  PipelinePtr pipeline;
  Bindings bindings;
  Size3 groups, threadsPerGroup, threads;
};

class CommandQueue;
struct QueueState;

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
public:
  ~CommandBuffer();

  /// A new encoder, or null when one is still open or the buffer was committed.
  ComputeCommandEncoder* makeComputeCommandEncoder();
  void commit();
  void waitUntilCompleted();
  /// commit() and waitUntilCompleted() in one: when nothing is queued or running ahead of it, the
  /// buffer runs on the calling thread.
  void commitAndWait();
  void addCompletedHandler(std::function<void(CommandBuffer&)> handler);

  CommandBufferStatus status() const;
  std::optional<CommandBufferError> error() const;
  const std::optional<std::string>& label() const { return label_; }
  void setLabel(std::string label) { label_ = std::move(label); }

  const std::vector<RecordedDispatch>& dispatches() const { return dispatches_; }
  /// When the buffer's work began and ended, in seconds of the monotonic clock (0 before).
  double gpuStartTime() const;
  double gpuEndTime() const;

  /// Runs the recorded dispatches now, on this thread (the queue's worker calls it).
  void execute();

private:
  friend class CommandQueue;
  friend class ComputeCommandEncoder;
  explicit CommandBuffer(std::weak_ptr<QueueState> queue) : queue_(std::move(queue)) {}
  void markCommitted();

  std::weak_ptr<QueueState> queue_;
  std::optional<std::string> label_;
  std::vector<std::unique_ptr<ComputeCommandEncoder>> encoders_;
  ComputeCommandEncoder* open_ = nullptr;
  std::vector<RecordedDispatch> dispatches_;
  std::vector<BufferPtr> resources_;
  std::vector<std::function<void(CommandBuffer&)>> handlers_;

  mutable std::mutex mutex_;
  std::condition_variable done_;
  CommandBufferStatus status_ = CommandBufferStatus::notEnqueued;
  std::optional<CommandBufferError> error_;
  double gpuStartTime_ = 0, gpuEndTime_ = 0;
};

using CommandBufferPtr = std::shared_ptr<CommandBuffer>;

/// Time spent in each kernel, summed over the dispatches run while profiling was on (for the
/// benchmarks; off by default, when a dispatch costs one relaxed load more).
struct DispatchProfileEntry {
  std::string kernel;
  uint64_t dispatches = 0;
  uint64_t nanos = 0;
};
void setDispatchProfiling(bool on);
/// The entries gathered since profiling was last turned on, the costliest first.
std::vector<DispatchProfileEntry> dispatchProfile();

/// The engine's one command queue: command buffers run one after another in commit order.
class CommandQueue {
public:
  CommandQueue();
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  CommandBufferPtr makeCommandBuffer();

private:
  std::shared_ptr<QueueState> state_;
};

/// The error domain of failed dispatches.
inline constexpr const char* kComputeErrorDomain = "SkerrowComputeErrorDomain";

/// Status names: "notEnqueued", "enqueued", "committed", "scheduled", "completed", "error",
/// else "unknown(<value>)".
std::string metalCommandBufferStatusName(CommandBufferStatus status);

/// Nothing when the status is completed without error; else the label, status and error parts.
std::optional<std::string> metalCommandBufferFailureDetail(const std::optional<std::string>& label,
                                                           CommandBufferStatus status,
                                                           const std::optional<CommandBufferError>& error);

/// Throws MetalError::commandBufferFailed with the detail unless the buffer completed cleanly.
void checkCommandBufferError(const CommandBuffer& commandBuffer);

// ---- argument buffers ------------------------------------------------------------------------

/// An argument buffer holds references to other buffers (one entry per argument id): each entry
/// is the referenced memory's address and the bytes available there, so kernels can check ranges.
struct ArgumentEntry {
  uint8_t* pointer;
  uint64_t length;
};

class ArgumentEncoder {
public:
  explicit ArgumentEncoder(uint32_t entries) : entries_(entries) {}
  size_t encodedLength() const { return size_t(entries_) * sizeof(ArgumentEntry); }
  void setArgumentBuffer(const BufferPtr& buffer, uint64_t offset);
  /// Sets entry `id` to `buffer` at `offset` (null clears it).
  void setBuffer(const BufferPtr& buffer, uint64_t offset, uint32_t id);

private:
  uint32_t entries_;
  BufferPtr target_;
  uint64_t targetOffset_ = 0;
};

/// Entry `id` of the argument buffer bound at `index`, checked to hold `bytes` from `offset`;
/// throws DispatchError otherwise.
uint8_t* argumentRange(const Dispatch& d, int index, uint32_t entryCount, uint32_t id, uint64_t offset, uint64_t bytes);

} // namespace skerrow

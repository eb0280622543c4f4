/*
 * Records kernel dispatches with a snapshot of their bindings and runs them later, in order, on a
 * queue's worker or on the calling thread. An encoder appends to its command buffer; once it has
 * ended, a commit puts the buffer in the shared QueueState, and execute calls the kernels, stops
 * at the first exception and publishes the final status. The running flag keeps the worker and a
 * thread that claimed the queue from executing at the same time. Around this sit kernel timing,
 * the conversion of a failed buffer into an exception, and the writing and checked reading of
 * argument buffers.
 */
#include "Compute/CommandBuffer.h"

#include <chrono>

#include "Compute/MetalError.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

namespace skerrow {

// The queue and its worker share ownership while command buffers refer to it weakly, so it lives
// on while the worker drains a destroyed queue. The mutex guards pending and both flags, and is
// not held together with a command buffer's own mutex_, which leaves no lock order to respect.
struct QueueState {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<CommandBuffer>> pending;
  bool running = false; // a buffer is executing (on the worker, or on a thread that waits for it)
  bool stopping = false;
};

// ---- encoder ---------------------------------------------------------------------------------

void ComputeCommandEncoder::setComputePipelineState(PipelinePtr pipeline) { pipeline_ = std::move(pipeline); }

// A binding stays in place for later dispatches until the same index is bound again. The offset is
// not compared with the buffer's length here; that waits until a kernel asks for the range.
void ComputeCommandEncoder::setBuffer(const BufferPtr& buffer, uint64_t offset, int index) {
  if (index < 0 || index >= kMaxBindings) computeFatal("setBuffer: index out of range");
  bindings_.buffers[size_t(index)] = {buffer, offset};
}

void ComputeCommandEncoder::setBytes(const void* bytes, size_t length, int index) {
  if (index < 0 || index >= kMaxBindings) computeFatal("setBytes: index out of range");
  if (length > 4096) computeFatal("setBytes: more than 4096 bytes");
  // Bytes are appended and the index is pointed at the newest copy. On a fresh encoder, binding 8
  // bytes and then 1 byte at index 2 leaves start 8 and length 1 there.
  auto start = bindings_.bytes.size();
  bindings_.bytes.insert(bindings_.bytes.end(), static_cast<const uint8_t*>(bytes),
                         static_cast<const uint8_t*>(bytes) + length);
  bindings_.byteStart[size_t(index)] = int32_t(start);
  bindings_.byteLength[size_t(index)] = int32_t(length);
}

void ComputeCommandEncoder::useResource(const BufferPtr& buffer, ResourceUsage) {
  if (buffer) owner_.resources_.push_back(buffer);
}

void ComputeCommandEncoder::record(Size3 groups, Size3 threadsPerGroup, Size3 threads) {
  if (ended_) computeFatal("dispatch on an ended encoder");
  if (!pipeline_) computeFatal("dispatch without a pipeline");
  if (threadsPerGroup.count() == 0) computeFatal("dispatch with an empty threadgroup");
  if (threadsPerGroup.count() > pipeline_->maxTotalThreadsPerThreadgroup())
    computeFatal("dispatch of " + pipeline_->name() + ": " + std::to_string(threadsPerGroup.count()) +
                 " threads per threadgroup exceed the pipeline's maximum of " +
                 std::to_string(pipeline_->maxTotalThreadsPerThreadgroup()));
  // Pipeline and bindings are copied, so rebinding the encoder afterwards does not change this
  // dispatch, and the copied shared pointers keep the bound buffers alive.
  owner_.dispatches_.push_back({pipeline_, bindings_, groups, threadsPerGroup, threads});
}

void ComputeCommandEncoder::dispatchThreadgroups(Size3 groups, Size3 threadsPerGroup) {
  // The products are taken in 64 bits and capped: 70000 groups of 70000 threads give 4900000000,
  // stored as 4294967295 rather than wrapped to 605032704.
  Size3 threads{uint32_t(std::min<uint64_t>(uint64_t(groups.x) * threadsPerGroup.x, UINT32_MAX)),
                uint32_t(std::min<uint64_t>(uint64_t(groups.y) * threadsPerGroup.y, UINT32_MAX)),
                uint32_t(std::min<uint64_t>(uint64_t(groups.z) * threadsPerGroup.z, UINT32_MAX))};
  record(groups, threadsPerGroup, threads);
}

void ComputeCommandEncoder::dispatchThreads(Size3 threads, Size3 threadsPerGroup) {
  // Rounds up, in 64 bits so that the sum cannot wrap: 100 threads in groups of 32 give 131 / 32 =
  // 4 groups, the last with 4 threads. A zero group size yields 0 here and is then refused by
  // record.
  auto up = [](uint32_t a, uint32_t b) { return b == 0 ? 0u : uint32_t((uint64_t(a) + b - 1) / b); };
  record({up(threads.x, threadsPerGroup.x), up(threads.y, threadsPerGroup.y), up(threads.z, threadsPerGroup.z)},
         threadsPerGroup, threads);
}

void ComputeCommandEncoder::endEncoding() {
  ended_ = true;
  // Clearing open_ is what lets the command buffer be committed or hand out another encoder.
  if (owner_.open_ == this) owner_.open_ = nullptr;
}

// ---- command buffer --------------------------------------------------------------------------

CommandBuffer::~CommandBuffer() = default;

ComputeCommandEncoder* CommandBuffer::makeComputeCommandEncoder() {
  std::lock_guard lock(mutex_);
  if (status_ != CommandBufferStatus::notEnqueued || open_) return nullptr;
  // The command buffer owns its encoders through unique pointers, so the returned raw pointer
  // survives growth of the vector but not the command buffer.
  encoders_.push_back(std::unique_ptr<ComputeCommandEncoder>(new ComputeCommandEncoder(*this)));
  open_ = encoders_.back().get();
  return open_;
}

void CommandBuffer::addCompletedHandler(std::function<void(CommandBuffer&)> handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

// The checks and the status change share one lock, so two racing commits cannot both pass. An
// encoder still open could add to dispatches_ while execute walks it.
void CommandBuffer::markCommitted() {
  std::lock_guard lock(mutex_);
  if (status_ != CommandBufferStatus::notEnqueued) computeFatal("commit of a command buffer committed before");
  if (open_) computeFatal("commit with an encoder still open");
  status_ = CommandBufferStatus::committed;
}

void CommandBuffer::commit() {
  markCommitted();
  if (auto queue = queue_.lock()) {
    std::lock_guard lock(queue->mutex);
    if (!queue->stopping) {
      // The queue takes a shared reference, so the caller may drop its own before the buffer has
      // run.
      queue->pending.push_back(shared_from_this());
      queue->wake.notify_one();
      return;
    }
  }
  // The queue is gone: run here, so the buffer still completes.
  execute();
}

void CommandBuffer::commitAndWait() {
  std::shared_ptr<QueueState> queue = queue_.lock();
  bool claimed = false;
  if (queue) {
    std::lock_guard lock(queue->mutex);
    // Nothing ahead of this buffer: the waiting thread runs it itself rather than hand it to the
    // worker and sleep until the worker is done (two wake-ups saved).
    claimed = !queue->stopping && !queue->running && queue->pending.empty();
    // While this is set the worker's wait condition stays false, so buffers committed meanwhile
    // line up behind this one.
    if (claimed) queue->running = true;
  }
  if (!claimed) {
    commit();
    waitUntilCompleted();
    return;
  }
  markCommitted();
  execute();
  std::lock_guard lock(queue->mutex);
  queue->running = false;
  // A commit made during the claim notified a worker that went back to sleep because running was
  // set; without this second wake-up its buffer could stay queued.
  if (!queue->pending.empty() || queue->stopping) queue->wake.notify_one();
}

namespace {
double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Relaxed access is enough because the flag only decides whether to time a dispatch; the entries
// themselves are guarded by profileMutex.
std::atomic<bool> profiling{false};
std::mutex profileMutex;
std::map<std::string, DispatchProfileEntry> profileEntries;

void noteDispatch(const std::string& kernel, uint64_t nanos) {
  std::lock_guard lock(profileMutex);
  DispatchProfileEntry& e = profileEntries[kernel];
  e.kernel = kernel;
  e.dispatches += 1;
  e.nanos += nanos;
}
} // namespace

void setDispatchProfiling(bool on) {
  std::lock_guard lock(profileMutex);
  // Switching profiling off keeps the entries, so they can be read afterwards.
  if (on) profileEntries.clear();
  profiling.store(on, std::memory_order_relaxed);
}

std::vector<DispatchProfileEntry> dispatchProfile() {
  std::lock_guard lock(profileMutex);
  std::vector<DispatchProfileEntry> out;
  for (const auto& [name, e] : profileEntries) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.nanos > b.nanos; });
  return out;
}

double CommandBuffer::gpuStartTime() const {
  std::lock_guard lock(mutex_);
  return gpuStartTime_;
}

double CommandBuffer::gpuEndTime() const {
  std::lock_guard lock(mutex_);
  return gpuEndTime_;
}

// The mutex is held only for the state changes, so kernels run without it and other threads can
// query the status meanwhile. After a commit dispatches_ needs no lock, since ended encoders
// refuse to record.
void CommandBuffer::execute() {
  {
    std::lock_guard lock(mutex_);
    status_ = CommandBufferStatus::scheduled;
    gpuStartTime_ = secondsNow();
  }
  std::optional<CommandBufferError> failure;
  for (const auto& d : dispatches_) {
    try {
      Dispatch dispatch(*d.pipeline, d.bindings, d.groups, d.threadsPerGroup, d.threads);
      if (profiling.load(std::memory_order_relaxed)) {
        const auto start = std::chrono::steady_clock::now();
        d.pipeline->function()(dispatch);
        // Reached only when the kernel returns normally, so a dispatch that throws is not counted.
        noteDispatch(d.pipeline->name(),
                     uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
      } else {
        d.pipeline->function()(dispatch);
      }
    } catch (const std::exception& e) {
      // The first failure ends the run: later dispatches are skipped, while anything earlier ones
      // wrote to their buffers remains.
      failure = CommandBufferError{kComputeErrorDomain, 1, e.what(), {{"kernel", d.pipeline->name()}}};
      break;
    }
  }
  std::vector<std::function<void(CommandBuffer&)>> handlers;
  {
    std::lock_guard lock(mutex_);
    error_ = failure;
    gpuEndTime_ = secondsNow();
    status_ = failure ? CommandBufferStatus::error : CommandBufferStatus::completed;
    // The handlers are moved out and called without the lock, because they may call status() or
    // error(), which take it. The final status is already set for them to read.
    handlers.swap(handlers_);
  }
  for (auto& h : handlers) h(*this);
  {
    std::lock_guard lock(mutex_);
    // Released after the handlers, so buffers passed to useResource are still held while those
    // run.
    resources_.clear();
  }
  done_.notify_all();
}

void CommandBuffer::waitUntilCompleted() {
  std::unique_lock lock(mutex_);
  // Before a commit there is nothing to wait for, so this returns instead of blocking.
  if (status_ == CommandBufferStatus::notEnqueued) return;
  done_.wait(lock, [&] { return status_ == CommandBufferStatus::completed || status_ == CommandBufferStatus::error; });
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<CommandBufferError> CommandBuffer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// ---- queue -----------------------------------------------------------------------------------

CommandQueue::CommandQueue() : state_(std::make_shared<QueueState>()) {
  // The detached thread holds its own reference to the state and never touches the CommandQueue,
  // which may be destroyed first.
  std::thread([state = state_] {
    for (;;) {
      std::shared_ptr<CommandBuffer> next;
      {
        std::unique_lock lock(state->mutex);
        state->wake.wait(lock, [&] { return (state->stopping || !state->pending.empty()) && !state->running; });
        // An empty queue at this point means stopping is set. Testing pending rather than stopping
        // lets the buffers already queued run before the thread ends.
        if (state->pending.empty()) return;
        next = std::move(state->pending.front());
        state->pending.pop_front();
        state->running = true;
      }
      // Runs with the queue unlocked, so other threads can commit during a long buffer.
      next->execute();
      std::lock_guard lock(state->mutex);
      state->running = false;
    }
  }).detach();
}

CommandQueue::~CommandQueue() {
  // The worker finishes what was committed, then ends; command buffers committed after this
  // run on the committing thread.
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
}

CommandBufferPtr CommandQueue::makeCommandBuffer() {
  return std::shared_ptr<CommandBuffer>(new CommandBuffer(state_));
}

// ---- failure detail --------------------------------------------------------------------------

std::string metalCommandBufferStatusName(CommandBufferStatus status) {
  switch (status) {
  case CommandBufferStatus::notEnqueued: return "notEnqueued";
  case CommandBufferStatus::enqueued: return "enqueued";
  case CommandBufferStatus::committed: return "committed";
  case CommandBufferStatus::scheduled: return "scheduled";
  case CommandBufferStatus::completed: return "completed";
  case CommandBufferStatus::error: return "error";
  }
  return "unknown(" + std::to_string(uint64_t(status)) + ")";
}

std::optional<std::string> metalCommandBufferFailureDetail(const std::optional<std::string>& label,
                                                           CommandBufferStatus status,
                                                           const std::optional<CommandBufferError>& error) {
  if (status == CommandBufferStatus::completed && !error) return std::nullopt;
  std::string out = "label=" + (!label ? std::string("<none>") : label->empty() ? std::string("<empty>") : *label);
  out += " status=" + metalCommandBufferStatusName(status);
  if (error) {
    out += " domain=" + error->domain + " code=" + std::to_string(error->code) + " description=" + error->description;
    if (!error->userInfo.empty()) {
      out += " userInfoKeys=";
      bool first = true;
      // Only the keys are written; a failed dispatch ends in "userInfoKeys=kernel", without the
      // kernel's name.
      for (const auto& [key, value] : error->userInfo) {  // std::map: keys ascending
        if (!first) out += ",";
        out += key;
        first = false;
      }
    }
  } else {
    out += " error=<none>";
  }
  return out;
}

void checkCommandBufferError(const CommandBuffer& commandBuffer) {
  if (auto detail = metalCommandBufferFailureDetail(commandBuffer.label(), commandBuffer.status(), commandBuffer.error()))
    throw MetalError::commandBufferFailed(*detail);
}

// ---- argument buffers ------------------------------------------------------------------------

void ArgumentEncoder::setArgumentBuffer(const BufferPtr& buffer, uint64_t offset) {
  // Testing the offset first keeps the unsigned subtraction from wrapping. With 64 encoded bytes,
  // a 100-byte buffer at offset 40 has 60 left and is refused.
  if (!buffer || offset > buffer->length() || buffer->length() - offset < encodedLength())
    computeFatal("argument buffer too small for its encoder");
  target_ = buffer;
  targetOffset_ = offset;
}

void ArgumentEncoder::setBuffer(const BufferPtr& buffer, uint64_t offset, uint32_t id) {
  if (!target_) computeFatal("argument encoder has no buffer");
  if (id >= entries_) computeFatal("argument id out of range");
  ArgumentEntry e{nullptr, 0};
  if (buffer) {
    if (offset > buffer->length()) computeFatal("argument offset past the end of its buffer");
    // The entry stores a bare address and does not keep the buffer alive; the encoder's
    // useResource does that until completion. The length counts from the offset to the buffer's
    // end.
    e = {static_cast<uint8_t*>(buffer->contents()) + offset, buffer->length() - offset};
  }
  std::memcpy(target_->at<uint8_t>(targetOffset_ + size_t(id) * sizeof(ArgumentEntry)), &e, sizeof e);
}

uint8_t* argumentRange(const Dispatch& d, int index, uint32_t entryCount, uint32_t id, uint64_t offset, uint64_t bytes) {
  if (id >= entryCount) d.fail("argument id " + std::to_string(id) + " is out of range");
  // The whole table must fit in the bound buffer, not just the entry asked for.
  const auto* table = d.buffer<ArgumentEntry>(index, entryCount);
  ArgumentEntry e;
  std::memcpy(&e, table + id, sizeof e);
  if (!e.pointer) d.fail("argument " + std::to_string(id) + " is not set");
  // Written as a subtraction because offset + bytes could wrap. For an entry of 100 bytes, 20
  // bytes at offset 90 fail, as only 10 remain.
  if (offset > e.length || bytes > e.length - offset)
    d.fail("argument " + std::to_string(id) + " needs " + std::to_string(bytes) + " bytes at offset " +
           std::to_string(offset) + " but holds " + std::to_string(e.length));
  return e.pointer + offset;
}

} // namespace skerrow

// The compute context: pipeline cache and specialisation, private modules, command buffers and
// their failure reports, and faults found while kernels run.
#include "ComputeTestSupport.h"

#include "Compute/Kernels/Primitives/Primitives.h"

#include <atomic>
#include <mutex>
#include <thread>

using namespace skerrow;
using namespace skerrow::test;

namespace {
using C = MetalFunctionConstant;

// Adds the value at index 1 to one 32-bit word, so the word's total tells which dispatches ran.
// Asking for one uint32_t at index 0 is also what makes a 2-byte binding fail with "needs 4
// bytes".
void countingKernel(const Dispatch& d) { d.buffer<uint32_t>(0, 1)[0] += d.value<uint32_t>(1); }

// What ran, in order, and a gate that holds a kernel until it opens.
std::mutex ranMutex;
// Kernels append under ranMutex. The tests clear and compare it without the lock, which holds only
// while no logging buffer is in flight.
std::vector<uint32_t> ran;
std::atomic<bool> gateOpen{true};
// Only the value 0 waits at the gate; other values are logged at once.
void loggingKernel(const Dispatch& d) {
  while (d.value<uint32_t>(1) == 0 && !gateOpen.load()) std::this_thread::yield();
  // Taken after the wait, so a kernel held at the gate does not hold the mutex as well.
  std::lock_guard lock(ranMutex);
  ran.push_back(d.value<uint32_t>(1));
}

// Built on the first call and never freed, so references to it stay valid until the process ends.
// Both extra kernels are registered under the module "flint" and are reached through
// PrivateModule, not by name alone.
KernelRegistry& testRegistry() {
  static KernelRegistry* r = [] {
    auto* reg = new KernelRegistry;
    registerBuiltinKernels(*reg);
    reg->add({"flint", "count_kernel", countingKernel, {{1, kUintConstant}, {3, kUintConstant}}, 1024});
    reg->add({"flint", "log_kernel", loggingKernel, {}, 1024});
    return reg;
  }();
  return *r;
}
} // namespace

// Pipelines are compared by handle: equal handles mean that the second request was served from the
// cache.
TEST(ComputeContext, PipelinesAreCachedBySpecialisationCapAndModule) {
  MetalContext& c = context();
  auto a = c.pipeline("rmsnorm_bf16w", {C::boolean(31, true), C::uint32(30, 2816)});
  auto b = c.pipeline("rmsnorm_bf16w", {C::uint32(30, 2816), C::boolean(31, true)});
  EXPECT_EQ(a, b) << "constant order must not matter";
  // The thread cap is part of the key: the same kernel without a cap and with a cap of 512 gives
  // two pipelines.
  EXPECT_NE(c.pipeline("dequant_int4_gemv_simd"), c.pipeline("dequant_int4_gemv_simd", {}, 512));
  EXPECT_EQ(c.pipeline("dequant_int4_gemv_simd", {}, 512)->maxTotalThreadsPerThreadgroup(), 512u);
  // 0.0 and -0.0 are the same constant.
  EXPECT_EQ(C::float32(5, 0.0f), C::float32(5, -0.0f));
  // 0.0f and -0.0f differ in their sign bit, so a hash of the raw bits would break the rule that
  // equal constants hash equally.
  EXPECT_EQ(hashConstant(C::float32(5, 0.0f)), hashConstant(C::float32(5, -0.0f)));
  EXPECT_FALSE(C::uint32(5, 1) == C::boolean(5, true));
  // Two values at one index: the one ordered last ("u:…" after "b:…", "u:2816" after "u:2048") is
  // the one the pipeline gets, and only its type counts, in any order of the list.
  for (const FunctionConstants& twice :
       {FunctionConstants{C::boolean(30, true), C::uint32(30, 2816), C::boolean(31, true)},
        FunctionConstants{C::uint32(30, 2816), C::boolean(31, true), C::uint32(30, 2048)}}) {
    auto p = c.pipeline("rmsnorm_bf16w", twice);
    // In the second list 2048 stands last, yet 2816 is expected: the sorted order decides, not the
    // position in the list.
    EXPECT_EQ(p->uintConstant(30), 2816u);
  }
}

// FAIL() after each call catches the case where nothing is thrown. It records the failure and
// returns from the test, so the handler below it does not swallow it.
TEST(ComputeContext, MissingFunctionsModulesAndSpecialisationsAreReported) {
  MetalContext& c = context();
  try {
    c.pipeline("no_such_kernel");
    FAIL();
  } catch (const MetalError& e) {
    EXPECT_EQ(e.kind(), MetalError::Kind::missingFunction);
    EXPECT_STREQ(e.what(), "compute kernel missing from the library: no_such_kernel");
  }
  try {
    c.pipeline("x", PrivateModule{"no_such_module"});
    FAIL();
  } catch (const MetalError& e) {
    EXPECT_STREQ(e.what(), "Shader resource missing: no_such_module");
  }
  // An index the kernel does not declare is reported as a failed library build, a different kind
  // from a missing function. Only the start of the text is checked.
  try {
    c.pipeline("rmsnorm_bf16w", {C::uint32(99, 1)});
    FAIL();
  } catch (const MetalError& e) {
    EXPECT_EQ(e.kind(), MetalError::Kind::libraryCompileFailed);
    EXPECT_NE(std::string(e.what()).find("compute library failed to build: "), std::string::npos);
  }
  // Index 30 takes a uint in this kernel; a boolean there is refused, not converted.
  EXPECT_THROW(c.pipeline("rmsnorm_bf16w", {C::boolean(30, true)}), MetalError) << "wrong constant type";
  EXPECT_STREQ(MetalError::noDevice().what(), "No compute device");
  EXPECT_STREQ(MetalError::noQueue().what(), "Failed to create the compute queue");
}

TEST(ComputeContext, PrivateModulesAreSeparateEntriesCompiledOncePerKey) {
  MetalContext c(testRegistry());
  EXPECT_THROW(c.pipeline("count_kernel"), MetalError) << "a private function is not in the main library";
  auto p = c.pipeline("count_kernel", PrivateModule{"flint"});
  EXPECT_EQ(p, c.pipeline("count_kernel", PrivateModule{"flint"}));
  EXPECT_EQ(p->module(), "flint");
  // The counter is static, so earlier tests may have raised it and only the difference is checked.
  // The first request below adds one entry and the second finds it. Nothing earlier in the process
  // may ask for this same key, or the difference would be 0.
  size_t before = MetalContext::privateLibraryCount();
  auto l1 = MetalContext::privateLibrary(*c.device(), "flint", MathMode::safe, false, testRegistry());
  auto l2 = MetalContext::privateLibrary(*c.device(), "flint", MathMode::safe, false, testRegistry());
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(MetalContext::privateLibraryCount(), before + 1);
  MetalContext other(testRegistry());
  EXPECT_EQ(MetalContext::privateLibrary(*other.device(), "flint", MathMode::safe, false, testRegistry()), l1)
      << "contexts on the same device share private libraries";
}

TEST(ComputeContext, CommandBuffersRunInOrderAndReportFaults) {
  MetalContext c(testRegistry());
  auto pipe = c.pipeline("count_kernel", PrivateModule{"flint"});
  auto counter = Buffer::allocate(4);
  auto cb = c.queue().makeCommandBuffer();
  // Each pass opens its own encoder and adds i, so the counter ends at 1 + 2 + 3 = 6. endEncoding
  // must close each one, or the next pass would get a null encoder.
  for (uint32_t i = 1; i <= 3; ++i) {
    auto* e = cb->makeComputeCommandEncoder();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(cb->makeComputeCommandEncoder(), nullptr) << "one encoder at a time";
    e->setComputePipelineState(pipe);
    e->setBuffer(counter, 0, 0);
    e->setValue(i, 1);
    e->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
    e->endEncoding();
  }
  run(cb);
  EXPECT_EQ(*counter->at<uint32_t>(0), 6u);
  EXPECT_EQ(cb->status(), CommandBufferStatus::completed);
  EXPECT_EQ(cb->makeComputeCommandEncoder(), nullptr) << "no encoder after commit";

  // A binding too short for the kernel fails the command buffer, and later dispatches are skipped.
  auto bad = c.queue().makeCommandBuffer();
  bad->setLabel("decode");
  auto* e = bad->makeComputeCommandEncoder();
  e->setComputePipelineState(pipe);
  // The test keeps no reference to this 2-byte buffer, so the encoded binding has to keep it alive
  // until the run.
  e->setBuffer(Buffer::allocate(2), 0, 0);
  e->setValue(1u, 1);
  e->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
  // Only the buffer changes; the pipeline and the value 1 stay set. Had this dispatch run, the
  // counter would read 7 instead of 6.
  e->setBuffer(counter, 0, 0);
  e->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
  e->endEncoding();
  std::atomic<bool> handled{false};
  // Added before commit so that it cannot miss the completion. The flag is atomic because the
  // handler may run on the queue's worker, and the wait below keeps the captured local alive long
  // enough.
  bad->addCompletedHandler([&](CommandBuffer&) { handled = true; });
  // Committed by hand because run() asserts that there is no error.
  bad->commit();
  bad->waitUntilCompleted();
  EXPECT_TRUE(handled);
  EXPECT_EQ(bad->status(), CommandBufferStatus::error);
  EXPECT_EQ(*counter->at<uint32_t>(0), 6u);
  try {
    checkCommandBufferError(*bad);
    FAIL();
  } catch (const MetalError& err) {
    std::string text = err.what();
    // rfind with position 0 returning 0 means that the text starts with this string; what follows
    // it is left open.
    EXPECT_EQ(text.rfind("compute command failed: label=decode status=error domain=SkerrowComputeErrorDomain code=1 "
                         "description=count_kernel: buffer 0 needs 4 bytes at offset 0 but holds 2",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("userInfoKeys=kernel"), std::string::npos);
  }
}

// commitAndWait runs a buffer on the waiting thread only when nothing is queued or running ahead
// of it: commit order holds either way, and the queue's worker goes on with later buffers.
TEST(ComputeContext, CommitAndWaitKeepsCommitOrder) {
  MetalContext c(testRegistry());
  auto pipe = c.pipeline("log_kernel", PrivateModule{"flint"});
  // Encodes one dispatch per value and returns the buffer uncommitted, so each case below chooses
  // when and how to commit.
  auto logging = [&](std::vector<uint32_t> values) {
    auto cb = c.queue().makeCommandBuffer();
    for (uint32_t v : values) {
      auto* e = cb->makeComputeCommandEncoder();
      e->setComputePipelineState(pipe);
      e->setValue(v, 1);
      e->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
      e->endEncoding();
    }
    return cb;
  };
  {
    // Held at its gate (value 0) on the worker: the buffer committed after it waits its turn.
    ran.clear();
    // Must be closed before the first commit, or the value 0 could pass without waiting and the
    // two buffers would not overlap.
    gateOpen = false;
    auto first = logging({0, 1}), second = logging({2});
    first->commit();
    // A second thread has to open the gate, since commitAndWait blocks this one. It waits until
    // the second buffer has left notEnqueued, which proves that it was committed while the first
    // was still held.
    std::thread opener([&] {
      while (second->status() == CommandBufferStatus::notEnqueued) std::this_thread::yield();
      gateOpen = true;
    });
    second->commitAndWait();
    opener.join();
    // Nobody waited for the first buffer; it must be complete because the second, committed later,
    // is.
    EXPECT_EQ(first->status(), CommandBufferStatus::completed);
    EXPECT_EQ(ran, (std::vector<uint32_t>{0, 1, 2}));
  }
  {
    // An idle queue: the buffer completes, its handlers run, and the worker takes what follows.
    ran.clear();
    auto here = logging({3, 4}), after = logging({5});
    bool handled = false;
    here->addCompletedHandler([&](CommandBuffer&) { handled = true; });
    here->commitAndWait();
    EXPECT_TRUE(handled);
    EXPECT_EQ(here->status(), CommandBufferStatus::completed);
    after->commit();
    after->waitUntilCompleted();
    EXPECT_EQ(ran, (std::vector<uint32_t>{3, 4, 5}));
  }
}

// The queue is destroyed before anything is encoded or committed, so the buffer itself must keep
// whatever it needs to run.
TEST(ComputeContext, CommandBuffersOutliveTheirQueue) {
  MetalContext c(testRegistry());
  auto pipe = c.pipeline("count_kernel", PrivateModule{"flint"});
  auto counter = Buffer::allocate(4);
  CommandBufferPtr cb;
  {
    CommandQueue queue;
    cb = queue.makeCommandBuffer();
  }
  auto* e = cb->makeComputeCommandEncoder();
  e->setComputePipelineState(pipe);
  e->setBuffer(counter, 0, 0);
  e->setValue(5u, 1);
  e->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
  e->endEncoding();
  run(cb);
  EXPECT_EQ(*counter->at<uint32_t>(0), 5u);
}

TEST(ComputeContext, FailureDetailTexts) {
  // A completed buffer gives an empty optional; the calls below dereference theirs.
  EXPECT_FALSE(metalCommandBufferFailureDetail(std::string("x"), CommandBufferStatus::completed, std::nullopt));
  // The keys are given as b, a and expected as a,b: they are printed in sorted order and without
  // their values.
  CommandBufferError err{"MTLCommandBufferErrorDomain", 2, "timed out", {{"b", "1"}, {"a", "2"}}};
  EXPECT_EQ(*metalCommandBufferFailureDetail(std::string("layer"), CommandBufferStatus::error, err),
            "label=layer status=error domain=MTLCommandBufferErrorDomain code=2 description=timed out userInfoKeys=a,b");
  EXPECT_EQ(*metalCommandBufferFailureDetail(std::nullopt, CommandBufferStatus::committed, std::nullopt),
            "label=<none> status=committed error=<none>");
  // An empty label and an absent one print differently.
  EXPECT_EQ(*metalCommandBufferFailureDetail(std::string(), CommandBufferStatus::committed, std::nullopt),
            "label=<empty> status=committed error=<none>");
  EXPECT_EQ(metalCommandBufferStatusName(CommandBufferStatus(9)), "unknown(9)");
}

TEST(ComputeContextDeathTest, ProgrammingErrorsStopTheProcess) {
  // Makes the child process start the test binary afresh instead of continuing from a fork, which
  // would not carry over other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MetalContext& c = context();
  EXPECT_DEATH(c.pipeline("rmsnorm_bf16w", {}, 0), "thread cap must be positive");
  DequantInt4GEMV gemv(c);
  // One small buffer serves for every binding, since the shape check must stop the process before
  // any data is read: 2000 = 31 × 64 + 16.
  auto b = Buffer::allocate(64);
  EXPECT_DEATH(
      {
        auto cb = c.queue().makeCommandBuffer();
        gemv.encode(*cb, b, 0, b, 0, b, 0, b, 0, b, 0, 16, 2000);
      },
      "not a multiple of 64");
}

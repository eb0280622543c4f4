// The LFM2-MoE runner's own kernels (module "lfm2") against plain loops: the float router's scores
// are the same bits however the work is split.
#include "ComputeTestSupport.h"

#include "Compute/Kernels/KernelSupport.h"
#include "Tensor/ThreadPool.h"

#include <cstring>

using namespace skerrow;
using namespace skerrow::test;

namespace {
const PrivateModule kLFM2{"lfm2"};

BufferPtr floatBuffer(const std::vector<float>& v) {
  auto b = Buffer::allocate(v.size() * 4);
  std::memcpy(b->contents(), v.data(), v.size() * 4);
  return b;
}
} // namespace

// One decode row splits its experts across the pool, a long block splits its rows: every score is
// sigmoid of the same float sum, whatever the split.
TEST(ComputeLFM2, RouterScoresAreTheSameBitsInAnySplit) {
  MetalContext& c = context();
  auto pipe = c.pipeline("lfm2_router_f32_block", kLFM2);
  struct Case {
    uint32_t rows, experts;
    int threads;
  };
  for (Case k : {Case{1, 64, 3}, Case{1, 13, 3}, Case{2, 9, 4}, Case{1, 5, 1}, Case{40, 13, 3}, Case{3, 64, 15}}) {
    tensor::ScopedThreadCount threads(k.threads);
    const uint32_t hidden = 192;
    std::vector<float> w = randomFloats(size_t(k.experts) * hidden), x = randomFloats(size_t(k.rows) * hidden);
    auto scores = Buffer::allocate(size_t(k.rows) * k.experts * 4);
    auto cb = c.queue().makeCommandBuffer();
    auto* e = cb->makeComputeCommandEncoder();
    e->setComputePipelineState(pipe);
    e->setBuffer(floatBuffer(w), 0, 0);
    e->setBuffer(halfBuffer(x), 0, 1);
    e->setBuffer(scores, 0, 2);
    e->setValue(k.experts, 3);
    e->setValue(hidden, 4);
    e->dispatchThreadgroups({(k.experts + 7) / 8, k.rows, 1}, {256, 1, 1});
    e->endEncoding();
    cb->commitAndWait();
    ASSERT_EQ(cb->status(), CommandBufferStatus::completed);
    for (uint32_t t = 0; t < k.rows; ++t)
      for (uint32_t j = 0; j < k.experts; ++j) {
        const float want = kern::sigmoid(kern::dotFloat(w.data() + size_t(j) * hidden, x.data() + size_t(t) * hidden, hidden));
        ASSERT_EQ(scores->at<float>(0)[t * k.experts + j], want)
            << "rows " << k.rows << " experts " << k.experts << " threads " << k.threads << " at " << t << "," << j;
      }
  }
}

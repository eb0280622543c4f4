// Sampling kernels: soft-capped softmax, greedy and seeded draws, the top-64 chain and its
// scratch geometry and errors.
#include "ComputeTestSupport.h"

#include "Compute/Kernels/Sampling/Sampling.h"

#include <algorithm>
#include <set>

using namespace skerrow;
using namespace skerrow::test;

namespace {
// Runs a single draw in a command buffer of its own and reads back the one uint32_t token id the
// kernel leaves in the 4-byte output.
uint32_t draw(const Sample& s, const BufferPtr& probs, uint32_t vocab, float temperature, uint32_t topK, float topP,
              uint64_t seed, uint32_t position) {
  auto out = Buffer::allocate(4);
  auto cb = context().queue().makeCommandBuffer();
  s.encode(*cb, probs, out, vocab, temperature, topK, topP, seed, position);
  run(cb);
  return *out->at<uint32_t>(0);
}
} // namespace

TEST(ComputeSampling, SoftcapSoftmaxMatchesReference) {
  MetalContext& c = context();
  LogitSoftcapSoftmax softmax(c);
  uint32_t vocab = 3000;
  auto logits = randomFloats(vocab, 8.0f);
  for (float cap : {30.0f, 0.0f}) {
    auto probs = Buffer::allocate(vocab * 2);
    auto cb = c.queue().makeCommandBuffer();
    softmax.encode(*cb, halfBuffer(logits), probs, vocab, cap);
    run(cb);
    std::vector<double> e(vocab);
    double mx = -1e30, sum = 0;
    for (uint32_t i = 0; i < vocab; ++i) {
      // A cap of 0 means no cap, and the branch also keeps the reference from dividing by zero.
      // With cap 30 a logit of 15 becomes 30 · tanh(0.5), about 13.86.
      e[i] = cap > 0 ? cap * std::tanh(logits[i] / cap) : logits[i];
      mx = std::max(mx, e[i]);
    }
    // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and the sum
    // is at least 1. The maximum must be complete first, hence the separate loop.
    for (auto& v : e) sum += (v = std::exp(v - mx));
    auto got = readHalf(probs, vocab);
    for (uint32_t i = 0; i < vocab; ++i) ASSERT_NEAR(got[i], e[i] / sum, 1e-3 * e[i] / sum + 1e-6) << "cap " << cap;
  }
}

TEST(ComputeSampling, DrawsAreGreedyAtZeroTemperatureAndRespectTopKAndTopP) {
  MetalContext& c = context();
  Sample sample(c);
  std::vector<float> p = {0.05f, 0.4f, 0.3f, 0.2f, 0.05f};
  auto probs = halfBuffer(p);
  EXPECT_EQ(draw(sample, probs, 5, 0.0f, 0, 1.0f, 7, 0), 1u);
  // Negative zero compares equal to zero, so it has to take the greedy path too.
  EXPECT_EQ(draw(sample, probs, 5, -0.0f, 0, 1.0f, 7, 0), 1u);
  std::set<uint32_t> seen, seenTopK, seenTopP;
  // The seed stays fixed and only the position moves, so the draws vary yet repeat from run to
  // run. With 300 draws, a token of probability 0.05 would be missed with a chance of about 2e-7.
  for (uint32_t pos = 0; pos < 300; ++pos) {
    seen.insert(draw(sample, probs, 5, 1.0f, 0, 1.0f, 99, pos));
    seenTopK.insert(draw(sample, probs, 5, 1.0f, 2, 1.0f, 99, pos));
    seenTopP.insert(draw(sample, probs, 5, 1.0f, 0, 0.65f, 99, pos));
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seenTopK, (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(seenTopP, (std::set<uint32_t>{1, 2})) << "0.4 + 0.3 is the smallest set reaching 0.65";
  EXPECT_EQ(draw(sample, probs, 5, 0.8f, 0, 1.0f, 5, 17), draw(sample, probs, 5, 0.8f, 0, 1.0f, 5, 17))
      << "the same seed and position draw the same token";
  // A flat distribution whose nucleus is wider than the ordered prefix: equal probabilities rank
  // by token id, so top-p 0.5 keeps the first half.
  uint32_t vocab = 3000;
  // 1/4096 is exact in half precision, but the 3000 entries sum to about 0.73, not 1. Top-p
  // therefore has to be taken relative to that sum: half of it is 1500 tokens, while an absolute
  // 0.5 would keep 2048.
  auto flat = halfBuffer(std::vector<float>(vocab, 1.0f / 4096));
  uint32_t highest = 0;
  for (uint32_t pos = 0; pos < 200; ++pos) {
    uint32_t t = draw(sample, flat, vocab, 1.0f, 0, 0.5f, 3, pos);
    ASSERT_LT(t, vocab / 2 + 1);
    highest = std::max(highest, t);
  }
  // Of the 1500 kept ids, 475 lie above 1024, so 200 draws that never pass it mean the tail of the
  // nucleus is not reached.
  EXPECT_GT(highest, 1024u);
}

TEST(ComputeSampling, TopK64ChainDrawsFromTheSixtyFourMostProbable) {
  MetalContext& c = context();
  uint32_t vocab = 5000;
  SampleTopK64 chain(c, vocab);
  std::vector<float> p(vocab, 1e-5f);
  // The 64 ids are distinct and spread from 13 to 4864. Their probabilities rise with i in steps
  // that half precision still tells apart, so the maximum is unique.
  for (uint32_t i = 0; i < 64; ++i) p[(i * 77 + 13) % vocab] = 0.01f + 0.0001f * i;
  auto probs = halfBuffer(p);
  std::set<uint32_t> top;
  for (uint32_t i = 0; i < 64; ++i) top.insert((i * 77 + 13) % vocab);
  std::set<uint32_t> drawn;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    auto out = Buffer::allocate(4);
    auto cb = c.queue().makeCommandBuffer();
    chain.encode(*cb, probs, out, 1.0f, 1.0f, seed);
    EXPECT_EQ(cb->dispatches().size(), 3u);
    run(cb);
    uint32_t t = *out->at<uint32_t>(0);
    ASSERT_TRUE(top.count(t)) << t;
    drawn.insert(t);
  }
  // Near-even odds over 64 tokens give about 61 distinct ones in 200 draws, so 30 leaves a wide
  // margin.
  EXPECT_GT(drawn.size(), 30u);
  auto out = Buffer::allocate(4);
  auto cb = c.queue().makeCommandBuffer();
  chain.encode(*cb, probs, out, 0.0f, 1.0f, 3);
  run(cb);
  EXPECT_EQ(*out->at<uint32_t>(0), (63 * 77 + 13) % vocab) << "temperature 0 takes the most probable";
  // A vocabulary smaller than 64 never draws an empty candidate slot.
  SampleTopK64 tiny(c, 10);
  auto cb2 = c.queue().makeCommandBuffer();
  std::vector<float> q(10, 0.1f);
  // The output buffer still holds the greedy draw's 4864, so a chain that wrote nothing would fail
  // the bound below.
  tiny.encode(*cb2, halfBuffer(q), out, 1.0f, 1.0f, 11);
  run(cb2);
  EXPECT_LT(*out->at<uint32_t>(0), 10u);
}

TEST(ComputeSampling, TopK64ScratchGeometryAndVocabularyLimits) {
  struct Case {
    // Each stage keeps 64 candidates per group of up to 1024 inputs, rounding groups up. For
    // 262144: 256 groups give 16384 candidates, which make 16 groups and 1024 candidates; at 8
    // bytes each, (16384 + 1024) · 8 = 139264.
    int64_t vocab, g1, g2, c1, c2, bytes;
  };
  for (Case k : {Case{262144, 256, 16, 16384, 1024, 139264}, Case{1000, 1, 1, 64, 64, 1024}, Case{1025, 2, 1, 128, 64, 1536}}) {
    SampleTopK64 s(context(), k.vocab);
    EXPECT_EQ(s.stage1Groups, k.g1);
    EXPECT_EQ(s.stage2Groups, k.g2);
    EXPECT_EQ(s.stage1Count, k.c1);
    EXPECT_EQ(s.stage2Count, k.c2);
    EXPECT_EQ(s.scratchBytes, k.bytes);
    // 64 candidates of 4 bytes per group, half of the 8 bytes a candidate takes in the total.
    EXPECT_EQ(s.stage1Values->length(), size_t(k.g1) * 256);
  }
  // 262144 is accepted above, so 262145 is the first size past the limit.
  for (int64_t bad : {int64_t(0), int64_t(262145), int64_t(-3)}) {
    try {
      SampleTopK64 s(context(), bad);
      FAIL();
    } catch (const SampleTopK64Error& e) {
      EXPECT_EQ(e.kind(), SampleTopK64Error::Kind::unsupportedVocabulary);
      EXPECT_EQ(e.vocabulary(), bad);
    }
  }
}

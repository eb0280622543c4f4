// Experts held in their slots in row blocks against the same experts as a pack stores them: the
// decode phases and a prompt tile give the same bits on every instruction set, with the products'
// input rounded to bytes or kept in float (the products that do not read row blocks unpack them).
#include "ComputeTestSupport.h"

#include "Compute/Kernels/KernelSupport.h"
#include "Compute/Kernels/MoE/ExpertMatrices.h"
#include "Compute/Kernels/MoE/MoE.h"
#include "Compute/Kernels/Prefill/PrefillGroupedRoutedMoE.h"

using namespace skerrow;
using namespace skerrow::test;

namespace {

// Eight experts (hidden 128, intermediate 192: the gate's rows fill whole 64-byte units, the
// down's end in a half-used one, and every block's scales are padded to a unit) in slots of their
// own, as stored (64 bytes into the slot) and in row blocks.
struct Slots {
  static constexpr uint32_t d = 128, f = 192, count = 8;
  MoEExpertOffsets stored{}, blocked{};
  std::vector<BufferPtr> storedSlots, blockedSlots;
  Slots() {
    const kern::RowBlockExpert shape{d, f};
    const size_t gu = size_t(f) * d / 2 + 2 * size_t(f) * (d / 64) * 2, dn = size_t(d) * f / 2 + 2 * size_t(d) * (f / 64) * 2;
    for (uint32_t e = 0; e < count; ++e) {
      BufferPtr s = Buffer::allocate(64 + 2 * gu + dn);
      uint8_t* p = s->at<uint8_t>(0);
      QuantMatrix g = quantizeInto(f, d, 4, p, 64), u = quantizeInto(f, d, 4, p, 64 + gu), w = quantizeInto(d, f, 4, p, 64 + 2 * gu);
      auto o = [](int64_t v) { return uint32_t(v); };
      stored = {o(g.weightsOffset), o(g.scalesOffset), o(g.biasesOffset), o(u.weightsOffset), o(u.scalesOffset),
                o(u.biasesOffset), o(w.weightsOffset), o(w.scalesOffset), o(w.biasesOffset)};
      BufferPtr b = Buffer::allocate(shape.bytes());
      shape.pack(p, stored, b->at<uint8_t>(0));
      storedSlots.push_back(s);
      blockedSlots.push_back(b);
    }
    blocked = shape.offsets();
  }
};

std::vector<uint16_t> bits(const BufferPtr& b, size_t n) {
  const auto* p = b->at<uint16_t>(0);
  return std::vector<uint16_t>(p, p + n);
}

// Activations of every slot and the routed sum of a decode step.
std::pair<std::vector<uint16_t>, std::vector<uint16_t>> decodeStep(const Slots& s, bool blocked, const BufferPtr& x,
                                                                   const BufferPtr& routing, const BufferPtr& residual) {
  MetalContext& c = context();
  MoE moe(c, true, s.d, s.f, 64);
  const std::vector<BufferPtr>& slots = blocked ? s.blockedSlots : s.storedSlots;
  const MoEExpertOffsets& o = blocked ? s.blocked : s.stored;
  auto acts = Buffer::allocate(8 * s.f * 2), y = Buffer::allocate(s.d * 2);
  auto cb = c.queue().makeCommandBuffer();
  moe.encodePhase1(*cb, moe.makeRoutedArgumentBuffer(slots, 8), slots, o, x, acts, s.d, s.f);
  moe.encodeRoutedPersistentPhase2Reduce(*cb, moe.makeRoutedArgumentBuffer(slots, 8), slots, o, acts, routing, residual,
                                         y, s.d, s.f, 8);
  run(cb);
  return {bits(acts, 8 * s.f), bits(y, s.d)};
}

// The partials of a prompt tile over the first three experts whose runs of pairs (45, 30 and 15
// pieces of at most 32 rows) take each path the products have by their row counts.
std::vector<uint16_t> promptTile(const Slots& s, bool blocked, const BufferPtr& hidden) {
  MetalContext& c = context();
  constexpr uint32_t tokens = 45, topK = 2;
  PrefillGroupedRoutedMoE moe(c, true, false);
  std::vector<uint32_t> idx;
  std::vector<uint16_t> w;
  for (uint32_t t = 0; t < tokens; ++t) {
    idx.push_back(0), idx.push_back(t % 3 == 0 ? 2u : 1u);
    w.push_back(f2h(0.25f)), w.push_back(f2h(0.5f));
  }
  auto routes = PrefillMoEGrouping::groupTokenExpertPairs(makeTokenExpertPairs(idx, w, tokens, topK), tokens, topK, 3, 8);
  const std::vector<BufferPtr>& slots = blocked ? s.blockedSlots : s.storedSlots;
  PrefillStreamedTileBinding binding({0, 1, 2}, {{slots[0], 0}, {slots[1], 0}, {slots[2], 0}});
  auto meta = moe.makeStreamedMetadataBuffers(*c.device(), routes);
  auto arg = moe.makeStreamedArgumentBuffer(*c.device(), binding);
  auto params = makeStreamedParams(routes.tiles[0], binding, s.d, s.f, topK, blocked ? s.blocked : s.stored);
  auto partials = Buffer::allocate(tokens * topK * s.d * 2);
  std::memset(partials->contents(), 0, partials->length());
  auto scratch = Buffer::allocate(96 * 3 * s.f * 2), down = Buffer::allocate(96 * s.d * 2);
  auto cb = c.queue().makeCommandBuffer();
  moe.encodeStreamedBatched(*cb, hidden, 0, meta.sortedPairs, 0, partials, 0, scratch, 0, down, 0, arg.buffer, binding,
                            params, 32);
  run(cb);
  return bits(partials, tokens * topK * s.d);
}

} // namespace

TEST(ComputeExperts, RowBlockSlotsGiveTheStoredSlotsBits) {
  IsaGuard guard;
  const Slots s;
  const BufferPtr x = halfBuffer(randomFloats(s.d)), routing = halfBuffer(randomFloats(8, 0.3f)),
                  residual = halfBuffer(randomFloats(s.d)), hidden = halfBuffer(randomFloats(45 * s.d));
  for (tensor::Isa isa : isas())
    for (bool rounded : {true, false}) {
      tensor::setKernelIsa(isa);
      kern::setRoundsProductInput(rounded);
      SCOPED_TRACE(std::string(tensor::isaName(isa)) + (rounded ? ", rounded input" : ", float input"));
      const auto stored = decodeStep(s, false, x, routing, residual), blocked = decodeStep(s, true, x, routing, residual);
      EXPECT_NE(stored.second, std::vector<uint16_t>(s.d, 0));
      EXPECT_EQ(blocked.first, stored.first) << "activations";
      EXPECT_EQ(blocked.second, stored.second) << "routed sum";
      const std::vector<uint16_t> tile = promptTile(s, false, hidden);
      EXPECT_NE(tile, std::vector<uint16_t>(tile.size(), 0));
      EXPECT_EQ(promptTile(s, true, hidden), tile) << "prompt tile";
    }
  kern::setRoundsProductInput(true);
}

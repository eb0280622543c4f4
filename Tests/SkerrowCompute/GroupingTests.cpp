// Prefill expert grouping, tile scheduling, streamed tile bindings and slot lifetimes, and the
// grouped routed experts over a tile against a per-pair reference.
#include "ComputeTestSupport.h"

#include "Compute/Kernels/KernelSupport.h"
#include "Compute/Kernels/Prefill/PrefillGroupedRoutedMoE.h"

using namespace skerrow;
using namespace skerrow::test;

namespace {
using Pair = PrefillTokenExpertPair;

// Turns one list of experts per token into route pairs: the position in the outer list is the
// token and the position in the inner one the rank. The first row sets the top-k for all, so rows
// must be equally long. Each pair has the weight 0.25, which half stores exactly.
std::vector<Pair> pairsFor(const std::vector<std::vector<uint32_t>>& experts) {
  std::vector<uint32_t> idx;
  std::vector<uint16_t> w;
  for (const auto& row : experts)
    for (uint32_t e : row) {
      idx.push_back(e);
      w.push_back(f2h(0.25f));
    }
  return makeTokenExpertPairs(idx, w, int64_t(experts.size()), int64_t(experts.empty() ? 1 : experts[0].size()));
}

// Returns the text of the exception f throws, or an empty string if it throws none, so comparing
// with an expected text also fails when nothing was refused.
template <typename F> std::string errorText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
} // namespace

TEST(ComputeGrouping, GroupsSortAndTile) {
  auto empty = PrefillMoEGrouping::groupTokenExpertPairs({}, 0, 2, 4, 8);
  EXPECT_TRUE(empty.sortedPairs.empty() && empty.groups.empty() && empty.tiles.empty());
  // 0xFFFFFFFF marks an expert without pairs, as offset 0 would be a real position.
  EXPECT_EQ(empty.perExpertOffsets, std::vector<uint32_t>(4, 0xFFFFFFFFu));
  EXPECT_EQ(empty.maxPairsPerExpert() + empty.maxPairsPerTile() + empty.maxLiveExpertsPerTile(), 0u);

  // Nine experts over five tokens with two each (token-major pairs given in reverse order).
  auto pairs = pairsFor({{8, 0}, {1, 7}, {2, 6}, {3, 5}, {4, 0}});
  // Reversed so that the grouping has to sort and can't rely on the order it is given.
  std::reverse(pairs.begin(), pairs.end());
  auto routes = PrefillMoEGrouping::groupTokenExpertPairs(pairs, 5, 2, 9, 8);
  ASSERT_EQ(routes.tiles.size(), 2u);
  // Expert 0 has two pairs and experts 1 to 8 one each. The first tile takes experts 0 to 7 with 2
  // + 7 = 9 pairs, so the second starts at pair 9 and holds only expert 8.
  EXPECT_EQ(routes.tiles[0].groupCount, 8u);
  EXPECT_EQ(routes.tiles[1].groupCount, 1u);
  EXPECT_EQ(routes.maxLiveExpertsPerTile(), 8u);
  EXPECT_EQ(routes.groups[0].expert, 0u);
  EXPECT_EQ(routes.groups[0].pairCount, 2u);
  EXPECT_EQ(routes.sortedPairs[0].token, 0u) << "pairs of an expert ordered by token";
  EXPECT_EQ(routes.sortedPairs[1].token, 4u);
  EXPECT_EQ(routes.perExpertOffsets[1], 2u);
  EXPECT_EQ(routes.tiles[1].pairStart, 9u);
  EXPECT_EQ(routes.tiles[1].pairCount, 1u);
  EXPECT_FLOAT_EQ(routes.sortedPairs[0].weight(), 0.25f);

  // Sort keys replace the expert id as the order of the groups: keys 30, 10, 20 for experts 0, 1,
  // 2 give the order 1, 2, 0.
  auto keyed = PrefillMoEGrouping::groupTokenExpertPairs(pairsFor({{0}, {1}, {2}}), 3, 1, 3, 8,
                                                         std::vector<uint64_t>{30, 10, 20});
  EXPECT_EQ(keyed.groups[0].expert, 1u);
  EXPECT_EQ(keyed.groups[1].expert, 2u);
  EXPECT_EQ(keyed.groups[2].expert, 0u);
}

TEST(ComputeGrouping, BadRoutesAreRefusedWithTheirTexts) {
  auto group = [](std::vector<Pair> p, int64_t q, int64_t k, int64_t e, int64_t t,
                  std::optional<std::vector<uint64_t>> keys = std::nullopt) {
    return errorText([&] { PrefillMoEGrouping::groupTokenExpertPairs(p, q, k, e, t, keys); });
  };
  // Six pairs for three tokens with two ranks each. The cases below break one argument or one pair
  // at a time.
  auto ok = pairsFor({{0, 1}, {1, 2}, {2, 3}});
  EXPECT_EQ(group(ok, -1, 2, 4, 8), "queryCount must be non-negative, got -1");
  EXPECT_EQ(group(ok, 3, 0, 4, 8), "topK must be positive, got 0");
  EXPECT_EQ(group(ok, 3, 2, 0, 8), "numExperts must be positive, got 0");
  // An empty list would also be wrong for 3 · 2 pairs, so this case shows that the tile size is
  // checked before the pair count.
  EXPECT_EQ(group({}, 3, 2, 4, 0), "tileExpertCount must be in 1...16, got 0");
  EXPECT_EQ(group({}, 3, 2, 4, 17), "tileExpertCount must be in 1...16, got 17");
  EXPECT_EQ(group(ok, 3, 2, 4, 8, std::vector<uint64_t>{1}), "expected 4 expert sort keys, got 1");
  EXPECT_EQ(group(ok, 2, 2, 4, 8), "expected 4 route pairs, got 6");
  auto bad = ok;
  // Pair 5 is token 2, rank 1. With three queries the valid tokens are 0 to 2.
  bad[5].token = 3;
  EXPECT_EQ(group(bad, 3, 2, 4, 8), "route token 3 is out of range");
  bad = ok;
  bad[1].rank = 2;
  EXPECT_EQ(group(bad, 3, 2, 4, 8), "route rank 2 is out of range");
  // The pairs are intact here; lowering the expert count to 3 puts expert 3 of the last token out
  // of range.
  EXPECT_EQ(group(ok, 3, 2, 3, 8), "route expert 3 is out of range");
  bad = ok;
  // The number of pairs is still right, so only a check for repeated token and rank can find this
  // one.
  bad[5] = bad[4];  // token 2, rank 0 twice
  EXPECT_EQ(group(bad, 3, 2, 4, 8), "duplicate route pair for token 2, rank 0");
}

TEST(ComputeGrouping, SchedulerDecisions) {
  using K = PrefillRoutedTileSchedulerDecision::Kind;
  PrefillRoutedTileSchedulerInput in;
  in.pendingSlots = {3, 4};
  in.hasPlannedFetch = true;
  // Without a pending tile there is nothing to avoid or drain, and this decides the result even
  // though slots and a planned fetch are set.
  EXPECT_EQ(PrefillRoutedTileScheduler::decide(in).kind, K::noPendingTile);
  in.hasPendingTile = true;
  in.pendingTileCount = 1;
  // With one tile pending and a plan at hand the next tile may be fetched early, as long as it
  // stays out of the pending tile's slots 3 and 4.
  auto d = PrefillRoutedTileScheduler::decide(in);
  EXPECT_EQ(d.kind, K::prefetchAvoiding);
  EXPECT_EQ(d.avoidedSlots, (std::vector<int64_t>{3, 4}));
  // A second pending tile reaches the limit, so the oldest must be drained first, although a plan
  // and the slots are still there.
  in.pendingTileCount = 2;
  d = PrefillRoutedTileScheduler::decide(in);
  EXPECT_EQ(d.kind, K::drainOldest);
  EXPECT_EQ(d.reason, PrefillRoutedTileDrainReason::pendingLimitReached);
  in.pendingTileCount = 1;
  // Without known slots there is nothing a fetch could be told to avoid, so the tile is drained.
  in.pendingSlots.clear();
  EXPECT_EQ(PrefillRoutedTileScheduler::decide(in).reason, PrefillRoutedTileDrainReason::pendingTileHasNoSlots);
  in.pendingSlots = {1};
  in.hasPlannedFetch = false;
  EXPECT_EQ(PrefillRoutedTileScheduler::decide(in).reason, PrefillRoutedTileDrainReason::noAvoidingPlan);
}

TEST(ComputeGrouping, BindingsAndSlotLifetimes) {
  auto b = Buffer::allocate(64);
  // One more than a tile may bind.
  std::vector<SlotView> views17(17, SlotView{b, 0});
  std::vector<int64_t> ids17(17);
  for (int i = 0; i < 17; ++i) ids17[size_t(i)] = i;
  EXPECT_EQ(errorText([&] { PrefillStreamedTileBinding(ids17, views17); }),
            "invalid streamed tile binding: tile binding has 17 experts; maximum is 16");
  EXPECT_EQ(errorText([&] { PrefillStreamedTileBinding({4, 4}, {{b, 0}, {b, 0}}); }),
            "invalid streamed tile binding: duplicate expert id 4 in tile binding");
  EXPECT_EQ(errorText([&] { PrefillStreamedTileBinding({}, {}); }),
            "invalid streamed tile binding: tile binding must include at least one expert");
  EXPECT_EQ(errorText([&] { PrefillStreamedTileBinding({1}, {}); }), "invalid streamed tile binding: expertIDs.count 1 != views.count 0");
  // The local slot of an expert is its position in this list and not its id: expert 9 is at
  // position 1.
  PrefillStreamedTileBinding binding({4, 9, 2}, {{b, 0}, {b, 0}, {b, 0}});
  EXPECT_EQ(binding.localSlot(9), 1u);
  EXPECT_EQ(binding.localSlot(7), std::nullopt);
  // Four pairs for the experts 4, 9, 2 and 7, of which 7 is not bound. The second check asks for
  // three pairs from index 2, which ends at 5, past the four there are.
  auto pairs = pairsFor({{4, 9}, {2, 7}});
  EXPECT_EQ(errorText([&] { binding.validateCoversPairs(pairs, 0, 4); }),
            "invalid streamed tile binding: route expert 7 is not bound in tile");
  EXPECT_EQ(errorText([&] { binding.validateCoversPairs(pairs, 2, 3); }),
            "invalid streamed tile binding: pair range 2..<5 exceeds 4");
  // With two experts per tile the sorted experts 2, 4, 7 and 9 split into {2, 4} and {7, 9}, so
  // tile 1 is the last one.
  auto routes = PrefillMoEGrouping::groupTokenExpertPairs(pairs, 2, 2, 10, 2);
  EXPECT_EQ(PrefillStreamedTileBinding::expertIDsForTile(1, routes), (std::vector<int64_t>{7, 9}));
  EXPECT_EQ(errorText([&] { PrefillStreamedTileBinding::expertIDsForTile(2, routes); }),
            "invalid streamed tile binding: tile index 2 is out of range");

  PrefillStreamedTileSlotLifetime life;
  // The text lists the slots sorted, not in the order given. A refused begin leaves nothing in
  // flight, which is why tile 0 can take slot 2 next.
  EXPECT_EQ(errorText([&] { life.begin(1, {5, 2, 5}); }), "prefill streamed tile 1 has duplicate planned slots [2, 5, 5]");
  life.begin(0, {1, 2});
  EXPECT_EQ(errorText([&] { life.begin(1, {2, 3}); }),
            "prefill streamed tile 1 would reuse planned slots [2] while tile 0 is in flight");
  // Completing tile 0 releases slots 1 and 2, so tile 1 may now take slot 2. Completing tile 0 a
  // second time has no match and is refused.
  life.complete(0);
  life.begin(1, {2, 3});
  EXPECT_EQ(errorText([&] { life.complete(0); }), "prefill streamed tile 0 completed without a matching in-flight tile");
}

namespace {
// An expert cache of four slots in one buffer; expert e lives in slot e % 4.
struct FakeCache : TileExpertSource {
  BufferPtr slots = Buffer::allocate(4 * 256);
  // Records the calls in order, so a test can tell the planned path from the direct one.
  std::vector<std::string> calls;
  std::optional<TileFetchPlan> planRoutedExperts(int64_t layer, const std::vector<int64_t>& experts,
                                                 const std::set<int64_t>& avoiding) override {
    calls.push_back("plan");
    // Asking to avoid slot 0 gives no plan at all, which lets a test force the path without one.
    if (avoiding.count(0)) return std::nullopt;
    TileFetchPlan p{layer, experts, {}, {}, 0};
    for (size_t i = 0; i < experts.size(); ++i) {
      p.assignedSlots.push_back(experts[i] % 4);
      // Odd experts count as missing. A miss is stored as an index into experts and not as an
      // expert id.
      if (experts[i] % 2) p.misses.push_back(int64_t(i));
    }
    p.hits = int64_t(experts.size() - p.misses.size());
    return p;
  }
  // Views come back in the order of the requested experts, 256 bytes per slot: expert 2 is at
  // offset 512.
  std::vector<SlotView> views(const std::vector<int64_t>& experts) {
    std::vector<SlotView> v;
    for (int64_t e : experts) v.push_back({slots, uint64_t(e % 4) * 256});
    return v;
  }
  std::vector<SlotView> fetchRoutedExperts(const TileFetchPlan& plan) override {
    calls.push_back("fetch plan");
    return views(plan.experts);
  }
  std::vector<SlotView> fetchRoutedExperts(int64_t, const std::vector<int64_t>& experts) override {
    calls.push_back("fetch");
    return views(experts);
  }
};
} // namespace

TEST(ComputeGrouping, TileFetchFollowsThePlan) {
  // Expert 2 is chosen by both tokens but appears only once in the tile's expert list.
  auto routes = PrefillMoEGrouping::groupTokenExpertPairs(pairsFor({{1, 2}, {3, 2}}), 2, 2, 4, 8);
  FakeCache cache;
  auto r = fetchBindingForTile(cache, 5, 0, routes, std::nullopt, {});
  EXPECT_EQ(r.expertIDs, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(r.usedPlannedFetch);
  EXPECT_EQ(r.plannedHits, 1);
  // Experts 1 and 3 miss, at list positions 0 and 2 and in slots 1 and 3. Expert 2 is the one hit.
  EXPECT_EQ(r.plannedMissIndices, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(r.plannedMissSlots, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(r.binding.views[1].offset, 512u);
  // Avoiding slot 0 makes the cache return no plan, so the experts are fetched directly and no
  // misses are reported.
  auto unplanned = fetchBindingForTile(cache, 5, 0, routes, std::nullopt, {0});
  EXPECT_FALSE(unplanned.usedPlannedFetch);
  EXPECT_TRUE(unplanned.plannedMissSlots.empty());
  EXPECT_EQ(cache.calls, (std::vector<std::string>{"plan", "fetch plan", "plan", "fetch"}));
  // The experts match but the layer is 6 instead of 5, which is enough to refuse the plan.
  TileFetchPlan other{6, {1, 2, 3}, {1, 2, 3}, {}, 3};
  EXPECT_EQ(errorText([&] { fetchBindingForTile(cache, 5, 0, routes, other, {}); }),
            "invalid streamed tile binding: preplanned fetch does not match tile 0");
  // The same set of experts in another order is refused too: slots, misses and views are matched
  // to experts by position.
  TileFetchPlan reordered{5, {2, 1, 3}, {1, 2, 3}, {}, 3};
  EXPECT_EQ(errorText([&] { fetchBindingForTile(cache, 5, 0, routes, reordered, {}); }),
            "invalid streamed tile binding: preplanned fetch does not match tile 0");
}

namespace {
// Three experts of a layer (hidden width 64, intermediate 128) in slots of one shared buffer, 64
// bytes apart from the slot starts, bound in another order than their ids.
struct StreamedExperts {
  static constexpr uint32_t d = 64, f = 128, numExperts = 3;
  // Bytes of one gate or up matrix and of the down matrix: 4-bit weights take 128 · 64 / 2 = 4096
  // bytes, and a 2-byte scale and bias for each 64 columns of a row add 512, so either size is
  // 4608.
  size_t gu = size_t(f) * d / 2 + 2 * size_t(f) * (d / 64) * 2, dn = size_t(d) * f / 2 + 2 * size_t(d) * (f / 64) * 2;
  // 64 + 3 · 4608 = 13888 bytes. The members below use slot and slots in their initialisers, so
  // this declaration order has to stay.
  size_t slot = 64 + 2 * gu + dn;
  BufferPtr slots = Buffer::allocate(slot * numExperts);
  std::vector<QuantMatrix> gate, up, down;
  MoEExpertOffsets offsets{};
  // Local slots 0, 1 and 2 hold experts 2, 0 and 1. Each view still points at the slot of its own
  // expert, e · slot, so code that mixed up local slot and expert id would read the wrong weights.
  PrefillStreamedTileBinding binding{{2, 0, 1}, {{slots, 2 * slot}, {slots, 0}, {slots, slot}}};
  StreamedExperts() {
    for (uint32_t e = 0; e < numExperts; ++e) {
      uint8_t* base = slots->at<uint8_t>(e * slot);
      gate.push_back(quantizeInto(f, d, 4, base, 64));
      up.push_back(quantizeInto(f, d, 4, base, 64 + gu));
      down.push_back(quantizeInto(d, f, 4, base, 64 + 2 * gu));
    }
    auto u = [](int64_t v) { return uint32_t(v); };
    // The offsets count from the start of a slot. All slots have the same layout, so those of
    // expert 0 serve for the others.
    offsets = {u(gate[0].weightsOffset), u(gate[0].scalesOffset), u(gate[0].biasesOffset), u(up[0].weightsOffset),
               u(up[0].scalesOffset),   u(up[0].biasesOffset),   u(down[0].weightsOffset), u(down[0].scalesOffset),
               u(down[0].biasesOffset)};
  }
};
} // namespace

TEST(ComputeGrouping, StreamedTileComputesEveryPairsExpertOutput) {
  ExactProducts exact;  // against the float reference within storage rounding
  MetalContext& c = context();
  StreamedExperts x;
  const uint32_t d = x.d, f = x.f, tokens = 40, topK = 2;
  PrefillGroupedRoutedMoE moe(c, true, false);
  const auto &gate = x.gate, &up = x.up, &down = x.down;
  const PrefillStreamedTileBinding& binding = x.binding;
  std::vector<std::vector<uint32_t>> choice;
  // Token t takes experts t % 3 and (t + 1) % 3, which gives experts 0, 1 and 2 27, 27 and 26 of
  // the 80 pairs.
  for (uint32_t t = 0; t < tokens; ++t) choice.push_back({t % 3, (t + 1) % 3});
  auto pairs = pairsFor(choice);
  auto routes = PrefillMoEGrouping::groupTokenExpertPairs(pairs, tokens, topK, 3, 8);
  ASSERT_EQ(routes.tiles.size(), 1u);
  // Expert ids bound in another order than the groups: the kernels look them up.
  binding.validateCoversPairs(routes.sortedPairs, 0, int64_t(routes.sortedPairs.size()));
  auto meta = moe.makeStreamedMetadataBuffers(*c.device(), routes);
  auto arg = moe.makeStreamedArgumentBuffer(*c.device(), binding);
  auto hidden = randomFloats(tokens * d);
  auto partials = Buffer::allocate(tokens * topK * d * 2);
  // Room for 32 pairs at a time: three intermediate rows of width f each, and one row of width d
  // for the down product.
  auto scratch = Buffer::allocate(32 * 3 * f * 2), downScratch = Buffer::allocate(32 * d * 2);
  auto params = makeStreamedParams(routes.tiles[0], binding, d, f, topK, x.offsets);
  auto cb = c.queue().makeCommandBuffer();
  int64_t batches = moe.encodeStreamedBatched(*cb, halfBuffer(hidden), 0, meta.sortedPairs, 0, partials, 0, scratch, 0,
                                              downScratch, 0, arg.buffer, binding, params, 32);
  EXPECT_EQ(batches, 3) << "80 pairs in micro-batches of 32";
  EXPECT_EQ(cb->dispatches().size(), 6u);
  run(cb);
  for (const auto& p : pairs) {
    // The loop's own x, the token's hidden row, hides the experts struct of that name; this is why
    // gate, up and down were bound to references before.
    std::vector<float> x(hidden.begin() + p.token * d, hidden.begin() + (p.token + 1) * d);
    auto g = matVec(gate[p.expert].dense, f, d, x), uv = matVec(up[p.expert].dense, f, d, x);
    std::vector<float> act(f);
    // The gate goes through x · sigmoid(x) and multiplies the up product. The result is rounded to
    // half before the down product.
    for (uint32_t r = 0; r < f; ++r) act[r] = roundHalf(g[r] / (1 + std::exp(-g[r])) * uv[r]);
    SCOPED_TRACE("token " + std::to_string(p.token) + " rank " + std::to_string(p.rank));
    // A partial is found by token and rank, not by its place in the sorted pairs: token 5, rank 1
    // is row 11, at byte 11 · 128 = 1408. The route weight 0.25 is not part of it.
    expectClose(readHalf(partials, d, (p.token * topK + p.rank) * d * 2), matVec(down[p.expert].dense, d, f, act), 0.03f);
  }
  // A record whose expert count disagrees with the binding encodes nothing.
  auto wrong = params;
  // The binding holds three experts. The call must return 0 and leave the command buffer without a
  // dispatch, rather than encode part of the tile.
  wrong.expertCount = 4;
  auto cb2 = c.queue().makeCommandBuffer();
  EXPECT_EQ(moe.encodeStreamedBatched(*cb2, halfBuffer(hidden), 0, meta.sortedPairs, 0, partials, 0, scratch, 0,
                                      downScratch, 0, arg.buffer, binding, wrong, 32),
            0);
  EXPECT_TRUE(cb2->dispatches().empty());
}

// A dispatch takes as many pieces (an expert's pairs, 32 at most, counted from its first) as its
// scratch buffers have rows for, and multiplies each piece on its own: the partials are the same
// bits whether the tile's 90 pairs run in dispatches of 32 rows or in one of 96. Expert 0 has 45
// pairs (pieces of 32 and 13), expert 1 has 30 and expert 2 has 15, so the pieces take every path
// the products have by their row counts (the panels, the float tiles, the integer kernels).
TEST(ComputeGrouping, StreamedTilePiecesGiveTheSameBitsInAnyDispatch) {
  MetalContext& c = context();
  StreamedExperts x;
  const uint32_t d = x.d, f = x.f, tokens = 45, topK = 2;
  PrefillGroupedRoutedMoE moe(c, true, false);
  std::vector<std::vector<uint32_t>> choice;
  // Each token takes expert 0 first. Tokens divisible by 3 add expert 2, and the others expert 1.
  for (uint32_t t = 0; t < tokens; ++t) choice.push_back({0, t % 3 == 0 ? 2u : 1u});
  auto routes = PrefillMoEGrouping::groupTokenExpertPairs(pairsFor(choice), tokens, topK, 3, 8);
  ASSERT_EQ(routes.tiles.size(), 1u);
  auto meta = moe.makeStreamedMetadataBuffers(*c.device(), routes);
  auto arg = moe.makeStreamedArgumentBuffer(*c.device(), x.binding);
  auto hidden = halfBuffer(randomFloats(tokens * d));
  auto params = makeStreamedParams(routes.tiles[0], x.binding, d, f, topK, x.offsets);
  // Runs the whole tile with the given number of scratch rows, checks the number of dispatches and
  // returns the raw half bits.
  auto partialsFor = [&](uint32_t scratchRows, int64_t expectedDispatches) {
    auto partials = Buffer::allocate(tokens * topK * d * 2);
    // Cleared first, so that a row the kernels leave out reads as zeros in each run and not as
    // chance content.
    std::memset(partials->contents(), 0, partials->length());
    auto scratch = Buffer::allocate(scratchRows * 3 * f * 2), downScratch = Buffer::allocate(scratchRows * d * 2);
    auto cb = c.queue().makeCommandBuffer();
    EXPECT_EQ(moe.encodeStreamedBatched(*cb, hidden, 0, meta.sortedPairs, 0, partials, 0, scratch, 0, downScratch, 0,
                                        arg.buffer, x.binding, params, 32),
              expectedDispatches)
        << scratchRows << " scratch rows";
    run(cb);
    const auto* bits = partials->at<uint16_t>(0);
    // Compared as integers, because equality of floats would treat 0 and -0 as the same.
    return std::vector<uint16_t>(bits, bits + tokens * topK * d);
  };
  for (bool rounded : {true, false}) {
    SCOPED_TRACE(rounded ? "rounded input" : "float input");
    kern::setRoundsProductInput(rounded);
    // Neighbouring pieces of 32, 13, 30 and 15 pairs add up to more than 32 rows, so each gets its
    // own dispatch. With 96 rows all 90 pairs fit into one.
    const std::vector<uint16_t> apart = partialsFor(32, 4);  // [32], [13], [30], [15]
    // Two runs that wrote nothing would also be equal, so the first must hold something other than
    // zeros.
    EXPECT_NE(apart, std::vector<uint16_t>(apart.size(), 0));
    EXPECT_EQ(partialsFor(96, 1), apart);
  }
  // The switch is not tied to this test, so it is set back for those that run after it. The checks
  // in the loop are expectations, which let a failing run still get here.
  kern::setRoundsProductInput(true);
}

// The runner's key/value cache (rings, slots, views, reset) and the delta-net state buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Runtime/KVCache/GDNStateManager.h"
#include "Skerrow/Runtime/KVCache/KVCacheManager.h"
#include "ResidentPages.h"

namespace skerrow::testing {
namespace {

// A device that refuses every allocation past the first `allowed`.
struct RationedDevice : Device {
  explicit RationedDevice(int allowed) : left(allowed) {}
  // The count drops on each request, refused ones included, so once the ration is used up later
  // requests fail too.
  BufferPtr makeBuffer(size_t length, StorageMode mode) const override {
    if (left-- <= 0) return nullptr;
    return Device::makeBuffer(length, mode);
  }
  // Mutable because makeBuffer is const in Device yet has to count its calls.
  mutable int left;
};

// Runs f and returns the kind of the ModelError it throws, copying the message out if text is
// given. Other exception types pass through to the test. When nothing is thrown, the failure is
// recorded here and the returned kind is just a filler.
ModelError::Kind errorKind(const std::function<void()>& f, std::string* text = nullptr) {
  try {
    f();
  } catch (const ModelError& e) {
    if (text) *text = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "no ModelError";
  return ModelError::Kind::notATarnelDirectory;
}

TEST(KVCacheManager, SizesLayersByKind) {
  const ArchConfig& gemma = ArchConfig::gemma4_26B_A4B();
  struct Case {
    int64_t maxContext, swaCapacity;
  };
  // The ring holds the sliding window plus the 280 passed last, 1024 + 280 = 1304, but never more
  // than the context, so a context of 1000 gives 1000.
  for (Case c : {Case{4096, 1304}, Case{1000, 1000}}) {
    KVCacheManager kv(Device::systemDefault(), gemma, c.maxContext, true, gemma.slidingWindow, 280);
    for (int64_t l = 0; l < gemma.numLayers; ++l) {
      bool full = gemma.layerIsFull(l);
      EXPECT_EQ(kv.layerKind(l), full ? LayerKind::full : LayerKind::swa);
      EXPECT_EQ(kv.capacity(l), full ? c.maxContext : c.swaCapacity) << l;
      int64_t row = full ? gemma.numFullKVHeads * gemma.fullHeadDim : gemma.numKVHeads * gemma.headDim;
      // A row is heads times head dimension, at 2 bytes an element.
      EXPECT_EQ(kv.stride(l), row * 2);
      // A ring capacity of 0 says that the layer does not wrap, which is different from its
      // capacity in rows.
      EXPECT_EQ(kv.ringCapacity(l), full ? 0 : c.swaCapacity);
      EXPECT_EQ(static_cast<int64_t>(kv.keyBuffer(l, 0)->length()), kv.bufferLength(l));
      EXPECT_EQ(kv.keyBuffer(l, 0)->label(), "kv.K.layer" + std::to_string(l));
      EXPECT_EQ(kv.valueBuffer(l, 0)->label(), "kv.V.layer" + std::to_string(l));
    }
  }
  // With the ring turned off, sliding layer 0 is sized for the whole context like a full layer.
  KVCacheManager noRing(Device::systemDefault(), gemma, 2048, false, std::nullopt, 280);
  EXPECT_EQ(noRing.capacity(0), 2048);
  EXPECT_EQ(noRing.ringCapacity(0), 0);
  // The trailing argument replaces the computed ring size, even though no window is given.
  KVCacheManager overridden(Device::systemDefault(), gemma, 2048, true, std::nullopt, 280, 64);
  EXPECT_EQ(overridden.capacity(0), 64);
}

TEST(KVCacheManager, LinearLayersSharePlaceholder) {
  const ArchConfig& qwen = ArchConfig::qwen36_35B_A3B();
  KVCacheManager kv(Device::systemDefault(), qwen, 256, true, qwen.slidingWindow, 280);
  // Collecting raw pointers in a set shows sharing: keys and values of the linear layers must all
  // resolve to one buffer, leaving a single entry.
  std::set<const Buffer*> placeholders;
  for (int64_t l = 0; l < qwen.numLayers; ++l) {
    if (!qwen.layerIsLinear(l)) {
      EXPECT_EQ(kv.layerKind(l), LayerKind::full);
      continue;
    }
    EXPECT_EQ(kv.stride(l), 0);
    EXPECT_EQ(kv.capacity(l), 0);
    placeholders.insert(kv.keyBuffer(l, 0).get());
    placeholders.insert(kv.valueBuffer(l, 0).get());
  }
  ASSERT_EQ(placeholders.size(), 1u);
  EXPECT_EQ((*placeholders.begin())->label(), "kv.linear-placeholder");
  // Layer 0 is linear here; its placeholder can be fetched, but asking for a slot in it ends the
  // process.
  EXPECT_DEATH(kv.kSlot(0, 0), "without a KV cache");
}

TEST(KVCacheManager, RingSlotsViewsAndRanges) {
  const ArchConfig& gemma = ArchConfig::gemma4_26B_A4B();
  KVCacheManager kv(Device::systemDefault(), gemma, 4096, true, gemma.slidingWindow, 280);
  int64_t swa = 0, full = 5;
  ASSERT_EQ(kv.layerKind(swa), LayerKind::swa);
  ASSERT_EQ(kv.layerKind(full), LayerKind::full);
  int64_t stride = kv.stride(swa);
  // Position 1305 wraps to 1305 - 1304 = slot 1, while the full layer below keeps 1305 as its
  // slot.
  EXPECT_EQ(kv.kSlot(swa, 1305).offset, 1 * stride);
  EXPECT_EQ(kv.vSlot(swa, 1303).offset, 1303 * stride);
  EXPECT_EQ(kv.kSlot(full, 1305).offset, 1305 * kv.stride(full));
  // A view takes a token count. After 1305 tokens the ring has overwritten position 0, so the
  // oldest one left is position 1, in slot 1. At exactly 1304 nothing has been overwritten and the
  // view starts at 0.
  EXPECT_EQ(kv.keyView(swa, 1305).startSlot, 1);
  EXPECT_EQ(kv.keyView(swa, 1304).startSlot, 0);
  EXPECT_EQ(kv.valueView(full, 3000).startSlot, 0);
  // The start 1312 wraps to slot 8, and the 8 rows fit before the ring's end.
  KVRange r = kv.kRange(swa, 1304 + 8, 8);
  EXPECT_EQ(r.offset, 8 * stride);
  EXPECT_EQ(r.stride, stride);
  EXPECT_EQ(kv.kRange(full, 1300, 8).offset, 1300 * kv.stride(full));
  // Rows 1300 to 1307 would cross the end at 1304. A range is one offset and one stride, so it
  // cannot describe two pieces; the caller has to split such a write.
  EXPECT_DEATH(kv.kRange(swa, 1300, 8), "wraps");
  // Slots take a position, so 4096 is already outside a context of 4096. Views take a count, so
  // the value refused below is 4097.
  EXPECT_DEATH(kv.kSlot(swa, 4096), "out of range");
  EXPECT_DEATH(kv.keyView(swa, 4097), "out of range");
}

TEST(KVCacheManager, PositionAdvanceAndReset) {
  ArchConfig small = ArchConfig::gemma4_26B_A4B();
  // A context of 8 makes the limit easy to reach: 1 + 7 fills it exactly, and after that advancing
  // by 0 is still accepted while one more token is not.
  KVCacheManager kv(Device::systemDefault(), small, 8, true, small.slidingWindow, 280);
  kv.advance();
  kv.advance(7);
  EXPECT_EQ(kv.position(), 8);
  kv.advance(0);
  EXPECT_DEATH(kv.advance(), "past the context");
  EXPECT_DEATH(kv.advance(-1), "negative");
  // Without an explicit count the view uses the current position, which is why it follows reset()
  // back to 0.
  EXPECT_EQ(kv.keyView(0).validTokenCount, 8);
  kv.reset();
  EXPECT_EQ(kv.position(), 0);
  EXPECT_EQ(kv.keyView(0).validTokenCount, 0);
}

// Reset gives the written pages back to the system: they are no longer resident.
TEST(KVCacheManager, ResetGivesTheMemoryBack) {
  const ArchConfig& gemma = ArchConfig::gemma4_26B_A4B();
  KVCacheManager kv(Device::systemDefault(), gemma, 4096, true, gemma.slidingWindow, 280);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::pair<void*, size_t>> written;
  // One buffer from a sliding layer and one from a full layer, so both sizes of allocation are
  // covered.
  for (const BufferPtr& b : {kv.keyBuffer(0, 0), kv.valueBuffer(5, 0)}) {
    std::memset(b->contents(), 0x5a, b->length());
    // The length is rounded down to whole pages, so a partial last page is not counted.
    written.emplace_back(b->contents(), b->length() / page * page);
  }
  // This must hold before the reset: if the pages were not resident after the write, a count of 0
  // afterwards would prove nothing.
  for (auto [p, n] : written) ASSERT_EQ(residentPageCount(p, n), n / page);
  kv.reset();
  for (auto [p, n] : written) EXPECT_EQ(residentPageCount(p, n), 0u);
}

TEST(KVCacheManager, Errors) {
  ArchConfig gemma = ArchConfig::gemma4_26B_A4B();
  std::string text;
  // The context check comes before any allocation: a device that allocates nothing still
  // reports the context error.
  EXPECT_EQ(errorKind([&] { KVCacheManager(std::make_shared<RationedDevice>(0), gemma, gemma.maxPositionEmbeddings + 1,
                                           true, std::nullopt, 280); },
                      &text),
            ModelError::Kind::contextExceedsModel);
  EXPECT_EQ(text, "maxContext " + std::to_string(gemma.maxPositionEmbeddings + 1) +
                      " exceeds the model's maximum position " + std::to_string(gemma.maxPositionEmbeddings));
  // Layer 0's K succeeds, its V fails.
  EXPECT_EQ(errorKind([&] { KVCacheManager(std::make_shared<RationedDevice>(1), gemma, 16, true, std::nullopt, 280); },
                      &text),
            ModelError::Kind::kvAllocationFailed);
  // The context of 16 is below the sliding capacity, so the failed buffer has 16 rows.
  EXPECT_EQ(text, "KV cache allocation of " + std::to_string(16 * gemma.numKVHeads * gemma.headDim * 2) +
                      " bytes for layer 0 failed");
  ArchConfig qwen = ArchConfig::qwen36_35B_A3B();
  // Layer 0 of this model is linear, so the refused request is the shared placeholder, which
  // reports a different kind from a failed key or value buffer.
  EXPECT_EQ(errorKind([&] { KVCacheManager(std::make_shared<RationedDevice>(0), qwen, 16, true, std::nullopt, 280); }),
            ModelError::Kind::residentBufferWrapFailed);
  // A context of 0 is a caller error and ends the process instead of throwing a ModelError.
  EXPECT_DEATH(KVCacheManager(Device::systemDefault(), gemma, 0, true, std::nullopt, 280), "at least one token");
}

TEST(GDNStateManager, BuffersForLinearLayersOnly) {
  const ArchConfig& qwen = ArchConfig::qwen36_35B_A3B();
  GDNStateManager gdn(Device::systemDefault(), qwen);
  EXPECT_EQ(gdn.stateBytesPerLayer(), 2097152);
  EXPECT_EQ(gdn.convTailBytesPerLayer(), 49152);
  int linear = 0;
  for (int64_t l = 0; l < qwen.numLayers; ++l) {
    // Layers 3, 7, 11 and so on are the ones without delta-net state; three of each four have it,
    // 30 in total.
    EXPECT_EQ(gdn.isLinear(l), l % 4 != 3) << l;
    if (!gdn.isLinear(l)) continue;
    ++linear;
    EXPECT_EQ(gdn.stateBuffer(l)->label(), "gdn.state.layer" + std::to_string(l));
    EXPECT_EQ(gdn.convTailBuffer(l)->label(), "gdn.convtail.layer" + std::to_string(l));
  }
  EXPECT_EQ(linear, 30);
  EXPECT_DEATH(gdn.stateBuffer(3), "without one");

  // These pointers are taken before reset() and read after it, so the buffers have to be zeroed in
  // place, not replaced.
  auto* state = static_cast<uint8_t*>(gdn.stateBuffer(0)->contents());
  auto* tail = static_cast<uint8_t*>(gdn.convTailBuffer(0)->contents());
  std::memset(state, 0x5a, 64);
  // The marks sit at the start of one buffer and at the very end of the other, so a clear that
  // stops short of the tail's full length is caught.
  std::memset(tail + gdn.convTailBytesPerLayer() - 8, 0x5a, 8);
  gdn.reset();
  for (int64_t i = 0; i < gdn.stateBytesPerLayer(); ++i) ASSERT_EQ(state[i], 0);
  for (int64_t i = 0; i < gdn.convTailBytesPerLayer(); ++i) ASSERT_EQ(tail[i], 0);

  // A model without linear layers must not allocate: with a device that refuses each request, the
  // constructor still succeeds.
  GDNStateManager none(std::make_shared<RationedDevice>(0), ArchConfig::gemma4_26B_A4B());
  EXPECT_FALSE(none.isLinear(0));
}

TEST(GDNStateManager, Errors) {
  ArchConfig qwen = ArchConfig::qwen36_35B_A3B();
  // The first buffer is granted and the second refused, so the error has to come from a partly
  // built manager.
  EXPECT_EQ(errorKind([&] { GDNStateManager(std::make_shared<RationedDevice>(1), qwen); }),
            ModelError::Kind::residentBufferWrapFailed);
  // A convolution kernel of 1 needs no earlier tokens, so its tail would be zero bytes long; the
  // constructor stops on that.
  qwen.linearAttention.convKernelSize = 1;
  EXPECT_DEATH(GDNStateManager(Device::systemDefault(), qwen), "empty delta-net state");
}

} // namespace
} // namespace skerrow::testing

// The host side of the vision attention and the bf16 products: which variant and path the
// switches give, the scratch each variant holds, the passes, bindings and grids they record, and
// the attention of every variant against a plain double-precision reference at the tower's head
// width.
#include <gtest/gtest.h>

#include "../SkerrowCompute/ComputeTestSupport.h"
#include "Compute/Kernels/Vision/VisionHeadLayout.h"
#include "Compute/MetalError.h"
#include "Skerrow/Vision/VisionAttention.h"
#include "Skerrow/Vision/VisionLinearBF16.h"

#include <cstring>

namespace skerrow {
namespace {

using namespace skerrow::test;
using Phase = VisionAttention::Phase;
using Softmax = VisionAttention::SoftmaxPhase;
using V = VisionAttentionVariant;

// The bytes bound at `index` of a recorded dispatch, as T.
template <typename T> T boundValue(const RecordedDispatch& d, int index) {
  // A size mismatch is reported without stopping, because a function that returns a value cannot
  // use the ASSERT form. The same test then guards the copy below, so a wrong length gives a zero
  // T instead of reading past the recorded bytes.
  EXPECT_EQ(d.bindings.byteLength[size_t(index)], int32_t(sizeof(T))) << "index " << index;
  T v{};
  if (d.bindings.byteLength[size_t(index)] == int32_t(sizeof(T)))
    std::memcpy(&v, d.bindings.bytes.data() + d.bindings.byteStart[size_t(index)], sizeof(T));
  return v;
}

// Compares field by field, so any field added to the record must be added here too or a difference
// in it goes unnoticed.
bool sameRecord(const kern::vision::AttentionRecord& a, const kern::vision::AttentionRecord& b) {
  return a.inputRowStride == b.inputRowStride && a.outputHeadWidth == b.outputHeadWidth &&
         a.softmaxPhase == b.softmaxPhase;
}

const VisionEnvironment kMpp = {{"SKERROW_VISION_ATTENTION_MPP", "1"}};

// Works on a copy, so kMpp itself stays the single-switch environment the other cases start from.
VisionEnvironment mppWith(std::initializer_list<std::pair<const std::string, std::string>> more) {
  VisionEnvironment env = kMpp;
  env.insert(more);
  return env;
}

TEST(VisionAttention, VariantScratchAndSoftmaxFollowTheSwitches) {
  // queryTile is the tile of the path the variant prefers, nativeQueryTile that of the native
  // kernel held beside it. They differ for the tensor-ops variant, 16 against 8, because its
  // native kernel is the 8-row one.
  struct Case {
    VisionEnvironment env;
    bool allowFused;
    V variant;
    int64_t queryTile, nativeQueryTile;
    bool fused;
    int64_t scratch;
    Softmax softmax;
  };
  // Bytes at two per bf16 value. Fused keeps Q, K and V at the padded row count: 2560 rows · 16
  // heads · 80 lanes · 2 = 6553600 each. The round trip keeps Q, K, V and the output at the
  // unpadded count: 2520 · 16 · 80 · 2 = 6451200 each.
  const int64_t fusedBytes = 3 * 6553600, roundTripBytes = 4 * 6451200;
  // The switches are on for the exact value "1": "true", "2" and "0" leave the default in place.
  // The rows also fix precedence: PAD80 wins over MPP, PAD_ROUNDTRIP wins over an allowed fused
  // layout, and the parallel softmax wins when the serial one is asked for as well.
  const Case cases[] = {
      {{}, true, V::native72Q16, 16, 16, false, 0, Softmax::serial},
      {{{"SKERROW_VISION_ATTENTION_MPP", "true"}}, true, V::native72Q16, 16, 16, false, 0, Softmax::serial},
      {{{"SKERROW_VISION_ATTENTION_Q8", "1"}}, true, V::native72, 8, 8, false, 0, Softmax::serial},
      {{{"SKERROW_VISION_ATTENTION_Q8", "2"}}, true, V::native72Q16, 16, 16, false, 0, Softmax::serial},
      {mppWith({{"SKERROW_VISION_ATTENTION_PAD80", "1"}}), true, V::mlxPadded80, 8, 8, false, 0, Softmax::serial},
      {kMpp, true, V::mppTensorOps72, 16, 8, true, fusedBytes, Softmax::parallelExp},
      {kMpp, false, V::mppTensorOps72, 16, 8, false, roundTripBytes, Softmax::parallelExp},
      {mppWith({{"SKERROW_VISION_PAD_ROUNDTRIP", "1"}}), true, V::mppTensorOps72, 16, 8, false, roundTripBytes,
       Softmax::parallelExp},
      {mppWith({{"SKERROW_VISION_ATTENTION_PARALLEL_SOFTMAX", "1"}, {"SKERROW_VISION_ATTENTION_SERIAL_SOFTMAX", "1"}}),
       true, V::mppTensorOps72, 16, 8, true, fusedBytes, Softmax::parallel},
      {mppWith({{"SKERROW_VISION_ATTENTION_SERIAL_SOFTMAX", "1"}}), true, V::mppTensorOps72, 16, 8, true, fusedBytes,
       Softmax::serial},
      {mppWith({{"SKERROW_VISION_ATTENTION_SERIAL_SOFTMAX", "0"}}), true, V::mppTensorOps72, 16, 8, true, fusedBytes,
       Softmax::parallelExp},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& [k, v] : c.env) name += k + "=" + v + " ";
    SCOPED_TRACE(name + (c.allowFused ? "(fused allowed)" : ""));
    VisionAttention a(context(), c.env, c.allowFused);
    EXPECT_EQ(a.variant(), c.variant);
    EXPECT_EQ(a.queryTile(), c.queryTile);
    EXPECT_EQ(a.nativeQueryTile(), c.nativeQueryTile);
    EXPECT_EQ(a.usesFusedPaddedLayout(), c.fused);
    EXPECT_EQ(a.additionalScratchBytes(), c.scratch);
    EXPECT_EQ(a.softmaxPhase(), c.softmax);
    // True for the plain parallel phase alone; parallelExp, the tensor-ops default, does not count
    // as parallel here.
    EXPECT_EQ(a.usesParallelSoftmax(), c.softmax == Softmax::parallel);
    EXPECT_EQ(a.fusedQ() != nullptr, c.fused);
    EXPECT_EQ(a.fusedV() != nullptr, c.fused);
    // Both tensor-ops layouts count as padded. What separates them is who fills the 80-wide lanes:
    // the fused buffers are written padded, while the round trip needs its own pad pass.
    EXPECT_EQ(a.mppPadded(), c.variant == V::mppTensorOps72);
    // The scratch size serves as the mark of the round-trip layout, since its four-buffer total
    // appears in no other kind of case.
    EXPECT_EQ(a.padPipeline() != nullptr, c.scratch == roundTripBytes);
    EXPECT_EQ(a.mlxOutput() != nullptr, c.scratch == roundTripBytes);
    // Fatal, unlike the checks around it, because the next one dereferences the pipeline.
    ASSERT_TRUE(a.pipeline());
    // pipeline() is the native kernel even when the variant is tensor-ops, which is why those
    // cases expect the 8-row 72-wide name; the tensor-ops kernel is reached through mlxPipeline().
    EXPECT_EQ(a.pipeline()->name(), c.variant == V::native72Q16    ? "vision_attention_online_72_q16"
                                    : c.variant == V::mlxPadded80 ? "vision_attention_online_80"
                                                                  : "vision_attention_online_72");
  }
  EXPECT_EQ(VisionAttention(context(), mppWith({{"SKERROW_VISION_ATTENTION_PV80", "1"}}), true).mlxPipeline()->name(),
            "mpp_vision_attention_bf16_pv80");

  // A kernel library file is asked for whatever its value and whatever else is on; none can be
  // loaded here.
  for (const VisionEnvironment& env :
       {VisionEnvironment{{"SKERROW_VISION_MLX_METALLIB", ""}},
        mppWith({{"SKERROW_VISION_MLX_METALLIB", "/nowhere/kernels.metallib"}, {"SKERROW_VISION_ATTENTION_Q8", "1"}})}) {
    // The constructor itself has to throw; reaching the line after it is the failure.
    try {
      VisionAttention a(context(), env, true);
      ADD_FAILURE() << "a kernel library file was accepted";
    } catch (const MetalError& e) {
      EXPECT_EQ(e.kind(), MetalError::Kind::libraryCompileFailed);
    }
  }

  // Row counts round up to a multiple of 64 and zero stays zero: 65 needs two steps, giving 128,
  // and 2520 needs 40, giving 2560.
  for (auto [n, padded] : {std::pair<int64_t, int64_t>{0, 0}, {1, 64}, {64, 64}, {65, 128}, {2520, 2560}})
    EXPECT_EQ(VisionAttention::paddedRowCount(n), padded) << n;
  // The steel kernel's record at the full patch budget: 79 blocks of 32, 78 whole, 24 left.
  const VisionAttention::MLXAttentionParameters p(2520, 16);
  EXPECT_EQ(p.NQ, 79);
  EXPECT_EQ(p.NK_aligned, 78);
  EXPECT_EQ(p.qL_rem, 24);
  EXPECT_EQ(p.D, 80);
  // Strides count elements, not bytes, in head, row, lane order: 16 · 2520 · 80 = 3225600 for the
  // whole batch, 2520 · 80 = 201600 from one head to the next, and 80 from row to row.
  EXPECT_EQ(p.Q_strides[0], 16 * 2520 * 80);
  EXPECT_EQ(p.O_strides[1], 2520 * 80);
  EXPECT_EQ(p.V_strides[2], 80);
}

TEST(VisionAttention, PassesRecordTheirKernelsRecordsAndGrids) {
  // The serial phase is chosen so that the softmax field of the records compared below is 0.
  const VisionEnvironment serial = mppWith({{"SKERROW_VISION_ATTENTION_SERIAL_SOFTMAX", "1"}});
  VisionAttention fused(context(), serial, true), roundTrip(context(), serial, false),
      native(context(), {}, false);
  // One small buffer can stand for every argument because the passes encoded with it are inspected
  // as records and never run.
  BufferPtr b = Buffer::allocate(64);
  struct Case {
    const VisionAttention* attention;
    int64_t S, stride;
    std::vector<std::string> kernels;
  };
  // A non-zero stride tells encode that the inputs are already padded, and it is the padded row
  // count of S: 2520 gives 2560, 1 gives 64. The single-row cases check that the grids round up
  // instead of dropping to zero groups.
  const Case cases[] = {
      {&fused, 2520, 2560, {"mpp_vision_attention_bf16"}},
      {&fused, 1, 64, {"mpp_vision_attention_bf16"}},
      {&fused, 40, 0, {"vision_attention_online_72"}},  // no padded inputs: the native fall-back
      {&roundTrip, 2520, 0, {"vision_pad_heads_72_to_80", "mpp_vision_attention_bf16", "vision_unpad_heads_80_to_72"}},
      {&roundTrip, 1, 0, {"vision_pad_heads_72_to_80", "mpp_vision_attention_bf16", "vision_unpad_heads_80_to_72"}},
      {&native, 2520, 0, {"vision_attention_online_72_q16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernels.front() + " S " + std::to_string(c.S) + " stride " + std::to_string(c.stride));
    const uint32_t S = uint32_t(c.S);
    CommandBufferPtr cb = context().queue().makeCommandBuffer();
    c.attention->encode(*cb, b, b, b, b, c.S, 16, c.stride);
    const auto& ds = cb->dispatches();
    // Stops the test on a count mismatch, since the loop indexes the expected names by dispatch.
    ASSERT_EQ(ds.size(), c.kernels.size());
    for (size_t i = 0; i < ds.size(); ++i) {
      const RecordedDispatch& d = ds[i];
      EXPECT_EQ(d.pipeline->name(), c.kernels[i]);
      if (c.kernels[i] == "mpp_vision_attention_bf16") {
        // One group per tile of 16 query rows and per head, with the last tile partly filled: 2520
        // rows give (2520 + 15) / 16 = 158 groups.
        EXPECT_EQ(d.groups, (Size3{(S + 15) / 16, 16, 1}));
        EXPECT_EQ(d.threadsPerGroup, (Size3{128, 1, 1}));
        EXPECT_EQ(boundValue<uint32_t>(d, 4), S);
        EXPECT_EQ(boundValue<uint32_t>(d, 5), 16u);
        const auto record = boundValue<kern::vision::AttentionRecord>(d, 6);
        // With padded inputs the record carries their row stride and an output head width of 72,
        // so the kernel writes the tower's layout and no unpad pass follows. The round trip leaves
        // the record all zero.
        EXPECT_TRUE(sameRecord(record, c.stride ? kern::vision::AttentionRecord{uint32_t(c.stride), 72, 0}
                                                : kern::vision::AttentionRecord{0, 0, 0}))
            << record.inputRowStride << " " << record.outputHeadWidth << " " << record.softmaxPhase;
        EXPECT_EQ(d.bindings.byteLength[7], -1) << "the tower's head width is not bound";
        // Fused reads the caller's buffer directly; the round trip must read the scratch that its
        // pad pass filled.
        EXPECT_EQ(d.bindings.buffers[0].buffer, c.stride ? b : roundTrip.mlxQ());
      } else if (c.kernels[i] == "vision_pad_heads_72_to_80") {
        // One thread per padded output element, extra lanes included: 2520 · 16 · 80 = 3225600.
        // The unpad pass below covers the 72 kept lanes alone.
        EXPECT_EQ(d.threads.x, S * 16 * 80);
        EXPECT_EQ(boundValue<uint32_t>(d, 6), S);
        EXPECT_EQ(d.bindings.buffers[5].buffer, roundTrip.mlxV());
      } else if (c.kernels[i] == "vision_unpad_heads_80_to_72") {
        EXPECT_EQ(d.threads.x, S * 16 * 72);
        EXPECT_EQ(boundValue<uint32_t>(d, 3), 16u);
        EXPECT_EQ(d.bindings.buffers[0].buffer, roundTrip.mlxOutput());
      } else {
        // The tile depends on which native kernel was recorded: the fall-back at S 40 uses 8 rows,
        // so 5 groups, while the default at 2520 uses 16, so 158.
        const uint32_t tile = uint32_t(c.attention->nativeQueryTile());
        EXPECT_EQ(d.groups, (Size3{(S + tile - 1) / tile, 16, 1}));
        EXPECT_EQ(boundValue<uint32_t>(d, 5), 16u);
      }
    }
    // Phase by phase: the same passes, in order, each into the command buffer the runner gives.
    std::vector<std::string> order;
    c.attention->encodePhased(b, b, b, b, c.S, 16, c.stride, [&](Phase phase, const auto& step) {
      CommandBufferPtr own = context().queue().makeCommandBuffer();
      step(*own);
      // Inside the lambda this returns from the callback, not from the test. The phase is then
      // missing from the order, so the comparison after the loop fails too.
      ASSERT_EQ(own->dispatches().size(), 1u);
      order.push_back(VisionAttention::phaseName(phase) + ":" + own->dispatches()[0].pipeline->name());
    });
    std::vector<std::string> want;
    const char* names[] = {"pad", "core", "unpad"};
    // A lone pass is reported as the core phase, the native kernel included; pad and unpad appear
    // just with the three-pass round trip.
    for (size_t i = 0; i < c.kernels.size(); ++i)
      want.push_back(std::string(c.kernels.size() == 3 ? names[i] : "core") + ":" + c.kernels[i]);
    EXPECT_EQ(order, want);
  }

  // Clearing the padding: one fill over each fused buffer; nothing for the other layouts.
  for (const VisionAttention* a : {&fused, &roundTrip, &native}) {
    // The pattern is written anew for each layout, because the fused clear comes first and would
    // otherwise leave zeros that look like a clear by the others.
    std::memset(fused.fusedK()->contents(), 0x5A, 64);
    CommandBufferPtr cb = context().queue().makeCommandBuffer();
    a->encodeClearPadding(*cb);
    run(cb);
    EXPECT_EQ(fused.fusedK()->at<uint8_t>(0)[7], a == &fused ? 0 : 0x5A);
  }
}

TEST(VisionAttention, EveryVariantMatchesThePlainAttention) {
  // 40 rows of 16 heads of 72 (unit-RMS values, scale 1), through each variant's own passes.
  const uint32_t S = 40, H = 16, D = 72, P = 64;
  // 40 · 16 · 72 = 46080 values per tensor, stored without padding as rows of 1152.
  const size_t n = size_t(S) * H * D;
  std::vector<std::vector<float>> qkv;
  for (int i = 0; i < 3; ++i) {
    auto t = randomFloats(n, 1.0f);
    // Rounding through bf16 first gives the reference exactly the values the kernels read, so
    // input rounding does not eat into the tolerance.
    for (auto& x : t) x = bf2f(f2bf(x));
    qkv.push_back(t);
  }
  const auto ref = referenceAttention(qkv[0], qkv[1], qkv[2], S, H, D);
  const size_t width = size_t(H) * D;
  struct Case {
    VisionEnvironment env;
    bool allowFused;
  };
  const Case cases[] = {
      {kMpp, true},
      {mppWith({{"SKERROW_VISION_ATTENTION_PV80", "1"}}), true},
      {mppWith({{"SKERROW_VISION_ATTENTION_SERIAL_SOFTMAX", "1"}}), true},
      {mppWith({{"SKERROW_VISION_ATTENTION_PARALLEL_SOFTMAX", "1"}}), false},
      {mppWith({{"SKERROW_VISION_ATTENTION_PV80", "1"}}), false},
      {{}, false},
      {{{"SKERROW_VISION_ATTENTION_Q8", "1"}}, false},
      {{{"SKERROW_VISION_ATTENTION_PAD80", "1"}}, false},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& [k, v] : c.env) name += k + "=" + v + " ";
    SCOPED_TRACE(name + (c.allowFused ? "fused" : ""));
    VisionAttention a(context(), c.env, c.allowFused);
    std::vector<BufferPtr> in;
    CommandBufferPtr clear = context().queue().makeCommandBuffer();
    // Must run before the rows are stored: the fill covers the entire fused buffers, so clearing
    // later would wipe the inputs. It leaves the pad lanes and rows 40 to 63 of each head at zero.
    a.encodeClearPadding(*clear);
    run(clear);
    for (int i = 0; i < 3; ++i) {
      if (!a.usesFusedPaddedLayout()) {
        in.push_back(bf16Buffer(qkv[size_t(i)]));
        continue;
      }
      // The projections' padded store: head h of row r at (h · P + r) · 80, pad lanes zero.
      BufferPtr fusedBuffer = i == 0 ? a.fusedQ() : i == 1 ? a.fusedK() : a.fusedV();
      auto* w = fusedBuffer->at<uint16_t>(0);
      // Moves from row-major to head-major order. Head 1 of row 2 is read from 2 · 1152 + 72 =
      // 2376 and written at (64 + 2) · 80 = 5280.
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t r = 0; r < S; ++r)
          for (uint32_t d = 0; d < D; ++d) w[(size_t(h) * P + r) * 80 + d] = f2bf(qkv[size_t(i)][r * width + h * D + d]);
      in.push_back(fusedBuffer);
    }
    BufferPtr out = Buffer::allocate(n * 2);
    CommandBufferPtr cb = context().queue().makeCommandBuffer();
    // The stride has to be the P used for the store above. Passing 0 to a fused variant would
    // select the native kernel, which expects the unpadded layout.
    a.encode(*cb, in[0], in[1], in[2], out, S, H, a.usesFusedPaddedLayout() ? P : 0);
    run(cb);
    std::vector<float> got(n);
    for (size_t i = 0; i < n; ++i) got[i] = bf2f(out->at<uint16_t>(0)[i]);
    expectClose(got, ref, 0.01f);
  }
}

TEST(VisionLinearBF16, PathModeDecidesTheKernelTileAndStore) {
  using M = VisionLinearPathMode;
  using L = VisionLinearBF16;
  struct Product {
    int64_t n, k;
    bool registerPath;
  };
  struct Case {
    VisionEnvironment env;
    M mode;
    bool tensorOps;
    std::vector<Product> products;
  };
  // Each mode is tried with products on both sides of its choice. Attention takes 1152 outputs
  // from 1152 or 768 inputs, mlp takes the shapes with 4304 on either side, and all takes every
  // listed shape. In mode all no tensor-ops pipeline is held, so there is nothing to fall back to.
  const Case cases[] = {
      {{}, M::disabled, true, {{1152, 1152, false}, {4304, 1152, false}}},
      {{{"SKERROW_VISION_REGISTER_ATTENTION", "1"}}, M::attention, true,
       {{1152, 1152, true}, {1152, 768, true}, {1152, 4304, false}, {4304, 1152, false}}},
      {{{"SKERROW_VISION_REGISTER_MLP", "1"}}, M::mlp, true, {{4304, 1152, true}, {1152, 4304, true}, {1152, 1152, false}}},
      {{{"SKERROW_VISION_REGISTER_ATTENTION", "1"}, {"SKERROW_VISION_REGISTER_MLP", "1"}}, M::all, false,
       {{1152, 1152, true}, {4304, 1152, true}, {2816, 1152, true}}},
      {{{"SKERROW_VISION_REGISTER_GEMM", "1"}}, M::all, false, {{1152, 4304, true}}},
  };
  BufferPtr b = Buffer::allocate(64);
  for (const Case& c : cases) {
    std::string name;
    for (const auto& [k, v] : c.env) name += k + "=" + v + " ";
    SCOPED_TRACE(name);
    const L linear(context(), c.env);
    EXPECT_EQ(linear.registerMode(), c.mode);
    EXPECT_EQ(linear.pipeline() != nullptr, c.tensorOps);
    EXPECT_EQ(linear.registerPipeline() != nullptr, c.mode != M::disabled);
    for (const Product& p : c.products) {
      SCOPED_TRACE(std::to_string(p.n) + "x" + std::to_string(p.k));
      EXPECT_EQ(linear.supportsPaddedHeadStore(p.n, p.k), p.registerPath);
      EXPECT_EQ(linear.supportsFusedGeGLU(p.n, p.k), p.registerPath);
      CommandBufferPtr cb = context().queue().makeCommandBuffer();
      // The padded store is offered just where supportsPaddedHeadStore says yes; the tensor-ops
      // path is given none.
      const std::optional<L::PaddedHeadStore> store =
          p.registerPath ? std::optional(L::PaddedHeadStore{2560, 72, 80}) : std::nullopt;
      // The returned tile tells the caller which path was taken. The offset of 128 is given to the
      // second buffer alone, so the binding check below would catch swapped arguments.
      EXPECT_EQ(linear.encode(*cb, b, 0, b, 128, b, 0, 2560, p.n, p.k, store), p.registerPath ? L::registerTile : L::tensorOpsTile);
      ASSERT_EQ(cb->dispatches().size(), 1u);
      const RecordedDispatch& d = cb->dispatches()[0];
      EXPECT_EQ(d.bindings.buffers[1].offset, 128u);
      EXPECT_EQ(boundValue<uint32_t>(d, 3), 2560u);
      if (p.registerPath) {
        EXPECT_EQ(d.pipeline->name(), "skw_vision_register_gemm");
        // Tiles are 128 outputs by 64 rows here: 1152 gives 9 groups across, 4304 gives 34 with
        // the last one partial, and 2560 rows give 40 down.
        EXPECT_EQ(d.groups, (Size3{uint32_t((p.n + 127) / 128), 40, 1}));
        EXPECT_EQ(d.threadsPerGroup.x, 256u);
        const auto r = boundValue<kern::vision::PaddedStoreRecord>(d, 6);
        EXPECT_EQ(r.rowStride, 2560u);
        EXPECT_EQ(r.headDim, 72u);
        EXPECT_EQ(r.paddedHeadDim, 80u);
      } else {
        EXPECT_EQ(d.pipeline->name(), "mpp_vision_linear_bf16");
        // The output tile is 32 on this path, so 1152 gives 36 groups and 4304 gives 135; the row
        // tile is still 64.
        EXPECT_EQ(d.groups, (Size3{uint32_t((p.n + 31) / 32), 40, 1}));
        EXPECT_EQ(d.threadsPerGroup.x, 128u);
      }
    }
  }
  // The GeGLU form, and a plain store's all-zero record.
  const L linear(context(), {{"SKERROW_VISION_REGISTER_GEMM", "1"}});
  CommandBufferPtr cb = context().queue().makeCommandBuffer();
  // The final argument selects the GeGLU pipeline; the call after it leaves the argument out and
  // so records the plain product.
  linear.encode(*cb, b, 0, b, 0, b, 0, 64, 4304, 1152, std::nullopt, true);
  linear.encode(*cb, b, 0, b, 0, b, 0, 64, 4304, 1152);
  ASSERT_EQ(cb->dispatches().size(), 2u);
  EXPECT_EQ(cb->dispatches()[0].pipeline->name(), "skw_vision_register_gemm_geglu");
  const auto zero = boundValue<kern::vision::PaddedStoreRecord>(cb->dispatches()[1], 6);
  EXPECT_EQ(zero.rowStride + zero.headDim + zero.paddedHeadDim, 0u);

  // A GEMM kernel library file cannot be loaded here.
  try {
    L refused(context(), {{"SKERROW_VISION_MLX_GEMM_METALLIB", "/nowhere/kernels.metallib"}});
    ADD_FAILURE() << "a kernel library file was accepted";
  } catch (const MetalError& e) {
    EXPECT_EQ(e.kind(), MetalError::Kind::libraryCompileFailed);
  }
  // The library GEMM's record and grid at the tower's shapes.
  const L::GEMMParams g(2560, 1152, 1152);
  // 1152 / 128 = 9 and 2560 / 64 = 40, the same tiles as the register path at this shape.
  EXPECT_EQ(g.tiles_n, 9);
  EXPECT_EQ(g.tiles_m, 40);
  EXPECT_EQ(g.gemm_k_iterations_aligned, 4);
  // One whole output matrix in elements: 2560 · 1152.
  EXPECT_EQ(g.batch_stride_d, 2949120);
  EXPECT_EQ(g.swizzle_log, 2);
  // The swizzle regroups the tiles by 2² = 4: 9 · 4 = 36 across and 40 / 4 = 10 down, still 360
  // groups in total.
  EXPECT_EQ(g.grid(), (Size3{36, 10, 1}));
  // The key depends on the order of the two sizes, not just on their product: 1152x4304 gives 2
  // while 4304x1152 gives 0.
  for (auto [n, k, key] : {std::tuple{1152, 1152, 2}, {4304, 1152, 0}, {1152, 4304, 2}, {2816, 1152, 2}, {1152, 768, 3}})
    EXPECT_EQ(L::GEMMParams::key(n, k), key) << n << "x" << k;
}

} // namespace
} // namespace skerrow

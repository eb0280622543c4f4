// The vision runtime's kernel switches and their defaulting, its records (wall breakdown, stage
// profile, attention variant names) and the scratch of one encode.
#include <gtest/gtest.h>

#include "Compute/MetalContext.h"
#include "Compute/MetalError.h"
#include "Skerrow/Vision/VisionKernelSwitches.h"
#include "Skerrow/Vision/VisionRuntimeError.h"
#include "Skerrow/Vision/VisionRuntimeRecords.h"
#include "Skerrow/Vision/VisionScratch.h"

#include <cstring>

namespace skerrow {
namespace {

TEST(VisionKernelSwitches, ResolutionAddsTheDefaultsOnlyWhereNoFamilyMemberIsPresent) {
  const std::string mpp = "SKERROW_VISION_ATTENTION_MPP", gemm = "SKERROW_VISION_REGISTER_GEMM";
  // addsMpp and addsGemm say whether resolution must insert that key when the input does not have
  // it. The two families are independent: an attention switch blocks the first default and leaves
  // the second in place, while the baseline switch set to "1" blocks both.
  struct Case {
    VisionEnvironment in;
    bool addsMpp, addsGemm;
  };
  const Case cases[] = {
      {{}, true, true},
      {{{"SKERROW_VISION_BASELINE_KERNELS", "1"}}, false, false},
      {{{"SKERROW_VISION_BASELINE_KERNELS", "true"}}, true, true},  // only "1" is on
      {{{"SKERROW_VISION_ATTENTION_Q8", ""}}, false, true},          // presence counts, any value
      {{{"SKERROW_VISION_ATTENTION_Q16", "0"}}, false, true},
      {{{"SKERROW_VISION_REGISTER_MLP", "0"}}, true, false},
      // A kernel library file is set aside, so the defaults apply as without it.
      {{{"SKERROW_VISION_MLX_GEMM_METALLIB", "/x"}}, true, true},
      {{{"SKERROW_VISION_MLX_METALLIB", "/x"}}, true, true},
  };
  for (const Case& c : cases) {
    const VisionEnvironment out = visionResolvedKernelEnvironment(c.in);
    EXPECT_EQ(out.count(mpp) && !c.in.count(mpp), c.addsMpp);
    EXPECT_EQ(out.count(gemm) && !c.in.count(gemm), c.addsGemm);
    // Keys that name a kernel library are exempt, because resolution need not carry them over.
    for (const auto& [k, v] : c.in)
      if (!std::string(k).ends_with("_METALLIB")) EXPECT_EQ(out.at(k), v) << "a given key is kept";
    EXPECT_EQ(visionResolvedKernelEnvironment(out), out) << "resolving twice changes nothing";
  }
}

TEST(VisionKernelSwitches, VariantAndPathModeFollowTheSwitches) {
  using V = VisionAttentionVariant;
  using M = VisionLinearPathMode;
  // Each environment goes to VisionKernelSwitches::from as it stands. The empty one gives
  // native72Q16 with the register path disabled, while the resolved empty one gives mppTensorOps72
  // and all, so the defaults come from the resolution step and not from the parser. Where PAD80
  // and MPP are both on, PAD80 wins.
  struct Case {
    VisionEnvironment env;
    V variant;
    M mode;
  };
  const Case cases[] = {
      {{}, V::native72Q16, M::disabled},
      {visionResolvedKernelEnvironment({}), V::mppTensorOps72, M::all},
      {{{"SKERROW_VISION_ATTENTION_MPP", "true"}}, V::native72Q16, M::disabled},
      {{{"SKERROW_VISION_ATTENTION_Q8", "1"}}, V::native72, M::disabled},
      {{{"SKERROW_VISION_ATTENTION_Q8", "2"}}, V::native72Q16, M::disabled},
      {{{"SKERROW_VISION_ATTENTION_PAD80", "1"}, {"SKERROW_VISION_ATTENTION_MPP", "1"}}, V::mlxPadded80, M::disabled},
      {{{"SKERROW_VISION_REGISTER_ATTENTION", "1"}}, V::native72Q16, M::attention},
      {{{"SKERROW_VISION_REGISTER_ATTENTION", "1"}, {"SKERROW_VISION_REGISTER_MLP", "1"}}, V::native72Q16, M::all},
      {{{"SKERROW_VISION_REGISTER_MLP", "1"}}, V::native72Q16, M::mlp},
  };
  for (const Case& c : cases) {
    const VisionKernelSwitches s = VisionKernelSwitches::from(c.env);
    EXPECT_EQ(s.attentionVariant, c.variant);
    EXPECT_EQ(s.registerMode, c.mode);
  }
  VisionKernelSwitches s;
  // The mode decides by the pair of widths: attention mode admits 1152 by 768 but not 4304 by
  // 1152, and mlp mode admits 4304 on either side but not the 1152 square.
  s.registerMode = M::attention;
  EXPECT_TRUE(s.registerAdmits(1152, 1152));
  EXPECT_TRUE(s.registerAdmits(1152, 768));
  EXPECT_FALSE(s.registerAdmits(4304, 1152));
  s.registerMode = M::mlp;
  EXPECT_TRUE(s.registerAdmits(4304, 1152));
  EXPECT_TRUE(s.registerAdmits(1152, 4304));
  EXPECT_FALSE(s.registerAdmits(1152, 1152));

  EXPECT_TRUE(VisionKernelSwitches::from({{"SKERROW_VISION_SPLIT_GEGLU", "0"}}).fusesGeGLU) << "only 1 splits";
  EXPECT_FALSE(VisionKernelSwitches::from({{"SKERROW_VISION_SPLIT_GEGLU", "1"}}).fusesGeGLU);
  EXPECT_TRUE(VisionKernelSwitches::from({{"SKERROW_VISION_STAGE_PROFILE", "1"}}).splitsStagesForProfile);
  // The value is compared exactly, without trimming, so a leading space leaves the switch off.
  EXPECT_FALSE(VisionKernelSwitches::from({{"SKERROW_VISION_STAGE_PROFILE", " 1"}}).splitsStagesForProfile);
  // A switch naming a kernel library file is ignored: the other switches decide.
  for (const char* name : {"SKERROW_VISION_MLX_METALLIB", "SKERROW_VISION_MLX_GEMM_METALLIB"}) {
    const VisionKernelSwitches ignored =
        VisionKernelSwitches::from({{name, "/nowhere/mlx.metallib"}, {"SKERROW_VISION_ATTENTION_Q8", "1"}});
    EXPECT_EQ(ignored.attentionVariant, V::native72) << name;
    EXPECT_EQ(ignored.registerMode, M::disabled) << name;
  }
}

TEST(VisionRuntimeRecords, DerivedTimesAndNames) {
  // Encode time is what remains of the total after the three measured parts: 100 - 10 - 20 - 30 =
  // 40.
  VisionWallBreakdown w{10, 20, 30, 100};
  EXPECT_EQ(w.encodeNanoseconds(), 40u);
  // The parts now add up to at least 120 of 100, so the remainder is clamped to 0 instead of going
  // below it.
  w.gpuWaitNanoseconds = 90;  // waits and mappings beyond the total
  EXPECT_EQ(w.encodeNanoseconds(), 0u);
  EXPECT_EQ(VisionWallBreakdown::unmeasured(), VisionWallBreakdown{});

  VisionStageProfile p;
  // Each summed field has its own decimal digit, so a field left out or counted twice shows in the
  // total. Adding the attention core time again would give 11121.
  p.patchPositionNanoseconds = 1, p.attentionNanoseconds = 10, p.attentionCoreNanoseconds = 10;
  p.linearNanoseconds = 100, p.elementwiseNanoseconds = 1000, p.poolProjectorNanoseconds = 10000;
  EXPECT_EQ(p.totalNanoseconds(), 11111u) << "the phase split is not added again";

  for (auto v : {VisionAttentionVariant::native72, VisionAttentionVariant::native72Q16,
                 VisionAttentionVariant::mppTensorOps72, VisionAttentionVariant::mlxPadded80,
                 VisionAttentionVariant::mlxSteel80})
    EXPECT_EQ(visionAttentionVariantNamed(visionAttentionVariantName(v)), v);
  EXPECT_EQ(visionAttentionVariantName(VisionAttentionVariant::mppTensorOps72), "mppTensorOps72");
  // A name has to match in full; a shortened one gives an empty result.
  EXPECT_FALSE(visionAttentionVariantNamed("mpp"));
}

TEST(VisionScratch, SizesFollowThePaddedRowsAndTheLayout) {
  MetalContext context;
  const Device& device = *context.device();
  const VisionConfig c;
  // Rows round up to a multiple of 64, so 65 becomes 128 and 2520 becomes 2560. Without the
  // optional buffers the size is 19360 bytes per padded row plus 128 that do not grow: 64 × 19360
  // + 128 = 1239168. That is why 128 rows take 128 bytes less than twice as much.
  struct Case {
    int64_t rows;
    bool kv, up;
    int64_t padded, bytes;
  };
  const Case cases[] = {
      {1, false, false, 64, 1239168},     {2520, false, false, 2560, 49561728},
      {1, true, true, 64, 2085120},       {2520, true, true, 2560, 83394816},
      {64, false, false, 64, 1239168},    {65, false, false, 128, 2 * 1239168 - 128},
  };
  for (const Case& k : cases) {
    VisionScratch s(device, k.rows, c, k.kv, k.up);
    EXPECT_EQ(s.paddedRows(), k.padded) << k.rows;
    EXPECT_EQ(s.allocatedBytes(), k.bytes) << k.rows;
    // A buffer that was not requested is a null pointer, so callers must know the layout before
    // using these accessors.
    EXPECT_EQ(bool(s.k()), k.kv);
    EXPECT_EQ(bool(s.v()), k.kv);
    EXPECT_EQ(bool(s.up()), k.up);
  }
}

TEST(VisionScratch, ClearZeroesOnlyThePaddingRowsOfTheProductInputs) {
  MetalContext context;
  VisionConfig c;
  c.hiddenSize = 8;
  c.intermediateSize = 4;
  c.patchDimension = 4;
  VisionScratch s(*context.device(), 10, c, true, true);  // 64 padded rows
  // A nonzero pattern in every byte makes a cleared byte distinguishable from one that was left
  // alone.
  for (const BufferPtr* b : {&s.hiddenA(), &s.hiddenB(), &s.attention()}) std::memset((*b)->contents(), 0x5A, (*b)->length());
  auto cb = context.queue().makeCommandBuffer();
  s.encodeClear(*cb);
  cb->commit();
  // The contents may be read back only after the GPU has finished, and the error check keeps a
  // failed run from being judged by its bytes.
  cb->waitUntilCompleted();
  checkCommandBufferError(*cb);
  // 10 real rows of 8 two-byte values give 160 bytes: byte 159 must keep the pattern, and zeros
  // must start at byte 160.
  const size_t realBytes = 10 * 8 * 2;
  for (const BufferPtr* b : {&s.hiddenB(), &s.attention()}) {
    const auto* p = (*b)->at<uint8_t>(0);
    EXPECT_EQ(p[realBytes - 1], 0x5A);
    for (size_t i = realBytes; i < (*b)->length(); ++i) ASSERT_EQ(p[i], 0) << i;
  }
  EXPECT_EQ(s.hiddenA()->at<uint8_t>(0)[s.hiddenA()->length() - 1], 0x5A) << "the residual stream is left alone";
}

} // namespace
} // namespace skerrow

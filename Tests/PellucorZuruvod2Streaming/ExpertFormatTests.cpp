/*
 * Builds zero-filled projections from shapes and dtypes and checks which quantized layout detect
 * reads from them, or that it returns nothing. Bits follow from the packed words and group size
 * from the group count: at width 64, 8 words give 8 * 32 / 64 = 4 bits and 4 groups give 16 inputs
 * each. The checks after the table cover a wrong weight dtype, width and path.
 */
#include "PellucorZuruvod2/Zuruvod2ExpertFormat.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>

namespace {

using namespace pellucor;
using namespace tensor;

std::map<std::string, Array> projection(int64_t packed, int64_t groups, bool biases, bool global,
                                        Dtype weightType = uint32) {
  std::map<std::string, Array> w;
  w["p.weight"] = zeros({2, 4, packed}, weightType);
  // The biases flag also picks the dtype of the scales, so one switch moves a case between affine
  // and the bias-free formats.
  w["p.scales"] = zeros({2, 4, groups}, biases ? bfloat16 : uint8);
  if (biases) w["p.biases"] = zeros({2, 4, groups}, bfloat16);
  if (global) w["p.global_scale"] = ones({2});
  return w;
}

TEST(Zuruvod2ExpertFormat, DetectsTheFourLayouts) {
  using M = QuantizationMode;
  struct Case {
    const char* name;
    int64_t packed, groups;
    bool biases, global;
    std::optional<Zuruvod2ExpertFormat> want;
  };
  // Input width 64 throughout.
  const Case cases[] = {
      {"affine 3-bit", 6, 2, true, false, Zuruvod2ExpertFormat{M::affine, 3, 32, false}},
      {"3-bit without biases", 6, 2, false, false, std::nullopt},
      {"8-bit group 16", 16, 4, false, false, std::nullopt},
      {"nvfp4", 8, 4, false, false, Zuruvod2ExpertFormat{M::nvfp4, 4, 16, false}},
      {"nvfp4 with global scale", 8, 4, false, true, Zuruvod2ExpertFormat{M::nvfp4, 4, 16, true}},
      {"mxfp4", 8, 2, false, false, Zuruvod2ExpertFormat{M::mxfp4, 4, 32, false}},
      {"mxfp8", 16, 2, false, false, Zuruvod2ExpertFormat{M::mxfp8, 8, 32, false}},
      {"more groups than inputs", 8, 65, true, false, std::nullopt},
      {"affine 16-bit", 32, 2, true, false, Zuruvod2ExpertFormat{M::affine, 16, 32, false}},
      {"16-bit without biases", 32, 2, false, false, std::nullopt},
      {"under a bit a weight", 1, 2, true, false, std::nullopt},
  };
  // An empty want means refusal: one word over 64 inputs is half a bit a weight.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Zuruvod2ExpertFormat::detect("p", projection(c.packed, c.groups, c.biases, c.global), 64),
              c.want);
  }
  EXPECT_FALSE(Zuruvod2ExpertFormat::detect("p", projection(8, 4, false, false, float32), 64));
  EXPECT_FALSE(Zuruvod2ExpertFormat::detect("p", projection(8, 4, false, false), 0));
  EXPECT_FALSE(Zuruvod2ExpertFormat::detect("q", projection(8, 4, false, false), 64));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_NE((Zuruvod2ExpertFormat{M::nvfp4, 4, 16, false}), (Zuruvod2ExpertFormat{M::nvfp4, 4, 16, true}));
}

} // namespace

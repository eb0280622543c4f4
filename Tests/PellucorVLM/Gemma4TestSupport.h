#pragma once
// A check the Gemma 4 test suites share (the vision-language model and the unified one).
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace pellucor::testing {

/// The token rows a Gemma 4 model 48 wide embeds (`embed` of the ids) from its embedding table
/// `table` (made bfloat16 here) are the table's rows times √48 rounded to bfloat16 (6.9375, not
/// 6.928), as the published scaled embedding multiplies them.
inline void expectGemma4TokenRowsScaledInTheirDtype(tensor::Array& table,
                                                     const std::function<tensor::Array(const tensor::Array&)>& embed) {
  tensor::random::seed(5);
  table = tensor::asType(tensor::random::normal(table.shape()), tensor::bfloat16);
  const tensor::Array ids(std::vector<std::int32_t>{2, 17, 40, 9}, {1, 4});
  const tensor::Array got = embed(ids);
  const tensor::Array expected = tensor::multiply(tensor::take(table, tensor::reshape(ids, {-1}), 0),
                                                  tensor::Array(std::sqrt(48.0f), tensor::bfloat16));
  ASSERT_EQ(got.dtype(), tensor::bfloat16);
  EXPECT_EQ(tensor::reshape(got, {-1}).asType(tensor::float32).toVector<float>(),
            tensor::reshape(expected, {-1}).asType(tensor::float32).toVector<float>());
}

} // namespace pellucor::testing

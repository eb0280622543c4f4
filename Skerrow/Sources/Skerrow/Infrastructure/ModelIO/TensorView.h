#pragma once
// One tensor (and its affine scales and biases, when it has them) inside one device buffer.
#include <array>
#include <cstdint>

#include "Compute/Buffer.h"

namespace skerrow {

struct TensorView {
  BufferPtr buffer;
  uint64_t offset = 0, length = 0;
  uint64_t scaleOffset = 0, scaleLength = 0;
  uint64_t biasOffset = 0, biasLength = 0;
  std::array<uint32_t, 4> shape{};
  uint8_t dtype = 0;
  /// A 4-bit matrix whose codes, scales and biases were converted at load into the tensor
  /// library's row blocks of the same bytes, from `offset` on: the three arrays are not there.
  bool rowBlocks = false;

  /// Host address of the weights (the buffer is host memory on this platform).
  const uint8_t* data() const { return static_cast<const uint8_t*>(buffer->contents()) + offset; }
  bool operator==(const TensorView&) const = default;
};

}  // namespace skerrow

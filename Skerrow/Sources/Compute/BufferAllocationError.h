#pragma once
// A scratch buffer of a kernel wrapper could not be allocated. The text is the one the model
// loader uses for the same failure, so the user sees one message for it.
#include <stdexcept>

namespace skerrow {

class BufferAllocationError : public std::runtime_error {
public:
  BufferAllocationError() : std::runtime_error("the compute device could not make a buffer over the model's memory") {}
};

} // namespace skerrow

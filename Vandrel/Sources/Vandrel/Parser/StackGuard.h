#pragma once

#include <cstdint>

namespace vandrel {

/// The lowest address of the calling thread's stack (0 when unknown).
uintptr_t currentThreadStackLow();

/// The current frame's address, for comparing against a stack floor.
inline uintptr_t approximateStackPointer() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

} // namespace vandrel

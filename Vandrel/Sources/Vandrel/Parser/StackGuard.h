#pragma once

#include <cstdint>

namespace vandrel {

/// The lowest address of the calling thread's stack (0 when unknown).
uintptr_t currentThreadStackLow();

/// The address of a local of the caller's frame, for comparing against a stack floor.
inline uintptr_t approximateStackPointer() {
    volatile char marker = 0;
    return reinterpret_cast<uintptr_t>(&marker);
}

} // namespace vandrel

#pragma once

#include <cstdint>

namespace vandrel {

/// The parsing mode, and the two halves of the symbol table.
enum class Mode : uint8_t { math, text };

} // namespace vandrel

#pragma once

#include "VandrelRender/Rasterizer.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vandrel::FastPNGEncoder {

/// A PNG file (RGBA, 8 bits, no row filtering, zlib level 1, one data chunk) of a premultiplied
/// bitmap; absent for an empty bitmap or when compression fails.
std::optional<std::vector<uint8_t>> png(const Bitmap& bitmap);

} // namespace vandrel::FastPNGEncoder

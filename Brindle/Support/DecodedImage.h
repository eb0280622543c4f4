#pragma once

// A decoded bitmap: 8-bit RGBA, straight (not premultiplied) alpha, rows top to bottom.

#include <cstdint>
#include <vector>

namespace brindle {

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba; ///< width * height * 4 bytes
};

} // namespace brindle

/*
 * Turns a premultiplied RGBA bitmap into a complete PNG held in memory. The rows are first
 * rewritten with straight alpha, then deflated in a single zlib call, and the result is wrapped in
 * chunks that each carry their own length and checksum.
 */
#include "VandrelRender/FastPNGEncoder.h"

#include <zlib.h>

#include <cmath>
#include <string_view>

namespace vandrel::FastPNGEncoder {
namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24)); out.push_back(uint8_t(v >> 16)); out.push_back(uint8_t(v >> 8)); out.push_back(uint8_t(v));
}

// zlib's crc32 takes a uInt length, so a long buffer goes in pieces of at most 1 GiB; feeding the
// previous value back in continues the same checksum.
uLong crc32Chained(uLong crc, const uint8_t* data, size_t n) {
    while (n > 0) {
        uInt part = uInt(std::min<size_t>(n, 1u << 30));
        crc = crc32(crc, data, part);
        data += part;
        n -= part;
    }
    return crc;
}

void appendChunk(std::string_view type, const uint8_t* payload, size_t n, std::vector<uint8_t>& out) {
    put32(out, uint32_t(n));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), payload, payload + n);
    // The checksum covers the four type bytes and the payload, but not the length field.
    uLong crc = crc32Chained(crc32(0, nullptr, 0), reinterpret_cast<const uint8_t*>(type.data()), 4);
    crc = crc32Chained(crc, payload, n);
    put32(out, uint32_t(crc));
}

} // namespace

std::optional<std::vector<uint8_t>> png(const Bitmap& bitmap) {
    const size_t w = size_t(std::max(0, bitmap.width)), h = size_t(std::max(0, bitmap.height));
    if (w == 0 || h == 0 || bitmap.pixels.size() < w * h * 4) return std::nullopt;
    // One filter byte precedes the pixels of a row: a row 2 pixels wide takes 9 bytes.
    const size_t r = 4 * w + 1;
    std::vector<uint8_t> raw(h * r);
    for (size_t y = 0; y < h; ++y) {
        uint8_t* dst = raw.data() + y * r;
        dst[0] = 0;
        const uint8_t* src = bitmap.pixels.data() + y * w * 4;
        for (size_t x = 0; x < w; ++x) {
            const uint8_t* p = src + x * 4;
            uint8_t* q = dst + 1 + x * 4;
            uint8_t a = p[3];
            if (a == 0) {
                q[0] = q[1] = q[2] = q[3] = 0;
            } else if (a == 255) {
                q[0] = p[0]; q[1] = p[1]; q[2] = p[2]; q[3] = 255;
            } else {
                // PNG stores colours not multiplied by alpha, so the multiplication is undone: 64
                // at alpha 128 becomes 128. The cap holds a colour larger than its alpha at 255.
                for (int c = 0; c < 3; ++c) q[c] = uint8_t(std::min(255L, std::lround(p[c] * 255.0 / a)));
                q[3] = a;
            }
        }
    }
    const size_t n = raw.size();
    uLongf capacity = uLongf(std::max<size_t>(n + n / 1000 + 64, compressBound(uLong(n))));
    std::vector<uint8_t> z(capacity);
    // `capacity` goes in as the buffer's size and comes back as the bytes written, which the
    // resize below relies on.
    if (compress2(z.data(), &capacity, raw.data(), uLong(n), 1) != Z_OK || capacity == 0) return std::nullopt;
    z.resize(capacity);
    std::vector<uint8_t> out;
    out.reserve(z.size() + 128);
    static constexpr uint8_t kSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    out.insert(out.end(), kSignature, kSignature + 8);
    uint8_t ihdr[13] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 24), uint8_t(h >> 16),
                        uint8_t(h >> 8), uint8_t(h), 8, 6, 0, 0, 0};
    appendChunk("IHDR", ihdr, 13, out);
    appendChunk("IDAT", z.data(), z.size(), out);
    appendChunk("IEND", nullptr, 0, out);
    return out;
}

} // namespace vandrel::FastPNGEncoder

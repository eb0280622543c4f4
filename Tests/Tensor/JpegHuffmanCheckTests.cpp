// The Huffman-table walk that guards the image decoder: oversized tables are found wherever the
// decoder would read them (before the frame, between progressive scans), and bytes that only look
// like a table inside other segments or scan data are not mistaken for one.
#include "Tensor/io/JpegHuffmanCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes segment(uint8_t marker, const Bytes& body) {
    const size_t length = body.size() + 2;
    Bytes out{0xFF, marker, uint8_t(length >> 8), uint8_t(length & 0xFF)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One table of `symbols` symbols: counts spread over the 16 code lengths, then the symbols.
Bytes table(int symbols) {
    Bytes out{0x00};
    int left = symbols;
    for (int i = 0; i < 16; ++i) {
        const int count = i < 15 ? std::min(left, 255) : left;
        out.push_back(uint8_t(count));
        left -= count;
    }
    out.insert(out.end(), size_t(symbols), 0x07);
    return out;
}

Bytes jpeg(const std::vector<Bytes>& parts) {
    Bytes out{0xFF, 0xD8};
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

bool fits(const Bytes& b) { return tensor::jpegHuffmanTablesFit(b.data(), b.size()); }

TEST(JpegHuffmanCheck, FindsOversizedTablesWhereTheDecoderReadsThem) {
    const Bytes scanData{0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56}; // stuffed zero and a restart
    const Bytes sos = segment(0xDA, {0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
    Bytes twoTables = table(200);
    const Bytes second = table(57);
    twoTables.insert(twoTables.end(), second.begin(), second.end());
    struct Case {
        const char* name;
        Bytes data;
        bool fits;
    } cases[] = {
        {"not a JPEG", Bytes{'G', 'I', 'F', '8', '9', 'a'}, true},
        {"empty", Bytes{}, true},
        {"256 symbols", jpeg({segment(0xC4, table(256))}), true},
        {"257 symbols", jpeg({segment(0xC4, table(257))}), false},
        {"two tables in one segment, each within 256", jpeg({segment(0xC4, twoTables)}), true},
        {"table declared past the segment", jpeg({segment(0xC4, table(10)), {0xFF, 0xC4, 0x00, 0x05, 0x00}}), false},
        {"table-like bytes inside an APP segment",
         jpeg({segment(0xE1, {0xFF, 0xC4, 0x00, 0x20, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}), segment(0xC4, table(12))}), true},
        {"oversized table between progressive scans",
         jpeg({segment(0xC4, table(12)), sos, scanData, segment(0xC4, table(300)), sos, scanData}), false},
        {"fill bytes before the marker", jpeg({{0xFF, 0xFF}, segment(0xC4, table(400))}), false},
        {"fill bytes before the start of the image", [] {
             Bytes b = jpeg({segment(0xC4, table(651))});
             b.insert(b.begin(), {0xFF, 0xFF});
             return b;
         }(), false},
        {"cut inside the counts", Bytes{0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x40, 0x00, 0x10, 0x10}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(fits(c.data), c.fits) << c.name;
}

TEST(JpegHuffmanCheck, ReadsThroughAWindowAcrossLargeSegments) {
    // A table behind an APP segment longer than the reader's window, read in small pieces.
    Bytes app(60000, 0xAB);
    const Bytes data = jpeg({segment(0xE2, app), segment(0xE2, app), segment(0xC4, table(300))});
    size_t calls = 0;
    const bool ok = tensor::jpegHuffmanTablesFit([&](uint8_t* into, int64_t offset, size_t size) -> size_t {
        ++calls;
        if (uint64_t(offset) >= data.size()) return 0;
        const size_t take = std::min<size_t>({size, 1000, data.size() - size_t(offset)});
        std::copy(data.begin() + offset, data.begin() + offset + int64_t(take), into);
        return take;
    });
    EXPECT_FALSE(ok);
    EXPECT_GT(calls, 1u);
}

} // namespace

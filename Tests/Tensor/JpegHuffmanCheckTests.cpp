// The Huffman-table walk that guards the image decoder: oversized tables are found wherever the
// decoder would read them (before the frame, between progressive scans), bytes that only look
// like a table inside other segments or scan data are not mistaken for one, and a scan that
// decodes with a table never defined before it is refused.
#include "Tensor/io/JpegHuffmanCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <string>
#include <utility>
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
// `slot` is the class (high nibble: 0 DC, 1 AC) and the slot (low nibble).
Bytes table(int symbols, uint8_t slot = 0x00) {
    Bytes out{slot};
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

TEST(JpegHuffmanCheck, ScansUseOnlyTablesDefinedBeforeThem) {
    // One 1×1 component; a scan of it with DC table d and AC table a over the band [ss, se].
    const auto frame = [](uint8_t marker) { return segment(marker, {0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00}); };
    const auto scan = [](uint8_t d, uint8_t a, uint8_t ss, uint8_t se, uint8_t approx) {
        return segment(0xDA, {0x01, 0x01, uint8_t(d << 4 | a), ss, se, approx});
    };
    const Bytes data{0x12, 0x34};
    const Bytes dc0 = segment(0xC4, table(12, 0x00)), ac0 = segment(0xC4, table(12, 0x10));
    const Bytes ac1 = segment(0xC4, table(12, 0x11));
    struct Case {
        const char* name;
        Bytes data;
        bool fits;
    } cases[] = {
        {"sequential, both tables", jpeg({dc0, ac0, frame(0xC0), scan(0, 0, 0, 63, 0), data}), true},
        {"sequential, no AC table", jpeg({dc0, frame(0xC0), scan(0, 0, 0, 63, 0), data}), false},
        {"sequential, the other DC slot", jpeg({dc0, ac0, frame(0xC1), scan(1, 0, 0, 63, 0), data}), false},
        {"table defined after the scan", jpeg({dc0, frame(0xC0), scan(0, 0, 0, 63, 0), data, ac0}), false},
        {"progressive DC scan needs no AC table", jpeg({dc0, frame(0xC2), scan(0, 0, 0, 0, 0x01), data}), true},
        {"progressive DC refinement needs no table", jpeg({frame(0xC2), scan(2, 3, 0, 0, 0x10), data}), true},
        {"progressive AC scan, its table defined", jpeg({dc0, frame(0xC2), scan(0, 0, 0, 0, 0), data, ac1,
                                                         scan(0, 1, 1, 63, 0), data}), true},
        {"progressive AC scan, undefined table", jpeg({dc0, ac0, frame(0xC2), scan(0, 1, 1, 63, 0), data}), false},
        {"scan before any frame (the decoder refuses it)", jpeg({scan(0, 0, 0, 63, 0), data}), true},
    };
    for (const Case& c : cases) EXPECT_EQ(fits(c.data), c.fits) << c.name;
}

// A PNG of the given chunks: each a type and a body, or a declared length of its own.
Bytes png(const std::vector<std::pair<std::string, Bytes>>& chunks, int64_t idatLength = -1) {
    Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const auto& [type, body] : chunks) {
        const uint32_t n = type == "IDAT" && idatLength >= 0 ? uint32_t(idatLength) : uint32_t(body.size());
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), type.begin(), type.end());
        out.insert(out.end(), body.begin(), body.end());
        out.insert(out.end(), 4, 0x00); // checksum
    }
    return out;
}

TEST(JpegHuffmanCheck, PngDataChunksHoldWhatTheyDeclare) {
    const Bytes ihdr{0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0}, data(40, 0x55);
    struct Case {
        const char* name;
        Bytes data;
        bool fits;
    } cases[] = {
        {"whole", png({{"IHDR", ihdr}, {"IDAT", data}, {"IEND", {}}}), true},
        {"data chunk declaring two gigabytes", png({{"IHDR", ihdr}, {"IDAT", data}, {"IEND", {}}}, 0x7FFFFF00), false},
        {"data chunk one byte longer than the file", [&] {
             Bytes b = png({{"IHDR", ihdr}, {"IDAT", data}}, 0);
             const uint32_t n = uint32_t(data.size() + 4 + 1); // its data and checksum, and one more
             std::copy_n(Bytes{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}.begin(), 4,
                         b.begin() + 8 + 25);
             return b;
         }(), false},
        {"other chunk declaring more than the file (skipped by the decoder)",
         png({{"IHDR", ihdr}, {"tEXt", Bytes(4, 'a')}, {"IEND", {}}}), true},
        {"anything after the end chunk", [&] {
             Bytes b = png({{"IHDR", ihdr}, {"IEND", {}}});
             const Bytes after = png({{"IDAT", data}}, 0x7FFFFF00);
             b.insert(b.end(), after.begin() + 8, after.end());
             return b;
         }(), true},
        {"cut inside a chunk's head", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0}, true},
        {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a'}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tensor::pngDataChunksFit(c.data.data(), c.data.size()), c.fits) << c.name;
        EXPECT_EQ(tensor::imageDecoderInputFits(c.data.data(), c.data.size()), c.fits) << c.name;
    }
    // The combined check refuses what either one refuses.
    const Bytes badJpeg = jpeg({segment(0xC4, table(257))});
    EXPECT_FALSE(tensor::imageDecoderInputFits(badJpeg.data(), badJpeg.size()));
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

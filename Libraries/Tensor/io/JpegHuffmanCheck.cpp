#include "Tensor/io/JpegHuffmanCheck.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tensor {

namespace {

// Sequential reads through a window, so a file is walked without being held whole.
class Cursor {
public:
    explicit Cursor(const ByteReader& read) : read_(read), window_(1 << 16) {}

    // The next byte, or -1 at the end.
    int next() {
        if (at_ == filled_ && !refill()) return -1;
        return window_[at_++];
    }
    void skip(int64_t n) {
        const int64_t inWindow = std::min<int64_t>(n, int64_t(filled_ - at_));
        at_ += size_t(inWindow);
        n -= inWindow;
        if (n > 0) {
            base_ += int64_t(filled_) + n;
            at_ = filled_ = 0;
        }
    }
private:
    bool refill() {
        base_ += int64_t(filled_);
        at_ = 0;
        filled_ = read_(window_.data(), base_, window_.size());
        return filled_ > 0;
    }
    const ByteReader& read_;
    std::vector<uint8_t> window_;
    int64_t base_ = 0;
    size_t at_ = 0, filled_ = 0;
};

int read16(Cursor& c) {
    const int hi = c.next(), lo = c.next();
    return hi < 0 || lo < 0 ? -1 : (hi << 8) | lo;
}

// The tables defined so far, by class (0 DC, 1 AC) and slot (0..3): the decoder allocates its
// tables without clearing them, so a scan that uses one no segment defined reads whatever memory
// held before (an index past its symbol array).
using Defined = bool[2][4];

// One define-Huffman-table segment after its length field.
bool tablesFit(Cursor& c, int64_t remaining, Defined& defined) {
    while (remaining > 0) {
        const int slot = c.next(); // table class and slot
        if (slot < 0) return false;
        int symbols = 0;
        for (int i = 0; i < 16; ++i) {
            const int count = c.next();
            if (count < 0) return false;
            symbols += count;
        }
        if (symbols > 256) return false;
        remaining -= 17 + symbols;
        if (remaining < 0) return false;
        if ((slot >> 4) <= 1 && (slot & 15) <= 3) defined[slot >> 4][slot & 15] = true;
        c.skip(symbols);
    }
    return true;
}

// A start-of-scan segment after its length field: whether every table the scan decodes with is
// defined. `frame` is the start-of-frame marker seen (0 before any): sequential scans use both
// tables of each component, progressive ones the DC table in a first DC scan and the AC table in
// an AC scan. References the decoder refuses (a slot past 3, no frame) are left to it.
bool scanTablesDefined(Cursor& c, int64_t length, int frame, const Defined& defined) {
    const int count = c.next();
    if (count < 0) return true;
    std::vector<int> tables;
    for (int i = 0; i < count && 1 + 2 * (i + 1) <= length; ++i) {
        c.next(); // component id
        const int t = c.next();
        if (t < 0) return true;
        tables.push_back(t);
    }
    int64_t read = 1 + 2 * int64_t(tables.size());
    int start = -1, approx = -1;
    if (read + 3 <= length) {
        start = c.next();
        c.next(); // end of the spectral band
        approx = c.next();
        read += 3;
    }
    if (length > read) c.skip(length - read);
    if (frame == 0 || start < 0 || approx < 0) return true;
    const bool progressive = frame == 0xC2;
    const bool dc = !progressive || (start == 0 && (approx >> 4) == 0);
    const bool ac = !progressive || start > 0;
    for (int t : tables) {
        const int d = t >> 4, a = t & 15;
        if (d > 3 || a > 3) continue;
        if ((dc && !defined[0][d]) || (ac && !defined[1][a])) return false;
    }
    return true;
}

bool isRestart(int marker) { return marker >= 0xD0 && marker <= 0xD7; }

} // namespace

bool jpegHuffmanTablesFit(const ByteReader& read) {
    Cursor c(read);
    // The decoder takes any run of 0xFF fill bytes before the start-of-image marker, as before any
  // other marker.
  if (c.next() != 0xFF) return true;
  int start = c.next();
  while (start == 0xFF) start = c.next();
  if (start != 0xD8) return true;
    Defined defined = {};
    int frame = 0;
    for (;;) {
        // Entropy-coded data and stray bytes between segments are passed over up to the next
        // marker prefix; inside scans a 0xFF is followed by a stuffed zero or a restart marker.
        const int byte = c.next();
        if (byte < 0) return true;
        if (byte != 0xFF) continue;
        int marker = c.next();
        while (marker == 0xFF) marker = c.next();
        if (marker < 0 || marker == 0xD9) return true;
        if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || isRestart(marker)) continue;
        const int length = read16(c);
        if (length < 0) return true;
        if (marker == 0xC4) {
            if (length < 2 || !tablesFit(c, length - 2, defined)) return false;
        } else if (marker == 0xDA && length >= 2) {
            if (!scanTablesDefined(c, length - 2, frame, defined)) return false;
        } else if (length >= 2) {
            if (frame == 0 && (marker == 0xC0 || marker == 0xC1 || marker == 0xC2)) frame = marker;
            c.skip(length - 2);
        }
    }
}

bool pngDataChunksFit(const ByteReader& read) {
    Cursor c(read);
    static constexpr uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (uint8_t b : signature)
        if (c.next() != b) return true;
    for (;;) {
        uint8_t head[8];
        for (uint8_t& b : head) {
            const int v = c.next();
            if (v < 0) return true; // a cut file: the decoder stops there
            b = uint8_t(v);
        }
        const uint64_t length = uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
        if (std::memcmp(head + 4, "IEND", 4) == 0) return true;
        if (std::memcmp(head + 4, "IDAT", 4) == 0) {
            // The decoder grows its buffer to the declared length before it reads the data: the
            // chunk's last byte must be there.
            if (length > 0) {
                c.skip(int64_t(length) - 1);
                if (c.next() < 0) return false;
            }
        } else {
            c.skip(int64_t(length));
        }
        c.skip(4); // the checksum
    }
}

namespace {
ByteReader memoryReader(const uint8_t* data, size_t size) {
    return [=](uint8_t* into, int64_t offset, size_t n) -> size_t {
        if (offset < 0 || uint64_t(offset) >= size) return 0;
        const size_t take = std::min(n, size - size_t(offset));
        std::memcpy(into, data + offset, take);
        return take;
    };
}
} // namespace

bool jpegHuffmanTablesFit(const uint8_t* data, size_t size) { return jpegHuffmanTablesFit(memoryReader(data, size)); }
bool pngDataChunksFit(const uint8_t* data, size_t size) { return pngDataChunksFit(memoryReader(data, size)); }
bool imageDecoderInputFits(const ByteReader& read) { return jpegHuffmanTablesFit(read) && pngDataChunksFit(read); }
bool imageDecoderInputFits(const uint8_t* data, size_t size) { return imageDecoderInputFits(memoryReader(data, size)); }

} // namespace tensor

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

// One define-Huffman-table segment after its length field.
bool tablesFit(Cursor& c, int64_t remaining) {
    while (remaining > 0) {
        if (c.next() < 0) return false; // table class and slot
        int symbols = 0;
        for (int i = 0; i < 16; ++i) {
            const int count = c.next();
            if (count < 0) return false;
            symbols += count;
        }
        if (symbols > 256) return false;
        remaining -= 17 + symbols;
        if (remaining < 0) return false;
        c.skip(symbols);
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
            if (length < 2 || !tablesFit(c, length - 2)) return false;
        } else if (length >= 2) {
            c.skip(length - 2);
        }
    }
}

bool jpegHuffmanTablesFit(const uint8_t* data, size_t size) {
    return jpegHuffmanTablesFit([&](uint8_t* into, int64_t offset, size_t n) -> size_t {
        if (offset < 0 || uint64_t(offset) >= size) return 0;
        const size_t take = std::min(n, size - size_t(offset));
        std::memcpy(into, data + offset, take);
        return take;
    });
}

} // namespace tensor

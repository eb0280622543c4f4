#pragma once
// The machine's memory read bandwidth, measured once before first use. Benchmarks print their
// achieved rates beside it; the decode-speed bounds are derived from it.
namespace tensor {

struct MemoryBandwidth {
  double allCoresGBs = 0;   // streaming read, every pool thread
  double oneCoreGBs = 0;    // streaming read, one thread
};

/// Measures on the first call (about a quarter of a second) and returns the cached figures
/// afterwards.
const MemoryBandwidth& memoryBandwidth();

} // namespace tensor

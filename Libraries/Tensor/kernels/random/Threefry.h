#pragma once
// Threefry-2x32 with 20 rounds (Salmon et al., "Parallel random numbers: as easy as 1, 2, 3"):
// a keyed bijection of 64-bit blocks. Encrypting a counter under a key gives random bits that
// depend only on (key, counter), so any element of a random array can be computed on its own,
// in any order and on any thread.
#include <cstdint>

namespace tensor::kernels {

struct Words2 {
  uint32_t w0;
  uint32_t w1;
};

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

/// Encrypts the counter (c0, c1) under the key (k0, k1).
inline Words2 threefry2x32(uint32_t k0, uint32_t k1, uint32_t c0, uint32_t c1) {
  constexpr int rotations[8] = {13, 15, 26, 6, 17, 29, 16, 24};
  const uint32_t ks[3] = {k0, k1, 0x1BD11BDAu ^ k0 ^ k1};
  uint32_t x0 = c0 + ks[0];
  uint32_t x1 = c1 + ks[1];
  for (int round = 0; round < 20; ++round) {
    x0 += x1;
    x1 = rotl32(x1, rotations[round % 8]);
    x1 ^= x0;
    if (round % 4 == 3) {
      const uint32_t s = uint32_t(round / 4 + 1);
      x0 += ks[s % 3];
      x1 += ks[(s + 1) % 3] + s;
    }
  }
  return {x0, x1};
}

/// The 64 random bits of block `index` under a key.
inline uint64_t threefryBlock(uint32_t k0, uint32_t k1, uint64_t index) {
  Words2 w = threefry2x32(k0, k1, uint32_t(index >> 32), uint32_t(index));
  return (uint64_t(w.w0) << 32) | w.w1;
}

} // namespace tensor::kernels

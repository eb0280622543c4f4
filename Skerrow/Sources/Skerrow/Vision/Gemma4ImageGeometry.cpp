/*
 * Chooses the resize target so that both sides are multiples of u, one pooled cell in pixels, and
 * the area stays within B, the pixels of M patches. One scale is applied to both sides, each is
 * floored to whole cells, and a side that vanishes is raised to one cell. The fields are assigned
 * only after the checks have passed.
 */
#include "Skerrow/Vision/Gemma4ImageGeometry.h"

#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Vision/VisionImageError.h"

#include <algorithm>
#include <cmath>

namespace skerrow {

namespace {
// Overflow in the configuration's own numbers is a contract violation; overflow caused by the
// source size throws instead.
int64_t mulOrStop(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) contractViolation("vision geometry configuration overflows");
  return r;
}
} // namespace

Gemma4ImageGeometry::Gemma4ImageGeometry(int64_t W, int64_t H, const VisionConfig& config) {
  const int64_t p = config.patchSize, k = config.poolingKernel, M = config.maximumPatches;
  if (W < 1 || H < 1) throw VisionImageError::invalidMetadata("source dimensions must be positive");
  int64_t area = 0;
  if (__builtin_mul_overflow(W, H, &area)) throw VisionImageError::invalidMetadata("source dimensions overflow");
  const int64_t B = mulOrStop(M, mulOrStop(p, p));
  const int64_t u = mulOrStop(p, k);
  const double s = std::sqrt(double(B) / double(area));
  // With p = 16, k = 3, M = 2520 and a 1000 × 500 source, u is 48 and s about 1.136. The height
  // 567.9 floors to 528 and the width 1135.9 to 1104, giving 69 × 33 = 2277 patches and 253 soft
  // tokens.
  int64_t h = int64_t(std::floor(s * double(H) / double(u))) * u;
  int64_t w = int64_t(std::floor(s * double(W) / double(u))) * u;
  const int64_t kk = mulOrStop(k, k);
  if (kk == 0) throw VisionImageError::invalidMetadata("target patch grid is invalid");
  const int64_t L = mulOrStop(M / kk, u);
  if (h == 0 && w == 0) throw VisionImageError::invalidMetadata("aspect ratio produces zero target dimensions");
  int64_t product = 0;
  // For a very long strip the long side follows the whole-number aspect ratio, capped at L. In the
  // same setup 10000 × 10 asks for 48000 and gets L = 13440 by 48.
  if (h == 0) {
    h = u;
    if (__builtin_mul_overflow(W / H, u, &product)) throw VisionImageError::invalidMetadata("source dimensions overflow");
    w = std::min(L, product);
  } else if (w == 0) {
    w = u;
    if (__builtin_mul_overflow(H / W, u, &product)) throw VisionImageError::invalidMetadata("source dimensions overflow");
    h = std::min(L, product);
  }
  int64_t targetArea = 0;
  if (__builtin_mul_overflow(w, h, &targetArea) || targetArea > B)
    throw VisionImageError::invalidMetadata("target geometry exceeds patch budget");
  const int64_t gw = w / p, gh = h / p, n = gw * gh;
  if (gw < 1 || gh < 1 || k == 0 || gw % k != 0 || gh % k != 0 || n > M)
    throw VisionImageError::invalidMetadata("target patch grid is invalid");
  processedWidth = w;
  processedHeight = h;
  patchGridWidth = gw;
  patchGridHeight = gh;
  patchCount = n;
  softTokenCount = n / kk;
}

} // namespace skerrow

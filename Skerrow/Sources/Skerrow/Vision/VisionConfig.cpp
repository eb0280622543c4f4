/*
 * Computes how many prompt positions images take and how many fit, stopping on a contract
 * violation rather than letting a sum wrap.
 */
#include "Skerrow/Vision/VisionConfig.h"

#include "Skerrow/Infrastructure/ContractViolation.h"

namespace skerrow {

namespace {
int64_t checkedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) contractViolation("vision token budget overflow");
  return r;
}
} // namespace

// With the defaults, 2520 / (3 × 3) = 280; the two marker tokens bring that to the 282 of
// `maximumTokensPerImage`.
int64_t VisionConfig::maximumPooledTokens() const {
  int64_t cell = 0;
  if (poolingKernel == 0 || __builtin_mul_overflow(poolingKernel, poolingKernel, &cell))
    contractViolation("vision pooling kernel must be positive");
  return maximumPatches / cell;
}

namespace VisionImageTokenBudget {

int64_t imageTokens(const std::vector<int64_t>& softTokenCounts) {
  int64_t total = 0;
  for (int64_t count : softTokenCounts) total = checkedAdd(total, checkedAdd(count, markerTokensPerImage));
  return total;
}

int64_t requiredTokens(const std::vector<int64_t>& softTokenCounts, int64_t textTokens) {
  return checkedAdd(textTokens, imageTokens(softTokenCounts));
}

bool fits(const std::vector<int64_t>& softTokenCounts, int64_t textTokens, int64_t maxContext) {
  return requiredTokens(softTokenCounts, textTokens) < maxContext;
}

// For a context of 4096 with 1000 reserved, 3096 / 282 gives 10 images. A reservation that fills
// or exceeds the context gives 0.
int64_t capacity(int64_t maxContext, int64_t reservedTextTokens) {
  int64_t left = 0;
  if (__builtin_sub_overflow(maxContext, reservedTextTokens, &left)) contractViolation("vision token budget overflow");
  return left <= 0 ? 0 : left / maximumTokensPerImage;
}

} // namespace VisionImageTokenBudget
} // namespace skerrow

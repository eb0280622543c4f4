/*
 * Prints the message to stderr, flushes it and aborts, so callers never regain control.
 */
#include "Skerrow/Infrastructure/ContractViolation.h"

#include <cstdio>
#include <cstdlib>

namespace skerrow {

void contractViolation(const char* what) {
  std::fprintf(stderr, "skerrow: fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace skerrow

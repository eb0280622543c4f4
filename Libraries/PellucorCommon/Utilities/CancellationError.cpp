#include "PellucorCommon/Utilities/CancellationError.h"

#include <cstdio>
#include <cstdlib>

namespace pellucor {

void fatalError(const char* message) {
    std::fprintf(stderr, "pellucor: fatal error: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

} // namespace pellucor

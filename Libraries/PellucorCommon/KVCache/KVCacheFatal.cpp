#include "PellucorCommon/KVCache/KVCacheFatal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pellucor {

void kvCacheFatal(const std::string& message, const char* file) {
    const char* base = std::strrchr(file, '/');
    std::fprintf(stderr, "Fatal error: %s (%s)\n", message.c_str(), base ? base + 1 : file);
    std::fflush(stderr);
    std::abort();
}

} // namespace pellucor

/*
 * Ends the process on a broken contract, after shortening the detecting file's path to a library
 * and source name for the message.
 */
#include "PellucorCommon/KVCache/KVCacheFatal.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pellucor {

std::string kvCacheSourceLocation(std::string_view file) {
    // "<library>/<source name>": the library folder the file lives in, then its name without the
    // extension, e.g. "PellucorCommon/VarianceNormalizedKVCache".
    const size_t slash = file.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
    // A dot at position 0 starts the name, not an extension, so ".config" stays whole.
    if (const size_t dot = name.find_last_of('.'); dot != std::string_view::npos && dot > 0)
        name = name.substr(0, dot);
    constexpr std::string_view libraries = "Libraries/";
    // The last match counts, so an outer folder also called Libraries is ignored; without a folder
    // after it, the bare name is returned.
    if (const size_t at = file.rfind(libraries); at != std::string_view::npos) {
        const std::string_view rest = file.substr(at + libraries.size());
        if (const size_t end = rest.find('/'); end != std::string_view::npos)
            return std::string(rest.substr(0, end)) + "/" + std::string(name);
    }
    return std::string(name);
}

void kvCacheFatal(const std::string& message, const char* file) {
    std::fprintf(stderr, "Fatal error: %s (%s)\n", message.c_str(), kvCacheSourceLocation(file).c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace pellucor

#pragma once
// What several fuzz targets share: a scratch folder of their own (one per process, so that
// campaigns side by side do not meet), and the start that writes a target's seeds instead of
// fuzzing when BRINDLE_FUZZ_WRITE_SEED names where they go.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace brindle::fuzz {

// <temporary folder>/fuzz-<name>-<pid>, made when missing.
inline std::filesystem::path scratchFolder(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("fuzz-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Calls `write` with the path BRINDLE_FUZZ_WRITE_SEED names and ends the process, when it is set.
template <typename Write> void writeSeedsIfAsked(Write write) {
    if (const char* where = std::getenv("BRINDLE_FUZZ_WRITE_SEED")) {
        write(std::filesystem::path(where));
        std::exit(0);
    }
}

} // namespace brindle::fuzz

#pragma once

// Files written by the tests into a private temporary folder.

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace brindle::testing {

inline std::filesystem::path scratchDirectory() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("brindle-support-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// Removes the folder when the test program ends.
inline struct ScratchCleanup {
    ~ScratchCleanup() {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::temp_directory_path(ec) / ("brindle-support-" + std::to_string(::getpid())), ec);
    }
} scratchCleanup;

inline std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
    const auto path = scratchDirectory() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

} // namespace brindle::testing

#pragma once

// "brindle --download <owner/name>": a model fetched from the hub into the hub cache without a
// window, as the model catalogue fetches it (the configuration first, so that a model this build
// cannot run is refused before its weights; resume, size and digest checks), with a progress
// line on `err` and the model's folder on `out` when it is complete.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace hub {
struct HubEnvironment;
}

namespace brindle {

struct DownloadCommand {
    // 0 when the model is in the cache; 1 (with the reason on `err`) when it was refused or its
    // download failed; 2 for an id that is not of the form owner/name.
    static int run(const std::string& repoID, const hub::HubEnvironment& environment, std::FILE* out, std::FILE* err);

    // The progress line: "Downloading <id>: 42% (113.0 of 269.1 MB)".
    static std::string progressLine(const std::string& repoID, std::int64_t done, std::int64_t total);
};

} // namespace brindle

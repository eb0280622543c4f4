/*
 * Checks the id, downloads the model through HubModelDownload and turns the outcome into an exit
 * code. Progress and errors go to `err`, while `out` gets nothing but the folder's path, so a
 * script can capture it.
 */
#include "App/Shell/DownloadCommand.h"

#include "Hub/HubClient.h"
#include "Hub/HubEnvironment.h"
#include "Hub/HubError.h"
#include "Hub/RepoID.h"
#include "Models/HubModelDownload.h"

#include <unistd.h>

#include <mutex>

namespace brindle {

namespace {

// Decimal megabytes: 1,550,000 bytes are 1.55 before rounding to one digit, not divided by 1024.
std::string megabytes(std::int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
    return text;
}

} // namespace

std::string DownloadCommand::progressLine(const std::string& repoID, std::int64_t done, std::int64_t total) {
    // Capping `done` keeps the figure at 100 or below, and a total of 0 gives 0 instead of a
    // division by zero. The division rounds down: 2 of 3 bytes is 66%.
    const int percent = total > 0 ? static_cast<int>(std::min<std::int64_t>(done, total) * 100 / total) : 0;
    return "Downloading " + repoID + ": " + std::to_string(percent) + "% (" + megabytes(done) + " of " +
           megabytes(total) + " MB)";
}

int DownloadCommand::run(const std::string& repoID, const hub::HubEnvironment& environment, std::FILE* out,
                         std::FILE* err) {
    // The first and last slash must be the same one, so "a/b/c" is refused before a client is
    // made.
    if (!hub::isSafeRepoID(repoID) || repoID.find('/') != repoID.rfind('/')) {
        std::fprintf(err, "brindle: \"%s\" is not a model id like owner/name\n", repoID.c_str());
        return 2;
    }
    hub::HubClient client(environment.clientOptions());
    // On a terminal the line is rewritten in place; elsewhere (a log, a test) a line is written
    // at each tenth.
    const bool terminal = ::isatty(::fileno(err)) == 1;
    // Held through the write as well, so progress calls from different threads can neither mix
    // their lines nor show a step twice.
    std::mutex mutex;
    // No step equals -1, so the first call writes a line even at 0%.
    int lastShown = -1;
    bool rewrote = false;
    auto progress = [&](std::int64_t done, std::int64_t total) {
        std::lock_guard lock(mutex);
        const int percent = total > 0 ? static_cast<int>(std::min<std::int64_t>(done, total) * 100 / total) : 0;
        // Off a terminal 40% to 49% all give step 4, and only the first of them is written.
        const int step = terminal ? percent : percent / 10;
        if (step == lastShown) return;
        lastShown = step;
        const std::string line = progressLine(repoID, done, total);
        if (terminal) {
            std::fprintf(err, "\r%s", line.c_str());
            rewrote = true;
        } else {
            std::fprintf(err, "%s\n", line.c_str());
        }
        std::fflush(err);
    };
    const auto started = std::chrono::steady_clock::now();
    auto endLine = [&] {
        // Moves off the rewritten line so the next message starts on its own; in a log nothing was
        // rewritten and nothing is added.
        if (rewrote) std::fputc('\n', err);
        rewrote = false;
    };
    try {
        const auto folder = HubModelDownload::run(client, repoID, std::nullopt, progress);
        endLine();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(err, "%s is ready (%.1f s)\n", repoID.c_str(), seconds);
        std::fprintf(out, "%s\n", folder.c_str());
        return 0;
    } catch (const UnsupportedModelError& e) {
        endLine();
        std::fprintf(err, "brindle: %s can't run here: %s\n", repoID.c_str(), e.what());
    } catch (const std::exception& e) {
        endLine();
        std::fprintf(err, "brindle: Download failed: %s\n", e.what());
    }
    return 1;
}

} // namespace brindle

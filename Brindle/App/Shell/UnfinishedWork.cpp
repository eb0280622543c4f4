/*
 * Keeps a two-line marker file, the kind of work and then the model's name, while work is under
 * way, and turns one found at launch into a sentence for the user. takeLeftover has to run before
 * the first record of a new run, which would overwrite what the last run left.
 */
#include "App/Shell/UnfinishedWork.h"

#include <cmath>
#include <fstream>
#include <system_error>

namespace brindle {

UnfinishedWork::UnfinishedWork(std::filesystem::path file) : file_(std::move(file)) {}

namespace {

// The model's name as written, without what would not read as a name (a damaged file).
std::string cleanName(const std::string& line) {
    std::string name;
    for (unsigned char c : line)
        if (c >= 0x20 && c != 0x7f) name += char(c);
    if (name.size() > 200) name.resize(200);
    return name;
}

} // namespace

std::optional<std::string> UnfinishedWork::takeLeftover(std::uint64_t memoryBytes) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file_, ec)) return std::nullopt;
    std::string kind, model;
    {
        std::ifstream in(file_, std::ios::binary);
        std::getline(in, kind);
        std::getline(in, model);
    }
    // The marker goes as soon as it is read, so one interrupted run is reported once.
    std::filesystem::remove(file_, ec);
    recorded_.clear();
    model = cleanName(model);
    const std::string named = model.empty() ? std::string("the model") : "\u201c" + model + "\u201d";
    // Rounded to whole units of 2^30 bytes: 33,500,000,000 bytes give 31.2, shown as " (31 GB)".
    // Zero adds nothing to the sentence.
    const std::string memory =
        memoryBytes ? " (" + std::to_string(std::llround(double(memoryBytes) / double(1ull << 30))) + " GB)" : std::string();
    if (kind == "answering")
        return "Brindle closed unexpectedly last time while " + named +
               " was answering. If that happens again, this computer" + memory +
               " may be running out of memory: close other programs, start a new chat, or choose a smaller model.";
    // Whatever does not read "answering", an empty file included, is reported as a load.
    return "Brindle closed unexpectedly last time while loading " + named +
           ". A model that needs more memory than this computer has" + memory +
           " is stopped by the system as it loads: choose a smaller or more strongly quantized model, or close other "
           "programs first.";
}

void UnfinishedWork::record(const std::string& kind, const std::string& model) {
    const std::string text = kind + "\n" + cleanName(model) + "\n";
    // The same work recorded again costs no disk write.
    if (text == recorded_) return;
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // Written beside and renamed over, so a run ended while writing leaves a whole file or none.
    const auto partial = std::filesystem::path(file_.string() + ".partial");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return;
    }
    std::filesystem::rename(partial, file_, ec);
    // Set only once the rename worked, so after a failure the next call with the same text tries
    // again.
    if (!ec) recorded_ = text;
}

void UnfinishedWork::idle() {
    if (recorded_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    recorded_.clear();
}

} // namespace brindle

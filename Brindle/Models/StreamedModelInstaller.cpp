/*
 * Installs a streamed model by running the repacker as a child process and reporting its progress.
 * install builds the arguments, runHelper polls the checkpoint file on a second thread while
 * execute waits for the child, and the finished directory then goes through the validator; Gemma
 * variants also get a vision pack in a second run. cancel and execute share the child's pid and
 * the cancelled flag under processLock_, so a signal goes only to a child that has not been
 * reaped. Failures and cancellation leave as exceptions.
 */
#include "Models/StreamedModelInstaller.h"

#include "Models/StreamedInstallValidation.h"

#include "Hub/HubError.h"
#include "PellucorCommon/Tool/Text.h"
#include "Skerrow/Vision/VisionPackError.h"
#include "Skerrow/Vision/VisionWeightStore.h"
#include "Tokenizers/Unicode.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

// Passed to posix_spawn, so the repacker inherits this process's environment.
extern char** environ;

namespace brindle {

namespace fs = std::filesystem;

namespace {

// Trailing slashes go first, so that "/m/A.tarnel/" with ".partial" gives "/m/A.tarnel.partial"
// and not a name inside the directory. A lone "/" is kept.
std::string withSuffix(const fs::path& p, const char* suffix) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s + suffix;
}

// Asks for a resume only when both the checkpoint and the partial directory are there, since one
// without the other is not a saved state to go on from.
void addResumeWhenSaved(std::vector<std::string>& args, const fs::path& output) {
    std::error_code ec;
    if (fs::is_regular_file(withSuffix(output, ".resume.json"), ec) && fs::is_directory(withSuffix(output, ".partial"), ec))
        args.push_back("--resume");
}

std::string plainPath(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

} // namespace

std::string StreamedInstallProgress::title() const {
    switch (phase) {
    case Phase::preparing: return isVision ? "Preparing vision pack" : "Preparing download";
    case Phase::downloading: return isVision ? "Downloading vision pack" : "Downloading and preparing for SSD";
    case Phase::verifying: return isVision ? "Verifying vision pack" : "Verifying model";
    case Phase::ready: return isVision ? "Vision pack ready" : "SSD model ready";
    }
    return "";
}

// Finds the helper through the real location of the running executable, so neither the working
// directory nor a link used to start the program matters.
std::optional<fs::path> StreamedModelInstaller::defaultHelperPath() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return helperPath(self);
}

std::optional<fs::path> StreamedModelInstaller::helperPath(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    // For "/opt/b/bin/app" this tries "/opt/b/bin/skerrow-repack", then
    // "/opt/b/libexec/brindle/skerrow-repack".
    for (const fs::path& helper : {folder / "skerrow-repack", folder.parent_path() / "libexec" / "brindle" / "skerrow-repack"}) {
        std::error_code ec;
        // access() with X_OK also succeeds for a directory that can be searched, so the file type
        // is tested first.
        if (fs::is_regular_file(helper, ec) && ::access(helper.c_str(), X_OK) == 0) return helper;
    }
    return std::nullopt;
}

StreamedModelInstaller::StreamedModelInstaller(std::optional<fs::path> helper, Validator validator)
    : helper_(std::move(helper)), validator_(std::move(validator)) {
    // An empty validator means the full install check; passing one replaces that check.
    if (!validator_) validator_ = StreamedInstallValidation::validationError;
}

// The saved state is looked up when the arguments are built, so build them just before the run
// they are meant for.
std::vector<std::string> StreamedModelInstaller::textInstallArguments(const StreamedMoEVariant& variant, const fs::path& output) {
    std::vector<std::string> args = {"--model", variant.helperModelArgument, "--output", plainPath(output), "--overwrite"};
    addResumeWhenSaved(args, output);
    return args;
}

std::vector<std::string> StreamedModelInstaller::visionInstallArguments(const StreamedMoEVariant& variant,
                                                                        const fs::path& text, const fs::path& companion) {
    std::vector<std::string> args = {"--write-vision", "--model", variant.helperModelArgument, "--text-model",
                                     plainPath(text), "--output", plainPath(companion), "--overwrite"};
    addResumeWhenSaved(args, companion);
    return args;
}

// Gives nothing when the location rules refuse the folder, while installVisionCompanion lets the
// same error reach its caller. Other exceptions pass through here too.
std::optional<fs::path> StreamedModelInstaller::companionDirectory(const fs::path& textDirectory) {
    try {
        return fs::path(skerrow::VisionPackLocation::companionURL(fs::absolute(textDirectory).string()));
    } catch (const skerrow::VisionPackError&) {
        return std::nullopt;
    }
}

bool StreamedModelInstaller::companionLooksPresent(const fs::path& textDirectory) {
    return skerrow::VisionPackLocation::packLooksPresent(fs::absolute(textDirectory).string());
}

// Works out progress from the checkpoint that the repacker keeps while it runs. Any doubt about
// the content gives nothing instead of a wrong number, and the poller simply tries again later.
std::optional<StreamedInstallProgress> StreamedModelInstaller::checkpointProgress(const fs::path& checkpoint, bool isVision) {
    std::ifstream in(checkpoint, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        bytes.append(buf, static_cast<size_t>(in.gcount()));
        if (bytes.size() > (8u << 20)) return std::nullopt;  // the repacker's own cap
    }
    // Parsing without exceptions: text that is incomplete or not JSON comes back as a discarded
    // value.
    auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto total = json.find("totalSourceBytes");
    auto ranges = json.find("completedRanges");
    if (total == json.end() || !total->is_number_unsigned() || ranges == json.end() || !ranges->is_array())
        return std::nullopt;
    std::uint64_t totalBytes = total->get<std::uint64_t>();
    std::uint64_t sum = 0;
    for (const auto& r : *ranges) {
        // One malformed range rejects the whole report, because a partial sum would show too
        // little. Negative and fractional numbers are not unsigned, so they are refused as well.
        if (!r.is_object() || !r.contains("sourceBytes") || !r["sourceBytes"].is_number_unsigned()) return std::nullopt;
        // An addition past the 64-bit range starts the sum again from the total; the ranges after
        // it still count.
        if (__builtin_add_overflow(sum, r["sourceBytes"].get<std::uint64_t>(), &sum)) sum = totalBytes;
    }
    // Guards the division below.
    if (totalBytes == 0) return std::nullopt;
    // A total of 1000 with ranges of 400 and 200 gives 0.6. The cap of 0.98 keeps a finished
    // download below the 0.99 reported for verifying, so the bar does not run backwards.
    double fraction = std::min(0.98, static_cast<double>(sum) / static_cast<double>(totalBytes));
    return StreamedInstallProgress{StreamedInstallProgress::Phase::downloading, fraction, sum, totalBytes, isVision};
}

std::string StreamedModelInstaller::tailText(const std::string& bytes) {
    // One U+FFFD per invalid sequence (its maximal subpart), as lossy UTF-8 decoders do.
    return std::string(pellucor::text::trim(tokenizers::unicode::fromUtf8Lossy(bytes)));
}

// May be called from any thread, before or during a run. Before the child starts, the flag alone
// makes execute throw; afterwards the child also gets SIGTERM, and execute reports the
// cancellation once it has ended.
void StreamedModelInstaller::cancel() {
    std::lock_guard lock(processLock_);
    isCancelled_ = true;
    // The child is reaped only after this lock is released, so the pid still names it.
    if (runningProcess_ > 0) ::kill(runningProcess_, SIGTERM);
}

// Runs the helper to its end and returns normally only on exit status 0. Its standard error is
// collected for the failure message.
void StreamedModelInstaller::execute(const std::vector<std::string>& arguments, std::stop_token stop) {
    int pipeFDs[2];
    // With O_CLOEXEC the child does not inherit the pipe's own descriptors; the copy made on
    // descriptor 2 below stays open in it.
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) throw fs::filesystem_error("pipe", std::error_code(errno, std::generic_category()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], 2);
    std::vector<std::string> argvText = {helper_->string()};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers refer into argvText, so it must not change or go away before posix_spawn has
    // returned.
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawnError = 0;
    {
        // The cancelled test, the spawn and the storing of the pid form one step under the lock.
        // Otherwise a cancel() falling between them would find no pid to signal, and the child
        // would run on.
        std::lock_guard lock(processLock_);
        if (isCancelled_ || stop.stop_requested()) {
            posix_spawn_file_actions_destroy(&actions);
            ::close(pipeFDs[0]);
            ::close(pipeFDs[1]);
            throw hub::CancellationError();
        }
        spawnError = ::posix_spawn(&pid, helper_->c_str(), &actions, nullptr, argv.data(), environ);
        if (spawnError == 0) runningProcess_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFDs[1]);
    if (spawnError != 0) {
        ::close(pipeFDs[0]);
        throw fs::filesystem_error("Couldn't start the SSD model installer", *helper_,
                                   std::error_code(spawnError, std::generic_category()));
    }
    // Created without the lock held: if a stop was already requested, the callback runs right here
    // and cancel() takes the same lock.
    std::stop_callback onStop(stop, [this] { cancel(); });

    // The last 64 KiB of standard error.
    std::string tail;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(pipeFDs[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        tail.append(buf, static_cast<size_t>(n));
        // Reading goes on past the limit and drops the oldest bytes, since a child writing to a
        // full pipe would block. The cut may fall inside a character, which tailText then decodes
        // as U+FFFD.
        if (tail.size() > errorTailLimit) tail.erase(0, tail.size() - errorTailLimit);
    }
    ::close(pipeFDs[0]);
    // Wait without reaping, then reap under the lock so that cancel() never signals a stranger.
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, so its pid can't be given to another process
    // yet.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    bool cancelled = false;
    {
        std::lock_guard lock(processLock_);
        // The child has already ended, so this returns at once and the lock is held only briefly.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // From here on cancel() finds no pid and sends nothing.
        runningProcess_ = 0;
        cancelled = isCancelled_;
    }
    // Tested before the exit status, because a child ended by SIGTERM would otherwise be reported
    // as a failed helper.
    if (cancelled || stop.stop_requested()) throw hub::CancellationError();
    // Death by a signal counts as failure, as does any exit code other than 0.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw StreamedModelInstallerError::helperFailed(tailText(tail));
}

// Runs execute on the calling thread while a second thread turns the checkpoint into progress
// reports.
void StreamedModelInstaller::runHelper(const std::vector<std::string>& arguments, const fs::path& checkpoint, bool isVision,
                                       const Progress& onProgress, std::stop_token stop) {
    // Declared before the poller, so they are destroyed after it. The jthread's destructor
    // requests a stop and joins, also when execute throws, so no downloading report can follow
    // once this function has returned.
    std::mutex m;
    std::condition_variable_any cv;
    std::jthread poller([&, checkpoint, isVision](std::stop_token pollStop) {
        while (!pollStop.stop_requested()) {
            // onProgress is called on the poller's thread here and on the installing thread
            // elsewhere. It must not throw here, as an exception leaving a thread's function ends
            // the program.
            if (auto report = checkpointProgress(checkpoint, isVision); report && onProgress) onProgress(*report);
            std::unique_lock lock(m);
            // The condition never holds, so this is a pause of 500 ms that a stop request cuts
            // short.
            cv.wait_for(lock, pollStop, std::chrono::milliseconds(500), [] { return false; });
        }
    });
    execute(arguments, stop);
}

// Writes the vision pack beside a text install that is already complete. Its reports carry the
// vision flag, which selects the vision titles.
void StreamedModelInstaller::installVisionCompanion(const StreamedMoEVariant& variant, const fs::path& textDirectory,
                                                    const Progress& onProgress, std::stop_token stop) {
    // A text folder whose name does not end in ".tarnel" fails here with the location's own error.
    const fs::path companion = skerrow::VisionPackLocation::companionURL(fs::absolute(textDirectory).string());
    fs::create_directories(companion.parent_path());
    auto args = visionInstallArguments(variant, textDirectory, companion);
    using P = StreamedInstallProgress::Phase;
    if (onProgress) onProgress({P::preparing, std::nullopt, std::nullopt, visionCompanionBytes, true});
    runHelper(args, withSuffix(companion, ".resume.json"), true, onProgress, stop);
    // A stop may arrive after the helper has ended successfully, too late for execute to notice
    // it.
    if (stop.stop_requested()) throw hub::CancellationError();
    if (onProgress) onProgress({P::verifying, 0.99, std::nullopt, visionCompanionBytes, true});
    // An exit status of 0 is not taken as proof; the pack must also be found where the text model
    // expects it.
    if (!companionLooksPresent(textDirectory))
        throw StreamedModelInstallerError::invalidInstall("The vision companion pack was not written beside the SSD model.");
}

// Installs the text model, checks it, and then adds the vision pack where one applies. The text is
// validated before the vision run starts, so a failure in that run leaves a checked text install,
// and a call with companionOnly can then fetch just the pack.
void StreamedModelInstaller::install(const StreamedMoEVariant& variant, const fs::path& at, bool companionOnly,
                                     const Progress& onProgress, std::stop_token stop) {
    // Tested before any directory is made, and again for each install, since the helper may have
    // disappeared since construction.
    if (!helper_ || ::access(helper_->c_str(), X_OK) != 0) throw StreamedModelInstallerError::helperMissing();
    fs::create_directories(fs::absolute(at).parent_path());
    using P = StreamedInstallProgress::Phase;
    const bool gemma = variant.architecture == StreamedMoEArchitecture::gemma4;
    if (companionOnly) {
        // A pack that is already there is not written again; the call goes straight to the ready
        // report.
        if (gemma && !companionLooksPresent(at)) installVisionCompanion(variant, at, onProgress, stop);
        if (onProgress) onProgress({P::ready, 1.0, visionCompanionBytes, visionCompanionBytes, true});
        return;
    }
    auto args = textInstallArguments(variant, at);
    if (onProgress) onProgress({P::preparing, std::nullopt, std::nullopt, std::nullopt, false});
    runHelper(args, withSuffix(at, ".resume.json"), false, onProgress, stop);
    if (stop.stop_requested()) throw hub::CancellationError();
    if (onProgress) onProgress({P::verifying, 0.99, std::nullopt, std::nullopt, false});
    // The validator returns nothing on success, so a value here is the sentence to show.
    if (auto message = validator_(at, variant)) throw StreamedModelInstallerError::invalidInstall(*message);
    // Only this architecture gets a vision pack; the others go from validation to ready.
    if (gemma && !companionLooksPresent(at)) installVisionCompanion(variant, at, onProgress, stop);
    if (onProgress)
        onProgress({P::ready, 1.0, variant.approximateDownloadBytes, variant.approximateDownloadBytes, false});
}

} // namespace brindle

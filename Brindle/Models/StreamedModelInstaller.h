#pragma once

// Turns one streamed-variant row into an installed ".tarnel" directory by running the repacker
// ("skerrow-repack") as a child process (posix_spawn, never through a shell). Progress comes from
// the repacker's resume checkpoint, read twice a second; the last 64 KiB of the child's standard
// error are the failure message; the result is checked before it counts as installed; gemma4
// variants get a second run that writes the vision companion beside the text pack. One installer
// serves one install; `cancel()` stops it from any thread.

#include "Models/StreamedMoEInstall.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace brindle {

struct StreamedInstallProgress {
    enum class Phase { preparing, downloading, verifying, ready };
    Phase phase = Phase::preparing;
    std::optional<double> fraction;
    std::optional<std::uint64_t> downloadedBytes;
    std::optional<std::uint64_t> totalBytes;
    bool isVision = false;

    std::string title() const;
    bool operator==(const StreamedInstallProgress&) const = default;
};

class StreamedModelInstallerError : public std::runtime_error {
public:
    enum class Kind { helperFailed, invalidInstall, helperMissing };
    static StreamedModelInstallerError helperFailed(const std::string& message) {
        return {Kind::helperFailed, message.empty() ? "The SSD model download failed." : message};
    }
    static StreamedModelInstallerError invalidInstall(const std::string& message) { return {Kind::invalidInstall, message}; }
    static StreamedModelInstallerError helperMissing() {
        return {Kind::helperMissing, "The SSD model installer is missing from this build."};
    }
    Kind kind() const { return kind_; }

private:
    StreamedModelInstallerError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

class StreamedModelInstaller {
public:
    static constexpr std::uint64_t visionCompanionBytes = 1141187680;
    static constexpr size_t errorTailLimit = 65536;
    using Progress = std::function<void(const StreamedInstallProgress&)>;
    // The install check (absent: StreamedInstallValidation::validationError).
    using Validator = std::function<std::optional<std::string>(const std::filesystem::path&, const StreamedMoEVariant&)>;

    // "skerrow-repack" for the running executable (helperPath of /proc/self/exe).
    static std::optional<std::filesystem::path> defaultHelperPath();
    // The repacker that belongs to `executable`: beside it (a build tree), else in the installed
    // layout, <prefix>/libexec/brindle/skerrow-repack for <prefix>/bin/brindle. Never looked up
    // through PATH: the app runs only its own copy.
    static std::optional<std::filesystem::path> helperPath(const std::filesystem::path& executable);

    explicit StreamedModelInstaller(std::optional<std::filesystem::path> helper = defaultHelperPath(),
                                    Validator validator = {});

    // Installs the text pack at `at` (and its vision companion for gemma4), or only the companion
    // beside an existing text pack. Throws StreamedModelInstallerError, hub::CancellationError,
    // std::filesystem::filesystem_error, or skerrow::VisionPackError when a gemma4 text folder's
    // name does not end in ".tarnel".
    void install(const StreamedMoEVariant& variant, const std::filesystem::path& at, bool companionOnly,
                 const Progress& onProgress, std::stop_token stop = {});
    // Terminates the running child (SIGTERM) and refuses any later start. Returns at once.
    void cancel();

    static std::vector<std::string> textInstallArguments(const StreamedMoEVariant& variant,
                                                         const std::filesystem::path& output);
    static std::vector<std::string> visionInstallArguments(const StreamedMoEVariant& variant,
                                                           const std::filesystem::path& textDirectory,
                                                           const std::filesystem::path& companionDirectory);
    // "<base>.vision.tarnel" beside "<base>.tarnel"; nothing for another name.
    static std::optional<std::filesystem::path> companionDirectory(const std::filesystem::path& textDirectory);
    static bool companionLooksPresent(const std::filesystem::path& textDirectory);
    // The `downloading` report a checkpoint file stands for, when it is readable.
    static std::optional<StreamedInstallProgress> checkpointProgress(const std::filesystem::path& checkpoint, bool isVision);
    // The text of a kept standard-error tail: UTF-8 with bad sequences replaced, trimmed.
    static std::string tailText(const std::string& bytes);

private:
    void runHelper(const std::vector<std::string>& arguments, const std::filesystem::path& checkpoint, bool isVision,
                   const Progress& onProgress, std::stop_token stop);
    void execute(const std::vector<std::string>& arguments, std::stop_token stop);
    void installVisionCompanion(const StreamedMoEVariant& variant, const std::filesystem::path& textDirectory,
                                const Progress& onProgress, std::stop_token stop);

    std::optional<std::filesystem::path> helper_;
    Validator validator_;
    std::mutex processLock_;
    pid_t runningProcess_ = 0;
    bool isCancelled_ = false;
};

} // namespace brindle

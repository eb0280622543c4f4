/*
 * Carries failures of user input and media decoding as one exception type whose Kind lets a
 * handler branch without parsing text. The constructor is private, so a new error comes from a
 * static factory, which pairs a kind with its finished message. The factories return the error
 * rather than throw it, and the caller throws.
 */
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace pellucor {

// Errors of user input and media conversion.
class UserInputError : public std::runtime_error {
public:
    enum class Kind { unableToLoad, arrayError, noAudioData, notImplemented, mediaLimitExceeded, decodingFailed };

    static UserInputError unableToLoad(const std::filesystem::path& path) {
        // The braced return needs the converting constructor to stay non-explicit.
        return {Kind::unableToLoad, "Unable to load image from URL: " + path.string() + "."};
    }
    static UserInputError arrayError(const std::string& message) {
        // The period is added here, so "bad shape" becomes "Error processing image array: bad
        // shape."
        return {Kind::arrayError, "Error processing image array: " + message + "."};
    }
    static UserInputError noAudioData(const std::filesystem::path& path) {
        return {Kind::noAudioData, "No audio data in file: " + path.string()};
    }
    static UserInputError notImplemented() { return {Kind::notImplemented, "This functionality is not implemented."}; }
    // Media beyond the decoding limits (duration, frame count, pixels, file size).
    static UserInputError mediaLimitExceeded(const std::filesystem::path& path, const std::string& what) {
        return {Kind::mediaLimitExceeded, "Media file exceeds the supported " + what + ": " + path.string() + "."};
    }
    static UserInputError decodingFailed(const std::filesystem::path& path, const std::string& detail) {
        return {Kind::decodingFailed, "Unable to decode media file " + path.string() + ": " + detail + "."};
    }

    Kind kind() const noexcept { return kind_; }

private:
    UserInputError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
};

} // namespace pellucor

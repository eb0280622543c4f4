/*
 * Builds each failure of the downloader through a static factory, since the constructor taking the
 * parts is private, and keeps those parts beside the finished text, so that a caller can read them
 * without taking what() apart.
 */
#pragma once
// The snapshot downloader's failures, with the texts the store shows after "Download failed: ".
#include <stdexcept>
#include <string>

namespace hub {

class DownloadError : public std::runtime_error {
public:
  enum class Kind { listFailed, fileFailed, noFiles };

  static DownloadError listFailed(const std::string& reason) {
    return DownloadError(Kind::listFailed, "", reason, "Couldn't list model files: " + reason);
  }
  static DownloadError fileFailed(const std::string& name, const std::string& reason) {
    return DownloadError(Kind::fileFailed, name, reason, "Failed downloading " + name + ": " + reason);
  }
  static DownloadError noFiles() {
    return DownloadError(Kind::noFiles, "", "", "No downloadable model files were found in the repository.");
  }

  Kind kind() const { return kind_; }
  // Set by fileFailed alone; empty for the other kinds.
  const std::string& name() const { return name_; }
  // The bare cause, without the sentence around it; empty for noFiles.
  const std::string& reason() const { return reason_; }

private:
  DownloadError(Kind kind, std::string name, std::string reason, const std::string& text)
      : std::runtime_error(text), kind_(kind), name_(std::move(name)), reason_(std::move(reason)) {}
  Kind kind_;
  std::string name_, reason_;
};

} // namespace hub

/*
 * Builds exceptions through named factories, each pairing a kind that code can branch on with a
 * finished message for people. The factories pass through one private constructor, which gives the
 * message to std::runtime_error and keeps the raw detail as the payload. A handler can thus read
 * kind() and payload() without parsing what().
 */
#pragma once
// The error of the vision companion store, its location functions and the use lease.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace skerrow {

class VisionPackError : public std::runtime_error {
public:
  enum class Kind {
    invalidTextModelPath,
    packNotFound,
    invalidMetadata,
    invalidReceipt,
    invalidDirectoryEntries,
    fileSizeMismatch,
    regionExceedsDevice,
    incompatibleTextArtifact
  };

  static VisionPackError invalidTextModelPath(const std::string& path) {
    return {Kind::invalidTextModelPath, path, "text model path is not a .tarnel directory: " + path};
  }
  static VisionPackError packNotFound(const std::string& path) {
    return {Kind::packNotFound, path, "no vision companion pack at " + path};
  }
  static VisionPackError invalidMetadata(const std::string& detail) {
    return {Kind::invalidMetadata, detail, "vision companion metadata is invalid: " + detail};
  }
  static VisionPackError invalidReceipt(const std::string& detail) {
    return {Kind::invalidReceipt, detail, "vision companion receipt is invalid: " + detail};
  }
  static VisionPackError invalidDirectoryEntries(const std::string& detail) {
    return {Kind::invalidDirectoryEntries, detail, "vision companion directory does not match the v1 contract: " + detail};
  }
  // Takes the expected size first, but the message prints the actual one first: "a.bin" with 100
  // and 90 gives "a.bin size 90 does not match manifest size 100".
  static VisionPackError fileSizeMismatch(const std::string& file, uint64_t expected, uint64_t actual) {
    return {Kind::fileSizeMismatch, file,
            file + " size " + std::to_string(actual) + " does not match manifest size " + std::to_string(expected)};
  }
  static VisionPackError regionExceedsDevice(const std::string& name, uint64_t bytes, uint64_t maximum) {
    return {Kind::regionExceedsDevice, name,
            "vision tensor " + name + " region " + std::to_string(bytes) + " exceeds the compute maximum " +
                std::to_string(maximum)};
  }
  // There is no path or name to report here, so the payload is empty.
  static VisionPackError incompatibleTextArtifact() {
    return {Kind::incompatibleTextArtifact, {}, "vision companion does not match the loaded text artifact"};
  }

  Kind kind() const { return kind_; }
  /// The path, detail, file or tensor name of the case.
  const std::string& payload() const { return payload_; }
  // Compares the message text, not the pointers from what(). The payload is not compared on its
  // own; it counts through the message built from it.
  bool operator==(const VisionPackError& o) const { return kind_ == o.kind_ && std::string(what()) == o.what(); }

private:
  // Private, so that a kind cannot be paired with a message of another case.
  VisionPackError(Kind kind, std::string payload, const std::string& text)
      : std::runtime_error(text), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

} // namespace skerrow

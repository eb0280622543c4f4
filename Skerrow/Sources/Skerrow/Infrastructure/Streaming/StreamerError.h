/*
 * Carries a failure of the streamer as a kind for code to branch on and a finished message for
 * people. The constructor is private, so new errors come from the static factories, which pair
 * each kind with its wording.
 */
#pragma once
// Errors of the routed-expert streamer. what() is the user-facing text.
#include <cstdint>
#include <exception>
#include <string>

namespace skerrow {

class StreamerError : public std::exception {
 public:
  enum class Kind { openFailed, sizeMismatch, offsetOutOfRange, preadFailed, allocFailed, slotOutOfRange, bufferWrapFailed };

  static StreamerError openFailed(const std::string& path, int32_t err) {
    return {Kind::openFailed, "open(" + path + ") failed: errno " + std::to_string(err), err, 0};
  }
  static StreamerError sizeMismatch(uint64_t expected, uint64_t actual) {
    return {Kind::sizeMismatch, "file size mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(actual),
            expected, actual};
  }
  static StreamerError offsetOutOfRange(uint64_t offset) {
    return {Kind::offsetOutOfRange, "offset " + std::to_string(offset) + " is outside the streamed range", offset, 0};
  }
  static StreamerError preadFailed(int32_t err) { return {Kind::preadFailed, "pread failed: errno " + std::to_string(err), err, 0}; }
  // posix_memalign returns its error number and does not set errno, so the caller has to pass that
  // result.
  static StreamerError allocFailed(int32_t err) {
    return {Kind::allocFailed, "posix_memalign failed: errno " + std::to_string(err), err, 0};
  }
  static StreamerError slotOutOfRange(int64_t slot) {
    return {Kind::slotOutOfRange, "expert cache slot " + std::to_string(slot) + " is out of range", slot, 0};
  }
  static StreamerError bufferWrapFailed() {
    return {Kind::bufferWrapFailed, "failed to wrap expert cache memory in a compute buffer", 0, 0};
  }

  Kind kind() const { return kind_; }
  // The pointer refers to text_ and is valid only while this exception object lives and is not
  // assigned to.
  const char* what() const noexcept override { return text_.c_str(); }
  // Error numbers, offsets and slots count here through the text that spells them out:
  // preadFailed(5) differs from preadFailed(9), though both have the same kind.
  bool operator==(const StreamerError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  template <class A, class B>
  StreamerError(Kind kind, std::string text, A, B) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace skerrow

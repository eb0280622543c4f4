/*
 * Defines the prefill error, which pairs a kind to branch on with a message and is built through
 * named factories because its constructor is private.
 */
#pragma once
#include <stdexcept>
#include <string>

namespace skerrow {

/// Failures of a runner's prefill and of the generation layer's prefill checks. The message is
/// the error's whole text.
class PrefillError : public std::runtime_error {
public:
  enum class Kind { chunkedUnsupported, chunkedRunnerDirty, prefillCursorMismatch, unsupportedPrefillSeed };
  static PrefillError chunkedUnsupported(const std::string& m) { return {Kind::chunkedUnsupported, m}; }
  static PrefillError chunkedRunnerDirty(const std::string& m) { return {Kind::chunkedRunnerDirty, m}; }
  static PrefillError prefillCursorMismatch(const std::string& m) { return {Kind::prefillCursorMismatch, m}; }
  static PrefillError unsupportedPrefillSeed(const std::string& m) { return {Kind::unsupportedPrefillSeed, m}; }
  static constexpr const char* chunkedRequiresChunkedRunnerReason =
      "chunked prefill requires a ChunkedPrefillRunner-backed runtime";
  Kind kind() const { return k; }
  // Wrapping what() in a std::string compares the text; comparing the two raw pointers would make
  // equal messages differ.
  bool operator==(const PrefillError& other) const { return k == other.k && std::string(what()) == other.what(); }

private:
  // Left non-explicit because the factories return a braced {kind, message}, which an explicit
  // constructor would reject.
  PrefillError(Kind kind, const std::string& m) : std::runtime_error(m), k(kind) {}
  Kind k;
};

}  // namespace skerrow

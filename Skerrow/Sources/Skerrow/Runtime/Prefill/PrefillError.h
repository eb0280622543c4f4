#pragma once
#include <stdexcept>
#include <string>

namespace skerrow {

/// Failures of a runner's prefill and of the generation layer's prefill checks.
class PrefillError : public std::runtime_error {
public:
  enum class Kind { chunkedUnsupported, unsupportedPrefillSeed, prefillCursorMismatch };
  static PrefillError chunkedUnsupported(const std::string& m) { return {Kind::chunkedUnsupported, m}; }
  static PrefillError unsupportedPrefillSeed(const std::string& m) { return {Kind::unsupportedPrefillSeed, m}; }
  static PrefillError prefillCursorMismatch(const std::string& m) { return {Kind::prefillCursorMismatch, m}; }
  Kind kind() const { return k; }

private:
  PrefillError(Kind kind, const std::string& m) : std::runtime_error(m), k(kind) {}
  Kind k;
};

}  // namespace skerrow

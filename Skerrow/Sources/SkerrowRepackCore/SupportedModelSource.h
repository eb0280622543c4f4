#pragma once
// The six pinned checkpoints the repacker installs, and the lookup of a source index digest.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skerrow {

struct SupportedModelSource {
  std::string name, displayName, repoID;
  /// Pinned commit (40 lower-case hex digits), or empty when no pin is known: the install then
  /// resolves the repository's default branch once and keeps that commit for the whole install.
  std::string revision;
  /// SHA-256 of the pinned index file, or empty when unknown (the known-source check then
  /// accepts the index the install itself resolved and records its digest).
  std::string sourceIndexSHA256;
  std::string modelID;
  uint64_t approximateDownloadBytes = 0, installedBytes = 0, reserveBytes = 0;
  bool operator==(const SupportedModelSource&) const = default;

  static const std::vector<SupportedModelSource>& all();
  static const SupportedModelSource& defaultRow();
  static std::optional<SupportedModelSource> named(const std::string& name);
  bool supportsVisionCompanion() const;
  /// The revision an install asks the hub for: the pin, or "main" without one.
  std::string requestedRevision() const { return revision.empty() ? "main" : revision; }

  /// Test seam: replace a row's pins (empty strings remove them).
  static void setPinsForTesting(const std::string& name, const std::string& revision, const std::string& indexSHA256);
};

struct SourceFingerprint {
  /// Model id of the row whose pinned index digest equals the argument exactly.
  static std::optional<std::string> matchedModelID(const std::string& indexSHA256);
};

}  // namespace skerrow

#pragma once
// verified-install.json: the install receipt that binds a manifest digest and the pack's
// directory to the size and SHA-256 of every file, and the policy that decides whether a model
// load trusts it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Skerrow/Infrastructure/ModelIO/Manifest.h"

namespace skerrow {

enum class ModelIntegrityPolicy { fullSha256, sizeCheckTrustedReceipt };

struct VerifiedInstallReceipt {
  struct FileEntry {
    uint64_t size = 0;
    std::string sha256;
    bool operator==(const FileEntry&) const = default;
  };
  int64_t schemaVersion = 0;
  std::string manifestSha256, modelDirectoryPath;
  std::optional<std::string> sourceRepoID, sourceRevision;
  /// Whether `sourceRevision` was checked against a pinned commit; false when it is only the
  /// commit a branch ("main") resolved to at install time; absent in receipts that do not say.
  std::optional<bool> sourcePinned;
  std::string verificationTimestamp, toolVersion;
  std::map<std::string, FileEntry> files;
  bool operator==(const VerifiedInstallReceipt&) const = default;

  /// The JSON form, sorted keys, the optional keys left out when absent.
  std::string encode() const;
};

struct VerifiedInstallReceiptReader {
  static constexpr const char* fileName = "verified-install.json";
  static constexpr uint64_t defaultMaxBytes = 4194304;

  static VerifiedInstallReceipt load(const std::string& directoryURL, uint64_t maxBytes = defaultMaxBytes);
  static VerifiedInstallReceipt decode(const std::string& data);
  static void validateManifestBinding(const VerifiedInstallReceipt& receipt, const std::string& directoryURL,
                                      const std::string& manifestSha256);
  static void validate(const VerifiedInstallReceipt& receipt, const std::string& directoryURL, const Manifest& manifest,
                       const std::string& manifestSha256, uint64_t manifestSize);
};

}  // namespace skerrow

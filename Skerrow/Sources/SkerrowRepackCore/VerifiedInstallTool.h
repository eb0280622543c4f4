#pragma once
// Re-verification of an installed text pack and its install receipt (verified-install.json).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SkerrowRepackCore/RepackAudit.h"

namespace skerrow {

struct VerifyInstallOptions {
  std::string inputTarnel;
};

struct VerifyInstallResult {
  std::string receiptPath;
  int64_t fileCount = 0;
  uint64_t bytesVerified = 0;
  std::vector<std::string> unexpectedEntries;
};

struct VerifiedInstallTool {
  static constexpr uint64_t maxMetadataBytes = 67108864;
  /// The pack's alignment unit, used in place of the machine's page size so that a pack
  /// verifies the same everywhere.
  static constexpr uint64_t alignmentBytes = 16384;
  /// `sourceVerification`: which source files were checked against digests the hub published,
  /// and how; written as "sourceVerification" when not empty. `sourcePinned`: whether the
  /// revision was checked against a pinned commit (written as "sourcePinned" when given).
  static std::string receiptData(const std::string& modelDirectory, const std::string& manifestSha256, uint64_t manifestSize,
                                 const std::optional<std::string>& sourceRepoID,
                                 const std::optional<std::string>& sourceRevision, const std::string& toolVersion,
                                 const std::vector<RepackAudit::OutputFile>& files,
                                 const std::vector<std::pair<std::string, std::string>>& sourceVerification = {},
                                 std::optional<bool> sourcePinned = std::nullopt);
  static VerifyInstallResult verify(const VerifyInstallOptions& options);
};

}  // namespace skerrow

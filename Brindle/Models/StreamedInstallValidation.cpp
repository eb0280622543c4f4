/*
 * Checks a streamed install in steps and returns the first failure as a sentence for the user, or
 * nothing when every step passes. The manifest and receipt are loaded first, then the receipt's
 * source is compared with the variant, then the manifest's digest is checked against the receipt,
 * and last the listed files are looked for. Exceptions from the engine's readers become messages
 * here. The order matters, since later steps use the manifest and receipt that the first ones
 * loaded.
 */
#include "Models/StreamedInstallValidation.h"

#include "Hub/RepoID.h"

#include "Skerrow/Infrastructure/ModelIO/ArchConfig.h"
#include "Skerrow/Infrastructure/ModelIO/ManifestReader.h"
#include "Skerrow/Infrastructure/ModelIO/Sha256Verifier.h"
#include "Skerrow/Infrastructure/ModelIO/VerifiedInstallReceipt.h"

#include <strings.h>

namespace brindle {

namespace fs = std::filesystem;

namespace {

// Opens the messages whose second half is the text of an engine exception.
const std::string kInvalid = "This .tarnel install is invalid: ";

} // namespace

const skerrow::ArchConfig& StreamedInstallValidation::baseline(StreamedMoEArchitecture architecture) {
    switch (architecture) {
    case StreamedMoEArchitecture::gemma4: return skerrow::ArchConfig::gemma4_26B_A4B();
    case StreamedMoEArchitecture::qwen36: return skerrow::ArchConfig::qwen36_35B_A3B();
    case StreamedMoEArchitecture::lfm2moe: return skerrow::ArchConfig::lfm25_24B_A2B();
    case StreamedMoEArchitecture::flint: return skerrow::ArchConfig::flint_40B_A2_5B();
    }
    // Reached only by a value outside the enumerators above; a new architecture needs its own
    // case, or it would be checked against this one.
    return skerrow::ArchConfig::gemma4_26B_A4B();
}

std::vector<std::string> StreamedInstallValidation::missingRelativePaths(const std::vector<std::string>& paths,
                                                                         const fs::path& directory) {
    std::vector<std::string> missing;
    for (const auto& p : paths) {
        std::error_code ec;
        // A path that is not canonical is reported as missing without being looked up. A lookup
        // that fails with an error also counts as missing, because exists() then returns false.
        if (!hub::isCanonicalRelativePath(p) || !fs::exists(directory / p, ec)) missing.push_back(p);
    }
    return missing;
}

std::optional<std::string> StreamedInstallValidation::validationError(const fs::path& directory,
                                                                      const StreamedMoEVariant& variant) {
    return validationErrorExpecting(directory, variant, baseline(variant.architecture));
}

std::optional<std::string> StreamedInstallValidation::validationErrorExpecting(const fs::path& directory,
                                                                               const StreamedMoEVariant& variant,
                                                                               const skerrow::ArchConfig& expecting) {
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) return "Choose a completed .tarnel model directory.";
    // The readers get an absolute path, so their result does not depend on how the caller wrote
    // the directory.
    const std::string where = fs::absolute(directory, ec).string();

    // The engine's own readers: what passes here is what the streamed engine will load.
    skerrow::Manifest manifest;
    skerrow::VerifiedInstallReceipt receipt;
    try {
        // A manifest that does not load against `expecting`, or metadata the readers refuse,
        // arrives as an exception and ends the check.
        manifest = skerrow::ManifestReader::load(where, expecting, maxMetadataBytes);
        receipt = skerrow::VerifiedInstallReceiptReader::load(where, maxMetadataBytes);
    } catch (const std::exception& e) {
        return kInvalid + e.what();
    }

    const auto& repo = receipt.sourceRepoID;
    // The sizes are compared first because strncasecmp looks at no more than the given length:
    // without that, "org/model" would match "org/model-large". A receipt with no source repository
    // never matches.
    const bool repoMatches = repo && repo->size() == variant.sourceRepoID.size() &&
                             ::strncasecmp(repo->c_str(), variant.sourceRepoID.c_str(), repo->size()) == 0;
    // A row not yet pinned to a commit takes the revision its branch resolved to at install time
    // (the receipt records that the revision was not pinned); a pinned row needs exactly its commit.
    const bool revisionMatches =
        receipt.sourceRevision && (variant.sourceRevision.empty() || *receipt.sourceRevision == variant.sourceRevision);
    if (!repoMatches || !revisionMatches)
        return "This .tarnel directory was not built from Brindle\u2019s pinned " + variant.displayName + " checkpoint.";

    try {
        // The digest is computed from the manifest on disk, not taken from the receipt, so the two
        // can be compared.
        const std::string digest =
            skerrow::Sha256Verifier::hashFile((fs::path(where) / "manifest.json").string(), 1048576);
        skerrow::VerifiedInstallReceiptReader::validateManifestBinding(receipt, where, digest);
    } catch (const std::exception& e) {
        return kInvalid + e.what();
    }

    std::vector<std::string> paths;
    // Manifest files come before the tokenizer files, which decides the names that the message
    // shows first.
    for (const auto& [path, file] : manifest.files) paths.push_back(path);
    for (const auto& p : StreamedMoEInstall::requiredTokenizerPaths()) paths.push_back(p);
    auto missing = missingRelativePaths(paths, directory);
    if (missing.empty()) return std::nullopt;
    std::string message = "This .tarnel install is incomplete. Missing ";
    // At most three names are shown. Five missing files a to e give "Missing a, b, c and 2 more.";
    // three give just the names.
    for (size_t i = 0; i < std::min<size_t>(missing.size(), 3); ++i) message += (i ? ", " : "") + missing[i];
    if (missing.size() >= 4) message += " and " + std::to_string(missing.size() - 3) + " more";
    return message + ".";
}

} // namespace brindle

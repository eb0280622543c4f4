#include "Models/StreamedInstallValidation.h"

#include "Hub/HubError.h"
#include "Hub/RepoID.h"
#include "Hub/Sha256.h"

#include "SkerrowFormat/TarnelFormat.h"
#include "SkerrowFormat/TarnelManifest.h"

#include <nlohmann/json.hpp>

#include <strings.h>
#include <sys/stat.h>

#include <fstream>

namespace brindle {

namespace fs = std::filesystem;

namespace {

const std::string kInvalid = "This .tarnel install is invalid: ";

// The whole file under the cap; the message when it cannot be had.
std::string readCapped(const fs::path& file, const std::string& name) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("resident index is corrupt: " + name + " is missing");
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("resident index is corrupt: " + name + " is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > StreamedInstallValidation::maxMetadataBytes)
        throw std::runtime_error("resident index is corrupt: " + name + " exceeds " +
                                 std::to_string(StreamedInstallValidation::maxMetadataBytes) + " bytes");
    std::ifstream in(file, std::ios::binary);
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("resident index is corrupt: couldn't read " + name);
    return bytes;
}

bool isHex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

} // namespace

std::vector<std::string> StreamedInstallValidation::missingRelativePaths(const std::vector<std::string>& paths,
                                                                         const fs::path& directory) {
    std::vector<std::string> missing;
    for (const auto& p : paths) {
        std::error_code ec;
        if (!hub::isCanonicalRelativePath(p) || !fs::exists(directory / p, ec)) missing.push_back(p);
    }
    return missing;
}

std::optional<std::string> StreamedInstallValidation::validationError(const fs::path& directory,
                                                                      const StreamedMoEVariant& variant) {
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) return "Choose a completed .tarnel model directory.";

    skerrow::TarnelManifestV1 manifest;
    try {
        manifest = skerrow::TarnelManifestCodec::decode(readCapped(directory / "manifest.json", "manifest.json"));
    } catch (const std::exception& e) {
        return kInvalid + e.what();
    }

    nlohmann::json receipt;
    try {
        receipt = nlohmann::json::parse(readCapped(directory / "verified-install.json", "verified-install.json"));
        if (!receipt.is_object()) throw std::runtime_error("not a JSON object");
        for (const char* key : {"schemaVersion", "manifestSha256", "modelDirectoryPath", "files"})
            if (!receipt.contains(key)) throw std::runtime_error(std::string("missing ") + key);
        if (!receipt["schemaVersion"].is_number_integer() || !receipt["manifestSha256"].is_string() ||
            !receipt["modelDirectoryPath"].is_string() || !receipt["files"].is_object())
            throw std::runtime_error("malformed receipt");
    } catch (const std::exception& e) {
        return kInvalid + "trusted install receipt invalid: " + e.what();
    }

    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!receipt.contains(key) || !receipt[key].is_string()) return std::nullopt;
        return receipt[key].get<std::string>();
    };
    auto repo = text("sourceRepoID");
    auto revision = text("sourceRevision");
    bool repoMatches = repo && repo->size() == variant.sourceRepoID.size() &&
                       strncasecmp(repo->c_str(), variant.sourceRepoID.c_str(), repo->size()) == 0;
    // A row without a pinned revision accepts the revision the repacker recorded.
    bool revisionMatches = revision && (variant.sourceRevision.empty() || *revision == variant.sourceRevision);
    if (!repoMatches || !revisionMatches)
        return "This .tarnel directory was not built from Brindle\u2019s pinned " + variant.displayName + " checkpoint.";

    std::string digest;
    try {
        digest = hub::sha256HexOfFile(directory / "manifest.json");
    } catch (const std::exception& e) {
        return kInvalid + e.what();
    }
    if (receipt["schemaVersion"].get<std::int64_t>() != 1)
        return kInvalid + "trusted install receipt invalid: unsupported schemaVersion";
    std::string recorded = receipt["manifestSha256"].get<std::string>();
    if (!isHex64(recorded) || !hub::sameDigest(recorded, digest))
        return kInvalid + "trusted install receipt invalid: manifestSha256 mismatch";
    fs::path standardized = fs::absolute(directory, ec).lexically_normal();
    std::string where = standardized.string();
    while (where.size() > 1 && where.back() == '/') where.pop_back();
    if (receipt["modelDirectoryPath"].get<std::string>() != where)
        return kInvalid + "trusted install receipt invalid: modelDirectoryPath mismatch";

    std::vector<std::string> paths;
    for (const auto& [path, file] : manifest.files) paths.push_back(path);
    for (const auto& p : StreamedMoEInstall::requiredTokenizerPaths()) paths.push_back(p);
    auto missing = missingRelativePaths(paths, directory);
    if (missing.empty()) return std::nullopt;
    std::string message = "This .tarnel install is incomplete. Missing ";
    for (size_t i = 0; i < std::min<size_t>(missing.size(), 3); ++i) message += (i ? ", " : "") + missing[i];
    if (missing.size() >= 4) message += " and " + std::to_string(missing.size() - 3) + " more";
    return message + ".";
}

} // namespace brindle

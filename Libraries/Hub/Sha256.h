#pragma once
// SHA-256 of a file, read 1 MiB at a time, as 64 lower-case hexadecimal digits.
#include <filesystem>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

namespace hub {

/// Throws HubError when the file cannot be read, CancellationError once `stop` is requested (checked
/// after every MiB: a model's weights take seconds to digest, which a quit does not wait for).
std::string sha256HexOfFile(const std::filesystem::path& file, std::stop_token stop = {});
std::string sha256Hex(std::string_view bytes);
/// The digest text of a listing: trimmed, a leading "sha256:" (any case) dropped; absent when
/// nothing is left. Letter case is kept.
std::optional<std::string> normalizedSHA256(const std::optional<std::string>& digest);
/// Equal ignoring letter case.
bool sameDigest(std::string_view a, std::string_view b);

} // namespace hub

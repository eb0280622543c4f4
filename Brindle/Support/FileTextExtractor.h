#pragma once

// Turns a document attached to a chat message into plain text for the model: PDFs through
// poppler, text files read in bounded chunks as UTF-8 (lossily when they are not), at most
// 100,000 characters followed by a truncation marker. Stateless; safe on any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle {

class FileTextExtractor {
public:
    static constexpr std::size_t characterLimit = 100'000;
    static constexpr std::size_t boundedReadLimit = 100'001;
    static constexpr std::size_t chunkBytes = 16'384;
    static constexpr std::size_t sniffBytes = 8'192;
    static constexpr std::size_t lossyBytes = 400'004;
    static constexpr std::string_view truncationMarker = "\n\u2026[truncated]";

    /// The text of the file; throws ExtractError.
    static std::string extract(const std::filesystem::path& url);

    /// Lower-case extensions always accepted as text.
    static const std::set<std::string>& textExtensions();
    /// The content types (MIME) that count as text, and whether a given type is one of them.
    static const std::vector<std::string>& supportedContentTypes();
    static bool isSupportedContentType(std::string_view mimeType);

    // The steps of extraction, exposed for tests.
    static bool isSupportedTextFile(const std::filesystem::path& url, const std::string& lowercasedExtension);
    static std::string extractTextFile(const std::filesystem::path& url);
    static std::string extractPDF(const std::filesystem::path& url);
    using ChunkReader = std::function<std::vector<std::uint8_t>()>;
    static std::string readBoundedUTF8(const ChunkReader& readChunk, const std::function<std::string()>& lossyFallback);
    static std::optional<std::pair<std::string, std::vector<std::uint8_t>>> decodeUTF8(
        const std::vector<std::uint8_t>& bytes, bool allowIncompleteTail);
    static std::size_t incompleteUTF8TailCount(const std::vector<std::uint8_t>& bytes);
    static bool extensionlessFileLooksLikeUTF8Text(const std::filesystem::path& url);
    static std::string lossyBoundedPrefix(const std::filesystem::path& url);

    /// The MIME type declared for an extension (from the system's table, then our own).
    static std::optional<std::string> declaredContentType(const std::string& lowercasedExtension);
    /// The content type recorded for the file (the "user.mime_type" attribute), if any.
    static std::optional<std::string> recordedContentType(const std::filesystem::path& url);
};

} // namespace brindle

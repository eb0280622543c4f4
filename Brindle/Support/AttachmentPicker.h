#pragma once

// What the composer's two open panels yield once the user chose a file: an image becomes the
// JPEG bytes a message carries (longer side at most 1024 pixels, quality 0.8); a PDF or text file
// becomes its extracted text. The panels themselves are the window's; this turns a chosen path
// (untrusted: size caps and decoding checks live in AttachmentImage and FileTextExtractor) into
// a result. Safe on any thread (the window reads attachments off its own).

#include "Support/AttachmentImage.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

class AttachmentPicker {
public:
    struct ImageResult {
        enum class Kind { picked, cancelled, failed };
        Kind kind = Kind::cancelled;
        std::vector<std::uint8_t> jpeg;
        std::string message; // failed: why, naming the file
    };
    struct FileResult {
        enum class Kind { failed, picked, cancelled };
        Kind kind = Kind::cancelled;
        std::string message; // failed: why
        std::string name;    // picked: the file's name with its extension
        std::string text;    // picked: the extracted text
        bool truncated = false; // picked: the text is only the file's first characters
    };

    // A larger image is refused before it is read: the intake reads an image file whole, and no
    // more than this (AttachmentImage::maxFileBytes). A PDF or text file of any size is read only
    // as far as the text the message takes.
    static constexpr std::uintmax_t imageByteLimit = AttachmentImage::maxFileBytes;

    static constexpr const char* imagePanelMessage = "Choose a photo or image";
    static constexpr const char* filePanelMessage = "Choose a PDF or text file";

    // No path: the panel was cancelled.
    static ImageResult image(const std::optional<std::filesystem::path>& chosen);
    static FileResult file(const std::optional<std::filesystem::path>& chosen);
    // The bytes of an image file from elsewhere (a picture pasted from the clipboard); `name`
    // says in messages what it is.
    static ImageResult image(const std::vector<std::uint8_t>& bytes, const std::string& name);

    // Whether a file's extension is one of the image panel's.
    static bool isImageFile(const std::filesystem::path& path);

    // File-name patterns the panels offer ("*.png", ...).
    static const std::vector<std::string>& imagePatterns();
    static std::vector<std::string> filePatterns();

private:
    static ImageResult encoded(const std::vector<std::uint8_t>& bytes, const std::string& name);
};

} // namespace brindle

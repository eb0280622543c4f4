#include "Support/AttachmentPicker.h"

#include "Support/AttachmentImage.h"
#include "Support/FileTextExtractor.h"

#include <exception>

namespace brindle {

AttachmentPicker::ImageResult AttachmentPicker::image(const std::optional<std::filesystem::path>& chosen) {
    ImageResult out;
    if (!chosen || chosen->empty()) return out;
    auto data = AttachmentImage::jpegData(*chosen, 1024, 0.8);
    if (!data || data->empty()) {
        out.kind = ImageResult::Kind::failed;
        return out;
    }
    out.kind = ImageResult::Kind::picked;
    out.jpeg = std::move(*data);
    return out;
}

AttachmentPicker::FileResult AttachmentPicker::file(const std::optional<std::filesystem::path>& chosen) {
    FileResult out;
    if (!chosen || chosen->empty()) return out;
    try {
        out.text = FileTextExtractor::extract(*chosen);
        out.name = chosen->filename().string();
        out.kind = FileResult::Kind::picked;
    } catch (const std::exception& e) {
        out.kind = FileResult::Kind::failed;
        out.message = e.what();
        out.text.clear();
    }
    return out;
}

const std::vector<std::string>& AttachmentPicker::imagePatterns() {
    static const std::vector<std::string> patterns{"*.png", "*.jpg", "*.jpeg", "*.heic", "*.webp", "*.gif"};
    return patterns;
}

std::vector<std::string> AttachmentPicker::filePatterns() {
    std::vector<std::string> patterns{"*.pdf", "*.txt", "*.json", "*.xml", "*.yaml", "*.yml"};
    for (auto& ext : FileTextExtractor::textExtensions()) {
        std::string p = "*." + ext;
        bool seen = false;
        for (auto& q : patterns) seen = seen || q == p;
        if (!seen) patterns.push_back(std::move(p));
    }
    return patterns;
}

} // namespace brindle

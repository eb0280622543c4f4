/*
 * Turns a chosen path, or the bytes of a pasted picture, into a result marked picked, cancelled or
 * failed, with a sentence to show on failure. An image file is checked on disk, read whole and
 * handed to encoded(), where pasted bytes join it after a size check of their own. A document
 * passes the same disk check and then goes to the text extractor, whose exceptions become messages
 * here. Results start out as cancelled, so returning one untouched reports a panel closed without
 * a choice. The only state kept between calls is the constant list of image patterns.
 */
#include "Support/AttachmentPicker.h"

#include "Support/AttachmentImage.h"
#include "Support/FileTextExtractor.h"

#include "Support/ExtractError.h"
#include "Support/Utf8.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

namespace brindle {

namespace {

// Drops the dot and lowers the case, so "Photo.JPG" gives "jpg". A name without an extension gives
// an empty string, which has to skip substr(1), since that throws on an empty string.
std::string lowerExtension(const std::filesystem::path& path) {
    auto ext = path.extension().string();
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext.empty() ? ext : ext.substr(1);
}

// 20000 as "20,000".
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: 1234567 gets one before
        // the 2 and one before the 5. Testing i first keeps 123456 from starting with a comma.
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Adding half a million before the division rounds to the nearest decimal megabyte: 268,435,456
// bytes read as "268 MB", and 1,500,000 as "2 MB".
std::string megabytes(std::uintmax_t bytes) { return std::to_string((bytes + 500'000) / 1'000'000) + " MB"; }

// Why a file cannot be read at all (missing, a folder, too large), or nothing.
std::optional<std::string> unusable(const std::filesystem::path& path, std::uintmax_t limit, const std::string& name) {
    // The error_code overloads don't throw; a path whose status can't be read counts as not found.
    // The size is asked for last, because a folder has no portable file size.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return "Couldn't find " + name + ".";
    if (!std::filesystem::is_regular_file(path, ec)) return name + " isn't a file.";
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return "Couldn't read " + name + ".";
    if (size > limit)
        return name + " is too large to attach (" + megabytes(size) + "; the limit is " + megabytes(limit) + ").";
    return std::nullopt;
}

} // namespace

// Skipping two characters removes the "*." of each pattern. The patterns are in lower case, as is
// the extension, so "A.PNG" matches.
bool AttachmentPicker::isImageFile(const std::filesystem::path& path) {
    const auto ext = lowerExtension(path);
    for (auto& p : imagePatterns())
        if (p.substr(2) == ext) return true;
    return false;
}

AttachmentPicker::ImageResult AttachmentPicker::image(const std::optional<std::filesystem::path>& chosen) {
    ImageResult out;
    if (!chosen || chosen->empty()) return out;
    const auto name = "\u201C" + chosen->filename().string() + "\u201D";
    if (auto why = unusable(*chosen, imageByteLimit, name)) {
        out.kind = ImageResult::Kind::failed;
        out.message = "Couldn't load that image: " + *why;
        return out;
    }
    std::ifstream in(*chosen, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        out.kind = ImageResult::Kind::failed;
        out.message = "Couldn't load that image: couldn't read " + name + ".";
        return out;
    }
    return encoded(bytes, name);
}

AttachmentPicker::ImageResult AttachmentPicker::image(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    // Exactly imageByteLimit bytes still pass, as they do for a file on disk.
    if (bytes.size() > imageByteLimit) {
        ImageResult out;
        out.kind = ImageResult::Kind::failed;
        out.message = "Couldn't load that image: " + name + " is too large to attach (" + megabytes(bytes.size()) +
                      "; the limit is " + megabytes(imageByteLimit) + ").";
        return out;
    }
    return encoded(bytes, name);
}

AttachmentPicker::ImageResult AttachmentPicker::encoded(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    ImageResult out;
    auto jpeg = AttachmentImage::jpegData(bytes, 1024, 0.8);
    if (!jpeg || jpeg->empty()) {
        out.kind = ImageResult::Kind::failed;
        // What a person can act on: an empty file, a picture larger than the decoders take, or
        // anything else.
        const auto size = AttachmentImage::declaredSize(bytes);
        // The declared size serves only to word the failure. Each side is widened to 64 bits
        // before multiplying, because 50,000 by 50,000 is 2,500,000,000, too much for a 32-bit
        // int.
        if (bytes.empty())
            out.message = "Couldn't load that image: " + name + " is empty.";
        else if (size && std::uint64_t(size->first) * std::uint64_t(size->second) > AttachmentImage::maxPixels)
            out.message = "Couldn't load that image: " + name + " is too large (" + grouped(std::uint64_t(size->first)) +
                          " \u00D7 " + grouped(std::uint64_t(size->second)) + " pixels; the limit is " +
                          grouped(AttachmentImage::maxPixels / 1'000'000) + " million pixels). Make it smaller first.";
        else
            out.message = "Couldn't load that image: " + name + " is damaged or isn't a PNG, JPEG, GIF, WebP or HEIC image.";
        return out;
    }
    out.kind = ImageResult::Kind::picked;
    out.jpeg = std::move(*jpeg);
    return out;
}

AttachmentPicker::FileResult AttachmentPicker::file(const std::optional<std::filesystem::path>& chosen) {
    FileResult out;
    if (!chosen || chosen->empty()) return out;
    const auto name = "\u201C" + chosen->filename().string() + "\u201D";
    // Affects only the wording of a failure below; the extractor is given the path itself.
    const bool pdf = lowerExtension(*chosen) == "pdf";
    // Text files are read only up to their first 100,000 characters, and a PDF's pages only until
    // their text is past them, whatever the file's size.
    if (auto why = unusable(*chosen, UINTMAX_MAX, name)) {
        out.kind = FileResult::Kind::failed;
        out.message = *why;
        return out;
    }
    try {
        out.text = FileTextExtractor::extract(*chosen);
        // The extractor marks a cut with its marker after exactly the limit of characters.
        if (out.text.ends_with(FileTextExtractor::truncationMarker)) {
            utf8::CharacterCounter counter;
            const auto kept = std::string_view(out.text).substr(0, out.text.size() - FileTextExtractor::truncationMarker.size());
            out.truncated = counter.feed(kept) == FileTextExtractor::characterLimit;
        }
        out.name = chosen->filename().string();
        out.kind = FileResult::Kind::picked;
    } catch (const ExtractError& e) {
        out.kind = FileResult::Kind::failed;
        out.text.clear();
        switch (e.kind()) {
        case ExtractError::Kind::unsupportedType:
            out.message = std::string(e.what()) + " " + name + " is neither a PDF nor a text file.";
            break;
        case ExtractError::Kind::unreadable:
            // The password case is tested first, so a locked PDF isn't called damaged.
            out.message = std::string(e.what()) + " " + name +
                          (e.passwordProtected()
                               ? " is protected by a password: open it, save a copy without the password, and attach that."
                               : pdf ? " is damaged or isn't a PDF." : " can't be opened.");
            break;
        case ExtractError::Kind::emptyPDF:
            out.message = std::string(e.what()) + " " + name + " may hold only scanned pages.";
            break;
        }
    } catch (const std::exception& e) {
        out.kind = FileResult::Kind::failed;
        out.message = e.what();
        // An exception thrown after the extraction would otherwise leave text in a failed result.
        out.text.clear();
    }
    return out;
}

const std::vector<std::string>& AttachmentPicker::imagePatterns() {
    // isImageFile() relies on the form of these entries: "*." and then the extension in lower
    // case. The list is built once, and the reference stays valid until the program ends.
    static const std::vector<std::string> patterns{"*.png", "*.jpg", "*.jpeg", "*.heic", "*.heif", "*.webp", "*.gif"};
    return patterns;
}

std::vector<std::string> AttachmentPicker::filePatterns() {
    std::vector<std::string> patterns{"*.pdf", "*.txt", "*.json", "*.xml", "*.yaml", "*.yml"};
    // The fixed patterns stay in front in their order; an extension already listed, such as "txt",
    // is not added twice.
    for (auto& ext : FileTextExtractor::textExtensions()) {
        std::string p = "*." + ext;
        bool seen = false;
        for (auto& q : patterns) seen = seen || q == p;
        if (!seen) patterns.push_back(std::move(p));
    }
    return patterns;
}

} // namespace brindle

#include "Views/ExpandableArtifactCard.h"

#include <QSaveFile>
#include <QString>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <vector>

namespace brindle {

namespace {

// Titles are short; anything past this many bytes would never fit a file name anyway.
constexpr std::size_t kMaxTitleBytes = 1 << 16;

std::u16string toUtf16(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    const auto size = int32_t(std::min(utf8.size(), kMaxTitleBytes));
    u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), size, 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
    std::u16string out(std::size_t(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), length, &length, utf8.data(), size, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    return out;
}

std::string toUtf8(const char16_t* text, int32_t length) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t size = 0;
    u_strToUTF8WithSub(nullptr, 0, &size, text, length, 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
    std::string out(std::size_t(size), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), size, &size, text, length, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    return out;
}

// Full lower-casing in the root locale (one character may become several).
std::u16string lowercased(const std::u16string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(nullptr, 0, text.data(), int32_t(text.size()), "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
    std::u16string out(std::size_t(length), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(out.data(), length, text.data(), int32_t(text.size()), "", &status);
    return U_FAILURE(status) ? text : out;
}

// A user-perceived character counts as a letter or a number by its first code point, as the
// platform's character properties do: the Alphabetic property, or any numeric type.
bool isLetterOrNumber(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

struct BreakIteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

} // namespace

std::string ExpandableArtifactCard::slug(std::string_view title) {
    const std::u16string text = lowercased(toUtf16(title));
    // The characters kept, in order, with one "-" standing for each run of the others.
    std::vector<std::string> pieces;
    bool pendingSeparator = false;
    if (!text.empty()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UBreakIterator, BreakIteratorCloser> it(
            ubrk_open(UBRK_CHARACTER, "", text.data(), int32_t(text.size()), &status));
        if (U_SUCCESS(status) && it) {
            for (int32_t start = ubrk_first(it.get()), end = ubrk_next(it.get()); end != UBRK_DONE;
                 start = end, end = ubrk_next(it.get())) {
                UChar32 first = 0;
                U16_GET(text.data(), 0, start, int32_t(text.size()), first);
                if (!isLetterOrNumber(first)) {
                    pendingSeparator = true;
                    continue;
                }
                if (pendingSeparator && !pieces.empty()) pieces.emplace_back("-");
                pendingSeparator = false;
                pieces.push_back(toUtf8(text.data() + start, end - start));
            }
        }
    }
    std::string out;
    for (const auto& piece : pieces) {
        if (out.size() + piece.size() > maxSlugBytes) break;
        out += piece;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "artifact" : out;
}

std::string ExpandableArtifactCard::suggestedFileName(const Artifact& artifact) {
    return slug(artifact.title) + "." + artifact.suggestedFileExtension();
}

std::optional<std::string> ExpandableArtifactCard::save(const std::string& path, std::string_view content) {
    if (content.size() > std::size_t(LLONG_MAX)) return std::string("The content is too large to save.");
    QSaveFile file(QString::fromStdString(path));
    // Never write the target in place, even where a temporary file beside it cannot be made.
    file.setDirectWriteFallback(false);
    // The error's description: the system's reason alone ("Read-only file system") names neither
    // the file nor the folder, so the description says all three.
    const auto failed = [&] {
        const std::filesystem::path target(path);
        QString reason = file.errorString();
        if (!reason.isEmpty()) reason[0] = reason[0].toLower();
        return "\u201C" + target.filename().string() + "\u201D couldn't be saved in " + target.parent_path().string() +
               ": " + reason.toStdString() + ".";
    };
    if (!file.open(QIODevice::WriteOnly)) return failed();
    const char* data = content.data();
    qint64 left = qint64(content.size());
    while (left > 0) {
        const qint64 written = file.write(data, left);
        if (written <= 0) {
            std::string error = failed();
            file.cancelWriting();
            return error;
        }
        data += written;
        left -= written;
    }
    if (!file.commit()) return failed();
    return std::nullopt;
}

} // namespace brindle

/*
 * Scans code points with ICU's character properties to find emoji runs, and holds the name of the
 * face they are drawn in. UTF-8 text is decoded, scanned by the same code, and its runs mapped
 * back to byte offsets. Looking up an installed face does not select it: the caller passes the
 * result to setFamily.
 */
#include "Views/EmojiText.h"

#include <QFontDatabase>
#include <QStringList>

#include <unicode/uchar.h>

namespace brindle {

namespace {

constexpr char32_t variationText = 0xFE0E, variationEmoji = 0xFE0F, keycap = 0x20E3, joiner = 0x200D;

bool has(char32_t c, UProperty property) { return u_hasBinaryProperty(UChar32(c), property); }
bool isTag(char32_t c) { return c >= 0xE0020 && c <= 0xE007F; }
bool isKeycapBase(char32_t c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }

QString& face() {
    static QString value;
    return value;
}

} // namespace

std::vector<EmojiText::Run> EmojiText::runs(std::u32string_view text) {
    std::vector<Run> out;
    const std::size_t n = text.size();
    // Reads past the end give 0, which matches no emoji test, so the lookahead needs no bounds
    // checks.
    auto at = [&](std::size_t i) { return i < n ? text[i] : char32_t(0); };
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = text[i];
        std::size_t end = 0;
        if (isKeycapBase(c)) {
            // "1️⃣" and "1⃣": a keycap; a digit alone is text.
            if (at(i + 1) == keycap) end = i + 2;
            else if (at(i + 1) == variationEmoji && at(i + 2) == keycap) end = i + 3;
        } else if (has(c, UCHAR_REGIONAL_INDICATOR)) {
            // Two indicators make a flag. An odd one left over stays text, which is why indicators
            // are tested before the general emoji case.
            if (has(at(i + 1), UCHAR_REGIONAL_INDICATOR)) end = i + 2;
        } else if (has(c, UCHAR_EMOJI) && at(i + 1) != variationText &&
                   (has(c, UCHAR_EMOJI_PRESENTATION) || at(i + 1) == variationEmoji)) {
            // The end starts just past the base, and the loop takes what follows: for U+1F469
            // U+200D U+1F4BB it goes from i + 1 to i + 3. A joiner with no emoji after it stays
            // outside the run.
            end = i + 1;
            // Its selectors, skin tone, tags (subdivision flags) and the parts joined to it.
            while (end < n) {
                const char32_t d = text[end];
                if (d == variationEmoji || d == keycap || has(d, UCHAR_EMOJI_MODIFIER) || isTag(d)) ++end;
                else if (d == joiner && end + 1 < n && has(text[end + 1], UCHAR_EMOJI)) end += 2;
                else break;
            }
        }
        if (!end) {
            ++i;
            continue;
        }
        // Two adjacent smileys give {0, 1}, then extend it to {0, 2}.
        if (!out.empty() && out.back().end == i) out.back().end = end;
        else out.push_back({i, end});
        i = end;
    }
    return out;
}

std::vector<EmojiText::Run> EmojiText::utf8Runs(std::string_view text) {
    // Decode, keeping each character's first byte (a malformed byte stands for itself).
    std::u32string points;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length; 0 marks a stray continuation byte or an impossible lead.
        // For C3 A9 the length is 2 and the value (3 << 6) | 0x29 = 0xE9.
        const int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
        bool valid = length > 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next >> 6) == 0x2;
            c = (c << 6) | (next & 0x3F);
        }
        starts.push_back(i);
        points.push_back(valid ? c : char32_t(0xFFFD));
        // After a malformed sequence only one byte is skipped, so E2 82 41 yields two replacement
        // characters and then "A" intact.
        i += valid ? std::size_t(length) : 1;
    }
    // A run may end at the last character, so the end of the text needs an entry too.
    starts.push_back(text.size());
    auto found = runs(points);
    for (auto& r : found) r = {starts[r.begin], starts[r.end]};
    return found;
}

const QString& EmojiText::family() { return face(); }

void EmojiText::setFamily(const QString& family) { face() = family; }

QString EmojiText::installedFamily() {
    const QStringList installed = QFontDatabase::families();
    // The order of this list decides when several are installed.
    for (const QString& f : {QStringLiteral("Noto Color Emoji"), QStringLiteral("Twemoji"), QStringLiteral("JoyPixels")})
        if (installed.contains(f)) return f;
    return {};
}

} // namespace brindle

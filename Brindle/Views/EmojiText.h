#pragma once

// Emoji in the messages' texts. Qt's font fallback tries the faces of the font's list in order for
// every character alike, so a symbol face listed before the colour emoji face (Symbola, or DejaVu
// Sans, which has the smileys too) draws emoji in monochrome. A message's rich text puts its emoji
// in spans of the colour face instead; characters that are text by default (arrows, check marks,
// ☺ without its variation selector) keep the text's own faces.

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

class EmojiText {
public:
    // A run [begin, end) of a text, in the units of the text it was found in.
    struct Run {
        std::size_t begin = 0, end = 0;
        bool operator==(const Run&) const = default;
    };
    // The emoji runs of a text of code points: a character shown as emoji by default, or any emoji
    // character followed by the emoji variation selector, a keycap, a pair of regional indicators
    // (a flag), each with its variation selectors, skin tones, tags and joined parts. Runs that
    // touch are one run.
    static std::vector<Run> runs(std::u32string_view text);
    // The same for UTF-8 text, in bytes (a malformed byte is one character that is no emoji).
    static std::vector<Run> utf8Runs(std::string_view text);

    // The colour emoji face the texts use; empty (emoji are left to the font list) before it is
    // set or when none is installed.
    static const QString& family();
    static void setFamily(const QString& family);
    // The first installed colour emoji face of the ones known to draw in colour, or empty.
    static QString installedFamily();

    // Appends UTF-8 text to rich text through `escape`, each emoji run in a span of the colour face.
    template <typename Escape> static void appendHtml(std::string& out, std::string_view text, Escape escape) {
        const auto& face = family();
        if (face.isEmpty()) return escape(out, text);
        std::size_t at = 0;
        for (const Run& r : utf8Runs(text)) {
            escape(out, text.substr(at, r.begin - at));
            out += "<span style=\"font-family:'" + face.toStdString() + "'\">";
            escape(out, text.substr(r.begin, r.end - r.begin));
            out += "</span>";
            at = r.end;
        }
        escape(out, text.substr(at));
    }
};

} // namespace brindle

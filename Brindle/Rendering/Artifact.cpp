/*
 * Maps a fence's language word to the kind of card and a card to the extension it is saved under,
 * ignoring case in both. The kind decides the extension first; the language word counts just for
 * plain code.
 */
#include "Rendering/Artifact.h"

#include "Rendering/TextScan.h"

#include <array>
#include <utility>

namespace brindle {

Artifact::Kind Artifact::kindFor(const std::optional<std::string>& language) {
    if (!language) return Kind::code;
    const std::string lower = textscan::lowercased(*language);
    if (lower == "html") return Kind::html;
    if (lower == "svg") return Kind::svg;
    if (lower == "md" || lower == "markdown") return Kind::markdown;
    return Kind::code;
}

std::string Artifact::suggestedFileExtension() const {
    switch (kind) {
    case Kind::html: return "html";
    case Kind::svg: return "svg";
    case Kind::markdown: return "md";
    case Kind::code: break;
    }
    // Code without a language word, or with one the table lacks, is saved as "txt".
    if (!language) return "txt";
    static const std::array<std::pair<std::string_view, std::string_view>, 22> table{{
        {"python", "py"}, {"py", "py"}, {"swift", "swift"}, {"javascript", "js"}, {"js", "js"},
        {"typescript", "ts"}, {"ts", "ts"}, {"json", "json"}, {"bash", "sh"}, {"sh", "sh"},
        {"shell", "sh"}, {"zsh", "sh"}, {"rust", "rs"}, {"rs", "rs"}, {"go", "go"}, {"c", "c"},
        {"cpp", "cpp"}, {"c++", "cpp"}, {"java", "java"}, {"kotlin", "kt"}, {"kt", "kt"}, {"ruby", "rb"},
    }};
    const std::string lower = textscan::lowercased(*language);
    // The 22 slots of the table are all taken, so this word is tested apart.
    if (lower == "rb") return "rb";
    for (const auto& [name, ext] : table)
        if (lower == name) return std::string(ext);
    return "txt";
}

} // namespace brindle

#pragma once

#include "Vandrel/Font/FontId.h"
#include "Vandrel/Types/DisplayList.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vandrel {

/// Loads the engine's Type 1 fonts with FreeType and hands out glyph outlines in em
/// (y downward, origin on the glyph's baseline), cached per glyph. Thread-safe.
class VandrelFontProvider {
public:
    /// The Debian package that holds the font files.
    static constexpr const char* kFontPackage = "texlive-base";

    /// Searches the given folders (and their "cm", "symbols" and "euler" subfolders) for the
    /// font files. An empty list means, in this order: $VANDREL_FONT_DIR (colon-separated), the
    /// folders where the TeX installation's `kpsewhich` finds them, and Debian's TeX Live folders.
    explicit VandrelFontProvider(std::vector<std::string> folders = {});
    ~VandrelFontProvider();
    VandrelFontProvider(const VandrelFontProvider&) = delete;
    VandrelFontProvider& operator=(const VandrelFontProvider&) = delete;

    static VandrelFontProvider& shared();

    /// The outline of a scalar placed in a font, or null when that font has no such glyph (or
    /// its file cannot be read). A blank glyph (a space) has an empty outline.
    std::shared_ptr<const PathCommands> outline(FontId font, uint32_t scalar);
    /// The outline of a code point from a system font that has it (found through fontconfig), for
    /// characters the engine's fonts lack; null when no installed font has it.
    std::shared_ptr<const PathCommands> fallbackOutline(uint32_t codepoint);
    /// True when every font file was found and opened.
    bool allFontsAvailable();
    /// Empty when every font file was found and opened; otherwise a message naming the missing
    /// files, the folders searched and the package to install.
    std::string missingFontsMessage();
    /// The folders of the engine's font files as the TeX installation's `kpsewhich` (run as a
    /// child process, found on PATH unless `program` has a slash) reports them; empty when it is
    /// missing or finds none.
    static std::vector<std::string> kpsewhichFolders(const char* program = "kpsewhich");
    /// The folders searched, for error messages.
    const std::vector<std::string>& folders() const { return folders_; }

private:
    struct Face;
    Face* face(const std::string& stem);

    std::vector<std::string> folders_;
    std::mutex mutex_;
    void* library_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Face>> faces_;
    std::unordered_map<uint64_t, std::shared_ptr<const PathCommands>> outlines_;
    std::unordered_map<uint32_t, std::shared_ptr<const PathCommands>> fallbackOutlines_;
    std::unordered_map<std::string, std::unique_ptr<Face>> systemFaces_;
    bool fontconfigReady_ = false;
};

} // namespace vandrel

#pragma once

#include "Vandrel/Font/FontId.h"
#include "Vandrel/Types/DisplayList.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vandrel {

/// A colour glyph (an emoji) as the font's own bitmap: premultiplied RGBA rows, first row at the top,
/// drawn at `ppem` pixels per em with its left edge `left` and its top edge `top` pixels from the
/// glyph's origin (left end of the baseline; `top` grows upwards).
struct ColorGlyph {
    int width = 0, height = 0;
    double left = 0, top = 0, ppem = 1;
    std::vector<uint8_t> rgba;
};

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

    /// The outline of a scalar placed in a font, or null when that font has no such glyph. A blank
    /// glyph (a space) has an empty outline. When the font's file is missing or unreadable, that
    /// font's glyphs come from the interface font (fontconfig's "sans-serif") for the rest of the
    /// process; the other fonts are unaffected.
    std::shared_ptr<const PathCommands> outline(FontId font, uint32_t scalar);
    /// The outline of a code point from a system font that has it (found through fontconfig), for
    /// characters the engine's fonts lack; null when no installed font has it as an outline.
    std::shared_ptr<const PathCommands> fallbackOutline(uint32_t codepoint);
    /// The colour bitmap of an emoji from the system's colour emoji font; null for characters that
    /// are not emoji or that no colour font has.
    std::shared_ptr<const ColorGlyph> fallbackColorGlyph(uint32_t codepoint);
    /// True for the code points that show as colour emoji by default.
    static bool isEmoji(uint32_t codepoint);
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
    // The first installed font of the family (in fontconfig's order) that has the code point;
    // `color` picks colour fonts only, otherwise colour fonts are skipped. Caller holds the lock.
    Face* systemFace(uint32_t codepoint, const char* family, bool color);
    std::shared_ptr<const PathCommands> systemOutline(uint32_t codepoint);

    std::vector<std::string> folders_;
    std::mutex mutex_;
    void* library_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Face>> faces_;
    std::unordered_map<uint64_t, std::shared_ptr<const PathCommands>> outlines_;
    std::unordered_map<uint32_t, std::shared_ptr<const PathCommands>> fallbackOutlines_;
    std::unordered_map<uint32_t, std::shared_ptr<const ColorGlyph>> colorGlyphs_;
    std::unordered_map<std::string, std::unique_ptr<Face>> systemFaces_;
    bool fontconfigReady_ = false;
};

} // namespace vandrel

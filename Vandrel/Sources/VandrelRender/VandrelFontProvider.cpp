/*
 * Locates the TeX Type 1 fonts, reads their glyphs with FreeType and hands them out as paths in em
 * units with y pointing down; other characters come from system fonts found through fontconfig.
 * The constructor settles the folders to search, fonts are opened on first use, and lookups are
 * remembered, failures included. One mutex guards the maps and the FreeType faces, because loading
 * a glyph overwrites the face's single glyph slot. `face`, `systemFace` and `systemOutline` take
 * no lock themselves and are called with it held.
 */
#include "VandrelRender/VandrelFontProvider.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vandrel {

// An opened font, or the memory of a failed attempt. `face` marks failure with `failed`, while
// `systemFace` just leaves the pointer null.
struct VandrelFontProvider::Face {
    FT_Face face = nullptr;
    bool failed = false;
};

namespace {

// Both the kpsewhich query and the missing-fonts check walk this list. A font left out could still
// be opened by `face`, but would be neither asked for nor reported missing.
constexpr const char* kStems[] = {"cmr10", "cmsy10", "cmmi10", "cmbx10", "cmbsy10", "cmmib10", "cmti10", "cmbxti10",
                                  "eufm10", "eufb10", "cmss10", "cmssbx10", "cmssi10", "eusm10", "cmtt10", "msbm10",
                                  "msam10", "wncyr10", "wncyb10", "wncyi10", "cmex10"};

/// Where Debian's TeX Live keeps the Computer Modern, AMS, Euler and Cyrillic Type 1 fonts (texlive-base), for
/// systems without kpathsea's `kpsewhich`.
constexpr const char* kDebianFolders[] = {"/usr/share/texlive/texmf-dist/fonts/type1/public/amsfonts",
                                          "/usr/share/texmf/fonts/type1/public/amsfonts"};

bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// State handed through FreeType's `user` pointer. Font units become ems and y is flipped before
// the shift is added: with 1000 units per em, y = 700 and a shift of 0.25 give -0.45.
struct Decompose {
    PathCommands out;
    double scale, shift;
    double x(const FT_Vector* v) const { return double(v->x) * scale; }
    double y(const FT_Vector* v) const { return -double(v->y) * scale + shift; }
};

// FreeType reports no end of contour, so each new one closes the one before, and the caller closes
// the last. Returning 0 lets the decomposition go on.
int moveTo(const FT_Vector* to, void* user) {
    auto* d = static_cast<Decompose*>(user);
    if (!d->out.empty()) d->out.push_back(PathCommand::close());
    d->out.push_back(PathCommand::moveTo(d->x(to), d->y(to)));
    return 0;
}
int lineTo(const FT_Vector* to, void* user) {
    auto* d = static_cast<Decompose*>(user);
    d->out.push_back(PathCommand::lineTo(d->x(to), d->y(to)));
    return 0;
}
int conicTo(const FT_Vector* c, const FT_Vector* to, void* user) {
    auto* d = static_cast<Decompose*>(user);
    d->out.push_back(PathCommand::quadTo(d->x(c), d->y(c), d->x(to), d->y(to)));
    return 0;
}
int cubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* d = static_cast<Decompose*>(user);
    d->out.push_back(PathCommand::cubicTo(d->x(c1), d->y(c1), d->x(c2), d->y(c2), d->x(to), d->y(to)));
    return 0;
}

} // namespace

std::vector<std::string> VandrelFontProvider::kpsewhichFolders(const char* program) {
    // kpsewhich runs as a child process without a shell; its arguments are the fixed file names
    // of the engine's fonts and it prints one path per font it finds.
    std::vector<std::string> args{program};
    for (const char* stem : kStems) args.push_back(std::string(stem) + ".pfb");
    // The pointers are taken only once `args` is complete, because a growing vector may move its
    // strings. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // Both ends close on exec, and only the copy made by adddup2 stays open in the child. The
    // parent closes its write end after the spawn, since `read` reports the end of the output only
    // when no write end is left.
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Only standard output is read: error messages are discarded, and input is empty so that the
    // child cannot wait for a terminal.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (rc == 0) {
        // A TeX installation answers in milliseconds; give up after five seconds of silence.
        char buf[4096];
        pollfd pfd{out[0], POLLIN, 0};
        // The time limit applies to each wait, not to the whole run. Reading also stops at the end
        // of the output, on an error, or once 64 KiB are collected.
        while (text.size() < (1 << 16) && ::poll(&pfd, 1, 5000) > 0) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
    }
    ::close(out[0]);
    if (rc != 0) return {};
    int status = 0;
    // Zero means the child is still running. It is killed and then waited for, so that neither a
    // stuck process nor a zombie remains.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::vector<std::string> folders;
    std::set<std::string> seen;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t slash = line.rfind('/');
        // Only absolute paths of existing files count, so other output is ignored.
        if (line.empty() || line[0] != '/' || slash == std::string::npos || !isFile(line)) continue;
        std::string folder = line.substr(0, slash);
        // The set removes duplicates while the vector keeps the order of first appearance: two
        // fonts in one folder yield it once.
        if (seen.insert(folder).second) folders.push_back(folder);
    }
    return folders;
}

// Folders passed in are used alone. Otherwise the environment variable comes first, then
// kpsewhich's answer, then the Debian folders; `face` takes the first font that opens, so this
// order decides which copy wins.
VandrelFontProvider::VandrelFontProvider(std::vector<std::string> folders) : folders_(std::move(folders)) {
    if (folders_.empty()) {
        if (const char* env = std::getenv("VANDREL_FONT_DIR"); env && *env) {
            std::string s(env);
            size_t start = 0;
            // Splits at colons and skips empty parts: "/a::/b" gives "/a" and "/b".
            while (start <= s.size()) {
                size_t colon = s.find(':', start);
                std::string part = s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
                if (!part.empty()) folders_.push_back(part);
                if (colon == std::string::npos) break;
                start = colon + 1;
            }
        }
        for (auto& folder : kpsewhichFolders()) folders_.push_back(std::move(folder));
        for (const char* folder : kDebianFolders) folders_.push_back(folder);
    }
    FT_Library lib = nullptr;
    // If FreeType fails to start, `library_` is not set, and both face lookups then return null.
    if (FT_Init_FreeType(&lib) == 0) library_ = lib;
}

// Faces must go before the library: FT_Done_FreeType destroys the faces it still owns, and
// releasing them afterwards would touch freed memory.
VandrelFontProvider::~VandrelFontProvider() {
    for (auto& [stem, f] : faces_)
        if (f->face) FT_Done_Face(f->face);
    for (auto& [path, f] : systemFaces_)
        if (f->face) FT_Done_Face(f->face);
    if (library_) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

// Built on the first call, once even when threads race for it. That call may have to wait for
// kpsewhich.
VandrelFontProvider& VandrelFontProvider::shared() {
    static VandrelFontProvider provider;
    return provider;
}

VandrelFontProvider::Face* VandrelFontProvider::face(const std::string& stem) {
    auto& slot = faces_[stem];
    if (slot) return slot->failed ? nullptr : slot.get();
    slot = std::make_unique<Face>();
    // Failure is recorded first, so that each early exit leaves it behind. A font installed later
    // is therefore not noticed by this provider.
    slot->failed = true;
    if (!library_) return nullptr;
    for (const auto& folder : folders_) {
        // A folder from kpsewhich holds the font file itself, matching the empty entry, while the
        // Debian folders are parents of the named subfolders.
        for (const char* sub : {"", "/cm", "/symbols", "/euler", "/cyrillic"}) {
            std::string path = folder + sub + "/" + stem + ".pfb";
            if (!isFile(path)) continue;
            FT_Face f = nullptr;
            // A file FreeType cannot open does not end the search; the next location is tried.
            if (FT_New_Face(static_cast<FT_Library>(library_), path.c_str(), 0, &f) != 0) continue;
            // Type 1 fonts carry their own encoding: glyphs are addressed by their position in it.
            if (FT_Select_Charmap(f, FT_ENCODING_ADOBE_CUSTOM) != 0 && f->num_charmaps > 0)
                FT_Set_Charmap(f, f->charmaps[0]);
            slot->face = f;
            slot->failed = false;
            return slot.get();
        }
    }
    return nullptr;
}

namespace {

// Loads the glyph unscaled, so its points are in font units and the result does not depend on a
// pixel size. A glyph that fails to load or is no outline gives an empty path.
PathCommands decompose(FT_Face face, FT_UInt index, double shift) {
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0 ||
        face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
        return {};
    Decompose d{{}, 1.0 / double(face->units_per_EM ? face->units_per_EM : 1000), shift};
    FT_Outline_Funcs funcs{moveTo, lineTo, conicTo, cubicTo, 0, 0};
    if (FT_Outline_Decompose(&face->glyph->outline, &funcs, &d) != 0) return {};
    if (!d.out.empty()) d.out.push_back(PathCommand::close());
    return std::move(d.out);
}

} // namespace

// Finds an installed font that has the character and is, as asked, a colour font or not. Returns
// null if there is none.
VandrelFontProvider::Face* VandrelFontProvider::systemFace(uint32_t cp, const char* family, bool color) {
    // Fontconfig starts only when a fallback is first needed; a failed start is tried again on the
    // next call.
    if (!fontconfigReady_) fontconfigReady_ = FcInit() == FcTrue;
    if (!fontconfigReady_ || !library_) return nullptr;
    Face* found = nullptr;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    if (!pattern) return nullptr;
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult res;
    // The fonts come sorted by closeness to the family. The first FcFalse keeps even those that
    // add no characters to earlier ones, which matters because the loop may reject the earlier
    // ones over colour.
    FcFontSet* fonts = FcFontSort(nullptr, pattern, FcFalse, nullptr, &res);
    for (int i = 0; fonts && i < fonts->nfont && !found; ++i) {
        FcPattern* font = fonts->fonts[i];
        FcChar8* file = nullptr;
        FcCharSet* has = nullptr;
        FcBool isColor = FcFalse;
        FcPatternGetBool(font, FC_COLOR, 0, &isColor);
        if ((isColor == FcTrue) != color) continue;
        if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
            FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch || !FcCharSetHasChar(has, cp))
            continue;
        // The file name belongs to the font set destroyed below, so it is copied to serve as the
        // map's key.
        std::string path(reinterpret_cast<const char*>(file));
        auto& slot = systemFaces_[path];
        if (!slot) {
            slot = std::make_unique<Face>();
            FT_Face f = nullptr;
            if (FT_New_Face(static_cast<FT_Library>(library_), path.c_str(), 0, &f) == 0) {
                FT_Select_Charmap(f, FT_ENCODING_UNICODE);
                slot->face = f;
            }
        }
        // The opened font is asked too, since its own character map is what the callers use to
        // load the glyph.
        if (slot->face && FT_Get_Char_Index(slot->face, cp) != 0) found = slot.get();
    }
    if (fonts) FcFontSetDestroy(fonts);
    FcPatternDestroy(pattern);
    return found;
}

// Null means no font has the character; an empty path means one has it but gave nothing to draw.
// Both are remembered.
std::shared_ptr<const PathCommands> VandrelFontProvider::systemOutline(uint32_t cp) {
    if (auto it = fallbackOutlines_.find(cp); it != fallbackOutlines_.end()) return it->second;
    std::shared_ptr<const PathCommands> result;
    if (Face* f = systemFace(cp, "sans-serif", false)) {
        PathCommands p = decompose(f->face, FT_Get_Char_Index(f->face, cp), 0);
        result = std::make_shared<const PathCommands>(std::move(p));
    }
    // Remember at most 65,536 characters, so that text full of distinct characters cannot grow the map.
    if (fallbackOutlines_.size() < 65536) fallbackOutlines_.emplace(cp, result);
    return result;
}

std::shared_ptr<const PathCommands> VandrelFontProvider::fallbackOutline(uint32_t cp) {
    std::lock_guard<std::mutex> lock(mutex_);
    return systemOutline(cp);
}

bool VandrelFontProvider::isEmoji(uint32_t cp) {
    if (cp >= 0x1F000 && cp <= 0x1FAFF) return !(cp >= 0x1F100 && cp < 0x1F1E6); // not the enclosed letters and digits
    // Symbols of the Basic Multilingual Plane shown as emoji without a variation selector.
    static constexpr uint32_t bmp[] = {0x231A, 0x231B, 0x23E9, 0x23EA, 0x23EB, 0x23EC, 0x23F0, 0x23F3, 0x25FD, 0x25FE,
                                       0x2614, 0x2615, 0x267F, 0x2693, 0x26A1, 0x26AA, 0x26AB, 0x26BD, 0x26BE, 0x26C4,
                                       0x26C5, 0x26CE, 0x26D4, 0x26EA, 0x26F2, 0x26F3, 0x26F5, 0x26FA, 0x26FD, 0x2705,
                                       0x270A, 0x270B, 0x2728, 0x274C, 0x274E, 0x2753, 0x2754, 0x2755, 0x2757, 0x2795,
                                       0x2796, 0x2797, 0x27B0, 0x27BF, 0x2B1B, 0x2B1C, 0x2B50, 0x2B55};
    for (uint32_t e : bmp)
        if (e == cp) return true;
    return (cp >= 0x2648 && cp <= 0x2653);
}

std::shared_ptr<const ColorGlyph> VandrelFontProvider::fallbackColorGlyph(uint32_t cp) {
    // This check uses no shared state and so needs no lock. Other characters never start a font
    // search here.
    if (!isEmoji(cp)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = colorGlyphs_.find(cp); it != colorGlyphs_.end()) return it->second;
    std::shared_ptr<const ColorGlyph> result;
    if (Face* f = systemFace(cp, "emoji", true); f && FT_HAS_COLOR(f->face)) {
        FT_Face face = f->face;
        // Bitmap colour fonts come in fixed strikes: take the largest, the renderer scales it down.
        bool sized = true;
        if (face->num_fixed_sizes > 0) {
            int best = 0;
            for (int i = 1; i < face->num_fixed_sizes; ++i)
                if (face->available_sizes[i].y_ppem > face->available_sizes[best].y_ppem) best = i;
            sized = FT_Select_Size(face, best) == 0;
        } else {
            // A scalable colour font has no strikes, so 128 pixels per em are requested instead.
            sized = FT_Set_Pixel_Sizes(face, 0, 128) == 0;
        }
        // Only a BGRA bitmap is accepted; another format leaves the result null, and that is
        // remembered as well.
        if (sized && FT_Load_Glyph(face, FT_Get_Char_Index(face, cp), FT_LOAD_COLOR) == 0 &&
            face->glyph->format == FT_GLYPH_FORMAT_BITMAP && face->glyph->bitmap.pixel_mode == FT_PIXEL_MODE_BGRA) {
            const FT_Bitmap& bm = face->glyph->bitmap;
            auto glyph = std::make_shared<ColorGlyph>();
            glyph->width = int(bm.width);
            glyph->height = int(bm.rows);
            glyph->left = face->glyph->bitmap_left;
            glyph->top = face->glyph->bitmap_top;
            // The size in effect after the selection above, by which the renderer divides to scale
            // the bitmap.
            glyph->ppem = face->size->metrics.y_ppem ? double(face->size->metrics.y_ppem) : 128.0;
            glyph->rgba.resize(size_t(glyph->width) * size_t(glyph->height) * 4);
            for (int y = 0; y < glyph->height; ++y) {
                // Source rows are stepped by the pitch, which may include padding; the copy is
                // packed tightly. Copying is necessary because the next glyph load reuses this
                // buffer.
                const uint8_t* src = bm.buffer + ptrdiff_t(y) * bm.pitch;
                uint8_t* dst = glyph->rgba.data() + size_t(y) * size_t(glyph->width) * 4;
                for (int x = 0; x < glyph->width; ++x) { // premultiplied BGRA to premultiplied RGBA
                    dst[4 * x] = src[4 * x + 2];
                    dst[4 * x + 1] = src[4 * x + 1];
                    dst[4 * x + 2] = src[4 * x];
                    dst[4 * x + 3] = src[4 * x + 3];
                }
            }
            result = std::move(glyph);
        }
    }
    // Past 4096 entries characters still work, but are looked up anew on each call.
    if (colorGlyphs_.size() < 4096) colorGlyphs_.emplace(cp, result);
    return result;
}

bool VandrelFontProvider::allFontsAvailable() { return missingFontsMessage().empty(); }

// Empty when all fonts open. The check really opens each font not tried before, so the first call
// costs the most.
std::string VandrelFontProvider::missingFontsMessage() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string missing;
    for (const char* stem : kStems)
        if (!face(stem)) missing += std::string(missing.empty() ? "" : ", ") + stem + ".pfb";
    if (missing.empty()) return {};
    std::string searched;
    for (const auto& f : folders_) searched += (searched.empty() ? "" : ", ") + f;
    return "The math fonts are missing (" + missing + "; searched " + (searched.empty() ? "nothing" : searched) +
           "). Install the Debian package " + kFontPackage + ".";
}

std::shared_ptr<const PathCommands> VandrelFontProvider::outline(FontId font, uint32_t scalar) {
    // The font fills the upper 32 bits and the character the lower, so two pairs never share a
    // key: font 2 with 0x41 gives 0x200000041.
    uint64_t key = (uint64_t(font) << 32) | scalar;
    auto src = glyphSource(font, scalar);
    if (!src) return nullptr;  // not in the tables: nothing to load, nothing to remember
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = outlines_.find(key); it != outlines_.end()) return it->second;
    std::shared_ptr<const PathCommands> result;
    {
        // A known character without a font file gets an empty path rather than null, so the
        // renderer draws nothing and looks for no fallback.
        if (!src->fileStem) {
            result = std::make_shared<const PathCommands>();
        } else if (Face* f = face(src->fileStem); !f) {
            // The font's file is missing or unreadable: its glyphs come from the interface font.
            result = systemOutline(scalar);
        } else if (f) {
            // `position` is a code in the font's own encoding, which is why `face` selects that
            // character map. Index 0 means the glyph is missing; the result stays null and the
            // renderer turns to the fallbacks.
            FT_UInt index = FT_Get_Char_Index(f->face, src->position);
            if (index != 0 && FT_Load_Glyph(f->face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
                f->face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
                Decompose d{{}, 1.0 / double(f->face->units_per_EM ? f->face->units_per_EM : 1000), src->shift};
                FT_Outline_Funcs funcs{moveTo, lineTo, conicTo, cubicTo, 0, 0};
                if (FT_Outline_Decompose(&f->face->glyph->outline, &funcs, &d) == 0) {
                    if (!d.out.empty()) d.out.push_back(PathCommand::close());
                    result = std::make_shared<const PathCommands>(std::move(d.out));
                }
            }
        }
    }
    // Only characters known to `glyphSource` get this far, so this map has no size limit, unlike
    // the fallback maps.
    outlines_.emplace(key, result);
    return result;
}

} // namespace vandrel

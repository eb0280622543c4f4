// SVG and raster output of display lists.
#include "Vandrel/SVG/SVGRenderer.h"
#include "Vandrel/VandrelFacade.h"
#include "VandrelRender/FastPNGEncoder.h"
#include "VandrelRender/ImageRenderer.h"
#include "VandrelRender/VandrelFontProvider.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace vandrel;

TEST(SvgRenderer, WritesShapesAndGlyphs) {
    EXPECT_EQ(renderToSVG(DisplayList{}, SVGOptions{20, 4, 1, false, nullptr}),
              R"x(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8" width="8pt" height="8pt"></svg>)x");
    DisplayList rect;
    rect.items.push_back(RectItem{0, 0, 1, 0.5, Color{1, 0, 0, 1}});
    rect.width = 1;
    rect.height = 0.5;
    EXPECT_EQ(renderToSVG(rect, SVGOptions{10, 1, 1, false, nullptr}),
              R"x(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 7" width="12pt" height="7pt">)x"
              R"x(<rect x="1" y="1" width="10" height="5" fill="rgba(255,0,0,1)"/></svg>)x");

    // x^2 at 10 per em: two text elements in the engine's faces, the baseline at y = height.
    DisplayList list = VandrelEngine::displayList("x^2");
    std::string svg = renderToSVG(list, SVGOptions{10, 0, 1, false, nullptr});
    EXPECT_NE(svg.find(R"x(<text x="0" y="8.641" font-family="Vandrel_Math" font-size="10" font-weight="normal" )x"
                       R"x(font-style="italic" fill="rgba(0,0,0,1)" dominant-baseline="alphabetic">x</text>)x"),
              std::string::npos)
        << svg;
    EXPECT_NE(svg.find(R"x(font-family="Vandrel_Main" font-size="7")x"), std::string::npos) << svg;

    DisplayList dashed;
    dashed.items.push_back(LineItem{0, 0, 1, 0.04, Color{0, 0, 0, 0.5f}, true});
    std::string d = renderToSVG(dashed, SVGOptions{20, 0, 1, false, nullptr});
    EXPECT_NE(d.find(R"x(stroke="rgba(0,0,0,0.5)" stroke-width="0.8" stroke-dasharray="2.4 2.4")x"), std::string::npos) << d;
    EXPECT_EQ(svgFormatNumber(-0.0004), "-0");
    EXPECT_EQ(svgFormatNumber(1234.5678), "1234.568");
    // Every digit of a huge number, as %.3f writes it, not a zero.
    EXPECT_EQ(svgFormatNumber(1e70), "10000000000000000725314363815292351261583744096465219555182101554790400");
    EXPECT_EQ(svgFormatNumber(-1.7976931348623157e308).size(), 310u);
    EXPECT_EQ(svgFormatFloat(0.00001f), "0.00001");
    EXPECT_EQ(svgExpandExponent("-1.5e-3"), "-0.0015");
}

// Outline curves (font units, y up) become path data; the provider's values compare by their
// kind's own payload.
TEST(SvgRenderer, OutlinesAndProviderValues) {
    using K = SVGOutlineCurve::Kind;
    const SVGOutlineCurve a{K::line, {0, 0}, {1, 0}}, b{K::line, {1, 0}, {1, 1}}, far{K::line, {5, 5}, {6, 6}};
    EXPECT_EQ(svgOutlinePathData(0, 10, 2, {a, b}), "M0 10 L2 10 L2 8 Z");
    EXPECT_EQ(svgOutlinePathData(0, 10, 2, {a, b, far}), "M0 10 L2 10 L2 8 Z M10 0 L12 -2 Z");
    EXPECT_EQ(svgOutlinePathData(0, 0, 1, {SVGOutlineCurve{K::quad, {0, 0}, {1, 2}, {3, 4}}}), "M0 0 Q1 -2 3 -4 Z");
    EXPECT_FALSE(svgOutlinePathData(0, 0, 1, {}));

    SVGOutlineCurve unusedDiffers = a;
    unusedDiffers.p3 = {9, 9};
    SVGOutlineCurve asQuad = a;
    asQuad.kind = K::quad;
    EXPECT_EQ(unusedDiffers, a);
    EXPECT_EQ(unusedDiffers.hash(), a.hash());
    EXPECT_FALSE(asQuad == a);
    EXPECT_FALSE(b == a);

    using G = SVGStandaloneGlyph;
    const G path{G::Kind::path, "M0 0", 0, 0, 0, 0}, image{G::Kind::image, "M0 0", 1, 2, 3, 4};
    const G samePath{G::Kind::path, "M0 0", 5, 6, 7, 8};
    EXPECT_EQ(samePath, path);
    EXPECT_EQ(samePath.hash(), path.hash());
    EXPECT_FALSE(image == path);
    EXPECT_FALSE((G{G::Kind::image, "M0 0", 1, 2, 3, 5}) == image);
    EXPECT_EQ((G{G::Kind::image, "M0 0", 1, -0.0f, 3, 4}).hash(), (G{G::Kind::image, "M0 0", 1, 0.0f, 3, 4}).hash());
}

namespace {

// Minimal PNG reader for the encoder's own output: checks the chunk CRCs, inflates the single
// IDAT and returns width, height and the RGBA rows (filter bytes removed).
struct Decoded { uint32_t width = 0, height = 0; std::vector<uint8_t> rgba; };

std::optional<Decoded> decodePng(const std::vector<uint8_t>& png) {
    static const uint8_t sig[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (png.size() < 8 || std::memcmp(png.data(), sig, 8) != 0) return std::nullopt;
    auto be = [&](size_t at) { return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3]; };
    Decoded out;
    std::vector<uint8_t> idat;
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t len = be(at);
        if (at + 12 + len > png.size()) return std::nullopt;
        std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
        if (crc32(0, &png[at + 4], 4 + len) != be(at + 8 + len)) return std::nullopt;
        if (type == "IHDR") {
            out.width = be(at + 8);
            out.height = be(at + 12);
            if (png[at + 16] != 8 || png[at + 17] != 6) return std::nullopt;
        } else if (type == "IDAT") {
            idat.insert(idat.end(), png.begin() + long(at + 8), png.begin() + long(at + 8 + len));
        }
        at += 12 + len;
    }
    uLongf rawLen = uLongf(out.height) * (4 * out.width + 1);
    std::vector<uint8_t> raw(rawLen);
    if (uncompress(raw.data(), &rawLen, idat.data(), uLong(idat.size())) != Z_OK || rawLen != raw.size()) return std::nullopt;
    for (uint32_t y = 0; y < out.height; ++y) {
        const uint8_t* row = raw.data() + size_t(y) * (4 * out.width + 1);
        if (row[0] != 0) return std::nullopt;
        out.rgba.insert(out.rgba.end(), row + 1, row + 1 + 4 * out.width);
    }
    return out;
}

} // namespace

TEST(RasterRenderer, PngDecodesWithTheRightSizeAndInk) {
    ASSERT_TRUE(VandrelFontProvider::shared().allFontsAvailable())
        << "the Computer Modern Type 1 fonts (Debian package texlive-base) are missing";
    RenderOptions options{20, 2, std::nullopt};
    DisplayList list = VandrelEngine::displayList("\\sum_{i=0}^n \\frac{\\sqrt{x}}{2}");
    RenderMetrics m = DisplayListRenderer::metrics(list, options);
    auto png = ImageRenderer::png(list, options, 2);
    ASSERT_TRUE(png);
    auto img = decodePng(*png);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, uint32_t(std::ceil(m.width * 2)));
    EXPECT_EQ(img->height, uint32_t(std::ceil(m.height * 2)));
    // Ink: opaque black pixels inside, a transparent frame in the padding.
    size_t ink = 0;
    for (size_t i = 3; i < img->rgba.size(); i += 4) ink += img->rgba[i] > 128;
    EXPECT_GT(ink, 200u);
    for (uint32_t x = 0; x < img->width; ++x) EXPECT_EQ(img->rgba[x * 4 + 3], 0) << x;

    // Each glyph of the formula has an outline in the fonts (no fallback boxes).
    for (const auto& item : list.items)
        if (auto g = std::get_if<GlyphItem>(&item)) {
            FontId font = *fontIdFrom(g->font);
            EXPECT_TRUE(VandrelFontProvider::shared().outline(font, ttfGlyphScalar(font, g->charCode)))
                << g->font << " " << g->charCode;
        }
}

TEST(RasterRenderer, BatchKeepsTheInputOrderAndSkipsFormulasThatFail) {
    const std::vector<std::string> texts{"a", "\\frac{", "b^2", "c"};
    const RenderOptions options{20, 1, std::nullopt};
    auto pngs = ImageRenderer::pngs(texts, MathStyle::text, Color::black(), options);
    ASSERT_EQ(pngs.size(), texts.size());
    EXPECT_FALSE(pngs[1]);
    for (size_t i : {0, 2, 3}) {
        ASSERT_TRUE(pngs[i]) << texts[i];
        EXPECT_EQ(*pngs[i], *ImageRenderer::png(texts[i], MathStyle::text, options)) << texts[i];
    }
}

TEST(RasterRenderer, BackgroundColourAndUnpremultipliedPixels) {
    DisplayList list;
    list.width = 1;
    list.height = 1;
    list.items.push_back(RectItem{0, 0, 1, 1, Color{1, 0, 0, 0.5f}});
    auto png = ImageRenderer::png(list, RenderOptions{10, 0, std::nullopt}, 1);
    ASSERT_TRUE(png);
    auto img = decodePng(*png);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, 10u);
    const uint8_t* center = &img->rgba[(5 * 10 + 5) * 4];
    EXPECT_EQ(center[0], 255);
    EXPECT_NEAR(center[3], 128, 1);
    Bitmap white = ImageRenderer::render(DisplayList{}, RenderOptions{10, 1, Color::white()});
    EXPECT_EQ(white.width, 2);
    EXPECT_EQ(white.pixels[0], 255);
    EXPECT_FALSE(FastPNGEncoder::png(Bitmap{}));
}

TEST(RasterRenderer, RoundingSlackLiesAtTheTopAndRightEdges) {
    // 2.5 points tall and 10.5 wide at scale 1: the bitmap rounds up to 11 x 3 pixels, and the
    // formula hangs from the top of its unrounded height, so the half pixel of slack is the top
    // row's upper half (and the last column's right half).
    DisplayList list;
    list.width = 1.05;
    list.height = 0.25;
    list.items.push_back(RectItem{0, 0, 1.05, 0.25, Color::black()});
    Bitmap b = ImageRenderer::render(list, RenderOptions{10, 0, std::nullopt});
    ASSERT_EQ(b.width, 11);
    ASSERT_EQ(b.height, 3);
    auto alpha = [&](int x, int y) { return int(b.pixels[(size_t(y) * 11 + size_t(x)) * 4 + 3]); };
    EXPECT_NEAR(alpha(5, 0), 128, 2);
    EXPECT_EQ(alpha(5, 1), 255);
    EXPECT_EQ(alpha(5, 2), 255);
    EXPECT_NEAR(alpha(10, 2), 128, 2);
}

TEST(RasterRenderer, HugeOrBrokenSizesAreRefusedWithAClearError) {
    DisplayList list = VandrelEngine::displayList("\\rule{100000em}{1em}");
    try {
        ImageRenderer::render(list, RenderOptions{20, 0, std::nullopt});
        FAIL() << "expected a render error";
    } catch (const RenderError& e) {
        EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(ImageRenderer::png(list, RenderOptions{20, 0, std::nullopt}));
    DisplayList nan;
    nan.width = std::nan("");
    nan.items.push_back(RectItem{std::nan(""), 0, 1, 1, Color::black()});
    EXPECT_NO_THROW(ImageRenderer::render(nan, RenderOptions{}));
    // A character the math fonts lack comes from a system font (fonts-dejavu-core has the euro sign).
    auto euro = VandrelFontProvider::shared().fallbackOutline(0x20AC);
    ASSERT_TRUE(euro);
    EXPECT_FALSE(euro->empty());
    // A character from a system font renders without failing.
    auto cjk = ImageRenderer::png("\\text{\xe6\xbc\xa2}", MathStyle::text, RenderOptions{20, 0, std::nullopt});
    EXPECT_TRUE(cjk);
}

namespace {

DisplayList oneGlyph(uint32_t cp, Color color = Color::black(), const char* font = "CJK-Regular") {
    DisplayList list;
    list.width = 1.2;
    list.height = 0.9;
    list.depth = 0.3;
    list.items.push_back(GlyphItem{0.1, 0.9, 1, font, cp, color});
    return list;
}

struct Ink { size_t pixels = 0, coloured = 0; int maxAlpha = 0; };

Ink inkOf(const Bitmap& b) {
    Ink ink;
    for (size_t i = 0; i + 3 < b.pixels.size(); i += 4) {
        const uint8_t* p = &b.pixels[i];
        if (p[3] == 0) continue;
        ++ink.pixels;
        ink.maxAlpha = std::max(ink.maxAlpha, int(p[3]));
        if (std::abs(int(p[0]) - int(p[2])) > 40 || std::abs(int(p[1]) - int(p[2])) > 40) ++ink.coloured;
    }
    return ink;
}

// Summed coverage of one pixel column (or row) of a bitmap, in pixels.
double columnCoverage(const Bitmap& b, int x) {
    double sum = 0;
    for (int y = 0; y < b.height; ++y) sum += b.pixels[(size_t(y) * size_t(b.width) + size_t(x)) * 4 + 3] / 255.0;
    return sum;
}
double rowCoverage(const Bitmap& b, int y) {
    double sum = 0;
    for (int x = 0; x < b.width; ++x) sum += b.pixels[(size_t(y) * size_t(b.width) + size_t(x)) * 4 + 3] / 255.0;
    return sum;
}

} // namespace

// An emoji comes from the colour font's own bitmap in its own colours (not an outline in the
// formula's colour, not a box); the formula colour's alpha fades it; a character no installed font
// has leaves the canvas empty.
TEST(RasterRenderer, EmojiInTheirColoursAndMissingCharactersDrawNothing) {
    ASSERT_TRUE(VandrelFontProvider::shared().fallbackColorGlyph(0x1F642)) << "fonts-noto-color-emoji is missing";
    const RenderOptions options{40, 0, std::nullopt};
    Ink smile = inkOf(ImageRenderer::render(oneGlyph(0x1F642), options, 1));
    EXPECT_GT(smile.pixels, 400u);
    EXPECT_GT(smile.coloured, smile.pixels / 3) << "drawn in the formula's black instead of the emoji's colours";
    EXPECT_GE(smile.maxAlpha, 250);
    Ink faded = inkOf(ImageRenderer::render(oneGlyph(0x1F680, Color{0, 0, 0, 0.5f}), options, 1));
    EXPECT_GT(faded.coloured, 100u);
    EXPECT_LE(faded.maxAlpha, 129);
    // Through the engine: the emoji of \text{} lands in the formula's box.
    auto list = VandrelEngine::displayList("a\\text{\xF0\x9F\x99\x82}", MathStyle::text, Color::black());
    EXPECT_GT(inkOf(ImageRenderer::render(list, options, 1)).coloured, 100u);

    for (uint32_t cp : {0x10FFFDu, 0xE0FFFu}) { // private use, unassigned: in no installed font
        EXPECT_FALSE(VandrelFontProvider::shared().fallbackOutline(cp));
        EXPECT_EQ(inkOf(ImageRenderer::render(oneGlyph(cp), options, 2)).pixels, 0u) << std::hex << cp;
    }
    // A character that is no emoji keeps its outline in the formula's colour.
    Ink euro = inkOf(ImageRenderer::render(oneGlyph(0x20AC, Color{0, 0, 1, 1}), options, 1));
    EXPECT_GT(euro.pixels, 100u);
    EXPECT_FALSE(VandrelFontProvider::shared().fallbackColorGlyph(0x20AC));
}

// Rules are at least half a point thick and rectangles at least a point wide and high, at any
// scale: a hairline of 0.01 em at 10 points per em would otherwise cover a tenth of a pixel.
TEST(RasterRenderer, ThinRulesAndSmallRectanglesKeepAMinimumSize) {
    for (double scale : {1.0, 2.0}) {
        DisplayList line;
        line.width = 2;
        line.height = 1;
        line.items.push_back(LineItem{0, 0.5, 2, 0.01, Color::black(), false});
        Bitmap b = ImageRenderer::render(line, RenderOptions{10, 0, std::nullopt}, scale);
        EXPECT_NEAR(columnCoverage(b, b.width / 2), 0.5 * scale, 0.05) << scale;

        DisplayList rect;
        rect.width = 1;
        rect.height = 1;
        rect.items.push_back(RectItem{0.5, 0, 0.01, 0.001, Color::black()});
        b = ImageRenderer::render(rect, RenderOptions{10, 0, std::nullopt}, scale);
        EXPECT_NEAR(rowCoverage(b, 0), 1.0 * scale, 0.05) << scale;
        EXPECT_NEAR(columnCoverage(b, int(5 * scale)), 1.0 * scale, 0.05) << scale;
    }
    // A dashed rule of 0.1 em at 20 points per em: 2 points thick, dashes 6 on and 6 off.
    DisplayList dashed;
    dashed.width = 3;
    dashed.height = 1;
    dashed.items.push_back(LineItem{0, 0.5, 3, 0.1, Color::black(), true});
    Bitmap b = ImageRenderer::render(dashed, RenderOptions{20, 0, std::nullopt}, 1);
    std::string pattern;
    for (int x = 0; x < 24; ++x) pattern += b.pixels[(size_t(10) * size_t(b.width) + size_t(x)) * 4 + 3] > 128 ? '#' : '.';
    EXPECT_EQ(pattern, "######......######......");
    EXPECT_NEAR(columnCoverage(b, 2), 2.0, 0.05);
}

namespace {

struct TempFolder {
    std::string path;
    TempFolder() {
        char tmpl[] = "/tmp/vandrel-fonts-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    void write(const std::string& name, const std::string& text, bool executable = false) const {
        std::ofstream(path + "/" + name) << text;
        if (executable) std::filesystem::permissions(path + "/" + name, std::filesystem::perms::owner_all);
    }
};

} // namespace

TEST(FontLookup, KpsewhichAnswersGiveTheFontFolders) {
    TempFolder tmp;
    std::filesystem::create_directories(tmp.path + "/cm");
    std::filesystem::create_directories(tmp.path + "/symbols");
    tmp.write("cm/cmr10.pfb", "x");
    tmp.write("cm/cmmi10.pfb", "x");
    tmp.write("symbols/msam10.pfb", "x");
    // A stand-in for kpsewhich: it answers with two existing files in one folder, one in another,
    // a relative path, a file that does not exist and noise on stderr. The font names arrive as
    // separate arguments, untouched by any shell.
    tmp.write("fake-kpsewhich",
              "#!/bin/sh\n"
              "[ \"$1\" = cmr10.pfb ] || exit 3\n"
              "echo 'warning' >&2\n"
              "echo " + tmp.path + "/cm/cmr10.pfb\n"
              "echo " + tmp.path + "/cm/cmmi10.pfb\n"
              "echo relative/cmsy10.pfb\n"
              "echo " + tmp.path + "/gone/cmex10.pfb\n"
              "echo " + tmp.path + "/symbols/msam10.pfb\n"
              "exit 1\n",
              true);
    auto folders = VandrelFontProvider::kpsewhichFolders((tmp.path + "/fake-kpsewhich").c_str());
    EXPECT_EQ(folders, (std::vector<std::string>{tmp.path + "/cm", tmp.path + "/symbols"}));
    // No such program, or one that prints nothing: no folders, no failure.
    EXPECT_TRUE(VandrelFontProvider::kpsewhichFolders((tmp.path + "/none").c_str()).empty());
    EXPECT_TRUE(VandrelFontProvider::kpsewhichFolders("/bin/true").empty());
}

TEST(FontLookup, MissingFontsAreNamedWithTheirPackage) {
    TempFolder tmp;
    VandrelFontProvider empty({tmp.path});
    EXPECT_FALSE(empty.allFontsAvailable());
    std::string message = empty.missingFontsMessage();
    for (const char* part : {"cmr10.pfb", "cmex10.pfb", "texlive-base", tmp.path.c_str()})
        EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
    // The installed fonts are found without any configuration (kpsewhich or Debian's folders).
    EXPECT_EQ(VandrelFontProvider::shared().missingFontsMessage(), "");
}

namespace {

// The folder and file of an installed math font, as the shared provider finds it.
std::string installedFontFile(const std::string& stem) {
    for (const auto& folder : VandrelFontProvider::shared().folders())
        for (const char* sub : {"", "/cm", "/symbols", "/euler", "/cyrillic"})
            if (std::filesystem::is_regular_file(folder + sub + "/" + stem + ".pfb")) return folder + sub + "/" + stem + ".pfb";
    return {};
}

} // namespace

// One font file missing (Math-Italic's cmmi10) or unreadable (Main-Bold's cmbx10 holds no font):
// those fonts draw from the interface font, every other font from its own file, and a formula
// that uses them all still renders.
TEST(FontLookup, AMissingFontFileFallsBackAloneToTheInterfaceFont) {
    TempFolder tmp;
    for (const char* stem : {"cmr10", "cmsy10", "cmex10", "msam10", "msbm10"}) {
        const std::string file = installedFontFile(stem);
        ASSERT_FALSE(file.empty()) << stem;
        std::filesystem::create_symlink(file, tmp.path + "/" + stem + ".pfb");
    }
    tmp.write("cmbx10.pfb", "not a font");
    VandrelFontProvider fonts({tmp.path});
    auto& shared = VandrelFontProvider::shared();

    auto italic = fonts.outline(FontId::mathItalic, 'x');
    ASSERT_TRUE(italic);
    EXPECT_FALSE(italic->empty());
    EXPECT_EQ(*italic, *shared.fallbackOutline('x')); // the interface font's "x", not Computer Modern's
    EXPECT_NE(*italic, *shared.outline(FontId::mathItalic, 'x'));
    auto bold = fonts.outline(FontId::mainBold, 'B');
    ASSERT_TRUE(bold);
    EXPECT_EQ(*bold, *shared.fallbackOutline('B'));
    for (auto [font, cp] : {std::pair{FontId::mainRegular, uint32_t('2')}, {FontId::size1Regular, 0x2211u}})
        EXPECT_EQ(*fonts.outline(font, cp), *shared.outline(font, cp)) << rawValue(font);

    auto list = VandrelEngine::displayList("x + \\mathbf{B} = \\sum 2", MathStyle::display, Color::black());
    Bitmap b;
    ASSERT_NO_THROW(b = ImageRenderer::render(list, RenderOptions{20, 0, std::nullopt}, 1, &fonts));
    // Ink in the first em (the "x") and in the last (the "2").
    EXPECT_GT(columnCoverage(b, 5), 1.0);
    EXPECT_GT(columnCoverage(b, b.width - 5), 1.0);
}

// Every glyph the metric tables list is drawn from the math fonts: each row has an outline (blank
// only for spaces), so no listed glyph falls back to a system font.
TEST(FontLookup, EveryListedGlyphHasAnOutline) {
    ASSERT_TRUE(VandrelFontProvider::shared().allFontsAvailable());
    size_t rows = 0;
    for (int f = 0; f < kFontCount; ++f) {
        FontId font = FontId(f);
        for (uint32_t cp = 0x20; cp < 0x10000; ++cp) {
            if (!metrics(font, cp)) continue;
            ++rows;
            auto outline = VandrelFontProvider::shared().outline(font, cp);
            ASSERT_TRUE(outline) << rawValue(font) << " U+" << std::hex << cp;
            if (cp != 0x20 && cp != 0xA0) EXPECT_FALSE(outline->empty()) << rawValue(font) << " U+" << std::hex << cp;
        }
    }
    EXPECT_GT(rows, 2000u);
    // The Fraktur fonts have their punctuation and alternate letters; \hbar is the AMS glyph.
    for (uint32_t cp : {uint32_t('('), uint32_t('?'), 0x2018u, 0xE300u}) EXPECT_TRUE(metrics(FontId::frakturRegular, cp));
    EXPECT_TRUE(VandrelFontProvider::shared().outline(FontId::mainRegular, 0x210F));
}

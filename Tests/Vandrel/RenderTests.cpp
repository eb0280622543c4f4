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
    EXPECT_EQ(svgFormatFloat(0.00001f), "0.00001");
    EXPECT_EQ(svgExpandExponent("-1.5e-3"), "-0.0015");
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
    // Unknown glyphs draw a fallback box instead of failing.
    auto cjk = ImageRenderer::png("\\text{\xe6\xbc\xa2}", MathStyle::text, RenderOptions{20, 0, std::nullopt});
    EXPECT_TRUE(cjk);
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

TEST(FontLookup, MissingFontsFailWithTheirPackageName) {
    TempFolder tmp;
    VandrelFontProvider empty({tmp.path});
    EXPECT_FALSE(empty.allFontsAvailable());
    std::string message = empty.missingFontsMessage();
    for (const char* part : {"cmr10.pfb", "cmex10.pfb", "texlive-base", tmp.path.c_str()})
        EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
    EXPECT_FALSE(empty.outline(FontId::mainRegular, 'A'));
    // The installed fonts are found without any configuration (kpsewhich or Debian's folders).
    EXPECT_EQ(VandrelFontProvider::shared().missingFontsMessage(), "");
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

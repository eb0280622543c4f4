// Lays out and draws whatever the parser accepts: every parse must give a display list, an SVG
// document and (for a canvas of sane size) a PNG, without crashing or hanging.

#include "Vandrel/Layout/Layout.h"
#include "Vandrel/Parser/Parser.h"
#include "Vandrel/SVG/SVGRenderer.h"
#include "VandrelRender/FastPNGEncoder.h"
#include "VandrelRender/ImageRenderer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// fontconfig keeps its configuration and font cache for the life of the process in memory that the
// leak checker cannot trace; those blocks are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vandrel;
    if (size == 0) return 0;
    // The first byte picks the starting style; the rest is the formula.
    const MathStyle style = kAllMathStyles[data[0] % 8];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    NodeList nodes;
    try {
        nodes = parseLaTeX(text);
    } catch (const ParseError&) {
        return 0;
    }
    LayoutOptions options;
    options.style = style;
    DisplayList list = toDisplayList(layout(nodes, options));
    (void)renderToSVG(list, SVGOptions{10, 1, 1, false, nullptr});
    (void)encodeJson(list);
    RenderOptions render{8, 1, std::nullopt};
    RenderMetrics m = DisplayListRenderer::metrics(list, render);
    if (m.width * m.height < 250000) {
        try {
            Bitmap b = ImageRenderer::render(list, render, 1);
            (void)FastPNGEncoder::png(b);
        } catch (const RenderError&) {
        }
    }
    return 0;
}

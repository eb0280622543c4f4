#pragma once

#include "Vandrel/Types/DisplayList.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

/// What an application's glyph provider returns for one glyph of a standalone SVG.
struct SVGStandaloneGlyph {
    enum class Kind { path, image } kind = Kind::path;
    std::string data;  ///< path data in document units, or the image reference
    float x = 0, y = 0, width = 0, height = 0;  ///< the image's frame (a path has none)

    /// Equal when of one kind with equal payloads (a path's are its data alone).
    bool operator==(const SVGStandaloneGlyph& o) const;
    size_t hash() const;
};

class SVGStandaloneGlyphProvider {
public:
    virtual ~SVGStandaloneGlyphProvider() = default;
    virtual std::optional<SVGStandaloneGlyph> glyph(std::string_view font, uint32_t codePoint, float x, float y,
                                                    float size) = 0;
};

struct SVGOptions {
    double fontSize = 20;
    double padding = 0;
    double strokeWidth = 1;
    bool embedGlyphs = false;
    SVGStandaloneGlyphProvider* glyphProvider = nullptr;
};

struct SVGOutlinePoint {
    float x = 0, y = 0;
    bool operator==(const SVGOutlinePoint& o) const { return x == o.x && y == o.y; }
};
struct SVGOutlineCurve {
    enum class Kind { line, quad, cubic } kind = Kind::line;
    SVGOutlinePoint p0, p1, p2, p3;  ///< start, then control points and end as the kind needs

    /// Equal when of one kind with equal points of that kind (the unused ones do not count).
    bool operator==(const SVGOutlineCurve& o) const;
    size_t hash() const;
};

/// One standalone SVG document of a display list, on one line.
std::string renderToSVG(const DisplayList& list, const SVGOptions& options);

class SVGRenderer {
public:
    explicit SVGRenderer(SVGOptions options) : options(options) {}
    std::string render(const DisplayList& list) const { return renderToSVG(list, options); }
    SVGOptions options;
};

std::optional<std::string> svgOutlinePathData(float x, float y, float scale, const std::vector<SVGOutlineCurve>& curves);
std::string svgFormatNumber(double v);
std::string svgFormatFloat(float v);
std::string svgExpandExponent(std::string_view text);
std::string svgColor(const Color& c);
struct SVGFace { std::string family, weight, style; };
SVGFace vandrelFace(std::string_view fontKey);

} // namespace vandrel

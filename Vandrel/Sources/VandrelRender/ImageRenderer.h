#pragma once

#include "Vandrel/FormulaCache.h"
#include "Vandrel/Types/DisplayList.h"
#include "Vandrel/Types/MathStyle.h"
#include "VandrelRender/Rasterizer.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vandrel {

class VandrelFontProvider;

struct RenderOptions {
    double fontSize = 20;  ///< points per em
    double padding = 0;    ///< points on every side
    std::optional<Color> backgroundColor;
};

/// Canvas size of a display list in points, and the baseline's distance from the top.
struct RenderMetrics { double width = 0, height = 0, baseline = 0; };

/// A formula image that cannot be made: what() says why.
class RenderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace DisplayListRenderer {
RenderMetrics metrics(const DisplayList& list, const RenderOptions& options);
/// Draws the list into a bitmap whose unit is `displayScale` pixels per point, with the glyphs of
/// `fonts` (the shared provider when null).
void draw(const DisplayList& list, Bitmap& bitmap, const RenderOptions& options, double displayScale = 1,
          VandrelFontProvider* fonts = nullptr);
} // namespace DisplayListRenderer

namespace ImageRenderer {
/// Largest canvas side and area the renderer makes, in pixels.
inline constexpr int kMaxSide = 8192;
inline constexpr double kMaxPixels = 16.0 * 1024 * 1024;

/// The image of a list; throws `RenderError` for a canvas that is not finite or too large.
Bitmap render(const DisplayList& list, const RenderOptions& options, double displayScale = 1,
              VandrelFontProvider* fonts = nullptr);
/// As `render`, absent instead of an error.
std::optional<Bitmap> image(const DisplayList& list, const RenderOptions& options, double displayScale = 1);
/// Parses and lays out first; throws the formula's `ParseError`.
std::optional<Bitmap> image(const std::string& latex, MathStyle style, Color color, const RenderOptions& options,
                            double displayScale = 1);
std::optional<std::vector<uint8_t>> png(const DisplayList& list, const RenderOptions& options, double displayScale = 1);
/// Black on the options' background; throws the formula's `ParseError`.
std::optional<std::vector<uint8_t>> png(const std::string& latex, MathStyle style, const RenderOptions& options,
                                        double displayScale = 1);
/// Many formulas on worker threads; one entry per input (absent for a formula that fails).
std::vector<std::optional<std::vector<uint8_t>>> pngs(const std::vector<std::string>& latex, MathStyle style, Color color,
                                                      const RenderOptions& options, double displayScale = 1,
                                                      FormulaCache* cache = nullptr);
} // namespace ImageRenderer

} // namespace vandrel

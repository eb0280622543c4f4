#pragma once

#include "Vandrel/Types/DisplayList.h"

#include <cstdint>
#include <vector>

namespace vandrel {

/// An 8-bit RGBA canvas with premultiplied alpha, first row at the top.
struct Bitmap {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  ///< width * height * 4
};

/// Anti-aliased scan conversion of outlines (non-zero winding) into a bitmap.
class Rasterizer {
public:
    explicit Rasterizer(Bitmap& target) : bitmap_(target) {}

    /// Adds an outline (em coordinates, y down) placed at pixel (ox, oy) and scaled by `scale` pixels per em.
    void addPath(const PathCommands& commands, double ox, double oy, double scale);
    /// Adds a rectangle in pixels.
    void addRect(double x, double y, double w, double h);
    /// Adds a stroked polyline outline of the path: each segment becomes a band `width` pixels wide.
    void addStroke(const PathCommands& commands, double ox, double oy, double scale, double width);
    /// Fills what was added with the colour and clears the coverage.
    void fill(const Color& color);

private:
    struct Point { double x, y; };
    void line(Point a, Point b);
    void flushContour();

    Bitmap& bitmap_;
    std::vector<float> acc_;
    std::vector<Point> contour_;
    int minY_ = 1 << 30, maxY_ = -1, minX_ = 1 << 30, maxX_ = -1;
};

} // namespace vandrel

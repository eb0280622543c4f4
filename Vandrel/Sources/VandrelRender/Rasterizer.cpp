/*
 * Turns outlines, rectangles and strokes into anti-aliased coverage and blends a colour through it
 * into the bitmap. Shapes are flattened to directed edges, and each edge leaves signed area in a
 * float buffer with one row per bitmap row. `fill` sums a row from the left to recover the
 * coverage, blends, and zeroes the cells it read, so shapes added between two fills are painted as
 * one. The min and max fields bound the touched cells. The bitmap must keep its size meanwhile,
 * because the buffer's stride is derived from its width.
 */
#include "VandrelRender/Rasterizer.h"

#include <algorithm>
#include <cmath>

namespace vandrel {

void Rasterizer::line(Point p0, Point p1) {
    const int w = bitmap_.width, h = bitmap_.height;
    if (w <= 0 || h <= 0) return;
    if (!std::isfinite(p0.x) || !std::isfinite(p0.y) || !std::isfinite(p1.x) || !std::isfinite(p1.y)) return;
    // A horizontal edge encloses no area in a row, and it would make the slope below divide by
    // zero.
    if (p0.y == p1.y) return;
    // x is clamped to the width w, and an edge there still writes to cells w and w + 1. The spare
    // cells keep those writes out of the next row.
    if (acc_.empty()) acc_.assign(size_t(w + 3) * size_t(h), 0.0f);
    // Edges are walked downwards, and the sign keeps their original direction, so the two sides of
    // a shape cancel to the right of it.
    double dir = 1;
    if (p0.y > p1.y) {
        std::swap(p0, p1);
        dir = -1;
    }
    if (p1.y <= 0 || p0.y >= h) return;
    // Points left or right of the canvas act as if on its edge: coverage accumulates from the left.
    p0.x = std::clamp(p0.x, 0.0, double(w));
    p1.x = std::clamp(p1.x, 0.0, double(w));
    const double dxdy = (p1.x - p0.x) / (p1.y - p0.y);
    double x = p0.x;
    // An edge that starts above the canvas is moved along to where it crosses y = 0: from y = -2
    // with slope 0.5, x grows by 1.
    if (p0.y < 0) x -= p0.y * dxdy;
    const size_t stride = size_t(w + 3);
    int yStart = std::max(0, int(std::floor(p0.y)));
    int yEnd = std::min(h, int(std::ceil(p1.y)));
    minY_ = std::min(minY_, yStart);
    maxY_ = std::max(maxY_, yEnd);
    minX_ = std::min(minX_, int(std::min(p0.x, p1.x)));
    maxX_ = std::max(maxX_, int(std::ceil(std::max(p0.x, p1.x))) + 2);
    for (int y = yStart; y < yEnd; ++y) {
        float* row = acc_.data() + size_t(y) * stride;
        double dy = std::min(double(y + 1), p1.y) - std::max(double(y), p0.y);
        double xnext = x + dxdy * dy;
        double d = dy * dir;
        double x0 = std::min(x, xnext), x1 = std::max(x, xnext);
        double x0floor = std::floor(x0);
        int x0i = int(x0floor);
        double x1ceil = std::ceil(x1);
        int x1i = int(x1ceil);
        // The edge stays within one pixel column in this row. A full-height vertical edge at x =
        // 2.25 adds 0.75 to cell 2 and 0.25 to cell 3, so the running sum gives pixel 2 three
        // quarters and the pixels after it full coverage.
        if (x1i <= x0i + 1) {
            double xmf = 0.5 * (x + xnext) - x0floor;
            row[x0i] += float(d - d * xmf);
            row[x0i + 1] += float(d * xmf);
        } else {
            // The edge crosses several columns: a0 and am are the triangles in its first and last
            // one. Going from x = 0 to 3 in one full row, the cells get 1/6, 1/3, 1/3 and 1/6,
            // which sum to coverages of 1/6, 1/2, 5/6 and 1. The additions total d, as in the
            // other branch.
            double s = 1.0 / (x1 - x0);
            double x0f = x0 - x0floor;
            double a0 = 0.5 * s * (1 - x0f) * (1 - x0f);
            double x1f = x1 - x1ceil + 1;
            double am = 0.5 * s * x1f * x1f;
            row[x0i] += float(d * a0);
            if (x1i == x0i + 2) {
                row[x0i + 1] += float(d * (1 - a0 - am));
            } else {
                double a1 = s * (1.5 - x0f);
                row[x0i + 1] += float(d * (a1 - a0));
                for (int xi = x0i + 2; xi < x1i - 1; ++xi) row[xi] += float(d * s);
                double a2 = a1 + double(x1i - x0i - 3) * s;
                row[x1i - 1] += float(d * (1 - a2 - am));
            }
            row[x1i] += float(d * am);
        }
        x = xnext;
    }
}

// Joins the last point to the first even without a close command, since an open contour would
// leave the row sums nonzero to its right. A lone point is dropped.
void Rasterizer::flushContour() {
    if (contour_.size() >= 2) {
        for (size_t i = 0; i + 1 < contour_.size(); ++i) line(contour_[i], contour_[i + 1]);
        line(contour_.back(), contour_.front());
    }
    contour_.clear();
}

namespace {

// Curve segments grow with the square root of the length in pixels, from 1 up to 64: a length of
// 16 gives 6, a length of 100 gives 15.
int segmentsFor(double length) { return std::clamp(int(std::ceil(std::sqrt(std::max(0.0, length)) * 1.5)), 1, 64); }

} // namespace

void Rasterizer::addPath(const PathCommands& commands, double ox, double oy, double scale) {
    auto P = [&](double x, double y) { return Point{ox + x * scale, oy + y * scale}; };
    Point cur{ox, oy};
    for (const auto& c : commands) {
        switch (c.type) {
        case PathCommand::Type::moveTo:
            flushContour();
            cur = P(c.x, c.y);
            contour_.push_back(cur);
            break;
        case PathCommand::Type::lineTo:
            // With no contour open, as after a close, drawing resumes from `cur`, which is then
            // the closed contour's start.
            if (contour_.empty()) contour_.push_back(cur);
            cur = P(c.x, c.y);
            contour_.push_back(cur);
            break;
        case PathCommand::Type::quadTo: {
            if (contour_.empty()) contour_.push_back(cur);
            Point a = cur, b = P(c.x1, c.y1), e = P(c.x, c.y);
            // The control polygon is at least as long as the curve, so its length serves as a
            // cheap upper estimate.
            int n = segmentsFor(std::hypot(b.x - a.x, b.y - a.y) + std::hypot(e.x - b.x, e.y - b.y));
            for (int i = 1; i <= n; ++i) {
                double t = double(i) / n, u = 1 - t;
                contour_.push_back({u * u * a.x + 2 * u * t * b.x + t * t * e.x, u * u * a.y + 2 * u * t * b.y + t * t * e.y});
            }
            cur = e;
            break;
        }
        case PathCommand::Type::cubicTo: {
            if (contour_.empty()) contour_.push_back(cur);
            Point a = cur, b = P(c.x1, c.y1), cc = P(c.x2, c.y2), e = P(c.x, c.y);
            int n = segmentsFor(std::hypot(b.x - a.x, b.y - a.y) + std::hypot(cc.x - b.x, cc.y - b.y) +
                                std::hypot(e.x - cc.x, e.y - cc.y));
            for (int i = 1; i <= n; ++i) {
                double t = double(i) / n, u = 1 - t;
                double k0 = u * u * u, k1 = 3 * u * u * t, k2 = 3 * u * t * t, k3 = t * t * t;
                contour_.push_back({k0 * a.x + k1 * b.x + k2 * cc.x + k3 * e.x, k0 * a.y + k1 * b.y + k2 * cc.y + k3 * e.y});
            }
            cur = e;
            break;
        }
        case PathCommand::Type::close:
            // The start point must be read before the flush empties the contour.
            if (!contour_.empty()) cur = contour_.front();
            flushContour();
            break;
        }
    }
    flushContour();
}

// Only the two vertical sides leave coverage. Rectangles all run the same way round, so several
// can be added before one fill.
void Rasterizer::addRect(double x, double y, double w, double h) {
    if (w <= 0 || h <= 0) return;
    line({x, y}, {x + w, y});
    line({x + w, y}, {x + w, y + h});
    line({x + w, y + h}, {x, y + h});
    line({x, y + h}, {x, y});
}

void Rasterizer::addStroke(const PathCommands& commands, double ox, double oy, double scale, double width) {
    // Flatten each subpath, then draw every segment as a band; bands overlap at joints, which
    // the non-zero rule fills once.
    std::vector<Point> pts;
    auto flushBands = [&] {
        for (size_t i = 0; i + 1 < pts.size(); ++i) {
            Point a = pts[i], b = pts[i + 1];
            double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
            // A segment without length has no direction, and the normal below divides by it.
            if (len < 1e-9) continue;
            double nx = -dy / len * width / 2, ny = dx / len * width / 2;
            Point q[4] = {{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}};
            // Orient every band the same way so that overlaps add up instead of cancelling.
            double area = (q[1].x - q[0].x) * (q[2].y - q[0].y) - (q[2].x - q[0].x) * (q[1].y - q[0].y);
            // From (0,0) to (10,0) with width 2, the corners start (0,1), (10,1), (10,-1) and the
            // area is -20, so the second and fourth are swapped to reverse the band.
            if (area < 0) std::swap(q[1], q[3]);
            for (int k = 0; k < 4; ++k) line(q[k], q[(k + 1) % 4]);
        }
        pts.clear();
    };
    for (const auto& c : commands) {
        if (c.type == PathCommand::Type::moveTo) {
            flushBands();
            pts.push_back({ox + c.x * scale, oy + c.y * scale});
        } else if (c.type == PathCommand::Type::close) {
            // Only an explicit close gets a band back to the start; other subpaths stay open.
            if (!pts.empty()) pts.push_back(pts.front());
            flushBands();
        } else {
            Point start = pts.empty() ? Point{ox, oy} : pts.back();
            if (pts.empty()) pts.push_back(start);
            // Flatten the single command by hand.
            Point e{ox + c.x * scale, oy + c.y * scale};
            if (c.type == PathCommand::Type::lineTo) {
                pts.push_back(e);
            } else {
                Point b{ox + c.x1 * scale, oy + c.y1 * scale};
                Point cc{ox + c.x2 * scale, oy + c.y2 * scale};
                int n = segmentsFor(std::hypot(b.x - start.x, b.y - start.y) + std::hypot(e.x - b.x, e.y - b.y));
                for (int i = 1; i <= n; ++i) {
                    double t = double(i) / n, u = 1 - t;
                    if (c.type == PathCommand::Type::quadTo)
                        pts.push_back({u * u * start.x + 2 * u * t * b.x + t * t * e.x,
                                       u * u * start.y + 2 * u * t * b.y + t * t * e.y});
                    else
                        pts.push_back({u * u * u * start.x + 3 * u * u * t * b.x + 3 * u * t * t * cc.x + t * t * t * e.x,
                                       u * u * u * start.y + 3 * u * u * t * b.y + 3 * u * t * t * cc.y + t * t * t * e.y});
                }
            }
        }
    }
    flushBands();
}

void Rasterizer::fill(const Color& color) {
    // Nothing reached the canvas, so there is nothing to blend; `line` allocates a zeroed buffer
    // again when needed.
    if (acc_.empty() || maxY_ < 0) {
        acc_.clear();
        return;
    }
    const int w = bitmap_.width;
    const size_t stride = size_t(w + 3);
    const float r = std::clamp(color.r, 0.0f, 1.0f), g = std::clamp(color.g, 0.0f, 1.0f), b = std::clamp(color.b, 0.0f, 1.0f);
    const float a = std::isfinite(color.a) ? std::clamp(color.a, 0.0f, 1.0f) : 1.0f;
    for (int y = minY_; y < maxY_; ++y) {
        float* row = acc_.data() + size_t(y) * stride;
        uint8_t* px = bitmap_.pixels.data() + size_t(y) * size_t(w) * 4;
        float sum = 0;
        // Every contour is closed, so the running sum is back at zero right of the last touched cell.
        const int xEnd = std::min(w, maxX_ + 1);
        for (int x = minX_; x < xEnd; ++x) {
            sum += row[x];
            row[x] = 0;
            // The absolute value makes either winding direction fill, and the cap paints overlaps
            // of the same direction once. The threshold below skips tiny remainders of float
            // rounding.
            float cov = std::min(1.0f, std::fabs(sum));
            if (cov <= 0.002f) continue;
            float sa = a * cov;
            float inv = 1 - sa;
            uint8_t* p = px + size_t(x) * 4;
            // Source-over on premultiplied values: opaque red at half coverage over white gives
            // 255, 128, 128 with alpha 255.
            p[0] = uint8_t(std::lround(r * sa * 255 + p[0] * inv));
            p[1] = uint8_t(std::lround(g * sa * 255 + p[1] * inv));
            p[2] = uint8_t(std::lround(b * sa * 255 + p[2] * inv));
            p[3] = uint8_t(std::lround(sa * 255 + p[3] * inv));
        }
        // These cells are not drawn, but values left in them would leak into the next fill.
        for (int x = xEnd; x < std::min(w + 3, maxX_ + 3); ++x) row[x] = 0;
    }
    minY_ = minX_ = 1 << 30;
    maxY_ = maxX_ = -1;
}

} // namespace vandrel

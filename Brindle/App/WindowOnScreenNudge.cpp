/*
 * Computes where a window should go from plain rectangles, without touching a real window. The
 * rescue of a lost window and the first frame of an oversized one both go through the same
 * centring and shrinking, while the recording frame has a fixed size and inset. Rescue and
 * recording choose their screen in the same order: first at x ≥ 0, then the main one, then the
 * first listed.
 */
#include "App/WindowOnScreenNudge.h"

#include <algorithm>

namespace brindle {

// The size is cut before centring, so the result stays within the bounds. A 1200 by 800 frame in
// bounds of 1000 by 900 at (0, 25) becomes 1000 by 800 at (0, 75).
WindowRect WindowOnScreenNudge::clampedFrame(const WindowRect& frame, const WindowRect& bounds) {
    const double width = std::min(frame.width, bounds.width);
    const double height = std::min(frame.height, bounds.height);
    double x = bounds.x + bounds.width / 2 - width / 2;
    double y = bounds.y + bounds.height / 2 - height / 2;
    if (x + width > bounds.maxX()) x = bounds.maxX() - width;
    if (y + height > bounds.maxY()) y = bounds.maxY() - height;
    if (x < bounds.x) x = bounds.x;
    if (y < bounds.y) y = bounds.y;
    return {x, y, width, height};
}

std::optional<WindowRect> WindowOnScreenNudge::firstFrame(const WindowRect& frame, const WindowRect& visible,
                                                          const WindowRect& minimum) {
    if (visible.width <= 0 || visible.height <= 0) return std::nullopt;
    // Both dimensions must fit; one that is too large is enough to have the frame recomputed.
    if (frame.width <= visible.width && frame.height <= visible.height) return std::nullopt;
    WindowRect fitted = clampedFrame(frame, visible);
    // No smaller than the window takes, unless the screen itself is smaller (a small screen at a
    // large scale): the window then fills it, so that nothing of it, the composer least of all,
    // lies beyond the screen's edge.
    fitted.width = std::max(fitted.width, std::min(minimum.width, visible.width));
    fitted.height = std::max(fitted.height, std::min(minimum.height, visible.height));
    return fitted;
}

// Strict comparisons mean that rectangles sharing just an edge do not intersect. The size tests
// are needed because an empty rectangle lying inside another would pass the edge tests.
bool WindowOnScreenNudge::intersects(const WindowRect& a, const WindowRect& b) {
    return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY() && a.width > 0 && a.height > 0 &&
           b.width > 0 && b.height > 0;
}

std::optional<WindowRect> WindowOnScreenNudge::target(const WindowState& window, const std::vector<Screen>& screens,
                                                      std::optional<std::size_t> primary) {
    if (!window.visible || window.minimised || window.panel) return std::nullopt;
    if (window.frame.width < 400 || window.frame.height < 400) return std::nullopt;
    // Any overlap, however thin, leaves the window where it is.
    for (auto& s : screens)
        if (intersects(window.frame, s.visibleFrame)) return std::nullopt;
    if (screens.empty()) return std::nullopt;
    const Screen* chosen = nullptr;
    for (auto& s : screens)
        if (s.frame.x >= 0) {
            chosen = &s;
            break;
        }
    // The index is checked against the list, so one out of range falls through to the first
    // screen.
    if (!chosen && primary && *primary < screens.size()) chosen = &screens[*primary];
    if (!chosen) chosen = &screens.front();
    return clampedFrame(window.frame, chosen->visibleFrame);
}

WindowRect WindowOnScreenNudge::releaseCaptureFrame(const std::vector<Screen>& screens,
                                                    std::optional<std::size_t> primary) {
    constexpr double width = 900, height = 776, inset = 80;
    const Screen* chosen = nullptr;
    for (const auto& s : screens)
        if (s.frame.x >= 0) {
            chosen = &s;
            break;
        }
    if (!chosen && primary && *primary < screens.size()) chosen = &screens[*primary];
    if (!chosen && !screens.empty()) chosen = &screens.front();
    if (!chosen) return {80, 44, width, height};
    // The size is not shrunk to the screen: a visible area starting at (0, 25) gives (80, 105),
    // still 900 by 776.
    return {chosen->visibleFrame.x + inset, chosen->visibleFrame.y + inset, width, height};
}

} // namespace brindle

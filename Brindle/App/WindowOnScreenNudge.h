#pragma once

// Brings a normal window back onto a screen when it has ended up outside every screen's visible
// area (a display was disconnected): it is centred on the first screen at x ≥ 0, shrunk to fit.

#include "App/HeaderDropdown.h"

#include <optional>
#include <vector>

namespace brindle {

class WindowOnScreenNudge {
public:
    struct Screen {
        WindowRect frame;
        WindowRect visibleFrame;
    };
    struct WindowState {
        WindowRect frame;
        bool visible = true;
        bool minimised = false;
        bool panel = false;
    };

    // The frame the window gets centred in `bounds`, no larger than them.
    static WindowRect clampedFrame(const WindowRect& frame, const WindowRect& bounds);
    // The new frame for the window, or nothing when it stays where it is. `primary` is the index
    // of the main screen, when known.
    static std::optional<WindowRect> target(const WindowState& window, const std::vector<Screen>& screens,
                                            std::optional<std::size_t> primary);
    static bool intersects(const WindowRect& a, const WindowRect& b);
    // The first frame of a window (its decorations included) on a screen whose visible area is
    // `visible`: nothing when it fits; otherwise as large as fits (no smaller than `minimum`,
    // the smallest frame the window takes, unless the visible area is smaller still: then the
    // visible area) and centred in it.
    static std::optional<WindowRect> firstFrame(const WindowRect& frame, const WindowRect& visible,
                                                const WindowRect& minimum);
    // Where a window recorded for a release video goes, the same on every launch: 900 by 776,
    // 80 points in from the left and top of the visible area of the first screen at x ≥ 0 (else
    // the main screen, else the first); at (80, 44) without screens.
    static WindowRect releaseCaptureFrame(const std::vector<Screen>& screens, std::optional<std::size_t> primary);
};

} // namespace brindle

#pragma once

// The desktop's own file choosers fitted to the screen they open on. GTK's chooser (shown by the
// GTK platform theme) sizes itself from its font, about 1124 by 822 points, whatever the screen:
// on a 1366-by-768 one its Open button is below the edge. Its windows are given a largest size
// that fits the screen's free area; a chooser the user made smaller stays as it is.

#include <QRect>

namespace brindle {

struct DesktopDialogSize {
    // The largest size of a chooser on a screen with that free area (room for the window frame).
    static QSize fitting(const QRect& available);
    // Fits every GTK file chooser of this process; false when none is open (or GTK is not loaded).
    static bool fitGtkFileChoosers(const QRect& available);
};

} // namespace brindle

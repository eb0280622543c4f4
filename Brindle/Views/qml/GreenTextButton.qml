import QtQuick
import QtQuick.Controls

// A borderless button whose title is brand green ("Open Folder", "Browse All Models", "Cancel").
// A flat button draws its title in the window-text colour, pressed in the button-text one;
// disabled, in the window's dimmed one.
Button {
    FocusRing {}
    flat: true
    palette.active.windowText: Theme.brandGreen
    palette.inactive.windowText: Theme.brandGreen
    palette.active.buttonText: Theme.brandGreen
    palette.inactive.buttonText: Theme.brandGreen
}

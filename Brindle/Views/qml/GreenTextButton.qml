import QtQuick
import QtQuick.Controls

// A borderless button whose title is brand green ("Open Folder", "Browse All Models", "Cancel").
// A flat button draws its title in the window-text colour, pressed in the button-text one.
Button {
    FocusRing {}
    flat: true
    palette.windowText: Theme.brandGreen
    palette.buttonText: Theme.brandGreen
}

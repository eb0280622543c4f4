import QtQuick
import QtQuick.Controls

// A sheet's confirming button: filled with its tint, its title in white or, where white does not
// read on the tint, in a near-black.
Button {
    id: button
    FocusRing {}
    property color tint: Theme.brandGreen
    readonly property color titleColour: Theme.contrast(Qt.rgba(1, 1, 1, 1), tint) >= 4.5 ? "#ffffff" : "#0c1a14"
    opacity: enabled ? 1 : 0.5
    background: Rectangle {
        implicitWidth: 80
        implicitHeight: 32
        radius: 6
        color: button.down ? Qt.darker(button.tint, 1.15) : button.tint
    }
    contentItem: Label {
        text: button.text
        color: button.titleColour
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}

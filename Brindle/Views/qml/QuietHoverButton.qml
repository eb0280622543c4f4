import QtQuick
import QtQuick.Controls

// A borderless button whose background fills with `fieldFill` only under the pointer or while
// pressed.
AbstractButton {
    id: button
    FocusRing {}
    property real cornerRadius: 10
    hoverEnabled: true
    // Return and Enter press it too, as Space does.
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    background: Rectangle {
        radius: button.cornerRadius
        color: Theme.fieldFill
        opacity: button.hovered || button.pressed ? 1 : 0
    }
}

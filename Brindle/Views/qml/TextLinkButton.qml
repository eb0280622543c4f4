import QtQuick
import QtQuick.Controls

// A small word that acts as a button ("Copy", "Regenerate"): a click, or Space or Return once
// Tab has reached it. A click leaves the keyboard where it was (in the composer).
AbstractButton {
    id: link
    property color textColor: Theme.secondaryText
    property int pixelSize: 11
    focusPolicy: Qt.TabFocus
    padding: 0
    background: null
    Accessible.name: text
    HoverHandler { cursorShape: link.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor }
    contentItem: Text {
        text: link.text
        font.pixelSize: link.pixelSize
        color: link.textColor
        Accessible.ignored: true
    }
    Keys.onReturnPressed: link.clicked()
    Keys.onEnterPressed: link.clicked()
    FocusRing { radius: 4 }
}

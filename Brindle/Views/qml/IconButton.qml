import QtQuick
import QtQuick.Controls

// A small symbol that acts as a button, in a 16-point square, without a bezel: a click, or Space
// or Return once Tab has reached it. A click leaves the keyboard where it was (in the composer).
// `text` is what a screen reader says and the tooltip shows.
AbstractButton {
    id: button
    property string glyph: ""
    property color glyphColor: Theme.secondaryText
    // The symbol's point size; it is drawn a little taller than the text of that size.
    property real size: 11
    implicitWidth: 16
    implicitHeight: 16
    focusPolicy: Qt.TabFocus
    hoverEnabled: true
    padding: 0
    background: null
    Accessible.name: text
    ToolTip.visible: hovered && text !== ""
    ToolTip.delay: 600
    ToolTip.text: text
    HoverHandler { cursorShape: button.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor }
    contentItem: Item {
        Glyph {
            anchors.centerIn: parent
            width: Math.round(button.size + 2)
            height: width
            name: button.glyph
            color: button.glyphColor
            lineWidth: 1.4
            opacity: button.enabled ? 1 : 0.45
        }
    }
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    FocusRing { radius: 4 }
}

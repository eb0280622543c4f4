import QtQuick
import QtQuick.Controls

// A small text label in a capsule: the tint at 14 % behind it unless a background is given.
Rectangle {
    id: badge
    property string text
    property color tint: Theme.brandGreen
    property var background: undefined
    property string help: ""
    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 6
    radius: height / 2
    color: background !== undefined ? background : Qt.rgba(tint.r, tint.g, tint.b, 0.14)
    Label {
        id: label
        anchors.centerIn: parent
        text: badge.text
        font.pixelSize: 11
        font.weight: Font.DemiBold
        // The tint itself where it reads on the capsule, else a darker (lighter) shade of it.
        color: Theme.readable(badge.tint, Qt.tint(Theme.cardFill, badge.color))
    }
    HoverHandler { id: hover }
    ToolTip.visible: help !== "" && hover.hovered
    ToolTip.text: help
}

import QtQuick
import QtQuick.Controls

// One badge of a family card ("New", "Thinking", ...): its symbol and text in the badge's own
// tint, on a capsule of that tint at 14 %.
Rectangle {
    id: chip
    property var badge: ({})
    readonly property color tint: Theme.named(badge.tint || "")
    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 6
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.14)
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Glyph {
            anchors.verticalCenter: parent.verticalCenter
            width: 9
            height: 9
            color: label.color
            // The app's nearest glyph for the badge's symbol.
            name: {
                switch (chip.badge.symbol) {
                case "lightbulb.fill": return "bulb"
                case "chevron.left.forwardslash.chevron.right": return "code"
                case "brain.head.profile": return "brain"
                case "checkmark.seal.fill": return "check"
                case "eye": return "photo"
                default: return "sparkles"
                }
            }
        }
        Label {
            id: label
            text: chip.badge.text || ""
            font.pixelSize: 11
            font.weight: Font.DemiBold
            // The tint itself where it reads on the capsule, else a darker (lighter) shade of it.
            color: Theme.readable(chip.tint, Qt.tint(Theme.cardFill, chip.color))
        }
    }
}

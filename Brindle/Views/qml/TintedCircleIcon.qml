import QtQuick

// A symbol centred in a circle of its tint at 14 %.
Rectangle {
    property string systemName: "sparkles"
    property color tint: Theme.brandGreen
    property real size: 32
    width: size
    height: size
    radius: size / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.14)
    Glyph {
        anchors.centerIn: parent
        width: parent.size * 0.42
        height: width
        name: parent.systemName
        color: parent.tint
    }
}

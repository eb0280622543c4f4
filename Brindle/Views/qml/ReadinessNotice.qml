import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Why the selected on-device engine cannot answer; re-checked every ten seconds while shown.
Rectangle {
    id: notice
    objectName: "readinessNotice"
    property string text: chat.readinessNotice
    visible: text.length > 0
    implicitWidth: Math.min(row.implicitWidth, 692) + 28
    implicitHeight: row.implicitHeight + 16
    radius: height / 2 > 18 ? 14 : height / 2
    color: Theme.cardFill
    border.color: Theme.cardStroke

    Timer {
        interval: 10000
        repeat: true
        running: notice.visible
        onTriggered: notice.text = Qt.binding(() => chat.readinessNotice)
    }

    RowLayout {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 8
        Glyph { name: "hourglass"; color: Theme.iconOrange; lineWidth: 1.4 }
        Label {
            text: notice.text
            color: Theme.secondaryText
            font.pointSize: 9.5
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
    }
}

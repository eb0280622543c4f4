import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A sidebar button: icon and title, and a shortcut badge that shows while the pointer is over it.
QuietHoverButton {
    id: button
    property string title
    property string systemImage
    property var shortcutKeys: []
    property string help
    cornerRadius: 10
    implicitHeight: row.implicitHeight + 12
    ToolTip.visible: hovered && help !== ""
    ToolTip.delay: 600
    ToolTip.text: help
    Accessible.name: title
    Accessible.description: shortcutKeys.join("+")
    contentItem: RowLayout {
        id: row
        spacing: 8
        Glyph { name: button.systemImage; color: Theme.sidebarTitle; implicitWidth: 14; implicitHeight: 14 }
        Label {
            text: button.title
            Accessible.ignored: true
            font.pixelSize: 13
            color: Theme.sidebarTitle
            Layout.fillWidth: true
        }
        Rectangle {
            Accessible.ignored: true
            opacity: button.hovered ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
            implicitWidth: keys.implicitWidth + 14
            implicitHeight: keys.implicitHeight + 6
            radius: 6
            color: Qt.rgba(Theme.primaryText.r, Theme.primaryText.g, Theme.primaryText.b, 0.08)
            Row {
                id: keys
                anchors.centerIn: parent
                spacing: 4
                Repeater {
                    model: button.shortcutKeys
                    Label { text: modelData; Accessible.ignored: true; font.pixelSize: 11; color: Theme.sidebarMeta }
                }
            }
        }
    }
    leftPadding: 8
    rightPadding: 8
    topPadding: 6
    bottomPadding: 6
}

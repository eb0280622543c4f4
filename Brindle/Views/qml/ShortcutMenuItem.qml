import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A menu item that shows its action's shortcut at the trailing edge.
MenuItem {
    id: item
    readonly property string shortcutText: action && action.shortcut ? String(action.shortcut) : ""
    implicitWidth: Math.max(220, contentItem.implicitWidth + leftPadding + rightPadding)
    Accessible.name: text.replace("&", "")
    Accessible.description: shortcutText
    contentItem: RowLayout {
        spacing: 24
        Label {
            Layout.fillWidth: true
            text: item.text
            Accessible.ignored: true
            color: item.enabled ? item.palette.windowText : Theme.tertiaryText
        }
        Label {
            objectName: "menuShortcut"
            visible: item.shortcutText !== ""
            text: item.shortcutText
            Accessible.ignored: true
            color: Theme.tertiaryText
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The titlebar row: the sidebar toggle, back and forward, and the update pill while an update is
// on offer.
RowLayout {
    spacing: 20

    ToolButton {
        FocusRing {}
        objectName: "sidebarToggleButton"
        implicitWidth: 28
        implicitHeight: 28
        background: null
        contentItem: Glyph { name: "sidebar"; color: Theme.sidebarTitle; implicitWidth: 15; implicitHeight: 15 }
        ToolTip.visible: hovered
        ToolTip.delay: 600
        ToolTip.text: shell.sidebarCollapsed ? "Show Sidebar (Ctrl+Alt+S)" : "Hide Sidebar (Ctrl+Alt+S)"
        Accessible.name: shell.sidebarCollapsed ? "Show Sidebar" : "Hide Sidebar"
        Accessible.description: "Ctrl+Alt+S"
        onClicked: shell.toggleSidebar()
    }

    Row {
        spacing: 2
        Repeater {
            model: [
                { glyph: "arrowLeft", tip: "Back", id: "backButton", forward: false },
                { glyph: "arrowRight", tip: "Forward", id: "titlebarForwardButton", forward: true }
            ]
            ToolButton {
                FocusRing {}
                objectName: modelData.id
                implicitWidth: 28
                implicitHeight: 28
                enabled: modelData.forward ? shell.canGoForward : shell.canGoBack
                background: null
                contentItem: Glyph {
                    name: modelData.glyph
                    color: Theme.sidebarTitle
                    opacity: parent.enabled ? 1 : 0.35
                    implicitWidth: 14
                    implicitHeight: 14
                }
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: modelData.tip
                Accessible.name: modelData.tip
                onClicked: modelData.forward ? shell.goForward() : shell.goBack()
            }
        }
    }

    ToolButton {
        FocusRing {}
        objectName: "installUpdateButton"
        visible: updates.availableVersion !== ""
        implicitWidth: 20
        implicitHeight: 14
        background: Rectangle { radius: 7; color: Theme.sendGreen }
        contentItem: Glyph { name: "download"; color: "white"; implicitWidth: 8; implicitHeight: 8 }
        ToolTip.visible: hovered
        ToolTip.text: "Install Brindle " + updates.availableVersion
        Accessible.name: ToolTip.text
        onClicked: updates.checkForUpdates()
    }
}

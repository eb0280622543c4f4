import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The window: the sidebar of conversations and the chat screen, with the menu commands.
ApplicationWindow {
    id: window
    width: 906
    height: 780
    minimumWidth: 900
    minimumHeight: 600
    visible: true
    title: "Brindle"
    color: Theme.detailBackground

    property bool sidebarCollapsed: chat.sidebarCollapsed

    menuBar: MenuBar {
        Menu {
            title: "&File"
            Action { text: "New Chat"; shortcut: StandardKey.New; onTriggered: chat.newChat() }
            Action {
                text: "Stop Generating"
                shortcut: "Ctrl+."
                enabled: chat.isStreaming
                onTriggered: { chat.stop(); screen.focusComposer() }
            }
            MenuSeparator {}
            Action { text: "Quit"; shortcut: StandardKey.Quit; onTriggered: Qt.quit() }
        }
        Menu {
            title: "&View"
            Action { text: "Toggle Sidebar"; shortcut: "Ctrl+Alt+S"; onTriggered: chat.toggleSidebar() }
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Sidebar {
            Layout.fillHeight: true
            Layout.preferredWidth: 240
            visible: !window.sidebarCollapsed
        }

        ChatScreen {
            id: screen
            objectName: "chatScreen"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 0
        }
    }
}

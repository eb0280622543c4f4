import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The list of conversations with search, new chat, rename and delete.
Rectangle {
    id: sidebar
    color: Theme.sidebarFill

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8

        Button {
            Layout.fillWidth: true
            text: "New Chat"
            onClicked: chat.newChat()
        }
        TextField {
            Layout.fillWidth: true
            placeholderText: "Search"
            onTextChanged: chat.setSearchQuery(text)
        }
        ListView {
            id: list
            objectName: "conversationList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: chat.conversations
            currentIndex: chat.selectedRow
            delegate: ItemDelegate {
                id: row
                width: ListView.view.width
                highlighted: index === chat.selectedRow
                property bool editing: false
                background: Rectangle {
                    radius: 8
                    color: row.highlighted ? "#e2e2e7" : (row.hovered ? "#ececf0" : "transparent")
                }
                contentItem: Item {
                    implicitHeight: 22
                    Label {
                        anchors.fill: parent
                        visible: !row.editing
                        text: title
                        elide: Text.ElideRight
                        verticalAlignment: Text.AlignVCenter
                    }
                    TextField {
                        id: renameField
                        anchors.fill: parent
                        visible: row.editing
                        text: title
                        onAccepted: { chat.renameConversation(index, text); row.editing = false }
                        onActiveFocusChanged: if (!activeFocus) row.editing = false
                    }
                }
                onClicked: chat.selectConversation(index)
                onDoubleClicked: { editing = true; renameField.forceActiveFocus(); renameField.selectAll() }
                TapHandler {
                    acceptedButtons: Qt.RightButton
                    onTapped: menu.popup()
                }
                Menu {
                    id: menu
                    MenuItem { text: "Rename"; onTriggered: { row.editing = true; renameField.forceActiveFocus() } }
                    MenuItem { text: "Delete"; onTriggered: chat.deleteConversation(index) }
                }
            }
        }
    }
}

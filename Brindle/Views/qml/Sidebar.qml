import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindle 1.0

// The conversation sidebar: New Chat, the search field, the conversations (newest first, each
// with its relative time), and Settings at the bottom. A row's menu renames or deletes it.
Rectangle {
    id: sidebar
    color: Theme.sidebarBackground
    property alias searchField: search
    readonly property bool renaming: renameDialog.visible || deleteDialog.visible

    // The id of the conversation being renamed ("" while none is).
    property string renameID: ""
    // The conversation waiting for the delete confirmation.
    property string deleteID: ""
    property string deleteTitle: ""

    function askToDelete(id, title) {
        deleteID = id
        deleteTitle = title
        deleteDialog.open()
    }

    // A rename or deletion asked from the keyboard closed: the keyboard goes back to the row it was
    // asked from, with its ring. Once that row is gone (its chat deleted), however its menu was
    // opened, the draft takes the keyboard, so that typing goes somewhere: the menu had handed it
    // to the row, and nothing has it when the row goes. (After a right-click the focus otherwise
    // stays where it was.)
    signal keyboardToComposer()
    // The row whose menu was opened last and whether the keyboard opened it.
    property string menuRowID: ""
    property bool menuFromKeyboard: false
    function menuOpenedOn(id, keyboard) {
        menuRowID = id
        menuFromKeyboard = keyboard
    }
    function giveFocusBack() {
        const id = menuRowID
        menuRowID = ""
        if (id === "") return
        for (let i = 0; i < list.count; ++i) {
            const row = list.itemAtIndex(i)
            if (row && row.conversationID === id) {
                if (!menuFromKeyboard) return
                row.forceActiveFocus(Qt.TabFocusReason)
                row.focusReason = Qt.TabFocusReason // (the popup may have given it back already, by no key)
                return
            }
        }
        keyboardToComposer()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The title-bar area with the titlebar controls.
        Item { Layout.preferredHeight: 44; Layout.fillWidth: true }

        SidebarChromeButton {
            objectName: "newChatButton"
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Layout.bottomMargin: 6
            title: "New Chat"
            systemImage: "plus"
            shortcutKeys: ["Ctrl", "N"]
            help: "New Chat (Ctrl+N)"
            onClicked: shell.newChat()
        }

        StudioSearchField {
            id: search
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Layout.bottomMargin: 6
            placeholder: "Search"
            verticalPadding: 7
            horizontalPadding: 8
            accessibilityIdentifier: "sidebarSearchField"
            chromeForeground: Theme.sidebarMeta
            onTextChanged: chat.setSearchQuery(text)
        }

        ListView {
            id: list
            objectName: "conversationList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            topMargin: 2
            bottomMargin: 6
            spacing: 2
            clip: true
            model: chat.conversations
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded; width: 9 }
            // A search that matches nothing says so.
            EmojiLabel {
                objectName: "noSearchMatches"
                visible: list.count === 0 && search.text.trim() !== ""
                width: list.width
                y: 12
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                // A long search (a page pasted into the field) is cut short, not drawn down the sidebar.
                maximumLineCount: 3
                elide: Text.ElideRight
                plainText: "No conversations match \u201c" + search.text.trim() + "\u201d"
                font.pixelSize: 12
                color: Theme.sidebarMeta
            }
            delegate: AbstractButton {
                id: row
                FocusRing {}
                objectName: "conversationRow"
                readonly property string conversationID: model.conversationID
                text: title // what a screen reader says of the row
                width: ListView.view.width
                readonly property bool selected: index === chat.selectedRow
                leftPadding: 10
                rightPadding: 10
                topPadding: 6
                bottomPadding: 6
                background: Rectangle { radius: 8; color: row.selected ? Theme.sidebarSelection : "transparent" }
                contentItem: Column {
                    spacing: 2
                    EmojiLabel {
                        objectName: "conversationTitle"
                        width: parent.width
                        plainText: title
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 13
                        color: row.selected ? Theme.primaryText : Theme.sidebarTitle
                    }
                    Label {
                        width: parent.width
                        text: shell.now, shell.relativeTime(updatedAt)
                        font.pixelSize: 11
                        color: Theme.sidebarMeta
                    }
                }
                onClicked: shell.chooseConversation(index)
                TapHandler {
                    acceptedButtons: Qt.RightButton
                    onTapped: {
                        sidebar.menuOpenedOn(conversationID, false)
                        menu.active = true
                        menu.item.popup()
                    }
                }
                // The menu key (or Shift+F10) opens the same menu under the row, for a keyboard.
                Keys.onPressed: (event) => {
                    if (event.key !== Qt.Key_Menu && !(event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) return
                    event.accepted = true
                    sidebar.menuOpenedOn(conversationID, true)
                    menu.active = true
                    menu.item.popupUnder(row)
                }
                // Made at the first right-click, not with the row: the rows are made again
                // whenever the list changes (each send, while the engine reads the prompt).
                Loader {
                    id: menu
                    active: false
                    sourceComponent: Item { // (a loader makes items, not popups)
                        function popup() { rowMenu.popup() }
                        function popupUnder(item) { rowMenu.popup(item, 12, item.height) }
                        Menu {
                            id: rowMenu
                            objectName: "conversationMenu"
                            MenuItem {
                                objectName: "renameConversationItem"
                                text: "Rename\u2026"
                                onTriggered: {
                                    sidebar.renameID = conversationID
                                    renameField.text = title
                                    renameDialog.open()
                                }
                            }
                            MenuItem {
                                objectName: "deleteConversationItem"
                                text: "Delete\u2026"
                                onTriggered: sidebar.askToDelete(conversationID, title)
                            }
                        }
                    }
                }
            }
            // The list fades out towards the Settings button.
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 36
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.rgba(Theme.sidebarBackground.r, Theme.sidebarBackground.g, Theme.sidebarBackground.b, 0) }
                    GradientStop { position: 1; color: Theme.sidebarBackground }
                }
            }
        }

        SidebarChromeButton {
            objectName: "settingsGearButton"
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Layout.topMargin: 20
            Layout.bottomMargin: 8
            title: "Settings"
            systemImage: "gear"
            shortcutKeys: ["Ctrl", ","]
            help: "Settings (Ctrl+,)"
            onClicked: shell.openSettings()
        }
    }

    Dialog {
        id: renameDialog
        objectName: "renameDialog"
        title: "Rename Chat"
        modal: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 320
        contentItem: LineField {
            id: renameField
            objectName: "renameField"
            placeholderText: "Title"
            Accessible.name: "Title of the chat"
            onAccepted: if (shell.canRename(text)) renameDialog.accept()
        }
        footer: DialogButtonBox {
            // (Declared in the order a GTK desktop lays them out, Cancel first: Tab takes them in this order.)
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                text: "Rename"
                enabled: shell.canRename(renameField.text)
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onOpened: { renameField.forceActiveFocus(); renameField.selectAll() }
        ReturnKeys { alert: renameDialog; onDefaultAction: if (shell.canRename(renameField.text)) renameDialog.accept() }
        onAccepted: {
            if (sidebar.renameID !== "") chat.renameConversationWithID(sidebar.renameID, renameField.text)
            sidebar.renameID = ""
        }
        onRejected: sidebar.renameID = ""
        onClosed: Qt.callLater(sidebar.giveFocusBack) // (after the popup has put the focus back itself)
    }

    // Deleting cannot be undone: the user confirms it first.
    Dialog {
        id: deleteDialog
        objectName: "deleteConversationDialog"
        title: "Delete this chat?"
        modal: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 340
        contentItem: EmojiLabel {
            objectName: "deleteConversationText"
            wrapMode: Text.Wrap
            plainText: "\u201C\u2068" + sidebar.deleteTitle + "\u2069\u201D and all of its messages will be deleted. This can\u2019t be undone."
        }
        footer: DialogButtonBox {
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "deleteConversationConfirm"
                text: "Delete"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        ReturnKeys { alert: deleteDialog; onDefaultAction: deleteDialog.accept() }
        onAccepted: {
            if (sidebar.deleteID !== "") chat.deleteConversationWithID(sidebar.deleteID)
            sidebar.deleteID = ""
        }
        onRejected: sidebar.deleteID = ""
        onClosed: Qt.callLater(sidebar.giveFocusBack) // (after the popup has put the focus back itself)
    }

    NotchWheel { flickable: list }
}

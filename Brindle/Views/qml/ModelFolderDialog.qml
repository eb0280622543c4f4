import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Qt.labs.folderlistmodel

// "Open a model folder…": the desktop's folder chooser (through its portal, or the platform
// theme's), else the window's own, and the reason when the chosen folder is not a model the app
// can run. Loaded on first use.
Item {
    // A chooser or the refusal closed: the window's draft takes the keyboard again.
    signal closed()
    function afterClose() {
        Qt.callLater(() => { if (!nativeDialog.visible && !chooser.visible && !refusal.visible) closed() })
    }
    function open() {
        if (shell.folderChooser === "portal") shell.chooseModelFolderWithPortal()
        else openWithoutPortal()
    }
    function openWithoutPortal() {
        if (shell.nativeFileDialogs) nativeDialog.open()
        else chooser.openAt(shell.homeFolder)
    }
    function openFolder(folder) {
        const error = models.openModelFolder(folder)
        if (error !== "") refuse(error)
    }
    function refuse(reason) { refusal.text = reason; refusal.open() }

    Connections {
        target: shell
        function onModelFolderRefused(reason) { refuse(reason) }
        function onPortalFolderChooserFailed() { openWithoutPortal() }
    }

    FolderDialog {
        id: nativeDialog
        objectName: "modelFolderDialogNative"
        title: "Open a model folder"
        currentFolder: shell.homeFolder
        onAccepted: openFolder(selectedFolder)
        onVisibleChanged: if (visible) shell.fitDesktopFileChoosers(); else afterClose()
    }

    // The window's own chooser: the folder's path always in view and editable, its contents
    // (files too, so that config.json shows where it is), and Open for the folder shown.
    Dialog {
        id: chooser
        objectName: "modelFolderDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(600, parent ? parent.width - 40 : 600)
        height: Math.min(480, parent ? parent.height - 40 : 480)
        padding: 16
        property url folder: shell.homeFolder
        readonly property string folderPath: decodeURIComponent(String(folder).replace(/^file:\/\//, ""))
        property string pathError: ""

        function openAt(url) {
            folder = url
            pathError = ""
            pathField.text = folderPath
            open()
            list.forceActiveFocus()
        }
        function go(url) {
            if (String(url) === "") return false
            folder = url
            pathError = ""
            pathField.text = folderPath
            list.currentIndex = -1
            return true
        }
        function up() {
            const path = folderPath
            if (path === "/" || path === "") return
            const parentPath = path.substring(0, path.lastIndexOf("/")) || "/"
            go(shell.folderAt(parentPath))
        }
        function typed() {
            const url = shell.folderAt(pathField.text)
            if (String(url) === "") { pathError = "There is no folder at " + pathField.text.trim() + "."; return }
            if (String(url) === String(folder)) accept() // the folder shown: Enter opens it
            else go(url)
        }
        onAccepted: openFolder(folder)
        onClosed: afterClose()

        background: Rectangle { color: Theme.cardFill; radius: 12; border.color: Theme.cardStroke }
        header: Label {
            text: "Open a model folder"
            padding: 16
            bottomPadding: 4
            font.pixelSize: Theme.pageTitleSize
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }

        contentItem: ColumnLayout {
            spacing: 8
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Go into the folder that holds the model's config.json, then choose Open."
                font.pixelSize: Theme.bodySize
                color: Theme.secondaryText
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Button {
                    objectName: "folderChooserUp"
                    text: "Up"
                    enabled: chooser.folderPath !== "/"
                    onClicked: chooser.up()
                    Accessible.name: "Enclosing folder"
                }
                LineField {
                    id: pathField
                    objectName: "folderChooserPath"
                    Layout.fillWidth: true
                    font.pixelSize: Theme.bodySize
                    placeholderText: "Type a folder's path"
                    Accessible.name: "Path of the model folder"
                    background: Rectangle {
                        radius: 6
                        color: Theme.fieldFill
                        border.color: pathField.activeFocus ? Theme.brandGreen : Theme.cardStroke
                    }
                    onAccepted: chooser.typed()
                    Keys.onEscapePressed: chooser.reject()
                }
            }
            EmojiLabel {
                objectName: "folderChooserError"
                visible: chooser.pathError !== ""
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                plainText: chooser.pathError
                font.pixelSize: Theme.bodySize
                color: Theme.errorText
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.fillHeight: true
                color: Theme.detailBackground
                radius: 6
                border.color: Theme.cardStroke
                clip: true
                ListView {
                    id: list
                    objectName: "folderChooserList"
                    anchors.fill: parent
                    anchors.margins: 1
                    focus: true
                    currentIndex: -1
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}
                    NotchWheel { flickable: list }
                    model: FolderListModel {
                        id: entries
                        folder: chooser.folder
                        showDirsFirst: true
                        showDotAndDotDot: false
                        showHidden: false
                        sortField: FolderListModel.Name
                    }
                    Label {
                        anchors.centerIn: parent
                        visible: list.count === 0 && entries.status === FolderListModel.Ready
                        text: "This folder is empty."
                        font.pixelSize: Theme.bodySize
                        color: Theme.secondaryText
                    }
                    delegate: ItemDelegate {
                        id: entry
                        FocusRing {}
                        required property int index
                        required property string fileName
                        required property url fileUrl
                        required property bool fileIsDir
                        objectName: "folderChooserEntry." + fileName
                        width: ListView.view.width
                        height: 30
                        enabled: fileIsDir // files are shown, not chosen
                        highlighted: ListView.isCurrentItem
                        onClicked: chooser.go(fileUrl)
                        background: Rectangle {
                            color: entry.highlighted ? Theme.sidebarSelection
                                   : entry.hovered ? Theme.fieldFill : "transparent"
                        }
                        contentItem: Row {
                            spacing: 8
                            Glyph {
                                anchors.verticalCenter: parent.verticalCenter
                                name: "folder"
                                opacity: entry.fileIsDir ? 1 : 0
                                color: Theme.secondaryText
                                width: 14
                                height: 14
                            }
                            EmojiLabel {
                                width: parent.width - 22
                                anchors.verticalCenter: parent.verticalCenter
                                plainText: entry.fileName
                                elide: Text.ElideMiddle
                                font.pixelSize: Theme.bodySize
                                color: entry.fileIsDir ? Theme.primaryText : Theme.secondaryText
                            }
                        }
                    }
                    Keys.onReturnPressed: enterOrOpen()
                    Keys.onEnterPressed: enterOrOpen()
                    Keys.onPressed: (event) => {
                        if (event.key === Qt.Key_Backspace || (event.key === Qt.Key_Up && (event.modifiers & Qt.AltModifier))) {
                            chooser.up()
                            event.accepted = true
                        } else if (event.key === Qt.Key_L && (event.modifiers & Qt.ControlModifier)) {
                            pathField.forceActiveFocus()
                            pathField.selectAll()
                            event.accepted = true
                        }
                    }
                    // Enter goes into the folder picked with the arrow keys, else opens the one shown.
                    function enterOrOpen() {
                        if (currentIndex >= 0 && entries.get(currentIndex, "fileIsDir")) chooser.go(entries.get(currentIndex, "fileUrl"))
                        else chooser.accept()
                    }
                }
            }
        }

        footer: DialogButtonBox {
            padding: 12
            background: Item {}
            Button {
                objectName: "folderChooserCancel"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "folderChooserOpen"
                text: "Open"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }

    Dialog {
        id: refusal
        objectName: "modelFolderRefusal"
        property alias text: refusalText.plainText
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "This folder can't be opened"
        standardButtons: Dialog.Ok
        onClosed: afterClose()
        width: Math.min(460, parent ? parent.width - 40 : 460)
        EmojiLabel { id: refusalText; width: parent.width; wrapMode: Text.Wrap }
    }
}

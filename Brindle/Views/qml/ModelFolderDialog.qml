import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs

// "Open a model folder…": the folder panel, and the reason when the chosen folder is not a model
// the app can run. Loaded on first use.
Item {
    function open() { folderDialog.open() }

    FolderDialog {
        id: folderDialog
        objectName: "modelFolderDialog"
        title: "Open a model folder"
        currentFolder: shell.homeFolder
        onAccepted: {
            const error = models.openModelFolder(selectedFolder)
            if (error !== "") { refusal.text = error; refusal.open() }
        }
    }
    Dialog {
        id: refusal
        objectName: "modelFolderRefusal"
        property alias text: refusalText.text
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "This folder can't be opened"
        standardButtons: Dialog.Ok
        width: Math.min(460, parent ? parent.width - 40 : 460)
        Label { id: refusalText; width: parent.width; wrapMode: Text.Wrap }
    }
}

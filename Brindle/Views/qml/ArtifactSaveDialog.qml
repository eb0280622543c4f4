import QtQuick
import QtQuick.Dialogs

// The save panel of an artifact card: suggests a file name, imposes no file type and presets no
// folder; `chosen` carries the file the user confirmed.
Item {
    signal chosen(url file)
    function ask(fileName) {
        dialog.selectedFile = fileName
        dialog.open()
    }
    FileDialog {
        id: dialog
        objectName: "artifactSaveDialog"
        fileMode: FileDialog.SaveFile
        acceptLabel: "Save"
        onAccepted: if (selectedFile.toString() !== "") chosen(selectedFile)
    }
}

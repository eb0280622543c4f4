import QtQuick
import QtQuick.Dialogs
import Brindle 1.0

// The save panel of an artifact card: suggests a file name, imposes no file type and presets no
// folder; `chosen` carries the file the user confirmed.
Item {
    signal chosen(url file)
    // The panel's answer: the name as it was suggested (a bare name), a typed one (a path without
    // a scheme) or a file URL, taken as a file of this computer.
    function finish(selected, folder) {
        const file = ArtifactActions.chosenFile(selected, folder)
        if (file.toString() !== "") chosen(file)
    }
    function ask(fileName) {
        dialog.selectedFile = ArtifactActions.suggestedFile(fileName)
        dialog.open()
    }
    FileDialog {
        id: dialog
        objectName: "artifactSaveDialog"
        fileMode: FileDialog.SaveFile
        acceptLabel: "Save"
        onAccepted: finish(selectedFile, currentFolder)
        onVisibleChanged: if (visible && typeof shell !== "undefined") shell.fitDesktopFileChoosers()
    }
}

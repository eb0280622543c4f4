import QtQuick
import QtQuick.Dialogs

// The composer's two open panels. Loaded on first use, so that the window still opens where the
// dialogs module is missing. The chosen file is read off the window's thread; a file that cannot
// be read shows its reason in the banner.
Item {
    // A chooser closed, with a choice or without: the draft takes the keyboard again.
    signal closed()
    function pickImage() { imageDialog.open() }
    function pickFile() { fileDialog.open() }

    FileDialog {
        id: imageDialog
        objectName: "attachImageDialog"
        title: "Choose a photo or image"
        currentFolder: shell.homeFolder
        nameFilters: shell.imageNameFilters
        onAccepted: { const error = shell.attachImage(selectedFile); if (error !== "") chat.showError(error) }
        onVisibleChanged: if (visible) shell.fitDesktopFileChoosers(); else closed()
    }
    FileDialog {
        id: fileDialog
        objectName: "attachFileDialog"
        title: "Choose a PDF or text file"
        currentFolder: shell.homeFolder
        nameFilters: shell.fileNameFilters
        onAccepted: { const error = shell.attachFile(selectedFile); if (error !== "") chat.showError(error) }
        onVisibleChanged: if (visible) shell.fitDesktopFileChoosers(); else closed()
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Dialogs

// One conversation: header controls, the welcome text or the transcript, the readiness notice
// and the composer, with the toast over the top-leading corner.
Rectangle {
    id: screen
    color: Theme.detailBackground

    function focusComposer() { composer.takeFocus() }
    function pickImage() { imageDialog.open() }
    function pickFile() { fileDialog.open() }

    // The composer's pickers; a file that cannot be read shows its reason in the banner.
    FileDialog {
        id: imageDialog
        title: "Choose a photo or image"
        nameFilters: shell.imageNameFilters
        onAccepted: { const error = shell.attachImage(selectedFile); if (error !== "") chat.showError(error) }
    }
    FileDialog {
        id: fileDialog
        title: "Choose a PDF or text file"
        nameFilters: shell.fileNameFilters
        onAccepted: { const error = shell.attachFile(selectedFile); if (error !== "") chat.showError(error) }
    }

    Connections {
        target: chat
        function onFocusComposer() { composer.takeFocus() }
    }
    Timer { interval: 400; running: true; onTriggered: composer.takeFocus() }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        HeaderBar { Layout.fillWidth: true; Layout.minimumWidth: 0 }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            WelcomeView {
                anchors.fill: parent
                visible: !chat.hasMessages
                isEnabled: !chat.isStreaming
                onTemplate: (text) => composer.setDraft(text)
            }
            Transcript {
                anchors.fill: parent
                visible: chat.hasMessages
            }
        }

        ReadinessNotice {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: visible ? 6 : 0
            Layout.preferredWidth: Math.min(implicitWidth, screen.width - 64, 720)
        }

        Composer {
            id: composer
            Layout.fillWidth: true
        }
    }

    Toast {
        x: 24
        y: 8
    }
}

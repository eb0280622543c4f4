import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One conversation: header controls, the welcome text or the transcript, the readiness notice
// and the composer, with the toast over the top-leading corner.
Rectangle {
    id: screen
    // The top of the composer's download and error rows (absent without them): what floats over
    // the chat's foot stays above them.
    readonly property var composerStatusTop: composer.hasStatusRows ? composer.y + composer.statusRowsTop : undefined
    color: Theme.detailBackground
    // No page covers the chat: the rules that give the draft the keyboard apply.
    property bool canFocusComposer: true

    function focusComposer() { composer.takeFocus() }
    function pickImage() { if (dialogs.ready()) dialogs.item.pickImage() }
    function pickFile() { if (dialogs.ready()) dialogs.item.pickFile() }

    Loader {
        id: dialogs
        active: false
        source: "AttachmentDialogs.qml"
        function ready() {
            active = true
            if (status !== Loader.Ready) chat.showError("Files can't be picked: the file dialog is not installed.")
            return status === Loader.Ready
        }
    }

    Connections {
        target: chat
        function onFocusComposer() { composer.takeFocus() }
    }
    // After a chooser the window may not have the keyboard (the chooser was a window of its own)
    // and the attach button had it before: both go back to the draft.
    function focusComposerAfterDialog() {
        if (Window.window) Window.window.requestActivate()
        composer.takeFocus()
    }
    Connections {
        target: dialogs.item
        function onClosed() { screen.focusComposerAfterDialog() }
    }
    Timer { interval: 400; running: true; onTriggered: composer.takeFocus() }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        HeaderBar {
            objectName: "headerBar"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            WelcomeView {
                anchors.fill: parent
                visible: !chat.hasMessages
                onTemplate: (text) => composer.setDraft(text)
            }
            Transcript {
                id: transcript
                anchors.fill: parent
                visible: chat.hasMessages
                onKeyboardToComposer: composer.takeFocus()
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
            canTakeFocus: screen.canFocusComposer
        }
    }

    FloatingShadow {
        objectName: "toastShadow"
        surface: toast
        radius: 8
        verticalOffset: 2
        color: Qt.rgba(0, 0, 0, 0.12)
        transform: Translate { y: toast.slide }
    }
    Toast {
        id: toast
        x: 24
        y: 8
    }
}

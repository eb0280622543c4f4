import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One conversation: header controls, the welcome text or the transcript, the readiness notice
// and the composer, with the toast over the top-leading corner.
Rectangle {
    id: screen
    color: Theme.detailBackground

    function focusComposer() { composer.takeFocus() }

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

            Label {
                anchors.centerIn: parent
                visible: !chat.hasMessages
                text: "What can I help you with?"
                font.pixelSize: 26
                font.weight: Font.DemiBold
                color: "#1d1d1f"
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

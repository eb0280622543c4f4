import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// An empty conversation: the question and four template chips; a chip hands its prompt to the
// chat screen.
Item {
    id: welcome
    property bool isEnabled: true
    signal template(string text)

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 0
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: welcome.width - 40
            text: "What can I help with?"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Theme.titleXLSize
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }
        GridLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 36
            columns: 2
            columnSpacing: 12
            rowSpacing: 12
            Repeater {
                model: shell.welcomeChips
                AbstractButton {
                    objectName: "welcomeChip." + modelData.title
                    enabled: welcome.isEnabled
                    implicitWidth: 250
                    leftPadding: 16
                    rightPadding: 16
                    topPadding: 12
                    bottomPadding: 12
                    opacity: enabled ? 1 : 0.5
                    background: Rectangle { radius: 14; color: Theme.fieldFill; border.color: Theme.cardStroke }
                    contentItem: Column {
                        spacing: 3
                        Label { text: modelData.title; font.pixelSize: 15; font.bold: true; color: Theme.primaryText }
                        Label { text: modelData.subtitle; font.pixelSize: 13; color: Theme.subtitleGray }
                    }
                    onClicked: welcome.template(modelData.template)
                }
            }
        }
    }
}

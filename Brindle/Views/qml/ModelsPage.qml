import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The models destination. The model manager (catalog, families, downloads) is not built yet: this
// page shows the folder the local model is read from and the model in it.
Rectangle {
    id: page
    objectName: "modelsPage"
    property string familyID: ""
    color: Theme.detailBackground

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StudioPageHeader { title: page.familyID === "" ? "Manage Models" : page.familyID; Layout.fillWidth: true }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.maximumWidth: 660
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.topMargin: 12
            spacing: 10
            SectionHeader { title: "Model Folder"; Layout.fillWidth: true; Layout.leftMargin: 4 }
            StudioCard {
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 6
                    Label {
                        text: shell.localModelName !== "" ? shell.localModelName : "No local model"
                        font.pixelSize: Theme.rowTitleSize
                        font.weight: Font.DemiBold
                        color: Theme.primaryText
                    }
                    Label {
                        objectName: "modelsPageFolder"
                        Layout.fillWidth: true
                        text: shell.modelsFolder !== "" ? shell.modelsFolder : "Start Brindle with --model <folder> to chat with a model on this computer."
                        font.family: shell.modelsFolder !== "" ? "monospace" : Qt.application.font.family
                        elide: Text.ElideMiddle
                        wrapMode: shell.modelsFolder !== "" ? Text.NoWrap : Text.Wrap
                        color: Theme.secondaryText
                    }
                }
            }
        }
        Item { Layout.fillHeight: true }
    }
}

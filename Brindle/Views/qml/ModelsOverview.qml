import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The models page without a search: the add-model row, the download queue, the SSD-streamed
// and local models, the family cards and the link to the hub's MLX models.
ColumnLayout {
    id: overview
    signal importRequested()
    signal deleteRequested(string id)
    signal openFamily(string id)
    spacing: 10

    DownloadQueue { visible: models.showDownloadQueue; Layout.fillWidth: true; Layout.bottomMargin: 6 }

    AbstractButton {
        id: addRow
        objectName: "addModelRow"
        Layout.fillWidth: true
        hoverEnabled: true
        implicitHeight: 64
        Layout.topMargin: 4
        background: Rectangle {
            radius: 12
            color: Qt.rgba(Theme.brandGreen.r, Theme.brandGreen.g, Theme.brandGreen.b, addRow.hovered ? 0.14 : 0.08)
            border.color: Qt.rgba(Theme.brandGreen.r, Theme.brandGreen.g, Theme.brandGreen.b, 0.35)
        }
        contentItem: Item {
            RowLayout {
                anchors.fill: parent
                anchors.margins: 14
                spacing: 12
                Rectangle {
                    implicitWidth: 36; implicitHeight: 36; radius: 18
                    color: Theme.brandGreen
                    Glyph { anchors.centerIn: parent; width: 15; height: 15; name: "arrowDown"; color: "white" }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: "Add Model"; font.pixelSize: Theme.rowTitleSize; font.weight: Font.DemiBold; color: Theme.primaryText }
                    Label { text: "Import an MLX model from Hugging Face"; font.pixelSize: Theme.bodySize; color: Theme.subtitleGray }
                }
                Glyph { name: "chevronRight"; implicitWidth: 12; implicitHeight: 12; color: Theme.tertiaryText }
            }
        }
        onClicked: overview.importRequested()
    }

    SectionHeader { visible: models.streamedModels.length > 0; title: "SSD-Streamed Models"; Layout.fillWidth: true; Layout.topMargin: 10 }
    Repeater {
        model: models.streamedModels
        ModelRow { Layout.fillWidth: true; model: modelData; onDeleteRequested: (id) => overview.deleteRequested(id) }
    }
    SectionHeader { visible: models.localModels.length > 0; title: "Local Models"; Layout.fillWidth: true; Layout.topMargin: models.streamedModels.length > 0 ? 14 : 10 }
    Repeater {
        model: models.localModels
        ModelRow { Layout.fillWidth: true; model: modelData; onDeleteRequested: (id) => overview.deleteRequested(id) }
    }
    SectionHeader { visible: models.familyCards.length > 0; title: "Model Families"; Layout.fillWidth: true; Layout.topMargin: models.localModels.length > 0 ? 14 : 10 }
    Repeater {
        model: models.familyCards
        FamilyCard { Layout.fillWidth: true; family: modelData; onClicked: overview.openFamily(modelData.id) }
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 10
        Layout.bottomMargin: 10
        text: "Browse MLX models on Hugging Face"
        font.pixelSize: 12
        color: Theme.brandGreen
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: Qt.openUrlExternally("https://huggingface.co/models?library=mlx")
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The running downloads, sorted by model id, each with its progress and a cancel button.
StudioCard {
    id: queue
    objectName: "downloadQueue"
    ColumnLayout {
        width: parent.width
        spacing: 10
        SectionHeader { title: "Downloads"; Layout.fillWidth: true }
        Repeater {
            model: models.downloads
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                TintedCircleIcon { systemName: "arrowDown"; size: 30; tint: Theme.brandGreen }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Label { Layout.fillWidth: true; text: modelData.name; elide: Text.ElideMiddle; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.primaryText }
                    ThemedProgressBar { Layout.fillWidth: true; from: 0; to: 1; value: modelData.fraction }
                    Label { text: modelData.caption; font.pixelSize: 13; color: Theme.subtitleGray }
                }
                ToolButton {
                    objectName: "cancelQueuedDownload." + modelData.id
                    implicitWidth: 24; implicitHeight: 24
                    ToolTip.visible: hovered
                    ToolTip.text: "Cancel download"
                    contentItem: Glyph { name: "xmark"; color: Theme.secondaryText }
                    onClicked: models.cancelDownload(modelData.id)
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The running downloads, sorted by model id, each with its progress and a cancel button. A row
// is made when its download starts and kept until it ends; only its bar and caption follow the
// progress (a row made anew at each report would drop a press on its cancel button).
StudioCard {
    id: queue
    objectName: "downloadQueue"
    // The figures of one running download.
    function entry(id) {
        const all = models.downloads
        for (let i = 0; i < all.length; ++i)
            if (all[i].id === id) return all[i]
        return { id: id, name: id, fraction: 0, caption: "" }
    }
    ColumnLayout {
        width: parent.width
        spacing: 10
        SectionHeader { title: "Downloads"; Layout.fillWidth: true }
        Repeater {
            model: models.downloadIDs
            RowLayout {
                id: row
                readonly property var download: queue.entry(modelData)
                Layout.fillWidth: true
                spacing: 10
                TintedCircleIcon { systemName: "arrowDown"; size: 30; tint: Theme.brandGreen }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Label { Layout.fillWidth: true; text: row.download.name; elide: Text.ElideMiddle; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.primaryText }
                    ThemedProgressBar { objectName: "queuedDownloadProgress." + modelData; Layout.fillWidth: true; from: 0; to: 1; value: row.download.fraction }
                    Label { objectName: "queuedDownloadCaption." + modelData; text: row.download.caption; font.pixelSize: 13; color: Theme.subtitleGray }
                }
                ToolButton {
                    objectName: "cancelQueuedDownload." + modelData
                    implicitWidth: 24; implicitHeight: 24
                    ToolTip.visible: hovered
                    ToolTip.text: "Cancel download"
                    contentItem: Glyph { name: "xmark"; color: Theme.secondaryText }
                    onClicked: models.cancelDownload(modelData)
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The downloads, sorted by model id: a running one with its progress ("Checking…" once every
// byte is in) and a cancel button; one that was stopped or failed stays, with what happened
// (in red for a failure), Resume or Try Again, and Remove. A row is made when its download
// appears and kept until it goes; only its figures follow the progress (a row made anew at each
// report would drop a press on its buttons).
StudioCard {
    id: queue
    objectName: "downloadQueue"
    // The figures of one download.
    // A download shown elsewhere on screen (the welcome card's own model) is left out.
    property string omittedID: ""
    readonly property var liveIDs: models.downloadIDs.filter(id => id !== omittedID)
    // Something runs or failed among the rows (not only stopped ones).
    readonly property bool hasLiveRows: liveIDs.some(id => entry(id, models.downloads).state !== "stopped")
    // Frozen (while the card floating over the chat leaves), it keeps showing the rows it last had
    // while something ran or failed, with their last figures, until it is out of sight.
    property bool frozen: false
    property var heldIDs: []
    property var heldDownloads: []
    onLiveIDsChanged: {
        const all = models.downloads
        if (liveIDs.some(id => entry(id, all).state !== "stopped")) { heldIDs = liveIDs; heldDownloads = all }
    }
    Component.onCompleted: { heldIDs = liveIDs; heldDownloads = models.downloads }
    readonly property bool holding: frozen && visible
    readonly property var shownIDs: holding ? heldIDs : liveIDs
    function entry(id, list) {
        const all = list !== undefined ? list : (holding ? heldDownloads : models.downloads)
        for (let i = 0; i < all.length; ++i)
            if (all[i].id === id) return all[i]
        return { id: id, name: id, fraction: 0, caption: "", state: "running", message: "", waiting: false }
    }
    // Sized by the rows' own heights (a wrapped reason changes them after the card was laid out).
    implicitHeight: rowsColumn.implicitHeight + 2 * padding
    ColumnLayout {
        id: rowsColumn
        width: parent.width
        spacing: 10
        SectionHeader { title: "Downloads"; Layout.fillWidth: true }
        Repeater {
            model: queue.shownIDs
            // A control lays its content out inside its padding, with no size that leans on its own.
            Control {
                id: row
                objectName: "queuedDownload." + modelData
                readonly property var download: queue.entry(modelData)
                readonly property bool failed: download.state === "failed"
                readonly property bool unfinished: failed || download.state === "stopped"
                Layout.fillWidth: true
                padding: unfinished ? 8 : 0
                background: Rectangle {
                    radius: 8
                    color: row.failed ? Qt.rgba(Theme.errorText.r, Theme.errorText.g, Theme.errorText.b, 0.08) : "transparent"
                    border.width: models.revealedID === modelData ? 2 : (row.failed ? 1 : 0)
                    border.color: models.revealedID === modelData ? Theme.brandGreen
                                                                  : Qt.rgba(Theme.errorText.r, Theme.errorText.g, Theme.errorText.b, 0.45)
                }
                contentItem: RowLayout {
                    id: rowLayout
                    spacing: 10
                    TintedCircleIcon {
                        Layout.alignment: Qt.AlignTop
                        systemName: row.failed ? "warning" : "arrowDown"
                        size: 30
                        tint: row.failed ? Theme.errorText : (row.unfinished ? Theme.secondaryText : Theme.brandGreen)
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Label { Layout.fillWidth: true; text: row.download.name; elide: Text.ElideMiddle; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.primaryText }
                        ThemedProgressBar {
                            objectName: "queuedDownloadProgress." + modelData
                            Accessible.name: "Download of " + row.download.name
                            Layout.fillWidth: true
                            from: 0; to: 1
                            value: row.download.fraction
                            indeterminate: row.download.state === "checking"
                            tint: row.failed ? Theme.errorText : (row.unfinished ? Theme.secondaryText : Theme.brandGreen)
                        }
                        Label { objectName: "queuedDownloadCaption." + modelData; text: row.download.caption; font.pixelSize: 13; color: Theme.subtitleGray }
                        Label {
                            objectName: "queuedDownloadMessage." + modelData
                            visible: row.download.message !== ""
                            Layout.fillWidth: true
                            text: row.download.message
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            // A failure in red; a running download that waits for its server is no failure.
                            color: row.failed ? Theme.errorText : Theme.secondaryText
                        }
                        RowLayout {
                            visible: row.unfinished
                            spacing: 8
                            Button {
                                FocusRing {}
                                objectName: "resumeQueuedDownload." + modelData
                                text: row.failed ? "Try Again" : "Resume"
                                Accessible.name: row.failed ? "Try the download of " + row.download.name + " again"
                                                            : "Resume the download of " + row.download.name
                                highlighted: true
                                onClicked: models.resumeDownload(modelData)
                            }
                            Button {
                                FocusRing {}
                                objectName: "removeQueuedDownload." + modelData
                                text: "Remove"
                                Accessible.name: "Remove what was downloaded of " + row.download.name
                                flat: true
                                enabled: !chat.isStreaming
                                ToolTip.visible: hovered
                                ToolTip.text: "Deletes what was downloaded of this model"
                                onClicked: models.removeModel(modelData)
                            }
                        }
                    }
                    ToolButton {
                        FocusRing {}
                        objectName: "cancelQueuedDownload." + modelData
                        visible: !row.unfinished
                        Layout.alignment: Qt.AlignTop
                        implicitWidth: 24; implicitHeight: 24
                        ToolTip.visible: hovered
                        ToolTip.text: "Cancel download"
                        Accessible.name: "Cancel download of " + row.download.name
                        contentItem: Glyph { name: "xmarkCircleFill"; color: Theme.secondaryText; implicitWidth: 16; implicitHeight: 16 }
                        onClicked: models.cancelDownload(modelData)
                    }
                }
            }
        }
    }
}

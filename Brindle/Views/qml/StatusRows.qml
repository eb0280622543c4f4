import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Above the composer: the model's download or load progress, and the error banner with Retry
// and dismiss.
ColumnLayout {
    spacing: 6

    Rectangle {
        objectName: "progressRow"
        visible: chat.progressLabel.length > 0
        Layout.fillWidth: true
        implicitHeight: progressRow.implicitHeight + 16
        radius: 12
        color: Theme.fieldFill
        border.color: Theme.cardStroke
        RowLayout {
            id: progressRow
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 10
            ProgressBar {
                Layout.maximumWidth: 220
                Layout.preferredWidth: 220
                from: 0
                to: 1
                value: chat.progressFraction
                indeterminate: chat.progressCancellable
            }
            Label { text: chat.progressLabel; font.pixelSize: 12; color: Theme.secondaryText }
            Item { Layout.fillWidth: true }
            Button {
                visible: chat.progressCancellable
                text: "Cancel"
                flat: true
                onClicked: chat.stop()
            }
        }
    }

    Rectangle {
        objectName: "errorBanner"
        visible: chat.errorBanner.length > 0
        Layout.fillWidth: true
        implicitHeight: bannerRow.implicitHeight + 16
        radius: 12
        color: Theme.fieldFill
        border.color: Theme.cardStroke
        RowLayout {
            id: bannerRow
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 10
            Glyph { name: "warning"; color: "#e0443e" }
            Label {
                Layout.fillWidth: true
                text: chat.errorBanner
                font.pixelSize: 12
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            Button {
                visible: chat.canRetry
                text: "Retry"
                flat: true
                enabled: !chat.isStreaming && !chat.isPreparing
                onClicked: chat.retry()
            }
            ToolButton {
                implicitWidth: 24
                implicitHeight: 24
                contentItem: Glyph { name: "xmark"; color: Theme.secondaryText }
                onClicked: chat.dismissBanner()
            }
        }
    }
}

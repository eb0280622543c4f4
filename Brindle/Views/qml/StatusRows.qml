import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Above the composer: the model's download or load progress, and the error banner with Retry
// and dismiss. A click on their buttons leaves the keyboard in the draft; a button pressed from
// the keyboard that takes its row away hands the keyboard to the draft.
ColumnLayout {
    id: rows
    spacing: 6
    signal keyboardToComposer()
    function handOff(button) { if (button.activeFocus) keyboardToComposer() }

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
            ThemedProgressBar {
                id: loadingBar
                objectName: "loadingProgressBar"
                Accessible.name: chat.progressLabel
                // 220 points at most; in a narrow window it gives way to the label and Cancel.
                Layout.preferredWidth: Math.max(60, Math.min(220, progressRow.width - progressLabel.implicitWidth -
                                                    (cancelButton.visible ? cancelButton.implicitWidth + progressRow.spacing : 0) -
                                                    progressRow.spacing - 4))
                from: 0
                to: 1
                value: chat.progressFraction
            }
            Label { id: progressLabel; objectName: "progressLabel"; text: chat.progressLabel; font.pixelSize: 12; color: Theme.secondaryText; elide: Text.ElideRight; Layout.fillWidth: true }
            GreenTextButton {
                visible: chat.progressCancellable
                id: cancelButton
                objectName: "downloadCancelButton"
                text: "Cancel"
                focusPolicy: Qt.TabFocus
                onClicked: { rows.handOff(cancelButton); chat.cancelDownload() }
            }
        }
    }

    // A message sent while the model loads waits for it, and says so; Edit takes it back.
    Rectangle {
        objectName: "queuedRow"
        visible: chat.queuedNotice.length > 0
        Layout.fillWidth: true
        implicitHeight: queuedRow.implicitHeight + 16
        radius: 12
        color: Theme.fieldFill
        border.color: Theme.cardStroke
        RowLayout {
            id: queuedRow
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 10
            Glyph { name: "hourglass"; color: Theme.secondaryText; implicitWidth: 14; implicitHeight: 14 }
            EmojiLabel {
                objectName: "queuedLabel"
                plainText: chat.queuedNotice
                Layout.fillWidth: true
                elide: Text.ElideRight
                font.pixelSize: 12
                color: Theme.secondaryText
            }
            GreenTextButton {
                id: queuedEdit
                objectName: "queuedEditButton"
                text: "Edit"
                focusPolicy: Qt.TabFocus
                onClicked: { rows.handOff(queuedEdit); chat.editQueued() }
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
            // Two lines at first; a longer reason opens in full on request.
            Label {
                id: bannerText
                objectName: "errorBannerText"
                property bool expanded: false
                Layout.fillWidth: true
                text: chat.errorBanner
                onTextChanged: expanded = false
                font.pixelSize: 12
                wrapMode: Text.Wrap
                maximumLineCount: expanded ? 1000 : 2
                elide: Text.ElideRight
            }
            Button {
                FocusRing {}
                objectName: "errorBannerMore"
                visible: bannerText.truncated || bannerText.expanded
                text: bannerText.expanded ? "Less" : "More"
                Accessible.name: bannerText.expanded ? "Show less of the message" : "Show the whole message"
                flat: true
                focusPolicy: Qt.TabFocus
                onClicked: bannerText.expanded = !bannerText.expanded
            }
            GreenTextButton {
                id: retryButton
                objectName: "errorBannerRetry"
                visible: chat.canRetry
                text: "Retry"
                enabled: !chat.isStreaming && !chat.isPreparing
                focusPolicy: Qt.TabFocus
                onClicked: { rows.handOff(retryButton); chat.retry() }
            }
            ToolButton {
                id: dismissButton
                objectName: "errorBannerDismiss"
                focusPolicy: Qt.TabFocus
                implicitWidth: 24
                implicitHeight: 24
                Accessible.name: "Dismiss"
                ToolTip.visible: hovered
                ToolTip.text: "Dismiss"
                contentItem: Glyph { name: "xmark"; color: Theme.secondaryText }
                onClicked: { rows.handOff(dismissButton); chat.dismissBanner() }
            }
        }
    }
}

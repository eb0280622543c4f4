import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Adds a hub model by its repository id or web address. The store checks the id and the
// repository; its error text is shown under the field as it stands.
Popup {
    id: sheet
    objectName: "importModelSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // The sheet holds the keyboard while it is up: Tab goes round its own controls.
    focus: true
    width: 460
    height: 560
    padding: 0
    background: Rectangle { radius: 12; color: Theme.detailBackground; border.color: Theme.cardStroke }
    onOpened: { models.resetImport(); field.text = ""; field.forceActiveFocus() }
    onClosed: models.cancelImport()
    Connections { target: models; function onImportSucceeded() { sheet.close() } }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Label { text: "Import Custom Model"; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText; Layout.margins: 14 }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.cardStroke }
        FocusFollow { flickable: body.contentItem }
        ScrollView {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            ColumnLayout {
                width: body.availableWidth - 36
                x: 18
                spacing: 16
                Rectangle {
                    Layout.topMargin: 18
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 44; implicitHeight: 44; radius: 22
                    color: Theme.brandGreen
                    Glyph { anchors.centerIn: parent; width: 18; height: 18; name: "arrowDown"; color: "white" }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Label { Layout.alignment: Qt.AlignHCenter; text: "Import from HuggingFace"; font.pixelSize: 20; font.bold: true; color: Theme.primaryText }
                    Label { Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; text: "Download a hub checkpoint directly from Hugging Face"; font.pixelSize: 13; color: Theme.subtitleGray }
                }
                StudioCard {
                    Layout.fillWidth: true
                    ColumnLayout {
                        width: parent.width
                        spacing: 8
                        Label { text: "Model ID or URL"; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText }
                        LineField {
                            id: field
                            objectName: "importRepoField"
                            Accessible.name: "Model ID or URL"
                            Layout.fillWidth: true
                            placeholderText: "ModelAuthor/ModelName"
                            font.family: "monospace"
                            font.pixelSize: 13
                            onAccepted: models.runImport(text)
                        }
                        Label { Layout.fillWidth: true; wrapMode: Text.Wrap; text: "Example: Qwen/Qwen3-0.6B, a full Hugging Face URL, or the path of a model folder on this computer"; font.pixelSize: 10; color: Theme.secondaryText }
                        Label {
                            objectName: "importError"
                            visible: models.importError !== ""
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: models.importError
                            font.pixelSize: 10
                            color: Theme.errorText
                        }
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.bottomMargin: 14
                    implicitHeight: risk.implicitHeight + 28
                    radius: 12
                    color: Qt.rgba(Theme.iconOrange.r, Theme.iconOrange.g, Theme.iconOrange.b, 0.08)
                    border.color: Qt.rgba(Theme.iconOrange.r, Theme.iconOrange.g, Theme.iconOrange.b, 0.35)
                    ColumnLayout {
                        id: risk
                        x: 14; y: 14
                        width: parent.width - 28
                        spacing: 8
                        Label { text: "⚠ At Your Own Risk"; font.pixelSize: 14; font.bold: true; color: Theme.warningText }
                        Repeater {
                            model: ["Model compatibility is not guaranteed", "May consume significant storage space", "Could crash or perform poorly on your device"]
                            Label { text: "•  " + modelData; font.pixelSize: 13; color: Theme.secondaryText }
                        }
                        Label {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            textFormat: Text.StyledText
                            text: "Only import models from trusted sources. Official authors and <b>mlx-community</b> both publish compatible hub checkpoints."
                            // Read without its markup.
                            Accessible.name: "Only import models from trusted sources. Official authors and mlx-community both publish compatible hub checkpoints."
                            font.pixelSize: 10
                            color: Theme.secondaryText
                        }
                        TextLinkButton {
                            objectName: "importBrowseHubLink"
                            text: "Browse Hub Checkpoints on Hugging Face"
                            pixelSize: 10
                            textColor: Theme.brandGreen
                            onClicked: shell.openPage(String(models.hubBrowseURL))
                        }
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.cardStroke }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 14
            Item { Layout.fillWidth: true }
            Button { text: "Cancel"; onClicked: sheet.close() }
            ProminentButton {
                objectName: "importButton"
                text: models.importing ? "Importing…" : "Import"
                enabled: !models.importing && models.normalizedRepoID(field.text) !== ""
                onClicked: models.runImport(field.text)
            }
        }
    }
    Shortcut { sequence: "Escape"; enabled: sheet.opened; onActivated: sheet.close() }
    ReturnKeys { alert: sheet; onDefaultAction: models.runImport(field.text) }
}

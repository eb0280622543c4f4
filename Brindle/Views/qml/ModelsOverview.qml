import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The models page without a search: the add-model and open-folder rows, the download queue, the
// opened model folders, the SSD-streamed and local models, the family cards and the link to the
// hub's checkpoints.
ColumnLayout {
    id: overview
    signal importRequested()
    signal deleteRequested(string id)
    signal openFamily(string id)
    spacing: 10

    DownloadQueue { visible: models.showDownloadQueue; Layout.fillWidth: true; Layout.bottomMargin: 6 }

    AbstractButton {
        id: addRow
        FocusRing {}
        objectName: "addModelRow"
        Accessible.name: "Add Model"
        Accessible.description: "Import a hub checkpoint from Hugging Face"
        Layout.fillWidth: true
        hoverEnabled: true
        // Its content inset 14 px on every side.
        implicitHeight: addRowContent.implicitHeight + 28
        Layout.topMargin: 4
        background: Rectangle {
            radius: 12
            color: Qt.rgba(Theme.brandGreen.r, Theme.brandGreen.g, Theme.brandGreen.b, addRow.hovered ? 0.14 : 0.08)
            border.color: Qt.rgba(Theme.brandGreen.r, Theme.brandGreen.g, Theme.brandGreen.b, 0.35)
        }
        contentItem: Item {
            RowLayout {
                id: addRowContent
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
                    Label { text: "Add Model"; Layout.fillWidth: true; font.pixelSize: Theme.rowTitleSize; font.weight: Font.DemiBold; color: Theme.primaryText }
                    Label { text: "Import a hub checkpoint from Hugging Face"; font.pixelSize: Theme.bodySize; color: Theme.subtitleGray }
                }
                Glyph { name: "chevronRight"; implicitWidth: 12; implicitHeight: 12; color: Theme.tertiaryText }
            }
        }
        onClicked: overview.importRequested()
    }

    // "Open a model folder…": a checkpoint already on this computer.
    AbstractButton {
        id: folderRow
        FocusRing {}
        objectName: "openModelFolderRow"
        Accessible.name: "Open a Model Folder…"
        Layout.fillWidth: true
        hoverEnabled: true
        implicitHeight: Math.max(56, folderRowContent.implicitHeight + 28)
        background: Rectangle {
            radius: 12
            color: folderRow.hovered ? Theme.fieldFill : "transparent"
            border.color: Theme.cardStroke
        }
        contentItem: Item {
            RowLayout {
                id: folderRowContent
                anchors.fill: parent
                anchors.margins: 14
                spacing: 12
                // Each row's icon sits in the same 36-point column, so every card's title starts
                // at one left edge.
                Item {
                    implicitWidth: 36; implicitHeight: 36
                    Glyph { anchors.centerIn: parent; width: 20; height: 18; name: "folder"; color: Theme.brandGreen }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: "Open a Model Folder…"; font.pixelSize: Theme.rowTitleSize; font.weight: Font.DemiBold; color: Theme.primaryText }
                    Label { objectName: "openFolderCardDetail"; text: "A folder with config.json, .safetensors weights and tokenizer.json, or an SSD-streamed model"; font.pixelSize: Theme.bodySize; color: Theme.subtitleGray; wrapMode: Text.Wrap; Layout.fillWidth: true }
                }
            }
        }
        onClicked: models.requestModelFolder()
    }

    SectionHeader { visible: models.folderModels.length > 0; title: "Model Folders on This Computer"; Layout.fillWidth: true; Layout.topMargin: 10 }
    Repeater {
        model: models.folderModels
        Rectangle {
            objectName: "folderModelRow." + modelData.id
            Layout.fillWidth: true
            implicitHeight: folderModelRow.implicitHeight + 28
            radius: 12
            color: Theme.cardFill
            border.color: modelData.selected ? Theme.brandGreen : Theme.cardStroke
            RowLayout {
                id: folderModelRow
                anchors.fill: parent
                anchors.margins: 14
                spacing: 12
                Item {
                    implicitWidth: 36; implicitHeight: 36
                    Glyph { anchors.centerIn: parent; width: 18; height: 18; name: modelData.kind === "In memory" ? "cpu" : "drive"; color: Theme.secondaryText }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: modelData.name; font.pixelSize: Theme.rowTitleSize; font.weight: Font.DemiBold; color: Theme.primaryText; elide: Text.ElideRight; Layout.fillWidth: true }
                    Label {
                        text: modelData.available ? modelData.kind + " • " + modelData.sizeText : "The folder is missing"
                        font.pixelSize: 12
                        color: modelData.available ? Theme.secondaryText : Theme.iconOrange
                    }
                    Label { text: modelData.path; font.pixelSize: 11; font.family: "monospace"; color: Theme.tertiaryText; elide: Text.ElideMiddle; Layout.fillWidth: true }
                }
                GreenTextButton {
                    visible: modelData.available && !modelData.selected
                    text: "Use"
                    enabled: !chat.isStreaming
                    onClicked: models.selectModel(modelData.id)
                }
                Button {
                    FocusRing {}
                    objectName: "forgetFolderButton"
                    text: "Remove from List"
                    flat: true
                    enabled: !chat.isStreaming
                    ToolTip.visible: hovered
                    ToolTip.text: "The folder and its files stay where they are"
                    onClicked: models.forgetModelFolder(modelData.id)
                }
            }
        }
    }

    // A pack opened from its folder has no download sheet: its run-time balance (context and
    // expert-cache slots, the streamed engine's memory) is set here. The card is made once its
    // width is known: made at none, its wrapped text kept the height of a word a line.
    Item {
        id: folderBalanceBox
        objectName: "folderRuntimeBalance"
        visible: models.folderModels.some((f) => f.kind === "Streamed from the SSD")
        Layout.fillWidth: true
        Layout.topMargin: 4
        implicitHeight: folderBalance.item ? folderBalance.item.implicitHeight : 0
        Loader {
            id: folderBalance
            width: parent.width
            active: folderBalanceBox.visible && folderBalanceBox.width > 0
            sourceComponent: StreamedRuntimeCard {
                objectName: "folderStreamedRuntimeCard"
                showsEstimate: false
                namePrefix: "folder."
            }
        }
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
    TextLinkButton {
        objectName: "browseHubLink"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 10
        Layout.bottomMargin: 10
        text: "Browse more hub checkpoints on Hugging Face"
        pixelSize: 12
        textColor: Theme.brandGreen
        onClicked: shell.openPage(String(models.hubBrowseURL))
    }
}

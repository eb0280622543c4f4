import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The SSD-streamed engines' run-time balance: context length and expert-cache slots, with the
// expert cache's RAM estimate for the sheet's model. Disabled while an answer streams.
StudioCard {
    id: card
    objectName: "streamedRuntimeCard"
    // The estimate is for the download sheet's model; a card for the packs opened from folders has
    // none, and its controls' names begin with `namePrefix`.
    property bool showsEstimate: true
    property string namePrefix: ""
    stroke: Qt.rgba(Theme.iconBlue.r, Theme.iconBlue.g, Theme.iconBlue.b, 0.45)
    ColumnLayout {
        width: parent.width
        spacing: 14
        RowLayout {
            spacing: 6
            Glyph { objectName: card.namePrefix + "runtimeBalanceIcon"; name: "cpu"; color: Theme.primaryText; implicitWidth: 15; implicitHeight: 15 }
            Label { text: "Runtime balance"; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.primaryText }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 7
            RowLayout {
                Layout.fillWidth: true
                Label { text: "Context"; font.pixelSize: 13; color: Theme.primaryText }
                Label { objectName: card.namePrefix + "ssdContextHint"; text: "Larger values use more RAM for the FP16 KV cache."; font.pixelSize: 10; color: Theme.secondaryText; Layout.fillWidth: true; horizontalAlignment: Text.AlignRight; elide: Text.ElideRight }
            }
            RowLayout {
                objectName: card.namePrefix + "ssdContextPicker"
                Layout.fillWidth: true
                spacing: 0
                enabled: !models.isStreaming
                Repeater {
                    model: [4096, 8192, 16384, 32768]
                    Button {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        text: (modelData / 1024) + "K"
                        objectName: card.namePrefix + "ssdContext." + modelData
                        Accessible.name: "Context: " + text + " tokens"
                        checkable: true
                        checked: models.contextTokens === modelData
                        onClicked: models.contextTokens = modelData
                    }
                }
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 7
            RowLayout {
                Layout.fillWidth: true
                Label { text: "Expert cache"; font.pixelSize: 13; color: Theme.primaryText }
                Label { objectName: card.namePrefix + "ssdExpertCacheHint"; text: "More slots reduce SSD reads and keep more experts in RAM."; font.pixelSize: 10; color: Theme.secondaryText; Layout.fillWidth: true; horizontalAlignment: Text.AlignRight; elide: Text.ElideRight }
            }
            RowLayout {
                objectName: card.namePrefix + "ssdExpertCachePicker"
                Layout.fillWidth: true
                spacing: 0
                enabled: !models.isStreaming
                Repeater {
                    model: [0, 8, 16, 24, 32]
                    Button {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        text: modelData === 0 ? "Auto" : String(modelData)
                        objectName: card.namePrefix + "ssdExpertCache." + modelData
                        Accessible.name: modelData === 0 ? "Expert cache: Auto" : "Expert cache: " + text + " slots"
                        checkable: true
                        checked: models.expertCacheSlots === modelData
                        onClicked: models.expertCacheSlots = modelData
                    }
                }
            }
            Label {
                objectName: card.namePrefix + "ssdExpertCacheMemory"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                visible: card.showsEstimate && (models.sheet.memoryEstimate || "") !== ""
                text: models.sheet.memoryEstimate || ""
                font.pixelSize: 10
                color: Theme.secondaryText
            }
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "The two controls are independent. Changes reload only the SSD-streamed engine; models held in memory are unchanged."
            font.pixelSize: 10
            color: Theme.secondaryText
        }
    }
}

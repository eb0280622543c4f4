import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The preset dropdown: the six presets with a check on the selected one, then the row that opens
// the editor for the selected preset.
ColumnLayout {
    id: panel
    spacing: 2

    Label {
        text: "Prompt"
        font.pixelSize: 11
        font.weight: Font.DemiBold
        color: Theme.secondaryText
        Layout.leftMargin: 20
        Layout.bottomMargin: 2
    }

    Repeater {
        model: shell.presetRows
        QuietHoverButton {
            objectName: "presetRow." + modelData.raw
            text: modelData.title
            // What a screen reader says of the row, with whether it is the chosen one.
            Accessible.name: text
            Accessible.checkable: true
            Accessible.checked: modelData.selected
            Layout.fillWidth: true
            cornerRadius: 6
            topPadding: 3
            bottomPadding: 3
            contentItem: RowLayout {
                spacing: 6
                Glyph { name: "check"; color: Theme.primaryText; opacity: modelData.selected ? 1 : 0; implicitWidth: 14; implicitHeight: 10 }
                Glyph { name: PresetGlyphs.glyph(modelData.symbol); color: Theme.named(modelData.colour); implicitWidth: 16; implicitHeight: 13 }
                Label { text: modelData.title; font.pixelSize: 13; color: Theme.primaryText; Layout.fillWidth: true }
            }
            onClicked: shell.choosePreset(modelData.raw)
        }
    }

    Rectangle { Layout.fillWidth: true; Layout.topMargin: 2; Layout.bottomMargin: 2; height: 1; color: Theme.cardStroke }

    QuietHoverButton {
        id: editRow
        objectName: "editPromptRow"
        text: "Edit " + shell.selectedPresetTitle + " Prompt\u2026"
        Accessible.name: text
        Layout.fillWidth: true
        cornerRadius: 6
        topPadding: 3
        bottomPadding: 3
        contentItem: RowLayout {
            spacing: 6
            Glyph { name: "pencil"; color: Theme.primaryText; implicitWidth: 14; implicitHeight: 13; Layout.alignment: Qt.AlignTop; Layout.topMargin: 2 }
            Label { objectName: "editPromptTitle"; text: editRow.text; font.pixelSize: 13; color: Theme.primaryText; Layout.fillWidth: true; wrapMode: Text.Wrap }
        }
        onClicked: shell.editSelectedPrompt()
    }
}

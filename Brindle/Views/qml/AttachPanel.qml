import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The composer's attach dropdown: a photo or image and a PDF or text file, for every model (an
// image chosen for a model that reads only text is refused with the models that would read it).
// Each row asks for its picker and closes the panel (which unloads this panel, so the request
// goes out first); the picker comes up after the panel has gone.
ColumnLayout {
    id: attachPanel
    spacing: 2
    signal pickImage()
    signal pickFile()

    Label {
        objectName: "attachPanelHeading"
        text: "Attach"
        font.pixelSize: 13
        font.weight: Font.Medium
        color: Theme.secondaryText
        leftPadding: 8
        rightPadding: 8
        bottomPadding: 4
    }

    QuietHoverButton {
        id: photoRow
        objectName: "attachPhotoRow"
        text: "Photo or Image\u2026" // also what a screen reader says of the row
        Layout.fillWidth: true
        cornerRadius: 8
        horizontalPadding: 8
        verticalPadding: 6
        HoverHandler { cursorShape: Qt.PointingHandCursor }
        contentItem: RowLayout {
            spacing: 8
            Glyph { name: "photo"; color: Theme.secondaryText; implicitWidth: 16; implicitHeight: 14 }
            Label { text: photoRow.text; font.pixelSize: 13; color: Theme.secondaryText; Layout.fillWidth: true }
        }
        onClicked: { attachPanel.pickImage(); shell.closeDropdown() }
    }
    QuietHoverButton {
        id: fileRow
        objectName: "attachFileRow"
        text: "File\u2026"
        Layout.fillWidth: true
        cornerRadius: 8
        horizontalPadding: 8
        verticalPadding: 6
        HoverHandler { cursorShape: Qt.PointingHandCursor }
        contentItem: RowLayout {
            spacing: 8
            Glyph { name: "doc"; color: Theme.secondaryText; implicitWidth: 16; implicitHeight: 14 }
            Label { text: fileRow.text; font.pixelSize: 13; color: Theme.secondaryText; Layout.fillWidth: true }
        }
        onClicked: { attachPanel.pickFile(); shell.closeDropdown() }
    }
}

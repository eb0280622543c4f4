import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The model picker's panel: every local model that can run (checkmark on
// the selection, eject on the resident one) and the way to the models page.
ColumnLayout {
    id: panel
    objectName: "modelPickerPanel"
    spacing: 2

    component PickerRow: RowLayout {
        id: pickerRow
        property string rowID
        property string name
        property bool selected
        property bool resident
        Layout.fillWidth: true
        spacing: 6
        AbstractButton {
            FocusRing {}
            objectName: "modelRow." + pickerRow.rowID
            text: pickerRow.name
            // What a screen reader says of the row, with whether it is the chosen one.
            Accessible.name: text
            Accessible.checkable: true
            Accessible.checked: pickerRow.selected
            Layout.fillWidth: true
            enabled: !models.isStreaming
            hoverEnabled: true
            topPadding: 3
            bottomPadding: 3
            background: Rectangle { radius: 6; color: parent.hovered ? Theme.fieldFill : "transparent" }
            // The names line up with the headings: the check column (14) and the spacing (6).
            contentItem: RowLayout {
                spacing: 6
                Glyph { objectName: "modelRowCheck." + pickerRow.rowID; name: "check"; opacity: pickerRow.selected ? 1 : 0; implicitWidth: 14; implicitHeight: 10; color: Theme.primaryText }
                Label { objectName: "modelRowName." + pickerRow.rowID; Layout.fillWidth: true; text: pickerRow.name; elide: Text.ElideMiddle; font.pixelSize: 13; color: Theme.primaryText }
            }
            ToolTip.visible: hovered && contentItem.children[1].truncated
            ToolTip.text: pickerRow.name
            // Choosing redraws the rows, this one too: what the handler needs is taken first.
            onClicked: {
                const window = shell
                models.selectModel(pickerRow.rowID)
                window.closeDropdown()
            }
        }
        ToolButton {
            FocusRing {}
            objectName: "ejectModel." + pickerRow.rowID
            visible: pickerRow.resident
            enabled: !models.isStreaming
            implicitWidth: 20; implicitHeight: 20
            Layout.topMargin: 3
            Layout.bottomMargin: 3
            ToolTip.visible: hovered
            ToolTip.text: "Eject from memory"
            Accessible.name: "Eject " + pickerRow.name + " from memory"
            contentItem: Glyph { name: "eject"; color: Theme.secondaryText }
            onClicked: {
                const window = shell
                models.ejectResident()
                window.closeDropdown()
            }
        }
    }

    Label { objectName: "pickerHeading"; text: "Select model"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondaryText; Layout.leftMargin: 20; Layout.bottomMargin: 2 }
    // The system's on-device model, only where the system has one.
    PickerRow {
        visible: models.onDeviceAvailable
        rowID: "apple-intelligence"
        name: "Apple Intelligence"
        selected: chat.selectedModelID === "apple-intelligence"
        resident: false
    }
    Rectangle { visible: models.pickerRows.length > 0 && models.onDeviceAvailable; Layout.fillWidth: true; Layout.leftMargin: 20; Layout.topMargin: 2; Layout.bottomMargin: 2; implicitHeight: 1; color: Theme.cardStroke }
    Label { visible: models.pickerRows.length > 0; text: "Models"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondaryText; Layout.leftMargin: 20; Layout.topMargin: 4 }
    Repeater {
        model: models.pickerRows
        PickerRow { rowID: modelData.id; name: modelData.name; selected: modelData.selected; resident: modelData.resident }
    }
    Label {
        objectName: "pickerNoModels"
        visible: models.pickerRows.length === 0 && !models.onDeviceAvailable
        Layout.fillWidth: true
        Layout.maximumWidth: panel.width
        wrapMode: Text.Wrap
        text: "No model on this computer yet."
        font.pixelSize: 11
        color: Theme.secondaryText
    }
    Rectangle { objectName: "pickerFootDivider"; Layout.fillWidth: true; Layout.topMargin: 2; Layout.bottomMargin: 2; implicitHeight: 1; color: Theme.cardStroke }
    AbstractButton {
        FocusRing {}
        objectName: "openModelFolderButton"
        text: "Open a Model Folder\u2026"
        Accessible.name: text
        Layout.fillWidth: true
        Layout.topMargin: 3
        hoverEnabled: true
        implicitHeight: 26
        background: Rectangle { radius: 6; color: parent.hovered ? Theme.fieldFill : "transparent" }
        contentItem: RowLayout {
            spacing: 6
            Glyph { name: "folder"; implicitWidth: 14; implicitHeight: 14; color: Theme.primaryText }
            Label { Layout.fillWidth: true; text: "Open a Model Folder…"; font.pixelSize: 13; color: Theme.primaryText }
        }
        onClicked: { shell.closeDropdown(); models.requestModelFolder() }
    }
    AbstractButton {
        FocusRing {}
        objectName: "downloadModelsButton"
        text: "Download Models\u2026"
        Accessible.name: text
        Layout.fillWidth: true
        Layout.topMargin: 3
        Layout.bottomMargin: 3
        hoverEnabled: true
        implicitHeight: 26
        background: Rectangle { radius: 6; color: parent.hovered ? Theme.fieldFill : "transparent" }
        contentItem: RowLayout {
            spacing: 6
            Glyph { name: "download"; implicitWidth: 14; implicitHeight: 14; color: Theme.primaryText }
            Label { Layout.fillWidth: true; text: "Download Models…"; font.pixelSize: 13; color: Theme.primaryText }
        }
        onClicked: { shell.closeDropdown(); shell.push("models") }
    }
}

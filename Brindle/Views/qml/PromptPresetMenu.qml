import QtQuick
import QtQuick.Controls

// The circular preset button of the chat header: the selected preset's symbol; opens and closes
// the preset dropdown, under which it is the anchor.
AbstractButton {
    id: button
    FocusRing {}
    objectName: "promptPresetButton"
    focusPolicy: Qt.TabFocus // a click leaves the keyboard where it was (in the draft)
    implicitWidth: 30
    implicitHeight: 30
    hoverEnabled: true
    ToolTip.visible: hovered && shell.dropdownOpen !== "promptPresets"
    ToolTip.delay: 600
    ToolTip.text: "Prompt preset: " + shell.selectedPresetTitle
    Accessible.name: ToolTip.text
    background: Rectangle {
        radius: 15
        color: Theme.fieldFill
        border.color: Theme.cardStroke
    }
    contentItem: Item {
        Glyph {
            anchors.centerIn: parent
            width: 16
            height: 16
            name: PresetGlyphs.glyph(shell.selectedPresetSymbol)
            color: Theme.named(shell.selectedPresetColour)
        }
    }
    onClicked: { reportAnchor(); shell.toggleDropdown("promptPresets") }

    // The anchor: the button's frame in the window's root coordinates.
    function reportAnchor() {
        const root = button.Window.window ? button.Window.window.contentItem : null
        if (!root) return
        const p = button.mapToItem(root, 0, 0)
        shell.setAnchor("promptPresets", p.x, p.y, button.width, button.height)
    }
    onXChanged: reportAnchor()
    onYChanged: reportAnchor()
    onWidthChanged: reportAnchor()
    onHeightChanged: reportAnchor()
    // While a panel is open its anchor follows the button (the window may be resized meanwhile).
    Timer { interval: 250; running: button.visible && shell.dropdownOpen !== ""; repeat: true; onTriggered: button.reportAnchor() }
    Component.onCompleted: reportAnchor()
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The header's capsule: the selected model's name, a spinner while it downloads or loads; opens
// and closes the model picker panel, under which it is the anchor.
AbstractButton {
    id: button
    FocusRing {}
    objectName: "modelPickerButton"
    focusPolicy: Qt.TabFocus // a click leaves the keyboard where it was (in the draft)
    enabled: !models.isStreaming
    hoverEnabled: true
    implicitHeight: 30
    leftPadding: 12
    rightPadding: 12
    topPadding: 0
    bottomPadding: 0
    implicitWidth: Math.min(implicitContentWidth + leftPadding + rightPadding, 280)
    ToolTip.visible: hovered && shell.dropdownOpen !== "modelPicker"
    ToolTip.delay: 600
    ToolTip.text: models.isStreaming ? "Stop the current response before switching models" : "Select model"
    Accessible.name: models.selectedModelName
    Accessible.description: ToolTip.text
    background: Rectangle { radius: 15; color: Theme.fieldFill; border.color: Theme.cardStroke }
    contentItem: RowLayout {
        objectName: "modelPickerContent"
        spacing: 5
        // Drawn 2 px above the capsule's middle: the name then sits optically centred.
        transform: Translate { y: -2 }
        // The name and the chevron at half strength while the model is prepared (the capsule's
        // fill and border stay as they are).
        opacity: models.selectedModelBusy ? 0.5 : 1
        Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }
        // The spinner comes and goes with a fade over the same 0.2 s, the name moving aside
        // with it.
        BusyIndicator {
            id: busy
            objectName: "modelPickerSpinner"
            property real shown: models.selectedModelBusy ? 1 : 0
            Behavior on shown { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }
            opacity: shown
            visible: shown > 0
            running: visible
            Layout.preferredWidth: 14 * shown
            Layout.preferredHeight: 14
            Layout.rightMargin: -5 * (1 - shown) // the row's spacing after it grows with it
        }
        Label {
            id: label
            objectName: "modelPickerName"
            Layout.fillWidth: true
            text: models.selectedModelName
            Accessible.ignored: true
            elide: Text.ElideRight
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }
        Glyph { objectName: "modelPickerChevron"; name: "chevronDown"; lineWidth: 2.4; implicitWidth: 9; implicitHeight: 9; color: Theme.secondaryText }
    }
    onClicked: { reportAnchor(); shell.toggleDropdown("modelPicker") }

    function reportAnchor() {
        const root = button.Window.window ? button.Window.window.contentItem : null
        if (!root) return
        const p = button.mapToItem(root, 0, 0)
        shell.setAnchor("modelPicker", p.x, p.y, button.width, button.height)
    }
    onXChanged: reportAnchor()
    onYChanged: reportAnchor()
    onWidthChanged: reportAnchor()
    // While a panel is open its anchor follows the button (the window may be resized meanwhile).
    Timer { interval: 250; running: button.visible && shell.dropdownOpen !== ""; repeat: true; onTriggered: button.reportAnchor() }
    function openAtLaunch() {
        // A plain opening, not a toggle: an open panel stays open.
        if (visible && models.opensPickerAtLaunch && shell.dropdownOpen !== "modelPicker") {
            reportAnchor()
            shell.toggleDropdown("modelPicker")
        }
    }
    onVisibleChanged: openAtLaunch()
    Component.onCompleted: { reportAnchor(); openAtLaunch() }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The header: model picker, thinking toggle, prompt-preset button, at the trailing edge. It lies
// over the transcript, so rows scrolled up pass behind its background, not over its buttons.
Rectangle {
    id: header
    color: Theme.detailBackground
    implicitHeight: row.implicitHeight + 20
    z: 1

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 20
        anchors.topMargin: 16
        anchors.bottomMargin: 4
        spacing: 8

        Item { Layout.fillWidth: true }

        ModelPickerMenu {}

        ToolButton {
            FocusRing {}
            objectName: "thinkingToggle"
            visible: chat.showsThinkingToggle
            implicitWidth: 30
            implicitHeight: 30
            padding: 7 // the bulb in a 16-point box at the middle of the 30-point one
            ToolTip.visible: hovered
            ToolTip.text: chat.thinkingCanDisable
                ? (chat.thinkingEnabled ? "Thinking is on — click to turn off" : "Thinking is off — click to turn on")
                : "Thinking is always on for " + chat.selectedModelName
            Accessible.name: chat.thinkingCanDisable ? "Thinking" : "Thinking is always on"
            Accessible.description: ToolTip.text
            background: Rectangle { radius: 15; color: Theme.fieldFill; border.color: Theme.cardStroke }
            contentItem: Glyph {
                name: chat.thinkingCanDisable && !chat.thinkingEnabled ? "bulbOff" : "bulb"
                color: chat.thinkingCanDisable && !chat.thinkingEnabled ? Theme.secondaryText : Theme.iconPurple
            }
            onClicked: chat.toggleThinking()
            HoverHandler { cursorShape: Qt.PointingHandCursor }
            // Always on for this model: a small lock at the bottom-trailing corner.
            Rectangle {
                objectName: "thinkingLockBadge"
                visible: !chat.thinkingCanDisable
                width: 11.5
                height: 11.5
                radius: width / 2
                color: Theme.cardFill
                x: parent.width - width + 2
                y: parent.height - height + 2
                Glyph { name: "lock"; color: Theme.iconPurple; anchors.centerIn: parent; implicitWidth: 7.5; implicitHeight: 7.5; lineWidth: 1.2 }
            }
        }

        PromptPresetMenu {}
    }
}

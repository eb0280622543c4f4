import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The header: model picker, thinking toggle, prompt-preset button, at the trailing edge.
Rectangle {
    color: Theme.detailBackground
    implicitHeight: row.implicitHeight + 20

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 20
        anchors.topMargin: 16
        anchors.bottomMargin: 4
        spacing: 8

        Item { Layout.fillWidth: true }

        ComboBox {
            id: picker
            objectName: "modelPicker"
            Layout.preferredWidth: 240
            model: chat.modelOptions
            textRole: "name"
            valueRole: "id"
            currentIndex: {
                const options = chat.modelOptions
                for (let i = 0; i < options.length; ++i)
                    if (options[i].id === chat.selectedModelID) return i
                return -1
            }
            onActivated: (i) => chat.selectModel(chat.modelOptions[i].id)
        }

        ToolButton {
            objectName: "ejectButton"
            visible: chat.selectedModelID !== "apple-intelligence"
            enabled: !chat.isStreaming
            implicitWidth: 30
            implicitHeight: 30
            ToolTip.visible: hovered
            ToolTip.text: "Eject " + chat.selectedModelName
            background: Rectangle { radius: 15; color: Theme.fieldFill; border.color: Theme.cardStroke }
            contentItem: Glyph { name: "eject"; color: Theme.secondaryText }
            onClicked: chat.ejectModel()
        }

        ToolButton {
            visible: chat.showsThinkingToggle
            implicitWidth: 30
            implicitHeight: 30
            ToolTip.visible: hovered
            ToolTip.text: chat.thinkingCanDisable
                ? (chat.thinkingEnabled ? "Thinking is on — click to turn off" : "Thinking is off — click to turn on")
                : "Thinking is always on for " + chat.selectedModelName
            background: Rectangle { radius: 15; color: Theme.fieldFill; border.color: Theme.cardStroke }
            contentItem: Glyph {
                name: chat.thinkingCanDisable && !chat.thinkingEnabled ? "bulbOff" : "bulb"
                color: chat.thinkingCanDisable && !chat.thinkingEnabled ? Theme.secondaryText : Theme.iconPurple
            }
            onClicked: chat.toggleThinking()
            HoverHandler { cursorShape: Qt.PointingHandCursor }
        }

        PromptPresetMenu {}
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindle 1.0

// The prompt editor: one preset's text and the temperature of all presets, on a working copy that
// only Save stores.
Popup {
    id: sheet
    objectName: "editPromptSheet"
    modal: true
    focus: true
    width: Math.min(640, parent ? parent.width - 40 : 640)
    height: Math.min(580, parent ? parent.height - 40 : 580)
    anchors.centerIn: parent
    padding: 0
    closePolicy: Popup.CloseOnEscape
    visible: shell.editingPrompt !== ""
    onClosed: if (shell.editingPrompt !== "") shell.cancelEditor()
    onOpened: editor.forceActiveFocus()
    background: Rectangle { radius: 12; color: Theme.detailBackground; border.color: Theme.cardStroke }

    contentItem: ColumnLayout {
        spacing: 0

        Label {
            Layout.fillWidth: true
            Layout.margins: 14
            text: shell.editorTitle
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.cardStroke }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: description.implicitHeight + 32
            color: Qt.rgba(Theme.sidebarBackground.r, Theme.sidebarBackground.g, Theme.sidebarBackground.b, 0.65)
            ColumnLayout {
                id: description
                anchors.fill: parent
                anchors.margins: 16
                spacing: 6
                Label {
                    text: shell.editorTitle.replace(/^Edit /, "")
                    font.pixelSize: 15
                    font.bold: true
                    color: Theme.primaryText
                }
                Label {
                    Layout.fillWidth: true
                    text: shell.editorDescription
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }
            }
        }

        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            background: Rectangle { color: Theme.cardFill }
            TextArea {
                selectionColor: Theme.textSelection
                selectedTextColor: Theme.primaryText
                id: editor
                objectName: "promptEditorText"
                Accessible.name: "Text of the " + shell.editorTitle.replace(/^Edit /, "")
                // Tab and Shift+Tab go on to the temperature and the buttons (a tab typed into the
                // prompt kept the keyboard in the text for good).
                Keys.onPressed: (event) => {
                    if (event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab) return
                    const back = event.key === Qt.Key_Backtab || (event.modifiers & Qt.ShiftModifier)
                    const next = editor.nextItemInFocusChain(!back)
                    if (next && next !== editor) next.forceActiveFocus(back ? Qt.BacktabFocusReason : Qt.TabFocusReason)
                    event.accepted = true
                }
                text: shell.editorText
                onTextChanged: if (text !== shell.editorText) shell.editorText = text
                wrapMode: TextEdit.Wrap
                font.family: "monospace"
                font.pixelSize: 13
                color: Theme.primaryText
                padding: 12
                background: null
                selectByMouse: true
                Component.onCompleted: EmojiFaces.colourDocument(editor.textDocument)
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.cardStroke }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            Label { text: "Temperature"; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.primaryText }
            Label { text: "Applies to all prompts"; font.pixelSize: 10; color: Theme.secondaryText }
            Item { Layout.fillWidth: true }
            ComboBox {
                objectName: "temperaturePicker"
                model: shell.temperatureChoices
                textRole: "label"
                implicitContentWidthPolicy: ComboBox.WidestText
                currentIndex: {
                    const choices = shell.temperatureChoices
                    for (let i = 0; i < choices.length; ++i)
                        if (Math.abs(choices[i].value - shell.editorTemperature) < 1e-9) return i
                    return -1
                }
                displayText: currentIndex >= 0 ? currentText : shell.editorTemperature.toFixed(2)
                onActivated: (i) => shell.editorTemperature = shell.temperatureChoices[i].value
                Accessible.name: "Temperature: " + displayText
                // The shown choice is in the picker's own name; its text field would be a second, unnamed stop.
                Component.onCompleted: contentItem.Accessible.ignored = true
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.cardStroke }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            Label { objectName: "promptCharacterCount"; text: shell.editorCountText; font.pixelSize: 12; color: Theme.secondaryText }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "resetPromptButton"
                text: "Reset to Default"
                // Bordered, tinted brand green (dimmed while disabled, as every title).
                palette.active.buttonText: Theme.brandGreen
                palette.inactive.buttonText: Theme.brandGreen
                enabled: shell.editorCanReset
                onClicked: shell.resetEditor()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 14
            Item { Layout.fillWidth: true }
            Button { text: "Cancel"; onClicked: shell.cancelEditor() }
            ProminentButton {
                objectName: "savePromptButton"
                text: "Save"
                onClicked: shell.saveEditor()
            }
        }
    }
    ReturnKeys { alert: sheet; active: !editor.activeFocus; onDefaultAction: shell.saveEditor() }
}

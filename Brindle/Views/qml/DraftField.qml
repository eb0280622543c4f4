import QtQuick
import QtQuick.Controls
import Brindle 1.0

// The growing draft field: one line up to 176 points, then it scrolls. Return sends,
// Shift-Return or Alt-Return inserts a line break; Return while the model loads does nothing.
// Tab moves the keyboard on from an empty draft (Ctrl+Tab from any).
ScrollView {
    id: field
    property alias text: editor.text
    property bool isLoadingModel: false
    signal submitted()

    implicitHeight: Math.max(22, Math.min(176, editor.contentHeight + editor.topPadding + editor.bottomPadding))
    ScrollBar.vertical.policy: editor.contentHeight > 176 ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

    function forceActiveFocus() { editor.forceActiveFocus(); editor.cursorPosition = editor.length }

    TextArea {
        selectionColor: Theme.textSelection
        selectedTextColor: Theme.primaryText
        id: editor
        objectName: "composerField"
        Accessible.name: "What can I help you with?"
        wrapMode: TextArea.Wrap
        textFormat: TextArea.PlainText
        font.pixelSize: 15
        leftPadding: 5
        rightPadding: 5
        topPadding: 2
        bottomPadding: 2
        background: null
        placeholderText: field.isLoadingModel ? "Loading model… you can start typing" : "What can I help you with?"
        placeholderTextColor: Theme.tertiaryText
        // Emoji typed or pasted are drawn in colour, as in the messages.
        Component.onCompleted: EmojiFaces.colourDocument(editor.textDocument)
        Keys.onPressed: (event) => {
            // Tab leaves an empty draft, Ctrl+Tab any draft, and Shift+Tab goes back; Tab in a
            // draft with text types a tab, as in other text areas.
            if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
                const back = event.key === Qt.Key_Backtab || (event.modifiers & Qt.ShiftModifier)
                if (!back && editor.length > 0 && !(event.modifiers & Qt.ControlModifier)) return
                const next = editor.nextItemInFocusChain(!back)
                if (next && next !== editor) next.forceActiveFocus(back ? Qt.BacktabFocusReason : Qt.TabFocusReason)
                event.accepted = true
                return
            }
            if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter) return
            if (event.modifiers & (Qt.ShiftModifier | Qt.AltModifier)) return
            if (editor.inputMethodComposing) return
            event.accepted = true
            if (!field.isLoadingModel) field.submitted()
        }
    }
}

import QtQuick
import QtQuick.Controls
import Brindle 1.0

// The growing draft field: one line up to 176 points, then it scrolls. Return sends (while the
// model loads, the message waits for it), Shift-Return or Alt-Return inserts a line break. Tab
// moves the keyboard on from an empty draft (Ctrl+Tab from any); a tab typed into a draft says
// which key moves on. Ctrl+V of a picture attaches it.
ScrollView {
    id: field
    property alias text: editor.text
    property bool isLoadingModel: false
    // A tab was just typed into the draft: the composer says which key leaves the field.
    property bool tabTyped: false
    readonly property string keyHint: "Enter sends, Shift+Enter starts a new line, Ctrl+Tab moves on to the next control"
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
        Accessible.description: field.keyHint
        ToolTip.text: field.keyHint
        ToolTip.visible: editorHover.hovered && editor.length > 0 && !editor.activeFocus
        ToolTip.delay: 800
        HoverHandler { id: editorHover }
        onActiveFocusChanged: if (!activeFocus) field.tabTyped = false
        onLengthChanged: if (length === 0) field.tabTyped = false
        Timer { id: tabHintTimer; interval: 8000; onTriggered: field.tabTyped = false }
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
                if (!back && editor.length > 0 && !(event.modifiers & Qt.ControlModifier)) {
                    field.tabTyped = true
                    tabHintTimer.restart()
                    return
                }
                const next = editor.nextItemInFocusChain(!back)
                if (next && next !== editor) next.forceActiveFocus(back ? Qt.BacktabFocusReason : Qt.TabFocusReason)
                event.accepted = true
                return
            }
            // A picture on the clipboard (and no text) is attached, or the banner says why not.
            if (event.matches(StandardKey.Paste) && shell.pasteAttachments()) {
                event.accepted = true
                return
            }
            if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter) return
            if (event.modifiers & (Qt.ShiftModifier | Qt.AltModifier)) return
            if (editor.inputMethodComposing) return
            event.accepted = true
            field.submitted()
        }
    }
}

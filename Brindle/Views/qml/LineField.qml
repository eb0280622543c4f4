import QtQuick
import QtQuick.Controls
import Brindle 1.0

// A one-line text field whose emoji are drawn in colour, as in the messages and the draft (a
// plain text field's font list draws them in monochrome or not at all). It keeps to one line:
// Return and Enter are `accepted`, a pasted line break becomes a space, Tab moves the keyboard on,
// and a text wider than the field scrolls with the cursor.
TextArea {
    id: field
    signal accepted()
    // The room left and right of the text.
    property real edgePadding: 10
    // How far the text is scrolled to the left to keep the cursor in view.
    property real scrolled: 0

    wrapMode: TextEdit.NoWrap
    textFormat: TextEdit.PlainText
    selectByMouse: true
    clip: true
    implicitWidth: Math.max(200, implicitBackgroundWidth + leftInset + rightInset)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             Math.max(metrics.height, contentHeight) + topPadding + bottomPadding)
    verticalAlignment: TextEdit.AlignVCenter
    leftPadding: edgePadding - scrolled
    rightPadding: edgePadding
    selectionColor: Theme.textSelection
    selectedTextColor: Theme.primaryText
    color: Theme.primaryText
    placeholderTextColor: Theme.tertiaryText

    // The frame of the style's text fields; a field in a frame of its own sets another or none.
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 40
        border.width: field.activeFocus ? 2 : 1
        color: field.palette.base
        border.color: field.activeFocus ? field.palette.highlight : field.palette.mid
    }

    FontMetrics { id: metrics; font: field.font }

    function keepCursorInView() {
        const room = Math.max(0, width - edgePadding - rightPadding)
        const at = cursorRectangle.x + scrolled - edgePadding // the cursor's place in the line
        let next = scrolled
        if (at < next) next = at
        else if (at + cursorRectangle.width > next + room) next = at + cursorRectangle.width - room
        next = Math.max(0, Math.min(next, Math.max(0, contentWidth + cursorRectangle.width - room)))
        if (Math.abs(next - scrolled) > 0.25) scrolled = next
    }
    onCursorRectangleChanged: keepCursorInView()
    onWidthChanged: keepCursorInView()
    onTextChanged: {
        // One line: line breaks that arrive pasted or set become spaces.
        const breaks = /[\r\n\u2028\u2029]/
        let i = text.search(breaks)
        while (i >= 0) {
            const pair = text.substr(i, 2) === "\r\n"
            remove(i, i + (pair ? 2 : 1))
            insert(i, " ")
            i = text.search(breaks)
        }
        keepCursorInView()
    }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
            const back = event.key === Qt.Key_Backtab || (event.modifiers & Qt.ShiftModifier)
            const next = field.nextItemInFocusChain(!back)
            if (next && next !== field) next.forceActiveFocus(back ? Qt.BacktabFocusReason : Qt.TabFocusReason)
            event.accepted = true
            return
        }
        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter) return
        if (field.inputMethodComposing) return
        event.accepted = true
        field.accepted()
    }
    Component.onCompleted: EmojiFaces.colourDocument(field.textDocument)
}

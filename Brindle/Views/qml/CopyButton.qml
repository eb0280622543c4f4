import QtQuick

// Copies a text; its symbol turns into a green check mark for 1.5 s after each press.
IconButton {
    id: button
    property string copyText: ""
    property bool copied: false
    text: "Copy"
    glyph: copied ? "check" : "docOnDoc"
    glyphColor: copied ? Theme.brandGreen : Theme.secondaryText
    TextEdit { id: clip; visible: false }
    Timer { id: reset; interval: 1500; onTriggered: button.copied = false }
    onClicked: { clip.text = button.copyText; clip.selectAll(); clip.copy(); button.copied = true; reset.restart() }
}

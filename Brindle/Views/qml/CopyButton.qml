import QtQuick

// Copies a text; shows a check mark for 1.5 s after each press.
TextLinkButton {
    id: button
    property string copyText: ""
    property bool copied: false
    text: copied ? "✓ Copied" : "Copy"
    textColor: copied ? Theme.brandGreen : Theme.secondaryText
    TextEdit { id: clip; visible: false }
    Timer { id: reset; interval: 1500; onTriggered: button.copied = false }
    onClicked: { clip.text = button.copyText; clip.selectAll(); clip.copy(); button.copied = true; reset.restart() }
}

import QtQuick

// A message's text, plain and selectable. The Markdown view takes this place later.
TextEdit {
    selectionColor: Theme.textSelection
    selectedTextColor: Theme.primaryText
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    textFormat: TextEdit.PlainText
    font.pixelSize: 15
    color: Theme.primaryText
}

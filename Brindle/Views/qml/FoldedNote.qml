import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A note of a few lines (why a model can't run, what went wrong) folded at two lines, its cut
// marked with an ellipsis; "Show all" unfolds the whole text and "Show less" folds it again.
ColumnLayout {
    id: note
    property string text: ""
    property color textColor: Theme.iconOrange
    property bool expanded: false
    onTextChanged: expanded = false
    spacing: 2
    Label {
        id: label
        objectName: note.objectName + ".text"
        Layout.fillWidth: true
        Layout.preferredWidth: 0 // the row's width, not the unwrapped text's
        text: note.text
        font.pixelSize: 10
        color: note.textColor
        wrapMode: Text.Wrap
        // Eliding a wrapped text also cuts it at its height: none while unfolded.
        elide: note.expanded ? Text.ElideNone : Text.ElideRight
        maximumLineCount: note.expanded ? 10000 : 2
    }
    TextLinkButton {
        objectName: note.objectName + ".fold"
        visible: label.truncated || note.expanded
        text: note.expanded ? "Show less" : "Show all"
        Accessible.description: note.expanded ? "" : note.text
        pixelSize: 10
        textColor: Theme.brandGreen
        onClicked: note.expanded = !note.expanded
    }
}

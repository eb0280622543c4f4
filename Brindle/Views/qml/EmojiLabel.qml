import QtQuick
import QtQuick.Controls
import Brindle 1.0

// A label of the user's own text (a chat's title, a file's name) whose emoji are drawn in colour,
// as in the messages: a text with emoji is shown as rich text with its emoji runs in the colour
// face, cut with "…" to `room` when it is one line; other texts are plain and elided as usual.
Label {
    id: label
    property string plainText
    // The width a one-line text is cut to: the label's own, or, where the label takes its width
    // from its text, the most it may take.
    property real room: width
    readonly property string emojiHtml:
        EmojiFaces.elidedHtml(plainText, font, wrapMode === Text.NoWrap ? room : Number.MAX_VALUE)
    text: emojiHtml || plainText
    textFormat: emojiHtml ? Text.RichText : Text.PlainText
    Accessible.name: plainText
}

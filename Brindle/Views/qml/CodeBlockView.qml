import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A fenced code block: the language label and a copy button over the coloured code, which
// scrolls sideways instead of wrapping.
Rectangle {
    id: card
    objectName: "codeBlock"
    property string label: "code"
    property string code: ""
    property string codeHtml: ""
    property bool copied: false
    // As wide as its longest line (a bubble that fits its text takes this width, up to its own).
    readonly property real naturalWidth: codeFlick.contentWidth
    implicitHeight: column.implicitHeight
    radius: 8
    color: Qt.rgba(Theme.fieldFill.r, Theme.fieldFill.g, Theme.fieldFill.b, 0.5)
    border.color: Theme.cardStroke
    clip: true

    TextEdit { id: clip; visible: false }
    Timer { id: reset; interval: 1500; onTriggered: card.copied = false }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12; Layout.rightMargin: 12; Layout.topMargin: 6; Layout.bottomMargin: 6
            Text { text: card.label; font.family: "monospace"; font.pixelSize: 11; color: Theme.secondaryText }
            Item { Layout.fillWidth: true }
            TextLinkButton {
                id: copyButton
                objectName: "codeCopyButton"
                text: card.copied ? "Copied" : "Copy"
                pixelSize: 10
                contentItem: Row {
                    spacing: 3
                    Glyph {
                        objectName: "codeCopyGlyph"
                        name: card.copied ? "check" : "docOnDoc"
                        color: copyButton.textColor
                        lineWidth: 1.4
                        width: 11; height: 11
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: copyButton.text
                        font.pixelSize: copyButton.pixelSize
                        color: copyButton.textColor
                        Accessible.ignored: true
                    }
                }
                onClicked: { clip.text = card.code; clip.selectAll(); clip.copy(); card.copied = true; reset.restart() }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.cardStroke }
        Flickable {
            id: codeFlick
            objectName: "codeFlick"
            // Lines longer than the block scroll sideways, with a bar that shows there is more.
            readonly property bool scrolls: codeText.implicitWidth + 24 > width
            Layout.fillWidth: true
            implicitHeight: codeText.implicitHeight - codeText.lineSpacing + 24 + (scrolls ? codeBar.height : 0)
            contentWidth: codeText.implicitWidth + 24
            contentHeight: codeText.implicitHeight - codeText.lineSpacing + 24
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.horizontal: ScrollBar {
                id: codeBar
                objectName: "codeScrollBar"
                policy: codeFlick.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            TextEdit {
                selectionColor: Theme.textSelection
                selectedTextColor: Theme.primaryText
                id: codeText
                objectName: "codeText"
                // Lines 0.2 em apart (no room under the last one).
                readonly property real lineSpacing: font.pixelSize * 0.2
                x: 12; y: 12
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.RichText
                text: "<div style=\"line-height:" + lineSpacing + "px; -qt-line-height-type:line-distance\">"
                      + "<span style=\"font-family:monospace\">" + card.codeHtml + "</span></div>"
                font.family: "monospace"
                font.pixelSize: 13
                color: Theme.primaryText
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// An artifact of a reply: a header with the kind, title and length that opens onto the code
// (and, for pages and drawings, a preview tab).
Rectangle {
    objectName: "artifactCard"
    id: card
    property string title: ""
    property string subtitle: ""
    property string artifactKind: "code"
    property bool complete: false
    property string code: ""
    property string codeHtml: ""
    property int lineCount: 0
    property bool expanded: false
    property string tab: artifactKind === "code" ? "Code" : "Preview"
    property bool copied: false
    implicitHeight: column.implicitHeight
    width: expanded ? parent.width : Math.min(parent.width, 420)
    radius: 12
    color: expanded ? Theme.cardFill : "transparent"
    border.color: Theme.cardStroke
    clip: true

    TextEdit { id: clip; visible: false }
    Timer { id: reset; interval: 1500; onTriggered: card.copied = false }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0
        RowLayout {
            id: header
            Layout.fillWidth: true
            Layout.margins: 10
            spacing: 10
            Text {
                text: card.artifactKind === "html" ? "◎" : card.artifactKind === "svg" ? "▣" : card.artifactKind === "markdown" ? "≡" : "</>"
                font.pixelSize: 13
                color: Theme.secondaryText
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                Text { text: card.title; elide: Text.ElideRight; Layout.fillWidth: true; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText }
                Text { objectName: "artifactSubtitle"; text: card.subtitle; font.pixelSize: 10; color: Theme.secondaryText }
            }
            Text { text: card.expanded ? "⌄" : "›"; font.pixelSize: 14; color: Theme.secondaryText }
        }
        RowLayout {
            visible: card.expanded
            Layout.leftMargin: 10; Layout.rightMargin: 10
            spacing: 12
            Repeater {
                model: card.artifactKind === "code" ? [] : ["Preview", "Code"]
                delegate: Text {
                    text: modelData
                    font.pixelSize: 11
                    font.bold: card.tab === modelData
                    color: card.tab === modelData ? Theme.primaryText : Theme.secondaryText
                    MouseArea { anchors.fill: parent; onClicked: card.tab = modelData }
                }
            }
            Item { Layout.fillWidth: true }
            Text {
                text: card.copied ? "✓ Copied" : "Copy"
                font.pixelSize: 11
                color: Theme.secondaryText
                MouseArea { anchors.fill: parent; onClicked: { clip.text = card.code; clip.selectAll(); clip.copy(); card.copied = true; reset.restart() } }
            }
        }
        Item {
            visible: card.expanded
            Layout.fillWidth: true
            implicitHeight: 340
            Flickable {
                anchors.fill: parent
                anchors.margins: 14
                visible: card.tab === "Code" || card.artifactKind === "code"
                contentWidth: codeText.implicitWidth
                contentHeight: codeText.implicitHeight
                clip: true
                TextEdit {
                    id: codeText
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.RichText
                    text: "<span style=\"font-family:monospace\">" + card.codeHtml + "</span>"
                    font.family: "monospace"
                    font.pixelSize: 12
                }
            }
            // A finished Markdown document is shown rendered, without math rewriting.
            Flickable {
                anchors.fill: parent
                anchors.margins: 16
                visible: card.tab === "Preview" && card.artifactKind === "markdown" && card.complete
                contentHeight: preview.implicitHeight
                clip: true
                Loader {
                    id: preview
                    width: parent.width
                    active: card.expanded && card.tab === "Preview" && card.artifactKind === "markdown" && card.complete
                    source: "MessageView.qml"
                    onLoaded: { item.math = false; item.text = Qt.binding(() => card.code) }
                }
            }
            Text {
                anchors.centerIn: parent
                visible: card.tab === "Preview" && card.artifactKind !== "code" && !(card.artifactKind === "markdown" && card.complete)
                text: !card.complete ? "Writing… " + card.lineCount + " lines" : "Preview is not available yet"
                color: Theme.secondaryText
                font.pixelSize: 12
            }
        }
    }
    MouseArea {
        width: parent.width
        height: header.height + 20 // the header alone, not the tabs below it
        onClicked: card.expanded = !card.expanded
    }
}

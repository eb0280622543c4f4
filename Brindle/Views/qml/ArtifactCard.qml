import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindle 1.0

// An artifact of a reply: a header with the kind, title and length that opens onto the code
// (and, for pages, drawings and documents, a preview tab). Pages and drawings are previewed live in
// the sandboxed web view; where the web engine is missing the source stands in.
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
    // Launched with "--expand-artifacts", every card opens expanded onto a taller content area.
    readonly property bool expandAll: Qt.application.arguments.indexOf("--expand-artifacts") >= 0
    Component.onCompleted: if (expandAll) expanded = true
    readonly property bool webKind: artifactKind === "html" || artifactKind === "svg"
    // The live page is built only once the artifact is complete, so it loads the finished page once.
    readonly property bool showsWebPreview: expanded && tab === "Preview" && webKind && complete
                                            && WebPreview.available && webPreview.status !== Loader.Error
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
            implicitHeight: card.expandAll ? 420 : 340
            Flickable {
                objectName: "artifactCodeView"
                anchors.fill: parent
                anchors.margins: 14
                visible: card.tab === "Code" || card.artifactKind === "code"
                         || (card.webKind && card.complete && !card.showsWebPreview)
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
            // A finished page or drawing, live in the sandboxed web view.
            Loader {
                id: webPreview
                objectName: "artifactWebPreview"
                anchors.fill: parent
                anchors.margins: 1 // inside the card's border
                active: card.expanded && card.tab === "Preview" && card.webKind && card.complete && WebPreview.available
                visible: card.showsWebPreview
                source: "WebHTMLView.qml"
                onLoaded: item.html = Qt.binding(() => card.artifactKind === "svg" ? WebPreview.svgPage(card.code) : card.code)
            }
            // While the artifact streams, its preview waits for the closing fence.
            Column {
                anchors.centerIn: parent
                spacing: 8
                visible: card.tab === "Preview" && card.artifactKind !== "code" && !card.complete
                BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible; width: 24; height: 24 }
                Text {
                    objectName: "artifactWritingPlaceholder"
                    text: "Writing… " + card.lineCount + " lines"
                    color: Theme.secondaryText
                    font.pixelSize: 12
                }
            }
        }
    }
    MouseArea {
        width: parent.width
        height: header.height + 20 // the header alone, not the tabs below it
        onClicked: card.expanded = !card.expanded
    }
}

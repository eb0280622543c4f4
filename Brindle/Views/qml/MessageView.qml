import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindle 1.0

// A message as Markdown: paragraphs, headings, lists, quotes, tables, code blocks, display
// formulas and artifact cards, one below the other. A display formula is a MathView item; the
// inline formulas of a block are drawn by one InlineMathLayer over the slots of their size that
// the text leaves for them, each on its line's baseline.
// Widths flow down by binding, never up from the text: every block has its final width when it
// is made, so a long paragraph is laid out once instead of once per pass of a surrounding layout.
Column {
    id: view
    property string text: ""
    property bool streaming: false
    property string messageID: ""
    property bool math: true
    property real fontSize: 15
    property color textColor: Theme.primaryText
    // A user's message: headings are bold lines of body size, spaced like paragraphs.
    property bool userStyle: false
    // Formulas as MathView items; off, they are images (inline ones inside the text).
    property bool mathItems: true
    // Long or HTML fences as artifact cards: an answer's, not the user's text or the reasoning.
    property bool segmented: true
    // The formulas' grey: white level 0.92 in the dark appearance, 0.12 in the light one.
    readonly property color mathColor: Theme.dark ? Qt.rgba(0.92, 0.92, 0.92, 1) : Qt.rgba(0.12, 0.12, 0.12, 1)
    // The width the blocks would take unwrapped, for a bubble that fits a short message. Measuring
    // it costs a second layout of each paragraph, so only views that ask for it measure.
    property bool measuresNaturalWidth: false
    // What a block's bindings read once its row is gone (they run once more as it is taken away,
    // the model object already deleted): `(block ?? view.noBlock).field`.
    readonly property var noBlock: ({ kind: "", html: "", quoteDepth: 0, marker: "", label: "", code: "", codeHtml: "",
                                      mathSource: "", mathWidth: 0, mathHeight: 0, tableRows: [], artifactKind: "",
                                      title: "", subtitle: "", complete: false, lineCount: 0, shownLineCount: 0, suggestedFileName: "",
                                      tableAlignments: "", fontSize: 15, inlineFormulas: [], inlineFormulaCount: 0 })
    readonly property real naturalWidth: {
        if (!measuresNaturalWidth) return 0
        let widest = 0
        for (let i = 0; i < repeater.count; ++i) {
            const slot = repeater.itemAt(i)
            if (slot) widest = Math.max(widest, slot.naturalWidth)
        }
        return widest
    }

    MessageBlocks {
        id: blocks
        messageID: view.messageID
        math: view.math
        streaming: view.streaming
        text: view.text
        dark: Theme.dark
        lineBreaks: view.userStyle
        mathItems: view.mathItems
        fontSize: view.fontSize
        segmented: view.segmented
        codeColours: !view.userStyle // no highlighter for the user's own code
    }

    Repeater {
        id: repeater
        model: blocks
        delegate: Item {
            id: slot
            width: view.width
            // Deep nesting stops indenting at 160 (some ten levels): the text keeps the rest, where
            // dozens of levels would push it past the edge a letter to a line. (A share of the
            // width would loop through the natural width the view measures.)
            readonly property real indent: Math.min(quoteDepth * 14 + listDepth * 18, 160)
            readonly property real topGap: kind === "heading" && !view.userStyle ? view.fontSize
                                            : (kind === "code" || kind === "table" ? 8 : 0)
            readonly property real bottomGap: index === repeater.count - 1 ? 0
                                             : kind === "heading" && !view.userStyle ? view.fontSize * 0.5 : view.fontSize * 0.8
            readonly property real naturalWidth: !view.measuresNaturalWidth || !loader.item ? 0
                : indent + (loader.item.naturalWidth !== undefined ? loader.item.naturalWidth : loader.item.implicitWidth)
            implicitHeight: topGap + loader.height + bottomGap
            Loader {
                id: loader
                x: slot.indent
                y: slot.topGap
                width: slot.width - slot.indent
                readonly property var block: model
                sourceComponent: kind === "code" ? codeBlock
                               : kind === "math" ? mathBlock
                               : kind === "rule" ? ruleBlock
                               : kind === "table" ? tableBlock
                               : kind === "artifact" ? artifactBlock
                               : textBlock
                Rectangle { // the bar of a block quote
                    visible: quoteDepth > 0
                    x: -8; width: 3; height: parent.height; color: Theme.cardStroke
                }
            }
        }
    }

    Component {
        id: textBlock
        Item {
            id: paragraph
            implicitHeight: Math.max(marker.visible ? marker.implicitHeight : 0, body.height)
            // Read only when the view measures: reading a text's implicit width makes it lay out twice.
            readonly property real naturalWidth: view.measuresNaturalWidth ? body.x + body.implicitWidth : 0
            Text {
                id: marker
                visible: (block ?? view.noBlock).marker.length > 0
                text: (block ?? view.noBlock).marker
                font.pixelSize: view.fontSize
                color: view.textColor
            }
            TextEdit {
                selectionColor: Theme.textSelection
                selectedTextColor: Theme.primaryText
                id: body
                objectName: "messageText"
                x: marker.visible ? marker.implicitWidth + 6 : 0
                width: paragraph.width - x
                // The width reaches the document before the text does.
                readonly property bool laidOutAtWidth: MessageTextLayout.prepare(textDocument, width)
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.RichText
                text: (block ?? view.noBlock).html
                color: (block ?? view.noBlock).quoteDepth > 0 ? Theme.secondaryText : view.textColor
                font.pixelSize: (block ?? view.noBlock).fontSize
                font.bold: (block ?? view.noBlock).kind === "heading"
                // Counts the texts set, so that the formulas are placed again after each.
                property int textRevision: 0
                onTextChanged: textRevision++
                // Where the text put the formulas' slots; the formulas themselves stay (only their
                // places change) when the text is laid out anew.
                readonly property bool hasMath: view.mathItems && (block ?? view.noBlock).inlineFormulaCount > 0
                readonly property var mathSlots: hasMath
                    ? MessageTextLayout.mathSlots(textDocument, width, textRevision + font.pixelSize + contentHeight) : []
                Loader {
                    active: body.hasMath
                    anchors.fill: parent
                    sourceComponent: InlineMathLayer {
                        objectName: "inlineMath"
                        formulas: (block ?? view.noBlock).inlineFormulas
                        places: body.mathSlots
                        color: view.mathColor
                        font: body.font
                        textColor: body.color
                    }
                }
                // Links come from model output: only web and mail addresses are opened, through
                // the window's link policy.
                onLinkActivated: (link) => {
                    if (typeof shell !== "undefined") shell.openLink(link)
                    else if (/^(https?:|mailto:)/i.test(link)) Qt.openUrlExternally(link)
                }
            }
        }
    }

    Component {
        id: codeBlock
        CodeBlockView {
            label: (block ?? view.noBlock).label
            code: (block ?? view.noBlock).code
            codeHtml: (block ?? view.noBlock).codeHtml
        }
    }

    Component {
        id: mathBlock
        Flickable {
            id: mathFlick
            objectName: "displayMath"
            // Wider than its room, at any window width: scrolled sideways, with a bar that shows
            // there is more and can be dragged; otherwise centred.
            readonly property bool scrolls: (block ?? view.noBlock).mathWidth > width
            implicitHeight: (block ?? view.noBlock).mathHeight + 8 + (scrolls ? mathBar.height : 0)
            contentWidth: (block ?? view.noBlock).mathWidth
            contentHeight: height
            clip: true
            interactive: scrolls
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.horizontal: ScrollBar {
                id: mathBar
                objectName: "displayMathScrollBar"
                policy: mathFlick.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            Image {
                visible: !view.mathItems
                source: view.mathItems ? "" : (block ?? view.noBlock).mathSource
                width: (block ?? view.noBlock).mathWidth
                height: (block ?? view.noBlock).mathHeight
                y: 4
                x: mathFlick.scrolls ? 0 : (mathFlick.width - width) / 2
            }
            Loader { // the formula within its 6-point padding
                active: view.mathItems
                y: 4 + 6
                x: (mathFlick.scrolls ? 0 : (mathFlick.width - (block ?? view.noBlock).mathWidth) / 2) + 6
                sourceComponent: MathView {
                    objectName: "displayMathItem"
                    latex: (block ?? view.noBlock).code
                    fontSize: (block ?? view.noBlock).fontSize
                    color: view.mathColor
                    Accessible.role: Accessible.StaticText
                    Accessible.name: accessibleText
                }
            }
        }
    }

    Component {
        id: ruleBlock
        Rectangle { implicitHeight: 1; color: Theme.cardStroke }
    }

    Component {
        id: tableBlock
        Flickable {
            id: tableFlick
            objectName: "tableFlick"
            // Columns past the right edge scroll into view, with a bar that shows there are more.
            readonly property bool scrolls: grid.implicitWidth > width
            implicitHeight: grid.implicitHeight + (scrolls ? tableBar.height : 0)
            contentWidth: grid.implicitWidth
            contentHeight: grid.implicitHeight
            clip: true
            interactive: scrolls
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.horizontal: ScrollBar {
                id: tableBar
                objectName: "tableScrollBar"
                policy: tableFlick.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            GridLayout {
                id: grid
                columns: (block ?? view.noBlock).tableRows.length > 0 ? (block ?? view.noBlock).tableRows[0].length : 1
                columnSpacing: 0
                rowSpacing: 0
                Repeater {
                    model: {
                        // Read once: each reading of the block's rows converts all of them anew,
                        // which made a table of a few thousand rows take minutes.
                        const rows = (block ?? view.noBlock).tableRows;
                        const columns = grid.columns;
                        let cells = [];
                        for (let r = 0; r < rows.length; ++r) {
                            const row = rows[r];
                            for (let c = 0; c < columns; ++c)
                                cells.push({ html: c < row.length ? row[c] : "", header: r === 0 });
                        }
                        return cells;
                    }
                    delegate: Rectangle {
                        implicitWidth: cell.implicitWidth + 16
                        implicitHeight: cell.implicitHeight + 10
                        Layout.fillWidth: true
                        border.color: Theme.cardStroke
                        color: modelData.header ? Theme.fieldFill : "transparent"
                        Text {
                            id: cell
                            x: 8; y: 5
                            width: parent.width - 16
                            // The column's alignment from the table's delimiter row.
                            readonly property string align: (block ?? view.noBlock).tableAlignments.charAt(index % grid.columns)
                            horizontalAlignment: align === "c" ? Text.AlignHCenter : align === "r" ? Text.AlignRight : Text.AlignLeft
                            textFormat: Text.RichText
                            text: modelData.html
                            font.pixelSize: 14
                            font.bold: modelData.header
                            color: view.textColor
                        }
                    }
                }
            }
        }
    }

    Component {
        id: artifactBlock
        ArtifactCard {
            title: (block ?? view.noBlock).title
            subtitle: (block ?? view.noBlock).subtitle
            artifactKind: (block ?? view.noBlock).artifactKind
            complete: (block ?? view.noBlock).complete
            streaming: view.streaming
            code: (block ?? view.noBlock).code
            codeHtml: (block ?? view.noBlock).codeHtml
            lineCount: (block ?? view.noBlock).lineCount
            shownLineCount: (block ?? view.noBlock).shownLineCount
            suggestedFileName: (block ?? view.noBlock).suggestedFileName
        }
    }
}

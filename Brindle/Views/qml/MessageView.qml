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
    // Being written, as a screen reader has it: this turns false only once the reader has had the
    // last words.
    readonly property alias writing: reader.busy
    // The writing ended with these words, while a screen reader is there.
    signal written(string words)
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
        if (inParts && scroller) return 100000 // parts not made yet could be as wide as there is room
        const items = inParts ? parts : slots
        let widest = 0
        for (let i = 0; i < items.count; ++i) {
            const item = items.itemAt(i)
            if (item) widest = Math.max(widest, item.naturalWidth)
        }
        return widest
    }

    // A long message is made in parts (runs of blocks, cut by the blocks' model): in a view that
    // scrolls, only the parts near what is in view have items, and parts far from it let theirs go
    // again. Made all at once, each paragraph's items cost some 64 KiB, and thousands of them held
    // the window for seconds. A part not made takes the height it had when it was last made at
    // this width, or else the height its blocks are likely to take. A message of up to
    // `eagerBlocks` blocks has the items of all its blocks, in the view itself.
    readonly property int eagerBlocks: 36
    readonly property bool inParts: blocks.count > eagerBlocks
    readonly property bool lazy: inParts && scroller !== null
    readonly property int partFirst: 0 // of the blocks the view holds directly
    property Item scroller: null
    function findScroller() {
        for (let p = view.parent; p; p = p.parent)
            if (p.contentY !== undefined && p.flickableDirection !== undefined) return p
        return null
    }
    Component.onCompleted: scroller = findScroller()
    onParentChanged: scroller = findScroller()
    // What the scroller shows, in the view's own coordinates: read again as it scrolls and as
    // anything above the view changes its height (by a view that makes only some of its parts).
    readonly property real shownTop: {
        const s = scroller
        if (!s || !lazy) return 0
        s.contentY; s.contentHeight; s.originY
        return view.mapFromItem(s, 0, 0).y
    }
    readonly property real shownHeight: lazy ? scroller.height : 0
    // Each part is made within a window's height of what is in view and let go beyond three,
    // once the column has put it in its place (until then, every new part stands at the top).
    property bool weighing: false
    property bool weighAgain: false
    function weigh(placing) {
        if (weighing) { weighAgain = true; return }
        weighing = true
        // (A row of a list may be made before it is put in the list.)
        if (!scroller) scroller = findScroller()
        for (let round = 0; round < 4; ++round) {
            weighAgain = false
            // (Read afresh: the parts are made as the count changes, before `lazy` follows it.)
            const scrolled = scroller !== null && blocks.count > eagerBlocks
            const top = scrolled ? view.mapFromItem(scroller, 0, 0).y : 0
            const shown = scrolled ? scroller.height : 0
            for (let i = 0; i < parts.count; ++i) {
                const part = parts.itemAt(i)
                if (part && placing) part.placed = true
                if (!part || !part.placed) continue
                if (!scrolled || (part.y + part.height >= top - shown && part.y <= top + 2 * shown))
                    part.made = true
                else if (part.y + part.height < top - 3 * shown || part.y > top + 4 * shown)
                    part.made = false
            }
            if (!weighAgain) break
        }
        weighing = false
    }
    onPositioningComplete: if (inParts) weigh(true)
    // New parts are placed and weighed soon after they are made, should no positioning follow.
    function placeParts() {
        forceLayout()
        weigh(true)
    }
    onShownTopChanged: weigh(false)
    onShownHeightChanged: weigh(false)
    // Rich text whose lines stand `spacing` points apart (the room is added under every line,
    // the last one too).
    function spaced(html, spacing) {
        return "<div style=\"line-height:" + spacing + "px; -qt-line-height-type:line-distance\">" + html + "</div>"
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

    // What a screen reader reads: the whole message in words (the pieces below are drawn, not read).
    ScreenReaderText {
        id: reader
        objectName: "messageReaderText"
        source: blocks
        busy: view.streaming
        onWritten: (words) => view.written(words)
    }

    // The blocks of a short message (never more than `eagerBlocks` of them, even for the moment
    // a message has grown and is not yet in parts).
    MessageBlockSlice { id: shortMessage; source: blocks; first: 0; size: view.inParts ? 0 : view.eagerBlocks }
    Repeater {
        id: slots
        model: shortMessage
        delegate: blockSlot
    }

    Repeater {
        id: parts
        model: view.inParts ? blocks.parts : null
        onItemAdded: Qt.callLater(view.placeParts)
        delegate: Item {
            id: part
            objectName: "messagePart"
            // (Read through the row's model, gone while a removed part's bindings run once more.)
            readonly property int first: model?.first ?? 0
            readonly property int size: model?.size ?? 0
            width: view.width
            property bool made: false
            property bool placed: false
            property real measured: 0
            property real measuredWidth: -1
            readonly property real estimated: (blocks.revision, blocks.estimatedHeight(first, size, view.width))
            // (Just made, its blocks are placed a moment later: until then it keeps the height it had.)
            height: made && partColumn.implicitHeight > 0 ? partColumn.implicitHeight
                    : measuredWidth === view.width ? measured : estimated
            readonly property real naturalWidth: partColumn.naturalWidth
            // A part above what is in view that changes its height (made, or let go at another
            // width) moves the scroller with it, so that what is in view stays where it is. (Once
            // the whole view is above, the list it is a row of keeps its rows in place itself.)
            property real lastHeight: 0
            onHeightChanged: {
                const change = height - lastHeight
                lastHeight = height
                if (view.lazy && change !== 0 && y + height - change <= view.shownTop && view.height > view.shownTop)
                    view.scroller.contentY += change
            }
            // The part's blocks: none while it is not made.
            Column {
                id: partColumn
                width: part.width
                onImplicitHeightChanged: if (part.made && implicitHeight > 0) { part.measured = implicitHeight; part.measuredWidth = view.width }
                readonly property int partFirst: part.first
                readonly property real naturalWidth: {
                    if (!view.measuresNaturalWidth) return 0
                    let widest = 0
                    for (let i = 0; i < partSlots.count; ++i) {
                        const slot = partSlots.itemAt(i)
                        if (slot) widest = Math.max(widest, slot.naturalWidth)
                    }
                    return widest
                }
                MessageBlockSlice { id: slice; source: blocks; first: part.first; size: part.made ? part.size : 0 }
                Repeater {
                    id: partSlots
                    model: slice
                    delegate: blockSlot
                }
            }
        }
    }

    // One block, in the view or in one of its parts (whose column says where its blocks start).
    Component {
        id: blockSlot
        Item {
            id: slot
            width: view.width
            // Deep nesting stops indenting at 160 (some ten levels): the text keeps the rest, where
            // dozens of levels would push it past the edge a letter to a line. (A share of the
            // width would loop through the natural width the view measures.)
            readonly property real indent: Math.min(quoteDepth * 14 + listDepth * 18, 160)
            // An answer's heading: 1 em above and 0.5 below, in its own size; a code block 0.8 em
            // above and below; a paragraph (a user's heading too) 0.8 em below.
            readonly property bool heading: kind === "heading" && !view.userStyle
            readonly property real ownSize: model?.fontSize ?? view.fontSize
            readonly property real topGap: heading ? ownSize : kind === "code" ? view.fontSize * 0.8 : kind === "table" ? 8 : 0
            readonly property real bottomGap: (parent?.partFirst ?? 0) + index === blocks.count - 1 ? 0
                                             : heading ? ownSize * 0.5 : view.fontSize * 0.8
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
            // Lines 0.45 em apart, in an answer's headings 0.125 em; no room under the last line.
            readonly property real lineSpacing: (block ?? view.noBlock).fontSize
                * ((block ?? view.noBlock).kind === "heading" && !view.userStyle ? 0.125 : 0.45)
            implicitHeight: Math.max(marker.visible ? marker.implicitHeight : 0, body.height - lineSpacing)
                            + (textBar.item ? textBar.item.height : 0)
            // Read only when the view measures: reading a text's implicit width makes it lay out twice.
            readonly property real naturalWidth: view.measuresNaturalWidth ? body.x + body.implicitWidth : 0
            // What no line break can split (a formula written inline, a long address) and is wider
            // than the text's room scrolls sideways, with a bar under the text to scroll it by.
            readonly property real overflow: Math.max(0, body.contentWidth - body.width)
            clip: overflow > 0.5
            Loader {
                id: textBar
                z: 1 // over the text's last line spacing, which would take the press
                active: paragraph.overflow > 0.5
                x: body.x
                y: body.height - paragraph.lineSpacing
                width: body.width
                sourceComponent: ScrollBar {
                    objectName: "textScrollBar"
                    orientation: Qt.Horizontal
                    policy: ScrollBar.AlwaysOn
                    size: body.width / body.contentWidth
                }
            }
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
                // Moved, not narrowed, as it scrolls (its width stays, so it is not laid out again).
                transform: Translate { x: textBar.item ? -textBar.item.position * body.contentWidth : 0 }
                // The width reaches the document before the text does.
                readonly property bool laidOutAtWidth: MessageTextLayout.prepare(textDocument, width)
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.RichText
                text: view.spaced((block ?? view.noBlock).html, paragraph.lineSpacing)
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
            // A bubble that fits its text is made as wide as the formula (then scrolls it, if the
            // formula is wider still).
            readonly property real naturalWidth: (block ?? view.noBlock).mathWidth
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
            readonly property real naturalWidth: grid.implicitWidth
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
            // Closed, a card is some 420 wide; opened, it takes all the room there is.
            readonly property real naturalWidth: expanded ? 100000 : 420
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

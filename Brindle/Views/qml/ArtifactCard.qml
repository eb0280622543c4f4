import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindle 1.0

// An artifact of a reply: a header with the kind, title and length that opens onto a control row
// (Preview/Code tabs, Copy, Save) and a content area with the live preview or the coloured source.
// Pages and drawings are previewed in the sandboxed web view; where the web engine is missing the
// source stands in.
Item {
    id: card
    objectName: "artifactCard"
    property string title: ""
    property string subtitle: ""
    property string artifactKind: "code"
    property bool complete: false
    // The message is still being written: an open fence may yet close.
    property bool streaming: false
    // The answer ended (finished or stopped) inside the fence: no closing fence will come.
    readonly property bool cutOff: !complete && !streaming
    readonly property string shownSubtitle: cutOff ? lineCount + (lineCount === 1 ? " line" : " lines") + ", unfinished"
                                                   : subtitle
    property string code: ""
    property string codeHtml: ""
    property int lineCount: 0
    // The lines `codeHtml` holds: the first ones of a long code (Copy and Save take all of it).
    property int shownLineCount: lineCount
    property string suggestedFileName: "artifact.txt"

    // The card's own state.
    property bool expanded: false
    property string tab: "Code"
    property bool copied: false
    property string saveError: ""

    // Launched with "--expand-artifacts", every card opens expanded onto a taller content area.
    readonly property bool expandAll: typeof shell !== "undefined" && shell ? shell.expandArtifacts
                                      : Qt.application.arguments.indexOf("--expand-artifacts") >= 0
    readonly property int contentHeight: expandAll ? 420 : 340
    readonly property bool webKind: artifactKind === "html" || artifactKind === "svg"
    readonly property bool showsCode: tab === "Code" || artifactKind === "code"
    // The live page is built only once the artifact is complete, so it loads the finished page once.
    readonly property bool showsWebPreview: expanded && !showsCode && webKind && complete
                                            && WebPreview.available && webPreview.status !== Loader.Error
    readonly property bool showsPlaceholder: !showsCode && !complete && !cutOff
    readonly property bool showsMarkdownPreview: !showsCode && complete && artifactKind === "markdown"

    // Each time the card comes on screen it opens on its kind's tab (a tab chosen earlier is not
    // kept), and expanded when launched so.
    function cameOnScreen() {
        tab = artifactKind === "code" ? "Code" : "Preview"
        if (expandAll) expanded = true
    }
    // Leaving the screen ends the pending reset of the check mark; `copied` keeps its value.
    function leftScreen() { copyReset.stop() }
    Component.onCompleted: cameOnScreen()
    Component.onDestruction: leftScreen()
    onVisibleChanged: visible ? cameOnScreen() : leftScreen()

    function copy() {
        ArtifactActions.copy(code)
        copied = true
        copyReset.restart() // a newer press restarts the wait
    }
    function save() {
        saveDialog.active = true
        if (saveDialog.item) saveDialog.item.ask(suggestedFileName)
    }
    function saveTo(url) {
        const result = ArtifactActions.save(url, code)
        if (!result.ok) {
            saveError = result.error
            saveAlert.open()
        }
    }

    Timer { id: copyReset; interval: 1500; onTriggered: card.copied = false }

    // The transcript this card scrolls in, if it is in one.
    function transcriptList() {
        let p = card.parent
        while (p && p.objectName !== "transcriptScrollView") p = p.parent
        return p
    }
    // An opened card below the fold is scrolled up into view (its top stays in view).
    function revealInTranscript() {
        const list = transcriptList()
        if (!list) return
        const top = card.mapToItem(list.contentItem, 0, 0).y
        const bottom = top + card.height + 12
        if (bottom > list.contentY + list.height)
            list.contentY = Math.min(top - 12, bottom - list.height)
    }
    Timer { id: reveal; interval: 220; onTriggered: card.revealInTranscript() }
    onExpandedChanged: if (expanded && !expandAll) reveal.restart()
    // The wheel over a live page scrolls the conversation, until the page is clicked.
    function scrollTranscript(wheel) {
        const list = transcriptList()
        if (!list) { wheel.accepted = false; return }
        const dy = wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y : wheel.angleDelta.y / 120 * 60
        const top = list.originY - list.topMargin
        const end = Math.max(top, list.originY + list.contentHeight + list.bottomMargin - list.height)
        list.contentY = Math.max(top, Math.min(end, list.contentY - dy))
    }

    // 0 collapsed, 1 expanded; eased so width, fill and chevron move together.
    property real expansion: expanded ? 1 : 0
    Behavior on expansion { NumberAnimation { duration: 180; easing.type: Easing.OutQuad } }

    implicitHeight: shape.height

    Rectangle {
        id: shape
        objectName: "artifactCardShape"
        readonly property real collapsedWidth: Math.min(card.width, 420)
        width: collapsedWidth + (card.width - collapsedWidth) * card.expansion
        height: column.implicitHeight
        radius: 12
        color: Qt.rgba(Theme.cardFill.r, Theme.cardFill.g, Theme.cardFill.b, card.expansion)
        border.color: Theme.cardStroke
        border.width: 1
        clip: true

        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0

            // Header: the whole row is the button that toggles the card (Space or Return from the
            // keyboard too); a screen reader hears the title and the length.
            AbstractButton {
                id: header
                objectName: "artifactHeader"
                Layout.fillWidth: true
                implicitHeight: 56
                text: card.title
                focusPolicy: Qt.TabFocus // a click leaves the keyboard where it was
                Accessible.description: card.shownSubtitle
                background: Item { readonly property real radius: 12 }
                contentItem: Item {}
                FocusRing { anchors.margins: 2 }
                HoverHandler { cursorShape: Qt.PointingHandCursor }
                Keys.onReturnPressed: header.clicked()
                Keys.onEnterPressed: header.clicked()
                onClicked: card.expanded = !card.expanded
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 14
                    anchors.rightMargin: 14
                    spacing: 12
                    Item {
                        implicitWidth: 28
                        implicitHeight: 20
                        Glyph {
                            anchors.centerIn: parent
                            width: 20; height: 20
                            name: card.artifactKind === "html" ? "compass"
                                : card.artifactKind === "svg" ? "photo"
                                : card.artifactKind === "markdown" ? "docRichtext" : "code"
                            color: Theme.brandGreen
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            objectName: "artifactTitle"
                            text: card.title
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                            color: Theme.primaryText
                        }
                        Text {
                            objectName: "artifactSubtitle"
                            text: card.shownSubtitle
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            color: Theme.secondaryText
                        }
                    }
                    Glyph {
                        objectName: "artifactChevron"
                        implicitWidth: 11; implicitHeight: 11
                        name: "chevronRight"
                        color: Theme.tertiaryText
                        rotation: 90 * card.expansion
                    }
                }
            }

            Rectangle { visible: card.expanded; Layout.fillWidth: true; implicitHeight: 1; color: Theme.cardStroke }

            // Controls: the tabs (not for code), Copy and Save.
            RowLayout {
                objectName: "artifactControls"
                visible: card.expanded
                Layout.fillWidth: true
                Layout.leftMargin: 12; Layout.rightMargin: 12; Layout.topMargin: 8; Layout.bottomMargin: 8
                spacing: 10
                Rectangle {
                    objectName: "artifactTabs"
                    visible: card.artifactKind !== "code"
                    implicitWidth: tabRow.implicitWidth + 4
                    implicitHeight: 24
                    radius: 6
                    color: Theme.fieldFill
                    Row {
                        id: tabRow
                        anchors.centerIn: parent
                        spacing: 0
                        Repeater {
                            model: ["Preview", "Code"]
                            // A segment is a tab button: clicked, or Space or Return from the keyboard.
                            delegate: AbstractButton {
                                id: segment
                                objectName: "artifactTab." + modelData
                                readonly property bool selected: card.tab === modelData
                                text: modelData
                                focusPolicy: Qt.TabFocus
                                implicitWidth: tabLabel.implicitWidth + 20
                                implicitHeight: 20
                                Accessible.role: Accessible.PageTab
                                Accessible.selected: selected
                                background: Rectangle {
                                    radius: 5
                                    color: segment.selected ? Theme.cardFill : "transparent"
                                    border.color: segment.selected ? Theme.cardStroke : "transparent"
                                }
                                contentItem: Text {
                                    id: tabLabel
                                    text: modelData
                                    horizontalAlignment: Text.AlignHCenter
                                    verticalAlignment: Text.AlignVCenter
                                    font.pixelSize: 11
                                    font.weight: segment.selected ? Font.DemiBold : Font.Normal
                                    color: segment.selected ? Theme.primaryText : Theme.secondaryText
                                }
                                FocusRing {}
                                HoverHandler { cursorShape: Qt.PointingHandCursor }
                                Keys.onReturnPressed: segment.clicked()
                                Keys.onEnterPressed: segment.clicked()
                                onClicked: card.tab = modelData
                            }
                        }
                    }
                }
                Item { Layout.fillWidth: true }
                QuietHoverButton {
                    objectName: "artifactCopyButton"
                    text: "Copy" // what a screen reader says; the face is the icon
                    cornerRadius: 6
                    implicitWidth: 26; implicitHeight: 24
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Copy"
                    contentItem: Item {
                        Glyph {
                            anchors.centerIn: parent
                            width: 15; height: 15
                            name: card.copied ? "check" : "docOnDoc"
                            color: card.copied ? Theme.brandGreen : Theme.secondaryText
                        }
                    }
                    onClicked: card.copy()
                }
                QuietHoverButton {
                    objectName: "artifactSaveButton"
                    text: "Save\u2026"
                    cornerRadius: 6
                    implicitWidth: 26; implicitHeight: 24
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Save…"
                    contentItem: Item {
                        Glyph {
                            anchors.centerIn: parent
                            width: 15; height: 15
                            name: "squareArrowDown"
                            color: Theme.secondaryText
                        }
                    }
                    onClicked: card.save()
                }
            }

            Rectangle { visible: card.expanded; Layout.fillWidth: true; implicitHeight: 1; color: Theme.cardStroke }

            // The content area, at a fixed height.
            Item {
                objectName: "artifactContent"
                visible: card.expanded
                Layout.fillWidth: true
                implicitHeight: card.contentHeight

                // The Preview tab of a page or drawing that cannot be previewed says why.
                Rectangle {
                    id: previewNotice
                    objectName: "artifactPreviewUnavailable"
                    visible: !card.showsCode && card.webKind && (card.complete || card.cutOff) && !card.showsWebPreview
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.margins: 10
                    y: 10
                    height: visible ? noticeText.implicitHeight + 12 : 0
                    radius: 6
                    color: Theme.fieldFill
                    Text {
                        id: noticeText
                        anchors.verticalCenter: parent.verticalCenter
                        x: 10
                        width: parent.width - 20
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: Theme.secondaryText
                        text: card.cutOff
                              ? "The answer ended before this " + (card.artifactKind === "svg" ? "drawing" : "page")
                                + " was finished, so it isn't previewed. Showing its source so far; Regenerate may give a whole one."
                              : webPreview.status === Loader.Error
                              ? "The live preview could not be loaded. Showing the source instead."
                              : WebPreview.unavailableReason
                    }
                }
                Flickable {
                    id: codeView
                    objectName: "artifactCodeView"
                    anchors.fill: parent
                    anchors.topMargin: previewNotice.visible ? previewNotice.height + 10 : 0
                    visible: card.showsCode || (card.webKind && (card.complete || card.cutOff) && !card.showsWebPreview)
                    contentWidth: Math.max(width, codeText.implicitWidth + 28)
                    contentHeight: codeText.implicitHeight + 28 + (codeCut.visible ? codeCut.height + 8 : 0)
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                    ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }
                    TextEdit {
                        id: codeText
                        objectName: "artifactCodeText"
                        x: 14; y: 14
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.RichText
                        // Laid out only when opened: a folded card costs no layout of its code.
                        text: card.expanded ? "<span style=\"font-family:monospace\">" + card.codeHtml + "</span>" : ""
                        font.family: "monospace"
                        font.pixelSize: 12
                        color: Theme.primaryText
                        selectionColor: Theme.textSelection
                        selectedTextColor: Theme.primaryText
                    }
                    Label {
                        id: codeCut
                        objectName: "artifactCodeCut"
                        visible: card.shownLineCount < card.lineCount
                        x: 14; y: codeText.y + codeText.implicitHeight + 8
                        text: "Showing the first " + card.shownLineCount.toLocaleString(Qt.locale("en_US"), "f", 0) + " of "
                              + card.lineCount.toLocaleString(Qt.locale("en_US"), "f", 0) + " lines. Copy or Save takes all of them."
                        font.pixelSize: 11
                        font.italic: true
                        color: Theme.secondaryText
                    }
                }
                // A finished Markdown document, rendered with the chat look, without math rewriting.
                Flickable {
                    objectName: "artifactMarkdownPreview"
                    anchors.fill: parent
                    visible: card.showsMarkdownPreview
                    contentHeight: preview.height + 32
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                    Loader {
                        id: preview
                        x: 16; y: 16
                        width: parent.width - 32
                        active: card.expanded && card.showsMarkdownPreview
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
                    active: card.expanded && !card.showsCode && card.webKind && card.complete && WebPreview.available
                    visible: card.showsWebPreview
                    source: "WebHTMLView.qml"
                    onLoaded: item.html = Qt.binding(() => card.artifactKind === "svg" ? WebPreview.svgPage(card.code) : card.code)
                }
                MouseArea {
                    objectName: "artifactPreviewWheel"
                    anchors.fill: webPreview
                    visible: card.showsWebPreview
                    property bool engaged: false
                    hoverEnabled: true
                    acceptedButtons: Qt.LeftButton
                    onPressed: (mouse) => { engaged = true; mouse.accepted = false }
                    onExited: engaged = false
                    onWheel: (wheel) => { if (engaged) wheel.accepted = false; else card.scrollTranscript(wheel) }
                }
                // A page whose process ended (it crashed or ran out of memory) says so over the
                // blank it left, with a way to load it again.
                Rectangle {
                    objectName: "artifactPreviewEnded"
                    anchors.fill: webPreview
                    visible: card.showsWebPreview && webPreview.item !== null && webPreview.item.pageEnded
                    color: Theme.cardFill
                    Column {
                        anchors.centerIn: parent
                        width: parent.width - 40
                        spacing: 10
                        Text {
                            objectName: "artifactPreviewEndedText"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            color: Theme.secondaryText
                            text: "The preview stopped: the page crashed or ran out of memory. Reload it, or read its source in the Code tab."
                        }
                        Button {
                            objectName: "artifactPreviewReload"
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "Reload Preview"
                            onClicked: webPreview.item.reloadPage()
                        }
                    }
                }
                // While the artifact streams, its preview waits for the closing fence.
                Column {
                    anchors.centerIn: parent
                    spacing: 8
                    visible: card.showsPlaceholder
                    BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible && card.expanded; width: 24; height: 24 }
                    Text {
                        objectName: "artifactWritingPlaceholder"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Writing… " + card.lineCount + (card.lineCount === 1 ? " line" : " lines")
                        color: Theme.secondaryText
                        font.pixelSize: 12
                    }
                }
            }
        }
    }

    // The save panel, loaded on first use so that cards work where the dialogs module is missing.
    Loader {
        id: saveDialog
        active: false
        source: "ArtifactSaveDialog.qml"
        onLoaded: item.chosen.connect(card.saveTo)
    }

    Dialog {
        id: saveAlert
        objectName: "artifactSaveAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(340, parent ? parent.width - 40 : 340)
        padding: 18
        topPadding: 6
        title: "Couldn’t save artifact"
        // It takes the keyboard as it opens, so that Return and Escape close it: it comes up after
        // the save panel, a window of its own, and the keyboard was left on the controls under it.
        focus: true
        closePolicy: Popup.CloseOnEscape
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, Theme.dark ? 0.45 : 0.2) }
        background: Rectangle { radius: 12; color: Theme.cardFill; border.color: Theme.cardStroke }
        header: Label {
            text: saveAlert.title
            padding: 18
            bottomPadding: 0
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }
        Label {
            objectName: "artifactSaveAlertText"
            width: parent.width
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.secondaryText
            text: card.saveError !== "" ? card.saveError : "Unknown error"
        }
        footer: DialogButtonBox {
            padding: 14
            topPadding: 0
            alignment: Qt.AlignRight
            background: Item {}
            Button {
                id: okButton
                FocusRing {}
                objectName: "artifactSaveAlertOK"
                text: "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                contentItem: Text {
                    text: okButton.text
                    font.pixelSize: 12
                    color: Theme.textOnBrandGreen
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitWidth: 72; implicitHeight: 28; radius: 6
                    color: okButton.down ? Qt.darker(Theme.brandGreen, 1.15) : Theme.brandGreen
                }
            }
        }
        ReturnKeys { alert: saveAlert; onDefaultAction: saveAlert.close() }
        // However it closes, the error is forgotten and the card stays as it was.
        onClosed: card.saveError = ""
    }
}

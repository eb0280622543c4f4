import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects

// One message: the user's text in a bubble, or the answer as Markdown with its reasoning folded
// above it.
Item {
    id: row
    implicitHeight: column.implicitHeight
    // Roles read as "" while a removed row's bindings run once more with none of them set.
    readonly property bool isUser: role === "user"
    readonly property string rowID: messageID
    // A screen reader reads the row as a group of the conversation, named by who wrote it as the
    // window names it (the answer by the model's name under it), and says it with its words as the
    // keyboard enters it for one of its buttons (an item of a list it would not say); while the
    // answer is written its name says so, and the end of the writing, a change of the name that
    // readers are told, comes after its last words.
    Accessible.role: Accessible.Grouping
    Accessible.name: sender + (body.writing ? " (writing)" : "")
    readonly property string sender: isUser ? "You" : (modelName ?? "").length > 0 ? modelName : "Assistant"
    // The answer was written to its end (or stopped), while a screen reader is there.
    signal answered(string words)
    // Read through the row's model, which a row made from an older record may lack (or which is
    // gone while a removed row's bindings run once more).
    readonly property bool wasStopped: model?.stopped === true
    readonly property bool wasInterrupted: model?.interrupted === true
    // The reasoning's fold, kept on the row while its section comes and goes.
    property bool thinkingExpanded: false
    // A long message of the user's (a pasted log, a whole file) shows its start until asked for
    // the rest: laid out whole, two megabytes of it held the window for seconds when it was sent.
    readonly property int shortenedLength: 20000
    readonly property bool longMessage: isUser && (content ?? "").length > shortenedLength
    property bool showsWholeMessage: false
    readonly property string shownText: {
        const text = content ?? ""
        if (!longMessage || showsWholeMessage) return text
        // At a line's end near the limit when there is one; never between a surrogate pair.
        let cut = text.lastIndexOf("\n", shortenedLength)
        if (cut < shortenedLength * 3 / 4) cut = shortenedLength
        const unit = text.charCodeAt(cut - 1)
        if (unit >= 0xD800 && unit <= 0xDBFF) --cut
        return text.slice(0, cut) + " …"
    }

    // Widths are bound from the row down, so the message text has its width when it is made.
    // What a row shows only at times (the reasoning, what was sent with the text, the waiting dots,
    // the notes under a finished answer) is made only when it can show: a send makes its two rows
    // while the engine reads the prompt, and every item made then takes a core from the engine.
    Column {
        id: column
        width: Theme.messageColumnWidth(row.width)
        x: (row.width - width) / 2
        // A user's message: 6 between its parts; an answer: 8.
        spacing: row.isUser ? 6 : 8

        // The reasoning, folded by default.
        Loader {
            active: !row.isUser && ((thinking ?? "").length > 0 || ((isStreaming === true) && chat.isInThinkPhase))
            visible: active
            width: column.width
            sourceComponent: Column {
                width: column.width
                spacing: 4
                Row {
                    spacing: 6
                    // While the model reasons: a small spinner before "Thinking…".
                    BusyIndicator {
                        objectName: "thinkingSpinner"
                        visible: isStreaming === true && chat.isInThinkPhase
                        running: visible
                        width: 14
                        height: 14
                        padding: 0
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    // The fold's button: clicked, or Space or Return from the keyboard. While the
                    // model reasons it is only the words "Thinking…": the fold comes when it is done.
                    AbstractButton {
                        id: fold
                        objectName: "thinkingFold"
                        readonly property bool live: (isStreaming === true) && chat.isInThinkPhase
                        text: live ? "Thinking…"
                              : (thinkingSeconds >= 1 ? "Thought for " + Math.trunc(thinkingSeconds) + "s" : "Thinking")
                        enabled: !live
                        focusPolicy: Qt.TabFocus // a click leaves the keyboard in the composer
                        padding: 0
                        background: Item { readonly property real radius: 4 }
                        contentItem: Row {
                            spacing: 4
                            Glyph {
                                objectName: "thinkingChevron"
                                visible: !fold.live
                                name: row.thinkingExpanded ? "chevronDown" : "chevronRight"
                                color: Theme.secondaryText
                                width: 10; height: 10
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Label { text: fold.text; color: Theme.secondaryText; font.pixelSize: 12 }
                        }
                        FocusRing {}
                        HoverHandler { cursorShape: fold.live ? Qt.ArrowCursor : Qt.PointingHandCursor }
                        Keys.onReturnPressed: fold.clicked()
                        Keys.onEnterPressed: fold.clicked()
                        onClicked: if (!live) row.thinkingExpanded = !row.thinkingExpanded
                    }
                }
                // Made when opened, and gone again when folded (its blocks go with it, not one by one).
                Loader {
                    active: row.thinkingExpanded && !((isStreaming === true) && chat.isInThinkPhase)
                    visible: active
                    width: column.width
                    sourceComponent: MessageView {
                        width: column.width
                        text: thinking
                        math: false
                        segmented: false
                        fontSize: 12
                        textColor: Theme.secondaryText
                    }
                }
            }
        }

        // What the user sent with the text, each at the trailing edge above it: the image, then the
        // file as a chip.
        Loader {
            active: row.isUser && ((hasImage === true) || (attachmentName ?? "").length > 0)
            visible: active
            width: column.width
            sourceComponent: Column {
                id: sent
                width: column.width
                spacing: 8
                bottomPadding: 2
                Image {
                    id: sentImage
                    objectName: "messageImage"
                    visible: (hasImage === true)
                    x: sent.width - width
                    source: (hasImage === true) ? "image://attachments/message/" + messageID : ""
                    sourceSize: Qt.size(480, 480)
                    width: Math.min(240, implicitWidth)
                    height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "Picture sent with the message"
                    // Rounded corners through a mask, drawn only for rows that show an image, where a
                    // GPU renderer draws; the software renderer paints the corners in the background.
                    layer.enabled: (hasImage === true) && GraphicsInfo.api !== GraphicsInfo.Software
                    layer.effect: OpacityMask {
                        maskSource: Rectangle {
                            objectName: "messageImageMask"
                            width: sentImage.width
                            height: sentImage.height
                            radius: 12
                        }
                    }
                    RoundedCorners {
                        anchors.fill: parent
                        radius: 12
                        color: Theme.detailBackground
                        visible: sentImage.visible && GraphicsInfo.api === GraphicsInfo.Software
                    }
                }
                // A saved picture that no longer decodes (its copy in the history is damaged) is
                // said where it stood, not left out without a word.
                Label {
                    objectName: "messageImageUnreadable"
                    visible: (hasImage === true) && sentImage.status === Image.Error
                    x: sent.width - width
                    width: Math.min(implicitWidth, sent.width)
                    horizontalAlignment: Text.AlignRight
                    wrapMode: Text.Wrap
                    text: "The picture sent with this message can’t be shown: its saved copy is damaged. Attach it again to ask about it."
                    color: Theme.secondaryText
                    font.pixelSize: 11
                    font.italic: true
                }
                Rectangle {
                    id: sentFile
                    objectName: "messageAttachmentChip"
                    visible: (attachmentName ?? "").length > 0
                    x: sent.width - width
                    width: Math.min(sentFileRow.implicitWidth + 20, sent.width - 80)
                    height: sentFileRow.implicitHeight + 12
                    radius: height / 2
                    color: Theme.fieldFill
                    border.color: Theme.cardStroke
                    RowLayout {
                        id: sentFileRow
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 10
                        spacing: 6
                        Glyph { name: "doc"; color: Theme.iconBlue; implicitWidth: 14; implicitHeight: 14 }
                        EmojiLabel {
                            objectName: "sentAttachmentName"
                            plainText: attachmentName
                            color: Theme.primaryText
                            font.pointSize: 9.5 // 12.5 pixels
                            elide: Text.ElideMiddle
                            maximumLineCount: 1
                            Layout.fillWidth: true
                            Layout.maximumWidth: 320
                            room: Math.min(320, sent.width - 120) // the chip's margins and glyph, and the 80 beside it
                        }
                    }
                }
            }
        }

        Rectangle {
            id: bubble
            objectName: row.isUser ? "userBubble" : "answerBody"
            // A user's bubble fits its text, leaving at least 80 of the column beside it; an answer
            // takes it all.
            // A user's message without text has no bubble.
            visible: !row.isUser || (content ?? "").length > 0
            width: row.isUser ? Math.min((body.visible ? body.naturalWidth : 0) + 28, column.width - 80) : column.width
            x: row.isUser ? column.width - width : 0
            implicitHeight: bodyColumn.implicitHeight + (row.isUser ? 20 : 0)
            radius: 18
            color: row.isUser ? Theme.bubbleFill : "transparent"

            Column {
                id: bodyColumn
                x: row.isUser ? 14 : 0
                y: row.isUser ? 10 : 0
                width: bubble.width - (row.isUser ? 28 : 0)
                spacing: 4
                // The prompt is being read: nothing has been generated yet.
                Loader {
                    active: !row.isUser && (isStreaming === true)
                    visible: active && (content ?? "").length === 0 && !chat.isInThinkPhase
                    sourceComponent: RowLayout {
                        spacing: 8
                        WaitingDots {}
                        // In the row from the start, empty until there is a figure: the row keeps its
                        // height when it comes, and nothing below moves.
                        Label {
                            objectName: "promptReadingProgress"
                            readonly property bool shown: chat.prefillProgress >= 0 && chat.prefillProgress < 1
                            Accessible.ignored: !shown
                            text: shown ? (chat.prefillIsImage ? "Reading image " : "Reading prompt ")
                                          + Math.trunc(chat.prefillProgress * 100) + "%" : ""
                            color: Theme.secondaryText
                            font.pixelSize: 12
                        }
                    }
                }
                MessageView {
                    id: body
                    objectName: "messageBody"
                    visible: (content ?? "").length > 0
                    width: bodyColumn.width
                    measuresNaturalWidth: row.isUser
                    text: row.shownText
                    streaming: (isStreaming === true) && !row.isUser
                    userStyle: row.isUser
                    segmented: !row.isUser
                    messageID: row.rowID
                    onWritten: (words) => row.answered(words)
                }
                Loader {
                    active: row.longMessage
                    visible: active
                    sourceComponent: TextLinkButton {
                        objectName: "wholeMessageToggle"
                        text: row.showsWholeMessage
                              ? "Show less"
                              : "Show the whole message (" + Number((content ?? "").length).toLocaleString(Qt.locale("en_US"), "f", 0)
                                + " characters)"
                        textColor: Theme.brandGreen
                        pixelSize: 12
                        onClicked: row.showsWholeMessage = !row.showsWholeMessage
                    }
                }
            }
        }

        Loader {
            active: row.isUser && (content ?? "").length > 0
            visible: active
            x: column.width - width - 6
            // 4 below the bubble.
            sourceComponent: CopyButton {
                copyText: content
                topPadding: 4
                implicitHeight: 20
            }
        }

        // While the answer streams: its speed so far.
        Loader {
            active: !row.isUser && (isStreaming === true)
            visible: active && chat.liveTokensPerSecond >= 0
            sourceComponent: Label {
                objectName: "liveSpeed"
                text: chat.liveTokensPerSecond.toFixed(1) + " tok/s"
                color: Theme.subtitleGray
                font.pixelSize: 11
            }
        }

        Loader {
            active: !row.isUser && !(isStreaming === true)
            visible: active
            // The notes, Copy, Regenerate, the speed and the model's name, 16 apart, 2 below the answer.
            sourceComponent: Item {
              implicitWidth: footer.implicitWidth
              implicitHeight: footer.implicitHeight + 2
              RowLayout {
                id: footer
                objectName: "answerFooter"
                y: 2
                spacing: 16
                Label {
                    objectName: "stoppedNote"
                    visible: row.wasStopped && !row.wasInterrupted
                    text: "Stopped"
                    color: Theme.secondaryText
                    font.pixelSize: 11
                    font.italic: true
                    Accessible.name: "This answer was stopped before it was finished"
                }
                Label {
                    objectName: "interruptedNote"
                    visible: row.wasInterrupted
                    text: "Interrupted: Brindle closed before this answer was finished"
                    color: Theme.secondaryText
                    font.pixelSize: 11
                    font.italic: true
                }
                // Reasoning and no answer, though nobody stopped it: the model used its room for
                // the answer on thinking.
                Label {
                    objectName: "noAnswerNote"
                    visible: !row.wasStopped && !row.wasInterrupted && (content ?? "").length === 0
                             && (thinking ?? "").length > 0
                    text: "It stopped while still thinking, before it answered. Regenerate may give an answer."
                    color: Theme.secondaryText
                    font.pixelSize: 11
                    font.italic: true
                }
                CopyButton { objectName: "answerCopyButton"; copyText: content }
                IconButton {
                    objectName: "regenerateButton"
                    visible: canRegenerate
                    text: "Regenerate"
                    glyph: "refresh"
                    enabled: !chat.isStreaming && !chat.isPreparing
                    onClicked: if (enabled) chat.regenerate(index)
                }
                Label {
                    objectName: "responseSpeed"
                    visible: tokensPerSecond >= 0
                    text: tokensPerSecond.toFixed(1) + " tok/s"
                    color: Theme.tertiaryText
                    font.pixelSize: 10
                }
                Label {
                    visible: (modelName ?? "").length > 0
                    objectName: "responseModelName"
                    text: modelName
                    color: Theme.tertiaryText
                    font.pixelSize: 10
                }
              }
            }
        }
    }
}

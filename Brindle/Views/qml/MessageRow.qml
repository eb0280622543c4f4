import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One message: the user's text in a bubble, or the answer as Markdown with its reasoning folded
// above it.
Item {
    id: row
    implicitHeight: column.implicitHeight
    readonly property bool isUser: role === "user"
    readonly property string rowID: messageID

    ColumnLayout {
        id: column
        width: Math.min(row.width - 64, 720)
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 6

        // The reasoning, folded by default.
        ColumnLayout {
            visible: !row.isUser && (thinking.length > 0 || (isStreaming && chat.isInThinkPhase))
            Layout.fillWidth: true
            spacing: 4
            property bool expanded: false
            id: thinkingSection
            Label {
                text: isStreaming && chat.isInThinkPhase ? "Thinking…"
                      : (thinkingSeconds >= 1 ? "Thought for " + Math.trunc(thinkingSeconds) + "s" : "Thinking")
                color: Theme.secondaryText
                font.pixelSize: 12
                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: thinkingSection.expanded = !thinkingSection.expanded }
            }
            MessageView {
                visible: thinkingSection.expanded
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: thinkingSection.expanded ? thinking : ""
                math: false
                fontSize: 12
                textColor: Theme.secondaryText
            }
        }

        Rectangle {
            Layout.alignment: row.isUser ? Qt.AlignRight : Qt.AlignLeft
            Layout.maximumWidth: row.isUser ? column.width * 0.8 : column.width
            Layout.preferredWidth: row.isUser ? Math.min(Math.max(body.visible ? body.implicitWidth : 0, sentImage.visible ? sentImage.Layout.preferredWidth : 0,
                                                            sentFile.visible ? sentFile.implicitWidth : 0) + 28, column.width * 0.8)
                                              : column.width
            implicitHeight: bodyColumn.implicitHeight + (row.isUser ? 20 : 0)
            radius: 18
            color: row.isUser ? Theme.bubbleFill : "transparent"

            ColumnLayout {
                id: bodyColumn
                anchors.fill: parent
                anchors.margins: row.isUser ? 10 : 0
                anchors.leftMargin: row.isUser ? 14 : 0
                anchors.rightMargin: row.isUser ? 14 : 0
                spacing: 4
                // What was sent with the text: the image as a thumbnail, the file by its name.
                Image {
                    id: sentImage
                    objectName: "messageImage"
                    visible: hasImage
                    source: hasImage ? "image://attachments/message/" + messageID : ""
                    sourceSize: Qt.size(440, 440)
                    Layout.maximumWidth: 220
                    Layout.maximumHeight: 220
                    Layout.preferredWidth: Math.min(220, implicitWidth)
                    Layout.preferredHeight: implicitWidth > 0 ? Layout.preferredWidth * implicitHeight / implicitWidth : 0
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                }
                RowLayout {
                    id: sentFile
                    visible: attachmentName.length > 0
                    spacing: 6
                    Glyph { name: "doc"; color: Theme.iconBlue; implicitWidth: 14; implicitHeight: 14 }
                    Label { text: attachmentName; color: Theme.secondaryText; font.pixelSize: 12; elide: Text.ElideMiddle; Layout.maximumWidth: 260 }
                }
                // The prompt is being read: nothing has been generated yet.
                RowLayout {
                    visible: content.length === 0 && isStreaming && !chat.isInThinkPhase
                    spacing: 8
                    WaitingDots {}
                    Label {
                        objectName: "promptReadingProgress"
                        visible: chat.prefillProgress >= 0 && chat.prefillProgress < 1
                        text: "Reading prompt " + Math.trunc(chat.prefillProgress * 100) + "%"
                        color: Theme.secondaryText
                        font.pixelSize: 12
                    }
                }
                MessageView {
                    id: body
                    visible: content.length > 0
                    Layout.fillWidth: true
                    text: content
                    streaming: isStreaming && !row.isUser
                    userStyle: row.isUser
                    messageID: row.rowID
                }
            }
        }

        CopyButton {
            visible: row.isUser && content.length > 0
            Layout.alignment: Qt.AlignRight
            Layout.rightMargin: 6
            copyText: content
        }

        // While the answer streams: its speed so far.
        Label {
            objectName: "liveSpeed"
            visible: !row.isUser && isStreaming && chat.liveTokensPerSecond >= 0
            text: chat.liveTokensPerSecond.toFixed(1) + " tok/s"
            color: Theme.subtitleGray
            font.pixelSize: 11
        }

        RowLayout {
            visible: !row.isUser && !isStreaming
            spacing: 10
            Label {
                objectName: "interruptedNote"
                visible: interrupted
                text: "Interrupted: Brindle closed before this answer was finished"
                color: Theme.secondaryText
                font.pixelSize: 11
                font.italic: true
            }
            CopyButton { copyText: content }
            Label {
                visible: canRegenerate
                text: "Regenerate"
                color: chat.isStreaming || chat.isPreparing ? Theme.tertiaryText : Theme.brandGreen
                font.pixelSize: 11
                MouseArea {
                    anchors.fill: parent
                    enabled: !chat.isStreaming && !chat.isPreparing
                    cursorShape: Qt.PointingHandCursor
                    onClicked: chat.regenerate(index)
                }
            }
            Label {
                visible: tokensPerSecond >= 0
                text: tokensPerSecond.toFixed(1) + " tok/s"
                color: Theme.subtitleGray
                font.pixelSize: 11
            }
            Label {
                visible: modelName.length > 0
                objectName: "responseModelName"
                text: modelName
                color: Theme.subtitleGray
                font.pixelSize: 11
            }
        }
    }
}

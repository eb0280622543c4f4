import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects

// The composer: status rows, the card with the draft field and the send/stop button, and the
// privacy caption.
Item {
    id: composer
    implicitHeight: column.implicitHeight + 18

    readonly property bool draftHasContent: chat.hasContent(draft.text)
    // Where the download and error rows begin, when there are any.
    readonly property bool hasStatusRows: statusRows.height > 0
    readonly property real statusRowsTop: column.y + statusRows.y
    // While the model loads a message may be sent: it waits for the model (one at a time).
    readonly property bool canSend: (draftHasContent || chat.hasPendingAttachment) && !chat.isStreaming
                                    && !(chat.isPreparing && chat.queuedNotice !== "") && chat.selectedModelID !== ""

    // False while a page covers the chat: the keyboard stays where the user has it on the page.
    property bool canTakeFocus: true
    function takeFocus() { if (canTakeFocus) draft.forceActiveFocus() }
    function setDraft(text) { draft.text = text; draft.forceActiveFocus() }

    // Another chat on screen starts with an empty draft, a new chat too; only the switch to the
    // conversation that a waiting message has just started from this draft's chat keeps it.
    property string conversationID: chat.selectedConversationID
    property string startedConversationID: ""
    onConversationIDChanged: {
        const started = startedConversationID
        startedConversationID = ""
        if (started === "" || conversationID !== started) draft.text = ""
        takeFocus()
    }

    // Sends the draft exactly as typed (the controller trims it); while the model loads it waits
    // for the model. A message that is not taken stays in the draft, and the banner says why.
    function submit() {
        if (!draftHasContent && !chat.hasPendingAttachment) return
        // While an answer is written the draft stays, and the composer says what to do.
        if (chat.isStreaming) { enterWhileStreaming = true; return }
        if (chat.send(draft.text)) draft.text = ""
    }
    property bool enterWhileStreaming: false
    readonly property bool streaming: chat.isStreaming
    onStreamingChanged: if (!streaming) enterWhileStreaming = false
    // A message that waited for the model and was not sent comes back, ahead of what was typed since.
    Connections {
        target: chat
        function onConversationStarted(id) { composer.startedConversationID = id }
        function onDraftReturned(text) {
            draft.text = draft.text.length > 0 ? text + "\n" + draft.text : text
            composer.takeFocus()
        }
    }
    // The button closes the attach panel first (a click reaches it only from the keyboard while
    // the panel is open: the window's click-catcher takes the mouse's).
    function sendOrStop() {
        if (shell.dropdownOpen === "attach") shell.closeDropdown()
        if (chat.isStreaming) chat.stop(); else submit()
    }

    ColumnLayout {
        id: column
        width: Math.min(parent.width - 64, 720)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 6
        spacing: 8

        StatusRows { id: statusRows; Layout.fillWidth: true; onKeyboardToComposer: composer.takeFocus() }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: cardColumn.implicitHeight
            radius: 24
            color: Theme.fieldFill
            border.color: Theme.cardStroke

            ColumnLayout {
                id: cardColumn
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 0

                // The pending image (a thumbnail) and file (a chip), each removable, and the files
                // still being read.
                RowLayout {
                    objectName: "pendingAttachmentStrip"
                    visible: chat.hasPendingAttachment || chat.attachmentsReading !== ""
                    Layout.leftMargin: 14
                    Layout.rightMargin: 14
                    Layout.topMargin: 8
                    spacing: 10
                    // A white cross on a filled circle of the secondary colour, without a bezel.
                    component ClearButton: ToolButton {
                        FocusRing {}
                        implicitWidth: 18
                        implicitHeight: 18
                        padding: 2
                        ToolTip.visible: hovered
                        ToolTip.text: "Remove"
                        Accessible.name: "Remove"
                        background: null
                        contentItem: Glyph {
                            name: "xmarkCircleFill"
                            color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.85)
                        }
                    }
                    Item {
                        objectName: "composerImageThumbnail"
                        visible: chat.hasPendingImagePreview
                        implicitWidth: 44
                        implicitHeight: 44
                        Image {
                            id: pendingThumbnail
                            anchors.fill: parent
                            source: chat.hasPendingImagePreview ? chat.pendingImageSource : ""
                            sourceSize: Qt.size(88, 88)
                            fillMode: Image.PreserveAspectCrop
                            clip: true
                            // Rounded like its frame where a GPU renderer draws the mask.
                            layer.enabled: chat.hasPendingImagePreview && GraphicsInfo.api !== GraphicsInfo.Software
                            layer.effect: OpacityMask {
                                maskSource: Rectangle {
                                    width: pendingThumbnail.width
                                    height: pendingThumbnail.height
                                    radius: 8
                                }
                            }
                        }
                        RoundedCorners { anchors.fill: parent; radius: 8; color: Theme.fieldFill }
                        Rectangle { anchors.fill: parent; radius: 8; color: "transparent"; border.color: Theme.cardStroke }
                        ClearButton {
                            objectName: "composerImageClear"
                            x: parent.width - width + 6
                            y: -6
                            onClicked: chat.clearPendingImage()
                        }
                    }
                    component Chip: Rectangle {
                        property alias glyph: chipGlyph.name
                        property alias text: chipLabel.plainText
                        default property alias extra: chipRow.data
                        implicitWidth: chipRow.implicitWidth + 16
                        implicitHeight: 30
                        radius: 15
                        color: Theme.fieldFill
                        border.color: Theme.cardStroke
                        RowLayout {
                            id: chipRow
                            anchors.verticalCenter: parent.verticalCenter
                            x: 10
                            spacing: 6
                            Glyph { id: chipGlyph; color: Theme.iconBlue; implicitWidth: 14; implicitHeight: 14 }
                            EmojiLabel {
                                id: chipLabel
                                Layout.maximumWidth: 240
                                room: 240
                                elide: Text.ElideRight
                                font.pointSize: 9.375 // 12.5 pixels
                                color: Theme.primaryText
                            }
                        }
                    }
                    // An image that cannot be previewed still shows, as a chip.
                    Chip {
                        objectName: "composerImageFallbackChip"
                        visible: chat.hasPendingImage && !chat.hasPendingImagePreview
                        glyph: "photo"
                        text: "Image"
                        ClearButton { objectName: "composerImageFallbackClear"; onClicked: chat.clearPendingImage() }
                    }
                    Chip {
                        objectName: "composerAttachmentChip"
                        visible: chat.pendingFileName !== ""
                        glyph: "doc"
                        text: chat.pendingFileName
                        ClearButton { objectName: "composerFileClear"; onClicked: chat.clearPendingFile() }
                    }
                    Chip {
                        objectName: "composerReadingChip"
                        visible: chat.attachmentsReading !== ""
                        glyph: "hourglass"
                        text: "Reading " + chat.attachmentsReading + "…"
                    }
                }
                EmojiLabel {
                    objectName: "pendingFileNotice"
                    visible: chat.pendingFileNotice !== ""
                    plainText: chat.pendingFileNotice
                    Layout.fillWidth: true
                    Layout.leftMargin: 14
                    Layout.rightMargin: 14
                    Layout.topMargin: 6
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }

                // Before sending: a message longer than the selected model takes in says so.
                Label {
                    objectName: "contextNotice"
                    text: (chat.pendingFileName, chat.selectedModelID, chat.contextNotice(draft.text))
                    visible: text !== ""
                    Layout.fillWidth: true
                    Layout.leftMargin: 14
                    Layout.rightMargin: 14
                    Layout.topMargin: 6
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }

                DraftField {
                    id: draft
                    Layout.fillWidth: true
                    Layout.leftMargin: 14
                    Layout.rightMargin: 14
                    Layout.topMargin: 12
                    isLoadingModel: chat.isPreparing
                    onSubmitted: composer.submit()
                }
                // Tab in a draft with text types a tab: the key that moves on is said there.
                Label {
                    objectName: "draftKeyHint"
                    visible: draft.tabTyped
                    text: "Tab typed a tab. Ctrl+Tab moves on to the next control."
                    Layout.fillWidth: true
                    Layout.leftMargin: 19
                    Layout.rightMargin: 14
                    Layout.topMargin: 4
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }

                Label {
                    objectName: "streamingKeyHint"
                    visible: composer.enterWhileStreaming && chat.isStreaming
                    text: "The answer is still being written: press Enter again when it ends, or Esc to stop it now."
                    Layout.fillWidth: true
                    Layout.leftMargin: 19
                    Layout.rightMargin: 14
                    Layout.topMargin: 4
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }

                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 10
                    Layout.rightMargin: 10
                    Layout.bottomMargin: 8
                    spacing: 8
                    RoundButton {
                        id: attachButton
                        FocusRing {}
                        objectName: "composerAttachButton"
                        focusPolicy: Qt.TabFocus // a click leaves the keyboard in the draft
                        implicitWidth: 28
                        implicitHeight: 28
                        ToolTip.visible: hovered && shell.dropdownOpen !== "attach"
                        ToolTip.text: "Attach"
                        Accessible.name: "Attach"
                        // A plus, on a filled circle under the pointer and while its panel is open.
                        background: Rectangle {
                            objectName: "composerAttachFill"
                            radius: 14
                            color: Theme.composerButtonFill
                            opacity: attachButton.hovered || shell.dropdownOpen === "attach" ? 1 : 0
                        }
                        contentItem: Glyph { objectName: "composerAttachGlyph"; name: "plus"; color: Theme.secondaryText; lineWidth: 1.6 }
                        HoverHandler { cursorShape: Qt.PointingHandCursor; enabled: attachButton.enabled }
                        function reportAnchor() {
                            const root = attachButton.Window.window ? attachButton.Window.window.contentItem : null
                            if (!root) return
                            const p = attachButton.mapToItem(root, 0, 0)
                            shell.setAnchor("attach", p.x, p.y, attachButton.width, attachButton.height)
                        }
                        onClicked: { reportAnchor(); shell.toggleDropdown("attach") }
                    }
                    Item { Layout.fillWidth: true }
                    RoundButton {
                        id: sendButton
                        FocusRing {}
                        objectName: "composerSendButton"
                        implicitWidth: 28
                        implicitHeight: 28
                        enabled: chat.isStreaming || composer.canSend
                        ToolTip.visible: hovered
                        ToolTip.text: chat.isStreaming ? "Stop generating"
                                      : (chat.selectedModelID === "" ? "Choose a model first"
                                      : (!chat.isPreparing ? "Send"
                                      : (chat.queuedNotice !== "" ? "Wait until the model finishes loading" : "Send when the model has loaded")))
                        Accessible.name: chat.isStreaming ? "Stop generating" : "Send"
                        Accessible.description: ToolTip.text !== Accessible.name ? ToolTip.text : ""
                        background: Rectangle {
                            objectName: "composerSendFill"
                            radius: 14
                            color: (chat.isStreaming || composer.canSend) ? Theme.sendGreen : Theme.composerButtonFill
                        }
                        contentItem: Glyph {
                            name: chat.isStreaming ? "stop" : "arrowUp"
                            color: (chat.isStreaming || composer.canSend) ? "white" : Theme.secondaryText
                        }
                        // The draft keeps the keyboard: after Send or Stop the next message is typed at once.
                        onClicked: { composer.sendOrStop(); composer.takeFocus() }
                        HoverHandler { cursorShape: Qt.PointingHandCursor; enabled: sendButton.enabled }
                    }
                }
            }
        }

        Label {
            objectName: "composerPrivacyCaption"
            Layout.alignment: Qt.AlignHCenter
            text: "Runs 100% on-device • Private & offline"
            font.pixelSize: 11
            color: Theme.subtitleGray
        }
    }
}

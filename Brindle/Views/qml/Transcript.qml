import QtQuick
import QtQuick.Controls
import Brindle 1.0

// The scrolling transcript. It follows a streamed reply while the view is near the end, stops as
// soon as the user scrolls away and resumes when the user comes back to the end (the rules live
// in the pinner); a conversation opens at its first message.
Item {
    id: transcript

    readonly property alias atBottom: pinner.atBottom
    readonly property alias userPausedAutoScroll: pinner.userPausedAutoScroll
    property alias list: list
    // The jump control, pressed from the keyboard, hides itself: the draft takes the keyboard.
    signal keyboardToComposer()

    TranscriptPinner {
        id: pinner
        objectName: "transcriptPinner"
        streamingHere: chat.isStreamingHere
    }

    // The geometry as the pinner sees it: offset from the top of the content, the visible height
    // and the whole content with its margins.
    function offset() { return list.contentY - list.originY + list.topMargin }
    function total() { return list.contentHeight + list.topMargin + list.bottomMargin }
    function scrollToEnd() {
        if (jump.running) return // the jump control's scroll is on its way there
        list.positionViewAtEnd()
        settle.restart() // rows measure themselves after layout: place the end once more
    }
    function geometry() {
        if (pinner.geometryChanged(offset(), list.height, total()) && !opening && !jump.running && !heldAtStart)
            scrollToEnd()
    }
    function phase(p) {
        if (p !== TranscriptPinner.Idle) {
            settle.stop() // the user's hand wins over a pending placement
            jump.stop()
            heldAtStart = false
        }
        pinner.phaseChanged(p, offset(), list.height, total())
    }
    // The jump control's scroll to the end, animated (the end is placed once more when it is over:
    // the reply may have grown meanwhile).
    NumberAnimation {
        id: jump
        target: list
        property: "contentY"
        duration: 350
        easing.type: Easing.InOutQuad
        onFinished: transcript.scrollToEnd()
    }
    function animateToEnd() {
        const from = list.contentY
        list.positionViewAtEnd()
        const to = list.contentY
        list.contentY = from
        jump.from = from
        jump.to = to
        jump.restart()
    }
    // Not a Timer: a running Timer makes the window draw frames until it fires.
    QuietTimer {
        id: settle
        interval: 30
        onTriggered: if (!pinner.userIsScrolling && !transcript.heldAtStart) { list.positionViewAtEnd(); transcript.geometry() }
    }

    ListView {
        id: list
        objectName: "transcriptScrollView"
        Accessible.role: Accessible.List
        Accessible.name: "Conversation"
        anchors.fill: parent
        clip: true
        spacing: 24
        topMargin: 24
        model: chat.transcript
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        delegate: MessageRow {
            width: ListView.view.width
            onAnswered: (words) => answerNotice.say(sender + ": " + words)
        }
        // Rows come and go with a fade, and the rows below move to their places (0.25 s, ease-out).
        add: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 250; easing.type: Easing.OutQuad } }
        remove: Transition { NumberAnimation { property: "opacity"; to: 0; duration: 250; easing.type: Easing.OutQuad } }
        displaced: Transition { NumberAnimation { property: "y"; duration: 250; easing.type: Easing.OutQuad } }
        onContentYChanged: transcript.geometry()
        onContentHeightChanged: transcript.geometry()
        // The end is the view's anchor: made shorter or taller (a file put in the composer, the
        // window resized), a view that showed the end still shows it.
        onHeightChanged: {
            const wasAtBottom = pinner.atBottom
            transcript.geometry()
            if (wasAtBottom && !transcript.opening && !transcript.heldAtStart && !pinner.userIsScrolling)
                transcript.scrollToEnd()
        }
        onDraggingChanged: transcript.phase(dragging ? TranscriptPinner.Tracking : TranscriptPinner.Decelerating)
        onFlickingChanged: if (flicking && !dragging) transcript.phase(TranscriptPinner.Decelerating)
        onMovementStarted: transcript.phase(TranscriptPinner.Interacting)
        onMovementEnded: transcript.phase(TranscriptPinner.Idle)
        onCountChanged: {
            if (transcript.opening) return
            if (transcript.awaitingRows && count > 0) {
                transcript.opening = true
                Qt.callLater(transcript.open)
                return
            }
            transcript.heldAtStart = false
            if (pinner.messagesChanged()) Qt.callLater(transcript.scrollToEnd)
        }
    }

    // A wheel turn is the user scrolling too (the list reports no movement for it): it is seen
    // here on its way to the list, and the scroll counts as over shortly after the last turn. A
    // notch moves the list at once; a touchpad's scroll goes on to it.
    NotchWheel {
        objectName: "transcriptWheel"
        flickable: list
        onStepped: { transcript.phase(TranscriptPinner.Interacting); wheelIdle.restart(); transcript.geometry() }
        onPassed: { transcript.phase(TranscriptPinner.Interacting); wheelIdle.restart() }
    }
    Timer { id: wheelIdle; interval: 250; onTriggered: transcript.phase(TranscriptPinner.Idle) }
    // Tab onto a message's control out of sight scrolls to it, as the user's own scroll does.
    FocusFollow {
        flickable: list
        onAboutToMove: transcript.phase(TranscriptPinner.Interacting)
        onMoved: { wheelIdle.restart(); transcript.geometry() }
    }

    // The streamed text grew: its row is laid out at once and the end placed, so that the frame
    // that shows the text is the only one (no row moves while it is prepared, nothing is placed again).
    function followStream() {
        if (jump.running) return
        const row = list.itemAtIndex(list.count - 1)
        if (row) MessageTextLayout.settle(row)
        list.forceLayout()
        list.positionViewAtEnd()
    }
    property int revision: chat.transcriptRevision
    onRevisionChanged: {
        heldAtStart = false
        if (pinner.streamedTextChanged()) Qt.callLater(transcript.followStream)
    }
    property string streamingMessage: chat.streamingMessageID
    onStreamingMessageChanged: pinner.streamingMessageChanged()
    property string conversation: chat.selectedConversationID
    onConversationChanged: pinner.reset()
    // A conversation shown, first or in place of another, opens at its first message (an empty one
    // at its end), one whose answer is being written too: its next streamed text takes the view
    // to the end. Until it is placed, its rows arriving are not a reason to follow the end; nor,
    // once it is, are its rows measuring themselves (`heldAtStart`), until streamed text, a
    // message, the user or the jump control moves it on. A conversation shown empty opens when its
    // first message arrives (`awaitingRows`).
    property bool opening: true
    property bool heldAtStart: false
    property bool awaitingRows: false
    Component.onCompleted: Qt.callLater(transcript.open)
    function open() {
        opening = false
        settle.stop()
        awaitingRows = list.count === 0
        if (list.count === 0) {
            scrollToEnd()
        } else {
            heldAtStart = true
            list.positionViewAtBeginning()
        }
    }
    Connections {
        target: chat.transcript
        function onModelAboutToBeReset() { transcript.opening = true }
        function onModelReset() {
            pinner.reset()
            transcript.opening = true
            Qt.callLater(transcript.open)
        }
    }

    // What a screen reader says by itself as an answer ends: a notification that shows for a moment
    // with the answer's words (a reader says a notification as it shows, wherever the keyboard is).
    // It draws nothing, and is there only while a reader is (the answers tell it only then).
    Item {
        id: answerNotice
        objectName: "answerNotice"
        width: 1
        height: 1
        visible: false
        Accessible.role: Accessible.Notification
        Accessible.name: ""
        function say(words) {
            visible = false
            Accessible.name = words
            visible = true
            noticeShown.restart()
        }
        QuietTimer {
            id: noticeShown
            interval: 1500
            onTriggered: answerNotice.visible = false
        }
    }

    // Jump to the end: only while the view is away from it, centred 10 points above the bottom edge.
    RoundButton {
        FocusRing {}
        objectName: "jumpToEndButton"
        Accessible.name: "Scroll to the end"
        focusPolicy: Qt.TabFocus // a click leaves the keyboard in the draft
        visible: !pinner.atBottom && !jump.running
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 10
        width: 28
        height: 28
        background: Rectangle { radius: 14; color: Theme.fieldFill; border.color: Theme.cardStroke }
        contentItem: Glyph { name: "arrowDown"; color: Theme.secondaryText }
        onClicked: {
            if (activeFocus) transcript.keyboardToComposer() // it is about to hide
            pinner.jumpToEnd()
            transcript.heldAtStart = false
            settle.stop()
            transcript.animateToEnd()
        }
        // A screen reader's press: the button's own handling of it did not reach onClicked.
        Accessible.onPressAction: clicked()
    }
}

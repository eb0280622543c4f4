import QtQuick
import QtQuick.Controls

// The scrolling transcript. It follows a streamed reply while the view is near the end, stops as
// soon as the user scrolls away and resumes when the user comes back to the end.
Item {
    id: transcript

    property bool atBottom: true
    property bool userPausedAutoScroll: false

    function updateAtBottom() {
        atBottom = list.contentHeight <= list.height || list.contentY + list.height >= list.contentHeight - 60
        if (atBottom && !list.moving) userPausedAutoScroll = false
    }
    function follow() {
        if (userPausedAutoScroll) return
        list.positionViewAtEnd()
        settle.restart() // rows measure themselves after layout: place the end once more
    }
    Timer { id: settle; interval: 30; onTriggered: { list.positionViewAtEnd(); transcript.updateAtBottom() } }

    ListView {
        id: list
        objectName: "transcriptScrollView"
        anchors.fill: parent
        clip: true
        spacing: 18
        topMargin: 12
        bottomMargin: 12
        model: chat.transcript
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        delegate: MessageRow {
            width: ListView.view.width
        }
        onContentYChanged: transcript.updateAtBottom()
        onContentHeightChanged: { transcript.updateAtBottom(); transcript.follow() }
        onMovementStarted: transcript.userPausedAutoScroll = true
        onMovementEnded: transcript.updateAtBottom()
        onCountChanged: Qt.callLater(transcript.follow)
    }

    Connections {
        target: chat
        function onChanged() { Qt.callLater(transcript.follow) }
    }
    Connections {
        target: chat.transcript
        function onModelReset() { transcript.userPausedAutoScroll = false; Qt.callLater(transcript.follow) }
    }

    RoundButton {
        visible: !transcript.atBottom
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        width: 32
        height: 32
        background: Rectangle { radius: 16; color: Theme.fieldFill; border.color: Theme.cardStroke }
        contentItem: Glyph { name: "arrowDown"; color: Theme.secondaryText }
        onClicked: { transcript.userPausedAutoScroll = false; list.positionViewAtEnd() }
    }
}

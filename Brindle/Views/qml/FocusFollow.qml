import QtQuick

// Keeps the control that has the keyboard's focus in sight: Tab onto one below the fold (or above
// it, with Shift+Tab) and `flickable` scrolls just far enough to show it whole.
Item {
    id: follow
    property Flickable flickable
    // Room kept between the control and the view's edge.
    property real margin: 12
    // Around a move it makes (a view that follows its own end takes it as the user's scroll).
    signal aboutToMove()
    signal moved()

    visible: false

    function reveal(item) {
        if (!item || !flickable) return
        const content = flickable.contentItem
        let p = item.parent
        while (p && p !== content) p = p.parent
        if (!p) return
        const top = item.mapToItem(content, 0, 0).y - margin
        const bottom = top + item.height + 2 * margin
        const first = flickable.originY - flickable.topMargin
        const last = Math.max(first, flickable.originY + flickable.contentHeight + flickable.bottomMargin - flickable.height)
        let y = flickable.contentY
        if (top < y) y = Math.max(first, top)
        else if (bottom > y + flickable.height) y = Math.min(last, bottom - flickable.height)
        if (y === flickable.contentY) return
        aboutToMove()
        flickable.contentY = y
        moved()
    }

    Connections {
        target: follow.Window.window
        function onActiveFocusItemChanged() { follow.reveal(follow.Window.activeFocusItem) }
    }
}

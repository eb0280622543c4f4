import QtQuick

// Keeps the control that has the keyboard's focus in sight: Tab onto one below the fold (or above
// it, with Shift+Tab) and `flickable` scrolls just far enough to show it whole.
Item {
    id: follow
    property Flickable flickable
    // Room kept between the control and the view's edge.
    property real margin: 12

    visible: false

    function reveal(item) {
        if (!item || !flickable) return
        const content = flickable.contentItem
        let p = item.parent
        while (p && p !== content) p = p.parent
        if (!p) return
        const top = item.mapToItem(content, 0, 0).y - margin
        const bottom = top + item.height + 2 * margin
        const last = Math.max(0, flickable.contentHeight - flickable.height)
        if (top < flickable.contentY) flickable.contentY = Math.max(0, top)
        else if (bottom > flickable.contentY + flickable.height) flickable.contentY = Math.min(last, bottom - flickable.height)
    }

    Connections {
        target: follow.Window.window
        function onActiveFocusItemChanged() { follow.reveal(follow.Window.activeFocusItem) }
    }
}

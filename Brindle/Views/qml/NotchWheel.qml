import QtQuick

// A mouse wheel's notch moves `flickable` by the desktop's wheel lines at once, as in other
// Linux apps, without the flick that Qt Quick would animate for it. A touchpad's scrolling
// (pixel deltas) and sideways turns go on to the flickable, which keeps its kinetic feel. Lies over
// the flickable; presses and hovers pass through.
MouseArea {
    id: wheelArea
    property Flickable flickable
    // Points a line of the wheel moves.
    property real lineHeight: 20
    // A notch moved the view (the transcript counts it as the user scrolling).
    signal stepped()
    // A wheel event that went on to the flickable.
    signal passed()

    parent: flickable
    anchors.fill: parent
    z: 1
    acceptedButtons: Qt.NoButton

    function isNotch(wheel) {
        return wheel.pixelDelta.x === 0 && wheel.pixelDelta.y === 0 && wheel.angleDelta.y !== 0 &&
               wheel.angleDelta.x === 0
    }

    onWheel: (wheel) => {
        if (!flickable || !isNotch(wheel) || (wheel.modifiers & Qt.ControlModifier)) {
            wheel.accepted = false
            passed()
            return
        }
        const step = wheel.angleDelta.y / 120 * Qt.styleHints.wheelScrollLines * lineHeight
        const top = flickable.originY - flickable.topMargin
        const bottom = Math.max(top, flickable.originY + flickable.contentHeight + flickable.bottomMargin - flickable.height)
        const target = Math.max(top, Math.min(bottom, flickable.contentY - step))
        flickable.cancelFlick()
        if (target !== flickable.contentY) flickable.contentY = target
        wheel.accepted = true
        stepped()
    }
}

import QtQuick
import QtQuick.Controls

// A progress bar in the theme's colours: `tint` (green) filling a track of the card colour, in
// both appearances. (The style's own bar fills with its palette's dark shade, which in the dark
// appearance is darker than its track: an empty bar there looked full.) Indeterminate, a third
// of the track sweeps across it.
ProgressBar {
    id: bar
    property color tint: Theme.brandGreen
    background: Rectangle {
        implicitWidth: 220
        implicitHeight: 6
        radius: 3
        color: Theme.cardFill
        border.color: Theme.cardStroke
    }
    contentItem: Item {
        implicitWidth: 220
        implicitHeight: 6
        clip: bar.indeterminate
        Rectangle {
            id: fill
            width: bar.indeterminate ? parent.width / 3 : bar.visualPosition * parent.width
            height: parent.height
            radius: 3
            color: bar.tint
            XAnimator on x {
                running: bar.indeterminate && bar.visible
                from: -fill.width
                to: bar.availableWidth
                duration: 1200
                loops: Animation.Infinite
            }
            Binding on x { when: !bar.indeterminate; value: 0 }
        }
    }
}

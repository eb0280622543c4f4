import QtQuick
import QtQuick.Controls

// A progress bar in the theme's colours: green filling a track of the card colour, in both
// appearances. (The style's own bar fills with its palette's dark shade, which in the dark
// appearance is darker than its track: an empty bar there looked full.)
ProgressBar {
    id: bar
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
        Rectangle {
            width: bar.visualPosition * parent.width
            height: parent.height
            radius: 3
            color: Theme.brandGreen
        }
    }
}

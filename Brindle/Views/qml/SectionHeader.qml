import QtQuick
import QtQuick.Controls

// The caption line above a group of rows.
Label {
    property string title
    text: title
    font.pixelSize: Theme.sectionLabelSize
    font.weight: Font.DemiBold
    color: Theme.secondaryText
    elide: Text.ElideRight
}

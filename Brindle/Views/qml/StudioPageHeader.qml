import QtQuick
import QtQuick.Controls

// The title line at the top of a page.
Item {
    property string title
    implicitHeight: label.implicitHeight + 28
    Label {
        id: label
        anchors.fill: parent
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        anchors.topMargin: 16
        anchors.bottomMargin: 12
        horizontalAlignment: Text.AlignHCenter
        text: parent.title
        font.pixelSize: Theme.pageTitleSize
        font.bold: true
        color: Theme.primaryText
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The settings page's note that a newer Brindle is offered, with the button that gets it.
Rectangle {
    objectName: "updateBanner"
    implicitHeight: row.implicitHeight + 20
    radius: 12
    color: Theme.statusGreenBackground
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 12
        Glyph { name: "download"; color: Theme.brandGreen; implicitWidth: 16; implicitHeight: 16 }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                objectName: "updateBannerTitle"
                text: "Brindle " + updates.availableVersion + " is available"
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Theme.primaryText
            }
            Label {
                text: "You\u2019re on " + updates.currentVersion + "."
                font.pixelSize: 13
                color: Theme.subtitleGray
            }
        }
        Button {
            id: updateNow
            FocusRing {}
            objectName: "updateNowButton"
            text: "Update Now"
            onClicked: updates.checkForUpdates()
            contentItem: Label {
                text: updateNow.text
                color: Theme.textOnBrandGreen
                font.pixelSize: 13
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitWidth: 104
                implicitHeight: 30
                radius: 7
                color: updateNow.down ? Qt.darker(Theme.brandGreen, 1.15) : Theme.brandGreen
            }
        }
    }
}

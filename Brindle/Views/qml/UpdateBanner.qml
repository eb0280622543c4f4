import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The settings page's note that a newer Brindle is offered, with the button that gets it: a strip
// across the page under its title, ruled off from the sections below it.
Rectangle {
    id: banner
    objectName: "updateBanner"
    implicitHeight: row.implicitHeight + 24
    color: Qt.rgba(Theme.brandGreen.r, Theme.brandGreen.g, Theme.brandGreen.b, 0.1)
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 12
        Glyph { objectName: "updateBannerSymbol"; name: "download"; color: Theme.brandGreen; implicitWidth: 20; implicitHeight: 20 }
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            // The flexible space before the button is never narrower than 12 px.
            Layout.rightMargin: 12
            Label {
                objectName: "updateBannerTitle"
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: "Brindle " + updates.availableVersion + " is available"
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: Theme.primaryText
            }
            Label {
                objectName: "updateBannerSubtitle"
                Layout.fillWidth: true
                elide: Text.ElideRight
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
    Rectangle {
        objectName: "updateBannerRule"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Theme.cardStroke
    }
}

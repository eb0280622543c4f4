import QtQuick
import QtQuick.Controls

// What a check or download the user asked for came to: up to date, a newer version to download,
// a downloaded and checked release, or why it failed.
Dialog {
    id: dialog
    objectName: "updateDialog"
    property bool offersDownload: false
    property alias text: body.text
    modal: true
    anchors.centerIn: parent
    width: Math.min(400, parent ? parent.width - 40 : 400)
    contentItem: Label {
        id: body
        objectName: "updateDialogText"
        wrapMode: Text.Wrap
    }
    // (Declared in the order a GTK desktop lays them out: Tab takes them in this order.)
    footer: DialogButtonBox {
        Button {
            text: dialog.offersDownload ? "Later" : "OK"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            visible: dialog.offersDownload
            text: "Download"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
    onAccepted: if (offersDownload) updates.downloadUpdate()
    ReturnKeys { alert: dialog; onDefaultAction: dialog.offersDownload ? dialog.accept() : dialog.reject() }
    Connections {
        target: updates
        function onMessage(title, text, offersDownload) {
            dialog.title = title
            dialog.text = text
            dialog.offersDownload = offersDownload
            dialog.open()
        }
    }
}

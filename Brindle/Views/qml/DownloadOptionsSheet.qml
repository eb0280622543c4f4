import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Dialogs

// How a model is installed: the standard MLX download or its SSD-streamed form, with the
// runtime settings, the install status and progress, and an existing .tarnel folder. Closing it
// never stops a download or install.
Popup {
    id: sheet
    objectName: "downloadOptionsSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // The sheet holds the keyboard while it is up: Tab goes round its own controls.
    focus: true
    width: 540
    height: Math.min(parent ? parent.height - 40 : 720, s.showsSSD ? 720 : 470)
    padding: 0
    readonly property var s: models.sheet
    readonly property bool ssd: s.mode === "ssdStreamed"
    property string registrationError: ""
    onClosed: models.closeSheet()
    background: Rectangle { radius: 12; color: Theme.detailBackground; border.color: Theme.cardStroke }

    component ModeCard: AbstractButton {
        id: card
        FocusRing {}
        property string mode
        property string title
        property string subtitle
        property var badges: []
        property string symbol
        property color tint
        readonly property bool selected: sheet.s.mode === mode
        // Which of the two ways is chosen, for a screen reader and automated checks.
        Accessible.name: card.title
        Accessible.description: card.selected ? "Selected" : "Not selected"
        Layout.fillWidth: true
        implicitHeight: cardRow.implicitHeight + 28
        background: Rectangle { radius: 12; color: Theme.cardFill; border.color: card.selected ? card.tint : Theme.cardStroke; border.width: 1 }
        contentItem: Item {
            RowLayout {
                id: cardRow
                anchors.fill: parent
                anchors.margins: 14
                spacing: 14
                Rectangle {
                    implicitWidth: 44
                    implicitHeight: 44
                    radius: 22
                    color: card.tint
                    Glyph { anchors.centerIn: parent; width: 20; height: 20; name: card.symbol; color: "white" }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 5
                    Label { text: card.title; font.pixelSize: Theme.rowTitleSize; font.weight: Font.DemiBold; color: Theme.primaryText }
                    Label { Layout.fillWidth: true; text: card.subtitle; wrapMode: Text.Wrap; font.pixelSize: 13; color: Theme.subtitleGray }
                    Row {
                        spacing: 6
                        Repeater { model: card.badges; CapsuleBadge { text: modelData; tint: card.tint } }
                    }
                }
                Item {
                    implicitWidth: 18
                    implicitHeight: 18
                    Glyph { objectName: card.objectName + ".mark"; anchors.fill: parent; visible: card.selected; name: "checkmark"; color: card.tint }
                    Rectangle {
                        visible: !card.selected
                        anchors.fill: parent
                        anchors.margins: 1
                        radius: width / 2
                        color: "transparent"
                        border.width: 1.5
                        border.color: Theme.secondaryText
                    }
                }
            }
        }
        onClicked: models.selectSheetMode(mode)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Label { text: sheet.s.title || ""; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText; Layout.margins: 14 }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.cardStroke }
        FocusFollow { flickable: body.contentItem }
        ScrollView {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            ColumnLayout {
                width: body.availableWidth - 36
                x: 18
                spacing: 14
                Item { implicitHeight: 4 }
                // The hero: the mode's icon, the model's name and what the modes mean, 8 px apart.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.maximumWidth: Infinity // the whole column's width, its text centred in it
                    Layout.bottomMargin: 2
                    spacing: 8
                    Rectangle {
                        objectName: "downloadHeroIcon"
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 48; implicitHeight: 48; radius: 24
                        color: sheet.ssd ? Theme.iconBlue : Theme.brandGreen
                        Glyph { anchors.centerIn: parent; width: 22; height: 22; name: sheet.ssd ? "drive" : "download"; color: "white" }
                    }
                    Label {
                        objectName: "downloadHeroName"
                        Layout.alignment: Qt.AlignHCenter
                        text: sheet.s.displayName || ""
                        font.pixelSize: 21
                        font.bold: true
                        color: Theme.primaryText
                    }
                    Label {
                        objectName: "downloadHeroText"
                        Layout.fillWidth: true
                        Layout.maximumWidth: 430
                        Layout.alignment: Qt.AlignHCenter
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: Theme.subtitleGray
                        text: sheet.s.hero || ""
                    }
                }
                ModeCard {
                    visible: sheet.s.showsMLX === true
                    mode: "mlx"
                    objectName: "downloadMode.mlx"
                    title: "In Memory"
                    subtitle: "Downloads the hub checkpoint and loads it into memory. Best default when memory is available."
                    badges: ["Default", "In memory", sheet.s.quantLabel || ""].filter(b => b !== "")
                    symbol: "download"
                    tint: Theme.brandGreen
                }
                ModeCard {
                    visible: sheet.s.showsSSD === true
                    mode: "ssdStreamed"
                    objectName: "downloadMode.ssd"
                    title: "SSD-Streamed"
                    subtitle: "Keeps the shared core and KV cache in memory, then reads routed experts from SSD."
                    badges: ["Opt in", "Low memory", "MoE only"]
                    symbol: "drive"
                    tint: Theme.iconBlue
                }
                StreamedRuntimeCard { visible: sheet.ssd; Layout.fillWidth: true }
                StudioCard {
                    objectName: "streamedStatus"
                    visible: sheet.ssd && sheet.s.hasStreamedForm === true
                    Layout.fillWidth: true
                    stroke: sheet.s.statusBorder === "orange" ? Qt.rgba(Theme.iconOrange.r, Theme.iconOrange.g, Theme.iconOrange.b, 0.45)
                          : sheet.s.statusBorder === "green" ? Qt.rgba(Theme.brandGreen.r, Theme.brandGreen.g, Theme.brandGreen.b, 0.45)
                          : Theme.cardStroke
                    ColumnLayout {
                        width: parent.width
                        spacing: 10
                        RowLayout {
                            spacing: 6
                            readonly property color colour: sheet.s.statusColour === "orange" ? Theme.iconOrange
                                                          : sheet.s.statusColour === "green" ? Theme.brandGreen : Theme.primaryText
                            Glyph {
                                objectName: "streamedStatusIcon"
                                implicitWidth: 15; implicitHeight: 15
                                name: ({ warning: "warning", check: "checkmark", drive: "drive", resume: "refresh" })[sheet.s.statusIcon] || "sparkles"
                                color: parent.colour
                            }
                            Label {
                                text: sheet.s.statusTitle || ""
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                                color: parent.colour
                            }
                        }
                        Label { Layout.fillWidth: true; text: sheet.s.statusText || ""; wrapMode: Text.Wrap; font.pixelSize: 13; color: Theme.subtitleGray }
                        ThemedProgressBar { objectName: "ssdInstallProgress"; Accessible.name: "Install of " + (sheet.s.displayName || ""); tint: Theme.iconBlue; visible: sheet.s.progress >= 0; Layout.fillWidth: true; from: 0; to: 1; value: Math.max(sheet.s.progress, 0) }
                        Label { visible: (sheet.s.progressBytes || "") !== ""; text: sheet.s.progressBytes || ""; font.pixelSize: 10; color: Theme.secondaryText }
                        Label { visible: (sheet.s.statusNote || "") !== ""; text: sheet.s.statusNote || ""; font.pixelSize: 10; color: Theme.secondaryText; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        RowLayout {
                            objectName: "streamedStatusError"
                            visible: (sheet.s.statusError || "") !== ""
                            Layout.fillWidth: true
                            spacing: 4
                            Glyph { Layout.alignment: Qt.AlignTop; implicitWidth: 11; implicitHeight: 11; name: "warning"; color: Theme.iconOrange }
                            Label { text: sheet.s.statusError || ""; font.pixelSize: 10; color: Theme.iconOrange; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        }
                        Button {
                            objectName: "chooseExistingStreamedInstall"
                            visible: sheet.s.showsChooseExisting === true
                            text: "Use an Existing SSD-Streamed Folder…"
                            font.pixelSize: 10
                            onClicked: folderDialog.open()
                        }
                    }
                }
                Item { implicitHeight: 4 }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.cardStroke }
        // The buttons' titles change with the model while the sheet is closed, and a layout that
        // is not shown keeps the sizes it had: anchored, each button takes its title's width.
        Item {
            Layout.fillWidth: true
            Layout.margins: 14
            implicitHeight: Math.max(cancelButton.implicitHeight, confirmButton.implicitHeight)
            Button {
                id: cancelButton
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                text: sheet.s.cancelTitle || "Cancel"
                onClicked: sheet.close()
            }
            Button {
                objectName: "cancelSSDDownload"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: sheet.ssd && sheet.s.showsCancelDownload === true
                text: "Cancel Download"
                onClicked: models.cancelSheetDownload()
            }
            ProminentButton {
                id: confirmButton
                objectName: "confirmModelDownload"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: !(sheet.ssd && sheet.s.showsCancelDownload === true)
                tint: sheet.ssd ? Theme.iconBlue : Theme.brandGreen
                text: sheet.s.primaryTitle || ""
                onClicked: models.confirmSheet()
            }
        }
    }
    Shortcut { sequence: "Escape"; enabled: sheet.opened; onActivated: sheet.close() }
    // Return runs the primary button (not while its alert or the folder chooser is up).
    ReturnKeys {
        alert: sheet
        active: !registrationAlert.visible && !folderDialog.visible
        hasDefault: confirmButton.visible
        onDefaultAction: models.confirmSheet()
    }

    FolderDialog {
        id: folderDialog
        title: sheet.s.pickerTitle || ""
        acceptLabel: sheet.s.pickerAcceptLabel || "Use Model"
        onVisibleChanged: if (visible) shell.fitDesktopFileChoosers()
        onAccepted: {
            sheet.registrationError = models.chooseExistingInstall(selectedFolder.toString())
            if (sheet.registrationError !== "") registrationAlert.open()
        }
    }
    Dialog {
        id: registrationAlert
        objectName: "registrationAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Couldn’t use model"
        Label { text: sheet.registrationError !== "" ? sheet.registrationError : "Unknown error"; wrapMode: Text.Wrap; width: 340 }
        standardButtons: Dialog.Ok
        ReturnKeys { alert: registrationAlert; onDefaultAction: registrationAlert.accept() }
        onClosed: sheet.registrationError = ""
    }
}

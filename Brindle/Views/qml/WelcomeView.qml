import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// An empty conversation: the question and four template chips; a chip hands its prompt to the
// chat screen. Without a model on this computer it leads to one instead: a small catalogue model
// to download with one click, or a model folder to open.
Item {
    id: welcome
    property bool isEnabled: true
    readonly property bool needsModel: chat.selectedModelID === ""
    readonly property var recommended: models.recommendedModel
    signal template(string text)

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 0
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: welcome.width - 40
            text: welcome.needsModel ? "Get a model to start chatting" : "What can I help with?"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Theme.titleXLSize
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }
        Label {
            visible: welcome.needsModel
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            Layout.maximumWidth: Math.min(welcome.width - 40, 520)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Models run on this computer, nothing is sent anywhere. Download a small one to begin, or open a model folder you already have."
            font.pixelSize: 13
            color: Theme.secondaryText
        }
        Rectangle {
            objectName: "welcomeRecommendedModel"
            visible: welcome.needsModel && welcome.recommended.id !== undefined
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 24
            implicitWidth: Math.min(welcome.width - 40, 512)
            implicitHeight: recommendedRow.implicitHeight + 28
            radius: 14
            color: Theme.fieldFill
            border.color: Theme.cardStroke
            RowLayout {
                id: recommendedRow
                anchors.fill: parent
                anchors.margins: 14
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3
                    Label { text: "Recommended: " + (welcome.recommended.name || ""); font.pixelSize: 15; font.bold: true; color: Theme.primaryText }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: (welcome.recommended.blurb || "") + " " + (welcome.recommended.sizeText || "") + " download."
                        font.pixelSize: 12
                        color: Theme.subtitleGray
                    }
                    ThemedProgressBar {
                        visible: welcome.recommended.state === "downloading"
                        Accessible.name: "Download of " + (welcome.recommended.name || "")
                        Layout.fillWidth: true
                        from: 0; to: 100
                        value: welcome.recommended.percent || 0
                    }
                    Label {
                        objectName: "welcomeDownloadError"
                        visible: (welcome.recommended.error || "") !== ""
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: welcome.recommended.error || ""
                        font.pixelSize: 12
                        color: Theme.errorText
                    }
                }
                Button {
                    id: downloadButton
                    FocusRing {}
                    objectName: "welcomeDownloadButton"
                    // A click leaves the keyboard in the draft, where the first question is typed
                    // while the model downloads (a space there would stop the download).
                    focusPolicy: Qt.TabFocus
                    readonly property bool downloading: welcome.recommended.state === "downloading"
                    text: downloading ? "Cancel " + welcome.recommended.percent + "%"
                          : (welcome.recommended.error || "") !== "" ? "Try Again"
                          : "Download (" + (welcome.recommended.sizeText || "") + ")"
                    // Which model the button fetches or stops, for a screen reader.
                    Accessible.name: downloading ? "Cancel the download of " + (welcome.recommended.name || "") + " at " + welcome.recommended.percent + "%"
                                   : (welcome.recommended.error || "") !== "" ? "Try the download of " + (welcome.recommended.name || "") + " again"
                                   : "Download " + (welcome.recommended.name || "") + " (" + (welcome.recommended.sizeText || "") + ")"
                    padding: 10
                    leftPadding: 16
                    rightPadding: 16
                    background: Rectangle {
                        radius: 10
                        color: downloadButton.downloading ? Theme.composerButtonFill : Theme.brandGreen
                        opacity: downloadButton.pressed ? 0.8 : 1
                    }
                    contentItem: Label {
                        text: downloadButton.text
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: downloadButton.downloading ? Theme.primaryText : Theme.textOnBrandGreen
                    }
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    onClicked: models.downloadRecommended()
                }
            }
        }
        RowLayout {
            visible: welcome.needsModel
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 14
            spacing: 12
            Button {
                objectName: "welcomeOpenFolderButton"
                text: "Open a Model Folder…"
                onClicked: models.requestModelFolder()
            }
            GreenTextButton {
                objectName: "welcomeBrowseButton"
                text: "Browse All Models"
                onClicked: shell.push("models")
            }
        }
        GridLayout {
            visible: !welcome.needsModel
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 36
            columns: 2
            columnSpacing: 12
            rowSpacing: 12
            Repeater {
                model: shell.welcomeChips
                AbstractButton {
                    FocusRing {}
                    objectName: "welcomeChip." + modelData.title
                    enabled: welcome.isEnabled
                    // Two to a row, narrower in a small window so the pair keeps the view's
                    // margins (20 on each side); long texts are cut short with an ellipsis.
                    implicitWidth: Math.max(140, Math.min(250, (welcome.width - 52) / 2))
                    leftPadding: 16
                    rightPadding: 16
                    topPadding: 12
                    bottomPadding: 12
                    opacity: enabled ? 1 : 0.5
                    Accessible.name: modelData.title
                    Accessible.description: modelData.subtitle
                    background: Rectangle { radius: 14; color: Theme.fieldFill; border.color: Theme.cardStroke }
                    contentItem: Column {
                        spacing: 3
                        Label { width: parent.width; elide: Text.ElideRight; text: modelData.title; Accessible.ignored: true; font.pixelSize: 15; font.bold: true; color: Theme.primaryText }
                        Label { width: parent.width; elide: Text.ElideRight; text: modelData.subtitle; Accessible.ignored: true; font.pixelSize: 13; color: Theme.subtitleGray }
                    }
                    onClicked: welcome.template(modelData.template)
                }
            }
        }
    }
}

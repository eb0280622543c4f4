import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One model of the models page: icon, name with size, quantisation and context badges, blurb,
// reason or error, hub link, and the availability control (progress ring, installed status with
// add-streamed, set-up and removal buttons, download button, or the unavailable mark).
Rectangle {
    id: row
    property var model: ({})
    signal deleteRequested(string id)
    objectName: "modelRow." + model.id
    implicitHeight: layout.implicitHeight + 28
    radius: 12
    color: Theme.cardFill
    // The row an import of an already listed model asked for stands out for a moment.
    border.color: models.revealedID === model.id ? Theme.brandGreen : Theme.cardStroke
    border.width: models.revealedID === model.id ? 2 : 1

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12
        TintedCircleIcon {
            objectName: "modelIcon." + row.model.id
            size: 36
            tint: Theme.brandGreen
            systemName: row.model.icon === "externaldrive.fill" ? "drive"
                      : row.model.icon === "brain" ? "brain"
                      : row.model.icon === "message" ? "message" : "code"
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            RowLayout {
                spacing: 6
                Layout.fillWidth: true
                Label {
                    text: row.model.displayName
                    font.pixelSize: Theme.rowTitleSize
                    font.weight: Font.DemiBold
                    color: Theme.primaryText
                    elide: Text.ElideRight
                    Layout.maximumWidth: 260
                }
                Label { visible: row.model.sizeText !== ""; text: row.model.sizeText; font.pixelSize: 10; color: Theme.secondaryText }
                CapsuleBadge { visible: row.model.quantLabel !== ""; text: row.model.quantLabel; tint: Theme.iconBlue }
                CapsuleBadge { text: row.model.contextText; tint: Theme.iconPurple }
            }
            Label {
                Layout.fillWidth: true
                text: row.model.blurb
                font.pixelSize: 11
                color: Theme.secondaryText
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            FoldedNote {
                objectName: "modelReason." + row.model.id
                Layout.fillWidth: true
                visible: row.model.reason !== ""
                text: row.model.reason
            }
            FoldedNote {
                objectName: "modelError." + row.model.id
                Layout.fillWidth: true
                visible: row.model.error !== ""
                text: row.model.error
            }
            TextLinkButton {
                objectName: "modelLink." + row.model.id
                text: row.model.linkTitle
                // Each row's link names its model: a list of "View on HuggingFace" says nothing of which.
                Accessible.name: row.model.linkTitle === "View on HuggingFace" ? "View " + row.model.displayName + " on HuggingFace"
                                                                               : row.model.linkTitle + ": " + row.model.displayName
                pixelSize: 10
                textColor: Theme.brandGreen
                onClicked: models.openModelPage(row.model.id)
            }
        }

        // The availability control.
        Item {
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: control.implicitWidth
            implicitHeight: control.implicitHeight
            RowLayout {
                id: control
                spacing: 8
                // Downloading: a ring that cancels.
                AbstractButton {
                    FocusRing {}
                    objectName: "cancelDownload." + row.model.id
                    visible: row.model.state === "downloading"
                    implicitWidth: 32
                    implicitHeight: 32
                    ToolTip.visible: hovered
                    ToolTip.text: "Cancel download"
                    Accessible.name: "Cancel download for " + row.model.displayName
                    Accessible.description: row.model.percent + " percent"
                    contentItem: Item {
                        Canvas {
                            anchors.fill: parent
                            property real fraction: Math.max(row.model.progress, 0.02)
                            onFractionChanged: requestPaint()
                            onPaint: {
                                const ctx = getContext("2d")
                                ctx.reset()
                                ctx.lineWidth = 3
                                ctx.strokeStyle = Qt.rgba(Theme.brandGreen.r, Theme.brandGreen.g, Theme.brandGreen.b, 0.25)
                                ctx.beginPath(); ctx.arc(16, 16, 14, 0, 2 * Math.PI); ctx.stroke()
                                ctx.strokeStyle = Theme.brandGreen
                                ctx.lineCap = "round"
                                ctx.beginPath(); ctx.arc(16, 16, 14, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * fraction); ctx.stroke()
                            }
                        }
                        Label { anchors.centerIn: parent; text: row.model.percent; font.pixelSize: 9; font.bold: true; color: Theme.primaryText }
                    }
                    onClicked: models.cancelDownload(row.model.id)
                }
                // Installed.
                Glyph {
                    objectName: "modelStatus." + row.model.id
                    visible: row.model.state === "installed"
                    implicitWidth: 20; implicitHeight: 20
                    name: row.model.statusIcon === "check" ? "checkmark" : (row.model.statusIcon === "warning" ? "warning" : "drive")
                    color: row.model.statusIcon === "check" ? Theme.brandGreen : Theme.iconOrange
                    ToolTip.visible: statusHover.hovered && row.model.statusTip !== ""
                    ToolTip.text: row.model.statusTip
                    HoverHandler { id: statusHover }
                }
                // The add-streamed and the download button share one identifier; only the one
                // shown carries it.
                ToolButton {
                    FocusRing {}
                    objectName: visible ? "downloadModel." + row.model.id : ""
                    visible: row.model.state === "installed" && row.model.canAddStreamed
                    implicitWidth: 26; implicitHeight: 26
                    ToolTip.visible: hovered
                    ToolTip.text: "Add SSD-streamed version"
                    Accessible.name: "Add SSD-streamed version of " + row.model.displayName
                    contentItem: Glyph { name: "plus"; color: Theme.iconBlue }
                    onClicked: models.addStreamed(row.model.id)
                }
                ToolButton {
                    FocusRing {}
                    visible: row.model.state === "installed" && row.model.canSetupStreamed
                    implicitWidth: 26; implicitHeight: 26
                    ToolTip.visible: hovered
                    ToolTip.text: "Manage streamed install"
                    Accessible.name: "Manage streamed install for " + row.model.displayName
                    contentItem: Glyph { name: "gear"; color: Theme.secondaryText }
                    onClicked: models.setupStreamed(row.model.id)
                }
                ToolButton {
                    FocusRing {}
                    objectName: "removeModel." + row.model.id
                    visible: row.model.state === "installed"
                    implicitWidth: 26; implicitHeight: 26
                    ToolTip.visible: hovered
                    ToolTip.text: row.model.removeTip
                    Accessible.name: row.model.removeLabel
                    contentItem: Glyph { name: row.model.removeSymbol === "trash" ? "trash" : "xmarkCircle"; color: Theme.secondaryText }
                    onClicked: row.deleteRequested(row.model.id)
                }
                // Downloadable.
                ToolButton {
                    FocusRing {}
                    objectName: visible ? "downloadModel." + row.model.id : ""
                    visible: row.model.state === "downloadable"
                    implicitWidth: 28; implicitHeight: 28
                    ToolTip.visible: hovered
                    ToolTip.text: row.model.downloadTip
                    Accessible.name: row.model.downloadLabel
                    contentItem: Glyph { name: "download"; color: Theme.brandGreen }
                    onClicked: models.download(row.model.id)
                }
                // Unavailable.
                Glyph {
                    visible: row.model.state === "unavailable"
                    implicitWidth: 20; implicitHeight: 20
                    name: "warning"
                    color: Theme.iconOrange
                    Accessible.name: "Unavailable: " + row.model.reason
                    ToolTip.visible: unavailableHover.hovered
                    ToolTip.text: row.model.reason
                    HoverHandler { id: unavailableHover }
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A family of the overview: icon, name, blurb, model count and badges; opens the family's page.
AbstractButton {
    id: card
    FocusRing {}
    property var family: ({})
    objectName: "familyCard." + family.id
    Accessible.name: family.name ?? ""
    Accessible.description: family.countText ?? ""
    hoverEnabled: true
    implicitHeight: content.implicitHeight + 28
    background: Rectangle {
        radius: 12
        color: card.hovered ? Theme.fieldFill : Theme.cardFill
        border.color: Theme.cardStroke
    }
    contentItem: Item {
        RowLayout {
            id: content
            anchors.fill: parent
            anchors.margins: 14
            spacing: 12
            TintedCircleIcon {
                objectName: "familyIcon." + card.family.id
                size: 36
                tint: Theme.brandGreen
                // The family's symbol, drawn with the nearest glyph of the app's set.
                systemName: {
                    const icon = card.family.icon || ""
                    if (icon.indexOf("forwardslash") >= 0) return "code"
                    if (icon.indexOf("brain") >= 0) return "brain"
                    if (icon === "eye") return "photo"
                    if (icon === "shippingbox") return "download"
                    if (icon === "message" || icon.indexOf("bubble") >= 0) return "message"
                    return "sparkles"
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Label { text: card.family.name; font.pixelSize: Theme.rowTitleSize; font.weight: Font.DemiBold; color: Theme.primaryText }
                Label { Layout.fillWidth: true; text: card.family.blurb; wrapMode: Text.Wrap; font.pixelSize: Theme.bodySize; color: Theme.subtitleGray }
                Label { text: card.family.countText; font.pixelSize: 10; color: Theme.secondaryText }
                Flow {
                    Layout.fillWidth: true
                    Layout.topMargin: 2
                    visible: card.family.badges.length > 0
                    spacing: 6
                    Repeater {
                        model: card.family.badges
                        FamilyBadgeChip { badge: modelData }
                    }
                }
            }
            Glyph { name: "chevronRight"; implicitWidth: 12; implicitHeight: 12; color: Theme.tertiaryText }
        }
    }
}

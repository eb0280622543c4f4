import QtQuick

// A card: content padded by `padding` on a `cardFill` rounded rectangle with a 1-point border.
Rectangle {
    id: card
    property color stroke: Theme.cardStroke
    property real padding: 16
    default property alias content: inner.data
    radius: 12
    color: Theme.cardFill
    border.color: stroke
    border.width: 1
    implicitWidth: inner.childrenRect.width + 2 * padding
    implicitHeight: inner.childrenRect.height + 2 * padding

    Item {
        id: inner
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        height: childrenRect.height
    }
}

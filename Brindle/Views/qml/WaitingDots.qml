import QtQuick

// Three dots lit in turn while the model reads the prompt.
Row {
    id: dots
    property int phase: 0
    spacing: 4
    Repeater {
        model: 3
        Rectangle { width: 6; height: 6; radius: 3; color: Theme.secondaryText; opacity: index === dots.phase ? 1 : 0.35 }
    }
    Timer { interval: 300; repeat: true; running: dots.visible; onTriggered: dots.phase = (dots.phase + 1) % 3 }
}

pragma Singleton
import QtQuick

// Our glyph for each preset symbol name.
QtObject {
    function glyph(symbol) {
        switch (symbol) {
        case "sparkles": return "sparkles"
        case "paintpalette": return "palette"
        case "theatermasks": return "masks"
        case "chevron.left.forwardslash.chevron.right": return "code"
        case "brain": return "brain"
        case "pencil.circle": return "pencilCircle"
        default: return "sparkles"
        }
    }
}

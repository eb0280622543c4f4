#pragma once

// Installs what the message view needs in a QML engine: the "Brindle" module's MessageBlocks
// type and the "brindlemath" image provider.

class QQmlEngine;

namespace brindle {
void installMessageViews(QQmlEngine& engine);
}

#include "Views/MessageViews.h"

#include "Views/ArtifactCardActions.h"
#include "Views/MathImages.h"
#include "Views/MessageBlocksModel.h"
#include "Views/WebPreview.h"

#include <QQmlEngine>

namespace brindle {

void installMessageViews(QQmlEngine& engine) {
    static const int registered = qmlRegisterType<MessageBlocksModel>("Brindle", 1, 0, "MessageBlocks");
    (void)registered;
    registerArtifactCardActions();
    WebPreview::install(engine);
    if (!engine.imageProvider(QStringLiteral("brindlemath")))
        engine.addImageProvider(QStringLiteral("brindlemath"), new MathImageProvider());
}

} // namespace brindle

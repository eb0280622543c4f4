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
    static const int actions = qmlRegisterSingletonType<ArtifactCardActions>(
        "Brindle", 1, 0, "ArtifactActions", [](QQmlEngine*, QJSEngine*) -> QObject* { return new ArtifactCardActions(); });
    (void)actions;
    WebPreview::install(engine);
    if (!engine.imageProvider(QStringLiteral("brindlemath")))
        engine.addImageProvider(QStringLiteral("brindlemath"), new MathImageProvider());
}

} // namespace brindle

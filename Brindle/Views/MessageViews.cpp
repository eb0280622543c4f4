/*
 * Makes the message view's C++ classes known to QML under module "Brindle" 1.0, then readies one
 * engine with the artifact card actions, the web preview and the formula image provider. Type
 * registration holds for the whole process and is done a single time, while the image provider
 * belongs to an engine and is looked for on every call. The call has to come before QML that
 * imports the module is loaded, because an import resolves against what is registered by then.
 */
#include "Views/MessageViews.h"

#include "Views/ArtifactCardActions.h"
#include "Views/EmojiFaces.h"
#include "Views/GlyphCanvas.h"
#include "Views/InlineMathLayer.h"
#include "Views/MathImages.h"
#include "Views/MessageBlocksModel.h"
#include "Views/MessageTextLayout.h"
#include "Views/QuietTimer.h"
#include "Views/ScreenReaderText.h"
#include "Views/TranscriptPinner.h"
#include "Views/WebPreview.h"
#include "VandrelQuick/MathView.h"

#include <QQmlEngine>

namespace brindle {

void installMessageViews(QQmlEngine& engine) {
    // A function-local static is initialised on the first call and skipped afterwards, so a second
    // engine doesn't register the types again. The casts to void below keep the unused variables
    // from raising warnings.
    static const int registered = qmlRegisterType<MessageBlocksModel>("Brindle", 1, 0, "MessageBlocks");
    static const int slice = qmlRegisterType<MessageBlockSlice>("Brindle", 1, 0, "MessageBlockSlice");
    static const int pinner = qmlRegisterType<TranscriptPinner>("Brindle", 1, 0, "TranscriptPinner");
    static const int quietTimer = qmlRegisterType<QuietTimer>("Brindle", 1, 0, "QuietTimer");
    static const int glyphs = qmlRegisterType<GlyphCanvas>("Brindle", 1, 0, "GlyphCanvas");
    // The callback runs once for each engine that uses the singleton, and that engine owns and
    // deletes the object it returns.
    static const int textLayout = qmlRegisterSingletonType<MessageTextLayout>(
        "Brindle", 1, 0, "MessageTextLayout", [](QQmlEngine*, QJSEngine*) -> QObject* { return new MessageTextLayout; });
    static const int emoji = qmlRegisterSingletonType<EmojiFaces>(
        "Brindle", 1, 0, "EmojiFaces", [](QQmlEngine*, QJSEngine*) -> QObject* { return new EmojiFaces; });
    static const int mathView = qmlRegisterType<vandrel::MathView>("Brindle", 1, 0, "MathView");
    static const int mathLayer = qmlRegisterType<InlineMathLayer>("Brindle", 1, 0, "InlineMathLayer");
    static const int readerText = qmlRegisterType<ScreenReaderText>("Brindle", 1, 0, "ScreenReaderText");
    (void)readerText;
    (void)mathLayer;
    (void)emoji;
    (void)registered;
    (void)slice;
    (void)pinner;
    (void)glyphs;
    (void)quietTimer;
    (void)mathView;
    (void)textLayout;
    registerArtifactCardActions();
    WebPreview::install(engine);
    // The engine takes ownership of the provider. The test keeps a repeated call on the same
    // engine from replacing one that is already in use.
    if (!engine.imageProvider(QStringLiteral("brindlemath")))
        engine.addImageProvider(QStringLiteral("brindlemath"), new MathImageProvider());
}

} // namespace brindle

#include "Views/ArtifactCardActions.h"

#include "Views/ExpandableArtifactCard.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace brindle {

namespace {

class ArtifactCardActions : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    Q_INVOKABLE void copy(const QString& text) const {
        if (auto* clipboard = QGuiApplication::clipboard()) {
            clipboard->clear();
            clipboard->setText(text);
        }
    }

    // The file a save panel chose, as a local file URL. Panels hand back a bare name (the suggested
    // one, accepted as it was), a path without a scheme (a typed name) or a file URL; a name without
    // a folder lands in the panel's folder.
    Q_INVOKABLE QUrl chosenFile(const QUrl& selected, const QUrl& folder) const {
        if (selected.isEmpty() || (!selected.isLocalFile() && !selected.scheme().isEmpty())) return selected;
        const QString path = selected.isLocalFile() ? selected.toLocalFile()
                                                    : selected.toString(QUrl::PreferLocalFile | QUrl::RemoveQuery |
                                                                        QUrl::RemoveFragment);
        if (path.isEmpty()) return {};
        if (QDir::isAbsolutePath(path)) return QUrl::fromLocalFile(QDir::cleanPath(path));
        const QDir base(folder.isLocalFile() ? folder.toLocalFile() : QDir::homePath());
        return QUrl::fromLocalFile(QDir::cleanPath(base.filePath(path)));
    }

    // The name a save panel suggests, as a file URL without a folder: the desktop's panels read
    // the name from a file URL only, and the panel keeps its own folder.
    Q_INVOKABLE QUrl suggestedFile(const QString& name) const { return QUrl::fromLocalFile(name); }

    Q_INVOKABLE QVariantMap save(const QUrl& url, const QString& content) const {
        if (!url.isLocalFile() || url.toLocalFile().isEmpty())
            return {{"ok", false}, {"error", QStringLiteral("Only files on this computer can be saved.")}};
        const QByteArray utf8 = content.toUtf8();
        const auto error = ExpandableArtifactCard::save(url.toLocalFile().toStdString(),
                                                        std::string_view(utf8.constData(), std::size_t(utf8.size())));
        if (!error) return {{"ok", true}, {"error", QString()}};
        return {{"ok", false}, {"error", QString::fromStdString(*error)}};
    }
};

} // namespace

void registerArtifactCardActions() {
    static const int registered = qmlRegisterSingletonType<ArtifactCardActions>(
        "Brindle", 1, 0, "ArtifactActions", [](QQmlEngine*, QJSEngine*) -> QObject* { return new ArtifactCardActions(); });
    (void)registered;
}

} // namespace brindle

#include "ArtifactCardActions.moc"

#include "Views/ArtifactCardActions.h"

#include "Views/ExpandableArtifactCard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace brindle {

void ArtifactCardActions::copy(const QString& text) const {
    if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
}

QVariantMap ArtifactCardActions::save(const QUrl& url, const QString& content) const {
    if (!url.isLocalFile() || url.toLocalFile().isEmpty())
        return {{"ok", false}, {"error", QStringLiteral("Only files on this computer can be saved.")}};
    const QByteArray utf8 = content.toUtf8();
    const auto error = ExpandableArtifactCard::save(url.toLocalFile().toStdString(),
                                                    std::string_view(utf8.constData(), std::size_t(utf8.size())));
    if (!error) return {{"ok", true}, {"error", QString()}};
    return {{"ok", false}, {"error", QString::fromStdString(*error)}};
}

} // namespace brindle

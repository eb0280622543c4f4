#pragma once

// What the artifact card's QML asks of C++: the clipboard and saving to the file the user picked.
// Offered as the "ArtifactActions" singleton of the "Brindle" module.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace brindle {

class ArtifactCardActions : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    /// Replaces the clipboard's content with `text` as plain text.
    Q_INVOKABLE void copy(const QString& text) const;
    /// Writes `content` as UTF-8 to the local file `url`, atomically. Returns {"ok": bool,
    /// "error": the system's description of a failure, possibly empty}.
    Q_INVOKABLE QVariantMap save(const QUrl& url, const QString& content) const;
};

} // namespace brindle

#pragma once

// The desktop's portal (xdg-desktop-portal) on the session bus: the colour scheme the user chose
// for the desktop, followed as it changes, and the desktop's own folder chooser. Without a portal
// (no session bus, no portal service) it knows nothing and offers nothing.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

namespace brindle {

class DesktopPortal : public QObject {
    Q_OBJECT
public:
    static constexpr const char* service = "org.freedesktop.portal.Desktop";
    static constexpr const char* objectPath = "/org/freedesktop/portal/desktop";

    // Asks the portal on `bus` for the colour scheme and the folder chooser's version at once;
    // the answers come later.
    explicit DesktopPortal(QDBusConnection bus, QObject* parent = nullptr);

    // The desktop prefers a dark (true) or light (false) look; nothing without a preference.
    std::optional<bool> prefersDark() const { return prefersDark_; }
    // The portal's folder chooser is there (its version 3 and later choose folders).
    bool choosesFolders() const { return fileChooserVersion_ >= 3; }

    // The outcome of a folder chooser: the folder chosen, or nothing when it was cancelled, or
    // `failed` when the portal could not show one.
    struct Choice {
        std::optional<QUrl> folder;
        bool failed = false;
    };
    // Shows the desktop's folder chooser over the window `parentWindow` ("x11:<id>" or empty).
    void chooseFolder(const QString& title, const QUrl& start, const QString& parentWindow,
                      std::function<void(Choice)> done);

    // The colour-scheme value of the appearance settings: 1 prefers dark, 2 prefers light.
    static std::optional<bool> darkFromColorScheme(const QVariant& value);

signals:
    void appearanceChanged();
    void folderChooserChanged();

private slots:
    void settingChanged(const QDBusMessage& message);
    void requestAnswered(const QDBusMessage& message);

private:
    void setPrefersDark(std::optional<bool> dark);

    QDBusConnection bus_;
    std::optional<bool> prefersDark_;
    uint fileChooserVersion_ = 0;
    // The folder chooser being shown: the object path of its request and what to call.
    QString requestPath_;
    std::function<void(Choice)> pending_;
    unsigned requests_ = 0;
};

} // namespace brindle

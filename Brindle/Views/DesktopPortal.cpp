/*
 * Talks to the desktop portal over D-Bus without blocking: calls are asynchronous, and answers
 * arrive in watchers or slots. Construction subscribes to setting changes and asks for the colour
 * scheme and the chooser's version, which prefersDark() and choosesFolders() then report. Choosing
 * a folder takes two answers: the call returns the object path of a request, and a Response signal
 * on that path carries the user's choice. pending_ and requestPath_ track the one chooser being
 * waited for.
 */
#include "Views/DesktopPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>

namespace brindle {

namespace {

constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* fileChooserInterface = "org.freedesktop.portal.FileChooser";
constexpr const char* requestInterface = "org.freedesktop.portal.Request";
constexpr const char* appearanceGroup = "org.freedesktop.appearance";
constexpr const char* colorSchemeKey = "color-scheme";
constexpr int callTimeoutMs = 3000;

// Settings.Read wraps the value in a second variant; properties come in one.
QVariant unwrapped(QVariant value) {
    // A dark scheme read as variant(variant(1)) takes two passes to reach 1; a bare value passes
    // through untouched. The bound of 4 limits how deep a nested answer is followed.
    for (int i = 0; i < 4 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++i)
        value = value.value<QDBusVariant>().variant();
    return value;
}

} // namespace

std::optional<bool> DesktopPortal::darkFromColorScheme(const QVariant& value) {
    bool ok = false;
    const auto scheme = unwrapped(value).toUInt(&ok);
    if (!ok) return std::nullopt;
    if (scheme == 1) return true;
    if (scheme == 2) return false;
    // 0 and other values mean no preference, which is kept apart from a preference for light.
    return std::nullopt;
}

DesktopPortal::DesktopPortal(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected()) return;
    // Subscribed before the value is read, so that a change between the two is not missed.
    bus_.connect(service, objectPath, settingsInterface, "SettingChanged", this,
                 SLOT(settingChanged(QDBusMessage)));

    auto read = QDBusMessage::createMethodCall(service, objectPath, settingsInterface, "Read");
    read << QString(appearanceGroup) << QString(colorSchemeKey);
    // The watcher is a child of this object, so no answer reaches the handler once the object is
    // gone. After an error the preference stays as it was.
    auto* readWatch = new QDBusPendingCallWatcher(bus_.asyncCall(read, callTimeoutMs), this);
    connect(readWatch, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *call;
        if (!reply.isError()) setPrefersDark(darkFromColorScheme(QVariant::fromValue(reply.value())));
    });

    auto version = QDBusMessage::createMethodCall(service, objectPath, "org.freedesktop.DBus.Properties", "Get");
    version << QString(fileChooserInterface) << QString("version");
    auto* versionWatch = new QDBusPendingCallWatcher(bus_.asyncCall(version, callTimeoutMs), this);
    connect(versionWatch, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *call;
        // Without an answer the version stays 0, and choosesFolders() stays false.
        if (reply.isError()) return;
        bool ok = false;
        const auto v = unwrapped(reply.value().variant()).toUInt(&ok);
        if (!ok || v == fileChooserVersion_) return;
        fileChooserVersion_ = v;
        emit folderChooserChanged();
    });
}

void DesktopPortal::setPrefersDark(std::optional<bool> dark) {
    // The first read and later change signals both end here; a repeated value emits nothing.
    if (dark == prefersDark_) return;
    prefersDark_ = dark;
    emit appearanceChanged();
}

// Slots over D-Bus signals take the whole message: QtDBus cannot hand a variant argument to one.
void DesktopPortal::settingChanged(const QDBusMessage& message) {
    const auto args = message.arguments();
    // The signal is not limited to one setting, so group and key are checked before the third
    // argument is taken as the new value.
    if (args.size() >= 3 && args[0].toString() == appearanceGroup && args[1].toString() == colorSchemeKey)
        setPrefersDark(darkFromColorScheme(args[2]));
}

void DesktopPortal::chooseFolder(const QString& title, const QUrl& start, const QString& parentWindow,
                                 std::function<void(Choice)> done) {
    // No chooser can be shown: `done` runs before this method returns, with `failed` set so that
    // the caller can tell this from a cancel.
    if (!bus_.isConnected() || !choosesFolders()) {
        done({std::nullopt, true});
        return;
    }
    if (pending_) { // one chooser at a time: the earlier one is given up
        bus_.disconnect(service, requestPath_, requestInterface, "Response", this,
                        SLOT(requestAnswered(QDBusMessage)));
        // The replaced caller gets the same result as after a cancel, not a failure.
        std::exchange(pending_, nullptr)({std::nullopt, false});
    }
    // The request's object path follows from our name on the bus and the token: listening on it
    // before the call keeps a quick answer from going unheard.
    const QString token = QString("brindle%1").arg(++requests_);
    // The bus name ":1.42" becomes "1_42", so the first request listens on
    // "/org/freedesktop/portal/desktop/request/1_42/brindle1".
    QString sender = bus_.baseService().mid(1);
    sender.replace('.', '_');
    requestPath_ = QString("%1/request/%2/%3").arg(objectPath, sender, token);
    pending_ = std::move(done);
    bus_.connect(service, requestPath_, requestInterface, "Response", this, SLOT(requestAnswered(QDBusMessage)));

    QVariantMap options{{"handle_token", token}, {"directory", true}, {"modal", true}};
    if (start.isLocalFile()) {
        QByteArray folder = QDir(start.toLocalFile()).absolutePath().toUtf8();
        // The portal expects this path as a byte string with its terminating zero byte included.
        folder.append('\0');
        options.insert("current_folder", folder);
    }
    auto open = QDBusMessage::createMethodCall(service, objectPath, fileChooserInterface, "OpenFile");
    open << parentWindow << title << options;
    // The timeout covers only the portal's reply with the request path, not the time the user
    // takes to choose.
    auto* watch = new QDBusPendingCallWatcher(bus_.asyncCall(open, callTimeoutMs), this);
    connect(watch, &QDBusPendingCallWatcher::finished, this, [this, path = requestPath_](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *call;
        // The Response may have come before this reply, or a newer chooser may have taken over;
        // either way this reply no longer concerns what is pending.
        if (path != requestPath_ || !pending_) return;
        if (reply.isError()) {
            bus_.disconnect(service, requestPath_, requestInterface, "Response", this,
                            SLOT(requestAnswered(QDBusMessage)));
            std::exchange(pending_, nullptr)({std::nullopt, true});
            return;
        }
        // An older portal makes up its own path.
        const auto given = reply.value().path();
        // The listener moves to the path the portal will signal on; left on the predicted one, it
        // would not hear the answer.
        if (given != requestPath_) {
            bus_.disconnect(service, requestPath_, requestInterface, "Response", this,
                            SLOT(requestAnswered(QDBusMessage)));
            requestPath_ = given;
            bus_.connect(service, requestPath_, requestInterface, "Response", this,
                         SLOT(requestAnswered(QDBusMessage)));
        }
    });
}

void DesktopPortal::requestAnswered(const QDBusMessage& message) {
    if (!pending_) return;
    bus_.disconnect(service, requestPath_, requestInterface, "Response", this, SLOT(requestAnswered(QDBusMessage)));
    // Taken out before it is called, so that the callback can open another chooser without finding
    // this one still pending.
    auto done = std::exchange(pending_, nullptr);
    const auto args = message.arguments();
    const uint response = args.value(0).toUInt();
    Choice choice;
    // 0: chosen, 1: cancelled by the user, 2: the chooser ended some other way.
    if (response == 0) {
        // The results can arrive as a still packed D-Bus map, which the cast unpacks.
        const auto results = args.size() > 1 ? qdbus_cast<QVariantMap>(args[1]) : QVariantMap();
        const auto uris = unwrapped(results.value("uris")).toStringList();
        if (!uris.isEmpty()) choice.folder = QUrl(uris.first());
    } else if (response == 2 || args.isEmpty()) {
        // Response 1 does not come here: a cancel leaves the Choice with neither a folder nor a
        // failure.
        choice.failed = true;
    }
    done(choice);
}

} // namespace brindle

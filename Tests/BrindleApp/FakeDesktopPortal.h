/*
 * Lets a test play the desktop's side of a D-Bus conversation without touching the real session
 * bus. The bus comes first: its named connections carry both the portal and the code under test.
 * The portal then takes the well-known service name and answers calls from its public fields,
 * which a test may change between calls. A folder choice is answered in two steps, a reply with a
 * request path and then a signal on that path.
 */
#pragma once

// A private D-Bus bus started for one test, and a desktop portal on it that answers the appearance
// setting and the folder chooser as the test says.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>
#include <utility>

namespace brindle::testing {

// dbus-daemon on a socket of its own; `address` is empty when it could not be started.
class PrivateBus {
public:
    PrivateBus() {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty() || !folder_.isValid()) return;
        const auto config = folder_.filePath("bus.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) return;
        file.write(QString(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow user="*"/><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)").arg(folder_.filePath("bus")).toUtf8());
        file.close();
        // Without forking, the daemon stays the process that `daemon_` can terminate. It prints
        // its address once it listens, so the line read below also tells that it is ready.
        daemon_.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address"});
        if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000)) return;
        address = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus() {
        // Qt keeps connections by name for the whole process: one left here would be handed, dead,
        // to a later test that connects under the same name.
        for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
        daemon_.terminate();
        daemon_.waitForFinished(3000);
    }
    QDBusConnection connect(const QString& name) {
        names_ << name;
        return QDBusConnection::connectToBus(address, name);
    }
    QString address;

private:
    // Holds the configuration and the socket; declared before `daemon_`, so it is deleted after
    // it.
    QTemporaryDir folder_;
    QProcess daemon_;
    QStringList names_;
};

class FakeDesktopPortal : public QDBusVirtualObject {
public:
    explicit FakeDesktopPortal(QDBusConnection bus) : bus_(std::move(bus)) {
        // False when the bus is not connected or the name is already owned; the object is then not
        // registered either.
        registered = bus_.registerService("org.freedesktop.portal.Desktop") &&
                     bus_.registerVirtualObject("/org/freedesktop/portal/desktop", this);
    }
    ~FakeDesktopPortal() override { bus_.unregisterObject("/org/freedesktop/portal/desktop"); }

    bool registered = false;
    uint colorScheme = 0;
    uint fileChooserVersion = 4;
    // The chooser's answer: the response code and the folder's URI.
    std::function<std::pair<uint, QString>()> answer = [] { return std::pair<uint, QString>(1, QString()); };
    QVariantMap lastOptions;
    int choosers = 0;

    void changeColorScheme(uint scheme) {
        colorScheme = scheme;
        auto signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                                 "SettingChanged");
        signal << QString("org.freedesktop.appearance") << QString("color-scheme")
               << QVariant::fromValue(QDBusVariant(scheme));
        bus_.send(signal);
    }

    QString introspect(const QString&) const override { return {}; }
    // True means the call was answered here; false leaves Qt to send its own error reply.
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
        const auto args = m.arguments();
        if (m.interface() == "org.freedesktop.portal.Settings" && m.member() == "Read") {
            // Read wraps its value in two variants, while SettingChanged carries it in one, so a
            // client has to unwrap both forms.
            if (args.value(0) == "org.freedesktop.appearance" && args.value(1) == "color-scheme")
                connection.send(m.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme))))));
            else
                connection.send(m.createErrorReply("org.freedesktop.portal.Error.NotFound", "Requested setting not found"));
            return true;
        }
        if (m.interface() == "org.freedesktop.DBus.Properties" && m.member() == "Get") {
            if (args.value(0) == "org.freedesktop.portal.FileChooser" && args.value(1) == "version")
                connection.send(m.createReply(QVariant::fromValue(QDBusVariant(fileChooserVersion))));
            else
                connection.send(m.createErrorReply(QDBusError::UnknownProperty, "no such property"));
            return true;
        }
        if (m.interface() == "org.freedesktop.portal.FileChooser" && m.member() == "OpenFile") {
            ++choosers;
            // The options arrive still marshalled, hence the cast; a missing argument gives an
            // empty map.
            lastOptions = qdbus_cast<QVariantMap>(args.value(2));
            // The path follows from the caller's bus name and token: ":1.42" with token "t" gives
            // ".../request/1_42/t". A client can therefore subscribe before it calls. It needs to,
            // since the signal follows the reply at once and a later subscription could miss it.
            QString sender = m.service().mid(1);
            sender.replace('.', '_');
            const auto path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + lastOptions.value("handle_token").toString();
            connection.send(m.createReply(QVariant::fromValue(QDBusObjectPath(path))));
            const auto [response, uri] = answer();
            auto signal = QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
            QVariantMap results;
            // A cancelled choice, as in the default answer, carries its response code and no
            // "uris" entry.
            if (!uri.isEmpty()) results.insert("uris", QStringList{uri});
            signal << response << results;
            connection.send(signal);
            return true;
        }
        return false;
    }

private:
    QDBusConnection bus_;
};

} // namespace brindle::testing

#pragma once

// Self-update: reads an appcast feed (an RSS document whose items are releases, each with an
// enclosure to download and its Ed25519 signature), publishes the newest version it offers above
// the running one, and on request downloads that release and checks its signature. A download
// whose signature does not check out is deleted. A verified Debian package (the enclosure of a
// Linux release) goes to the system's installer, `pkexec apt-get install`, which asks for the
// administrator's password; without one, or when it fails, the package is kept in Downloads and
// the message names the command that installs it. Nothing downloaded is run by the app itself.
//
// The updater exists only when it is configured: a feed address and the release-signing public
// key (both settings of the build, the feed address also a user setting). Without it, background
// checks do nothing and a check on request says where this copy's updates come from instead: the
// package manager for the Debian package, nowhere for a build from source.

#include "Engine/UserDefaults.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>


namespace brindle {

class UpdateController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY availableVersionChanged)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(bool configured READ isConfigured CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)

public:
    static constexpr const char* feedURLKey = "updates.feedURL";

    // How this copy was installed: by the package manager (the Debian package), or built from
    // source.
    enum class Install { package, source };

    struct Config {
        QString feedURL;        // the appcast's address; empty: the user setting, else none
        QString publicKey;      // base64 of the 32-byte Ed25519 key releases are signed with
        QString currentVersion; // the running version
        bool suppressed = false; // under a test runner or recording a release video: no updater
        QString downloadFolder; // empty: the user's downloads folder
        // The installer's command; the package's path is added as its last argument. Absent:
        // pkexec apt-get install when both are installed; empty: no installer.
        std::optional<QStringList> installer;
        // Where this copy came from; absent: found from the running program (installFor).
        std::optional<Install> install;
    };

    // One release offered by the feed.
    struct Release {
        QString version;   // the version shown (and compared)
        QString url;       // the enclosure to download
        QString signature; // base64 Ed25519 signature of the enclosure's bytes
        qint64 length = -1;
    };

    UpdateController(Config config, UserDefaults& defaults, QObject* parent = nullptr);

    QString availableVersion() const { return availableVersion_; }
    QString currentVersion() const { return config_.currentVersion.isEmpty() ? QStringLiteral("\u2014") : config_.currentVersion; }
    bool isConfigured() const { return configured_; }
    bool busy() const { return reply_ != nullptr || installing_ != nullptr; }
    QString feedURL() const { return feedURL_; }

    // A silent check: the feed is read and `availableVersion` follows it. Does nothing without
    // an updater.
    Q_INVOKABLE void checkInBackground();
    // A check the user asked for: its outcome is announced through `message`; without an updater
    // it says where this copy's updates come from.
    Q_INVOKABLE void checkForUpdates();
    // Downloads the offered release, checks its signature and installs it; the outcome comes as
    // `message`.
    Q_INVOKABLE void downloadUpdate();
    // The installer this computer has (pkexec apt-get install -y), or an empty list.
    static QStringList systemInstaller();

    // The releases of an appcast document, in document order; throws std::runtime_error with a
    // readable reason for a document that is not one.
    static std::vector<Release> parseFeed(const QByteArray& xml);
    // Negative, zero or positive as `a` is older than, the same as or newer than `b` (numbers
    // compared as numbers: 1.10 is newer than 1.9).
    static int compareVersions(const QString& a, const QString& b);
    // Whether `signature` (base64) signs `data` under `publicKey` (base64, 32 bytes), Ed25519.
    static bool verifySignature(const QByteArray& data, const QString& signature, const QString& publicKey);
    // The settings hold a usable key: base64 of 32 bytes, not a placeholder.
    static bool isUsableKey(const QString& publicKey);
    // A program listed among the Debian package's files (`packageList`, dpkg's record of the
    // package "brindle") was installed by the package manager; any other was built here.
    static Install installFor(const QString& program,
                              const QString& packageList = QStringLiteral("/var/lib/dpkg/info/brindle.list"));

signals:
    void availableVersionChanged();
    void stateChanged();
    // The outcome of a check or download the user asked for: a title, the text, and whether an
    // update can be downloaded from here.
    void message(const QString& title, const QString& text, bool offersDownload);

private:
    void fetchFeed(bool announce);
    void feedArrived(QNetworkReply* reply, bool announce);
    void setAvailable(const std::optional<Release>& release);
    void announce(const QString& title, const QString& text, bool offersDownload = false);
    void install(const Release& release, const QByteArray& bytes, const QString& name, const QString& keptPath);
    // Saves `bytes` at `path` (a new file); the reason when it cannot.
    static std::optional<QString> save(const QString& path, const QByteArray& bytes);

    Config config_;
    QString feedURL_;
    bool configured_ = false;
    QString availableVersion_;
    std::optional<Release> offered_;
    QNetworkAccessManager network_;
    QPointer<QNetworkReply> reply_;
    bool fetchingFeed_ = false; // `reply_` reads the feed (not a release)
    bool announceFeed_ = false; // the feed's outcome is said when it arrives
    QPointer<QProcess> installing_;
    std::unique_ptr<QTemporaryDir> staging_; // the verified package while the installer reads it
};

} // namespace brindle

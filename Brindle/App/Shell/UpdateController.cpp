/*
 * Finds a newer version in a feed, downloads it, checks its Ed25519 signature and hands it to the
 * system's installer or keeps it for the user. A feed fetch leaves the newest suitable release in
 * offered_, and downloadUpdate does nothing until there is one. Feed and download share reply_,
 * with fetchingFeed_ telling them apart, and installing_ marks the installer's run. Outcomes go
 * out through the message signal; a background check announces nothing unless the user asks for a
 * check while it runs.
 */
#include "App/Shell/UpdateController.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QXmlStreamReader>

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace brindle {

namespace {

// An identifier that XML names are compared with; nothing is fetched from it.
constexpr char sparkleNamespace[] = "http://www.andymatuschak.org/xml-namespaces/sparkle";
// These limits, 2^20 and 2^30 bytes, are told to the user as "1 MB" and "1 GB" in the calls of
// networkFailure; change both together.
constexpr qint64 maxFeedBytes = 1 << 20;
constexpr qint64 maxDownloadBytes = qint64(1) << 30;

// Only HTTPS, except on this computer (a feed served locally, as in tests).
bool isAllowedAddress(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    if (url.scheme() == "https") return true;
    const QString host = url.host();
    // QUrl gives an IPv6 host without its brackets, so "[::1]" in an address is compared here as
    // "::1".
    return url.scheme() == "http" && (host == "127.0.0.1" || host == "localhost" || host == "::1");
}

// Why a feed or a download did not arrive, as a sentence with what to try: Qt's own text alone
// ("Operation canceled", "Connection refused") says neither what happened nor what to do.
QString networkFailure(QNetworkReply* reply, const char* what, const char* limit) {
    // Asked before the error code: going over the limit aborts the reply, which also ends as
    // OperationCanceledError and would otherwise be told as a server that did not answer in time.
    if (reply->property("brindleTooLarge").toBool())
        return QString("The %1 is larger than %2, so it was not read: the update address may be wrong.").arg(what, limit);
    switch (reply->error()) {
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
        return "The update server did not answer in time. Check that this computer is online, then try again.";
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::SslHandshakeFailedError: {
        QString text = reply->errorString();
        if (!text.endsWith('.')) text += '.';
        return text + " Check that this computer is online, then try again.";
    }
    default: {
        QString text = reply->errorString();
        if (!text.endsWith('.')) text += '.';
        return text + " The update server may be down or the update address wrong; try again later.";
    }
    }
}

QByteArray base64(const QString& text, bool& ok) {
    // Decoding is strict: a stray character makes it fail instead of being skipped, so a mangled
    // key or signature is reported through ok.
    auto result = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    ok = bool(result);
    return *result;
}

} // namespace

UpdateController::UpdateController(Config config, UserDefaults& defaults, QObject* parent)
    : QObject(parent), config_(std::move(config)) {
    feedURL_ = config_.feedURL;
    // The feed address from the configuration wins; the stored setting only fills in when that one
    // is empty.
    if (feedURL_.isEmpty())
        if (auto stored = defaults.string(feedURLKey)) feedURL_ = QString::fromStdString(*stored).trimmed();
    // All of these must hold for updates to work. Otherwise checkInBackground and downloadUpdate
    // return at once, and checkForUpdates only explains where updates come from.
    configured_ = !config_.suppressed && !feedURL_.isEmpty() && isAllowedAddress(QUrl(feedURL_)) &&
                  isUsableKey(config_.publicKey);
    // isAllowedAddress sees only the first address of a transfer. This policy refuses a redirect
    // from HTTPS down to HTTP, so a transfer begun encrypted stays so.
    network_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

bool UpdateController::isUsableKey(const QString& publicKey) {
    // A raw Ed25519 key has 32 bytes, which is 44 characters of base64, so a text of 40 or fewer
    // cannot be one. A text containing "PASTE" is refused before any decoding.
    if (publicKey.size() <= 40 || publicKey.contains("PASTE")) return false;
    bool ok = false;
    // The call has to stand left of ok: && evaluates its left side first, and that is what sets
    // ok.
    return base64(publicKey, ok).size() == 32 && ok;
}

void UpdateController::checkInBackground() {
    if (!configured_ || reply_) return;
    fetchFeed(false);
}

UpdateController::Install UpdateController::installFor(const QString& program, const QString& packageList) {
    QFile list(packageList);
    // A list that is missing or cannot be read counts as a build from source.
    if (program.isEmpty() || !list.open(QIODevice::ReadOnly | QIODevice::Text)) return Install::source;
    // The list names the package's files by their installed paths, one a line.
    const QString canonical = QFileInfo(program).canonicalFilePath();
    while (!list.atEnd()) {
        const QString line = QString::fromUtf8(list.readLine()).trimmed();
        // The plain comparison comes first; the canonical one finds the same file through a link,
        // as "/bin/brindle" for "/usr/bin/brindle" where /bin links to /usr/bin. canonicalFilePath
        // is empty for a file that does not exist, so without the test for empty a vanished
        // program would match the first listed file that is also gone.
        if (!line.isEmpty() && (line == program || (!canonical.isEmpty() && QFileInfo(line).canonicalFilePath() == canonical)))
            return Install::package;
    }
    return Install::source;
}

void UpdateController::checkForUpdates() {
    if (!configured_) {
        // Nothing was checked: say where updates come from for this copy, not that it is current.
        const Install install = config_.install.value_or(installFor(QCoreApplication::applicationFilePath()));
        if (install == Install::package)
            announce("Updates come from your package manager",
                     "Brindle " + currentVersion() +
                         " was installed as the Debian package \u201Cbrindle\u201D, so its updates come with your "
                         "system's updates (Software Updater, or sudo apt update && sudo apt upgrade). A package "
                         "installed from a downloaded file is updated by installing the newer file the same way.");
        else
            announce("No update source is set up",
                     "This copy of Brindle " + currentVersion() +
                         " was built from source and has no update feed, so it can't check for newer versions. "
                         "To update it, get the newer sources and build them again.");
        return;
    }
    // A check already under way (the one at launch, on a slow network) says its outcome when it
    // ends; a download or an install under way says its own.
    if (reply_ && fetchingFeed_) {
        announceFeed_ = true;
        return;
    }
    if (busy()) {
        announce("An update is on its way",
                 installing_ ? "Brindle is being installed now; you'll be told when it is done."
                             : "Brindle is downloading the update now; you'll be told when it has been checked.");
        return;
    }
    fetchFeed(true);
}

// Starts a feed request and overwrites reply_, so the caller must have ruled out another transfer
// first, as both callers do.
void UpdateController::fetchFeed(bool announceResult) {
    QNetworkRequest request{QUrl(feedURL_)};
    // Thirty seconds without any data end the request; networkFailure then tells it as a server
    // that did not answer in time.
    request.setTransferTimeout(30000);
    reply_ = network_.get(request);
    fetchingFeed_ = true;
    announceFeed_ = announceResult;
    emit stateChanged();
    QNetworkReply* reply = reply_;
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        // The bytes received are counted, not the total the server states, which may be absent or
        // wrong. The property is set before abort because abort leads to finished, whose handler
        // reads it.
        if (received > maxFeedBytes) {
            reply->setProperty("brindleTooLarge", true);
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        fetchingFeed_ = false;
        // announceFeed_ is read here and not captured at the start, since checkForUpdates may have
        // turned a silent check into an announced one in the meantime.
        feedArrived(reply, announceFeed_);
    });
}

void UpdateController::feedArrived(QNetworkReply* reply, bool announceResult) {
    reply->deleteLater();
    // Cleared before any outcome is announced, so whoever reacts to the signals finds no transfer
    // under way. The reply itself stays readable through the rest of this method, as deleteLater
    // waits for the event loop.
    reply_ = nullptr;
    emit stateChanged();
    if (reply->error() != QNetworkReply::NoError) {
        if (announceResult) announce("Couldn't check for updates", networkFailure(reply, "update feed", "1 MB"));
        return;
    }
    // A reply that came whole before its size was seen is held to the same limit.
    const QByteArray body = reply->readAll();
    if (body.size() > maxFeedBytes) {
        reply->setProperty("brindleTooLarge", true);
        if (announceResult) announce("Couldn't check for updates", networkFailure(reply, "update feed", "1 MB"));
        return;
    }
    std::vector<Release> releases;
    try {
        releases = parseFeed(body);
    } catch (const std::exception& e) {
        if (announceResult) announce("Couldn't check for updates", QString::fromUtf8(e.what()));
        return;
    }
    // The feed need not be sorted. With 1.2 running and 1.1, 1.4 and 1.3 listed, 1.1 is passed
    // over, 1.4 is taken, and 1.3 does not replace it. Of two equal versions the first listed
    // stays.
    std::optional<Release> newest;
    for (const auto& r : releases)
        if (compareVersions(r.version, config_.currentVersion) > 0 &&
            (!newest || compareVersions(r.version, newest->version) > 0))
            newest = r;
    // An empty result withdraws an earlier offer. A check that failed has returned above and
    // leaves the earlier offer in place.
    setAvailable(newest);
    if (!announceResult) return;
    if (newest)
        announce("Brindle " + newest->version + " is available",
                 "You're on " + currentVersion() + ". Download and install it now? Its signature is checked first.",
                 true);
    else
        announce("You're up to date", "Brindle " + currentVersion() + " is the latest version.");
}

void UpdateController::setAvailable(const std::optional<Release>& release) {
    // Replaced even when the version is unchanged, so a corrected address or signature for the
    // same version takes effect; the signal goes out only for a new version text.
    offered_ = release;
    const QString version = release ? release->version : QString();
    if (version == availableVersion_) return;
    availableVersion_ = version;
    emit availableVersionChanged();
}

void UpdateController::announce(const QString& title, const QString& text, bool offersDownload) {
    emit message(title, text, offersDownload);
}

void UpdateController::downloadUpdate() {
    if (!configured_ || !offered_ || busy()) return;
    // A copy, which the finished handler captures: the signature and version used there belong to
    // the address fetched here, whatever becomes of offered_ meanwhile.
    const Release release = *offered_;
    const QUrl url(release.url);
    if (!isAllowedAddress(url)) {
        announce("Couldn't download the update", "The feed offers it from an address that is not secure: " + release.url);
        return;
    }
    QString folder = config_.downloadFolder;
    if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty()) folder = QDir::homePath();
    QDir().mkpath(folder);
    QString name = QFileInfo(url.path()).fileName();
    // The name comes from the feed's address, so only plain characters stay: "Brindle
    // 1.4(amd64).deb" becomes "Brindle1.4amd64.deb". An empty rest, or one that starts with a dot,
    // gives way to a name made from the version.
    name.remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9._+-]")));
    if (name.isEmpty() || name.startsWith('.')) name = "Brindle-" + release.version;
    QString target = QDir(folder).filePath(name);
    // Counts up to the first free name: with "brindle_1.4_amd64.deb" taken, "brindle_1.4_amd64
    // (1).deb" is tried next. completeBaseName cuts at the last dot only, so the version's own
    // dots survive.
    for (int n = 1; QFileInfo::exists(target); ++n)
        target = QDir(folder).filePath(QFileInfo(name).completeBaseName() + " (" + QString::number(n) + ")." +
                                       QFileInfo(name).suffix());

    QNetworkRequest request{url};
    reply_ = network_.get(request);
    emit stateChanged();
    QNetworkReply* reply = reply_;
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > maxDownloadBytes) {
            reply->setProperty("brindleTooLarge", true);
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, release, name, target] {
        reply->deleteLater();
        reply_ = nullptr;
        emit stateChanged();
        if (reply->error() != QNetworkReply::NoError) {
            announce("Couldn't download the update", networkFailure(reply, "update", "1 GB"));
            return;
        }
        // The download stays in memory until its signature holds, so a rejected one leaves no file
        // behind.
        const QByteArray bytes = reply->readAll();
        if (!verifySignature(bytes, release.signature, config_.publicKey)) {
            announce("The update was not kept",
                     "Its signature does not match the key this build trusts, so the download was discarded.");
            return;
        }
        install(release, bytes, name, target);
    });
}

namespace {

// A path as a shell reads it: in single quotes.
QString shellQuoted(const QString& path) {
    QString quoted = path;
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and opens it again: it's.deb becomes 'it'\''s.deb'.
    quoted.replace('\'', "'\\''");
    return "'" + quoted + "'";
}

QString installCommand(const QString& path) { return "sudo apt-get install " + shellQuoted(path); }

} // namespace

// Gives the program first and its arguments after it; install appends the package's path as the
// last one. An empty list means there is no installer to use.
QStringList UpdateController::systemInstaller() {
    // Debian's own paths, not a search of PATH: the command runs with the administrator's rights.
    const QString pkexec = QStringLiteral("/usr/bin/pkexec"), apt = QStringLiteral("/usr/bin/apt-get");
    if (!QFileInfo(pkexec).isExecutable() || !QFileInfo(apt).isExecutable()) return {};
    return {pkexec, apt, QStringLiteral("install"), QStringLiteral("-y")};
}

// Returns nothing on success, else the reason as text.
std::optional<QString> UpdateController::save(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // QFile buffers what it is given, so a full disk may show only at the flush; the written count
    // alone would not prove the file whole.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(bytes) != bytes.size() || !file.flush()) {
        // Read before remove(), which resets the file's error.
        const QString why = file.errorString();
        file.remove();
        return why;
    }
    file.close();
    return std::nullopt;
}

void UpdateController::install(const Release& release, const QByteArray& bytes, const QString& name,
                               const QString& keptPath) {
    // An installer set in the configuration replaces the system's, even an empty list, which leads
    // to the file being kept for the user.
    const QStringList installer = config_.installer.value_or(systemInstaller());
    const bool isPackage = name.endsWith(QLatin1String(".deb"), Qt::CaseInsensitive);
    if (installer.isEmpty() || !isPackage) {
        // Nothing to hand it to: the verified file is kept for the user.
        if (auto why = save(keptPath, bytes)) {
            announce("Couldn't save the update", keptPath + ": " + *why);
            return;
        }
        const QString how = isPackage ? "No system installer was found (pkexec and apt-get). Install it with: " +
                                            installCommand(keptPath)
                                      : "It is not a Debian package, so it was not installed; install it in place "
                                        "of this version.";
        announce("Brindle " + release.version + " is downloaded", "Its signature checked out. It is in " + keptPath +
                                                                      ". " + how);
        return;
    }
    // The verified bytes go to a folder only this user can write, then to the installer.
    staging_ = std::make_unique<QTemporaryDir>(QDir(QDir::tempPath()).filePath("brindle-update-XXXXXX"));
    if (!staging_->isValid()) {
        announce("Couldn't save the update", staging_->errorString());
        staging_.reset();
        return;
    }
    const QString staged = QDir(staging_->path()).filePath(name);
    if (auto why = save(staged, bytes)) {
        announce("Couldn't save the update", staged + ": " + *why);
        staging_.reset();
        return;
    }
    auto* process = new QProcess(this);
    installing_ = process;
    process->setProgram(installer.first());
    // With the system's installer this runs pkexec with "/usr/bin/apt-get install -y" and the
    // staged path. No shell is involved, so the path needs no quoting, and its slashes make
    // apt-get take it as a file, not as a package name.
    process->setArguments(installer.mid(1) << staged);
    // Error output joins normal output, so the readAll in the finished handler can quote both.
    process->setProcessChannelMode(QProcess::MergedChannels);
    // A question from the installer meets an end of input instead of waiting for an answer nobody
    // can give.
    process->setStandardInputFile(QProcess::nullDevice());
    const QString command = installer.join(' ');
    // Ends the run either way; both signal handlers below hold a copy of it. installing_ is
    // cleared before stateChanged goes out, so listeners see the run as over.
    auto finish = [this, process, release, staged, keptPath, command](bool installed, const QString& why) {
        process->deleteLater();
        installing_ = nullptr;
        if (installed) {
            staging_.reset();
            emit stateChanged();
            announce("Brindle " + release.version + " is installed", "Quit and reopen Brindle to use it.");
            return;
        }
        // The package is kept where the user can install it by hand.
        QString kept = keptPath;
        // When the package can be neither moved nor copied, it stays in the staging folder.
        // staging_ is then not reset, because that would delete the very file the message names.
        if (!QFile::rename(staged, kept) && !QFile::copy(staged, kept)) kept = staged;
        else staging_.reset();
        emit stateChanged();
        announce("Brindle " + release.version + " was not installed",
                 "The installer (" + command + ") " + why + " The verified package is in " + kept +
                     "; install it with: " + installCommand(kept));
    };
    connect(process, &QProcess::finished, this, [process, finish](int code, QProcess::ExitStatus status) {
        // Both are tested because the exit code means nothing after a crash.
        if (status == QProcess::NormalExit && code == 0) return finish(true, {});
        QString output = QString::fromLocal8Bit(process->readAll()).trimmed();
        // Only the last 400 characters of long output are quoted, after an ellipsis, which keeps
        // what the installer said just before it stopped.
        if (output.size() > 400) output = "\u2026" + output.right(400);
        finish(false, (status == QProcess::NormalExit ? "stopped with status " + QString::number(code)
                                                      : QStringLiteral("crashed")) +
                          (output.isEmpty() ? QStringLiteral(".") : ": " + output));
    });
    connect(process, &QProcess::errorOccurred, this, [process, finish](QProcess::ProcessError error) {
        // Only a failed start is handled here, since finished does not follow it. A crash raises
        // both signals, and answering it here as well would run finish twice.
        if (error == QProcess::FailedToStart) finish(false, "could not start: " + process->errorString() + ".");
    });
    emit stateChanged();
    // Started last, with installing_ set and the handlers connected, so that even an immediate
    // failure to start reaches finish.
    process->start();
}

// Walks the feed once, gathering one item at a time and keeping it at its closing tag. Throws when
// the document is broken or is not a feed; a proper feed without usable items gives an empty list.
std::vector<UpdateController::Release> UpdateController::parseFeed(const QByteArray& xml) {
    QXmlStreamReader reader(xml);
    std::vector<Release> releases;
    bool sawRss = false;
    std::optional<Release> item;
    // The version may be given as elements of the item or as attributes of its enclosure; the
    // short (displayed) version wins over the build number.
    QString shortVersion, buildVersion, enclosureShortVersion, enclosureVersion;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const auto name = reader.name();
            const bool sparkle = reader.namespaceUri() == QLatin1String(sparkleNamespace);
            if (name == QLatin1String("rss")) {
                sawRss = true;
            } else if (name == QLatin1String("item") && !sparkle) {
                // A new item also clears the four version texts, so that one without a version
                // cannot inherit its predecessor's.
                item = Release{};
                shortVersion.clear();
                buildVersion.clear();
                enclosureShortVersion.clear();
                enclosureVersion.clear();
            } else if (item && sparkle && name == QLatin1String("shortVersionString")) {
                // readElementText moves on to the closing tag of this element, so the loop
                // continues after it.
                shortVersion = reader.readElementText().trimmed();
            } else if (item && sparkle && name == QLatin1String("version")) {
                buildVersion = reader.readElementText().trimmed();
            } else if (item && name == QLatin1String("enclosure") && !sparkle) {
                const auto attributes = reader.attributes();
                item->url = attributes.value("url").toString().trimmed();
                item->length = attributes.value("length").toLongLong();
                item->signature = attributes.value(sparkleNamespace, "edSignature").toString().trimmed();
                enclosureShortVersion = attributes.value(sparkleNamespace, "shortVersionString").toString().trimmed();
                enclosureVersion = attributes.value(sparkleNamespace, "version").toString().trimmed();
            }
        } else if (reader.isEndElement() && item && reader.name() == QLatin1String("item") &&
                   reader.namespaceUri().isEmpty()) {
            // Chosen at the end of the item because its elements may come in any order. The first
            // text that is not empty wins: a short version "1.4" beside a build number "212" gives
            // "1.4".
            for (const QString* v : {&shortVersion, &enclosureShortVersion, &buildVersion, &enclosureVersion})
                if (item->version.isEmpty()) item->version = *v;
            // An item without a version, a download or a signature offers nothing usable.
            if (!item->version.isEmpty() && !item->url.isEmpty() && !item->signature.isEmpty())
                releases.push_back(*item);
            item.reset();
        }
    }
    // The loop also ends at a parse error, so it has to be asked for here. Items read before the
    // error are dropped with it.
    if (reader.hasError())
        throw std::runtime_error("The update feed is not valid XML: " + reader.errorString().toStdString());
    // Without this, some other well-formed document at the address would give no releases and be
    // announced as being up to date.
    if (!sawRss) throw std::runtime_error("The update feed is not an appcast (no <rss> document).");
    return releases;
}

// Compares part by part, numbers by value: "1.10" is newer than "1.9". Returns -1, 0 or 1 for a
// older than, equal to or newer than b.
int UpdateController::compareVersions(const QString& a, const QString& b) {
    static const QRegularExpression separators(QStringLiteral("[^0-9A-Za-z]+"));
    const QStringList x = a.split(separators, Qt::SkipEmptyParts);
    const QStringList y = b.split(separators, Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
        // The shorter version is filled up with zeros, so "1.4" equals "1.4.0", and "1.4.0-beta"
        // is older than "1.4.0" because its fourth part, a word, meets a 0.
        const QString p = i < x.size() ? x[i] : QStringLiteral("0");
        const QString q = i < y.size() ? y[i] : QStringLiteral("0");
        bool pn = false, qn = false;
        const qulonglong pv = p.toULongLong(&pn), qv = q.toULongLong(&qn);
        int c = 0;
        if (pn && qn) c = pv < qv ? -1 : pv > qv ? 1 : 0;
        else if (pn != qn) c = pn ? 1 : -1; // a release number is newer than a pre-release word
        else c = QString::compare(p, q, Qt::CaseInsensitive);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

bool UpdateController::verifySignature(const QByteArray& data, const QString& signature, const QString& publicKey) {
    bool keyOK = false, sigOK = false;
    const QByteArray key = base64(publicKey, keyOK);
    const QByteArray sig = base64(signature, sigOK);
    // Ed25519 has fixed sizes, 32 bytes for a raw key and 64 for a signature; anything else is
    // refused before OpenSSL sees it.
    if (!keyOK || !sigOK || key.size() != 32 || sig.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                                    std::size_t(key.size())),
        &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument must be null, as Ed25519 does its own hashing. OpenSSL offers it in one
    // call over the whole message only, which is why the complete download is passed in.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means a match; a mismatch gives 0 and other errors may give a negative number, which
    // would count as true if used directly.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.constData()), std::size_t(sig.size()),
                            reinterpret_cast<const unsigned char*>(data.constData()), std::size_t(data.size())) == 1;
}

} // namespace brindle

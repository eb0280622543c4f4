/*
 * Drives UpdateController from its static helpers up to the real window, with a small HTTP server
 * on the local machine in place of the network. A test signs bytes with a fresh SigningKey, lists
 * the signatures in an XML feed built by appcast(), publishes feed and files through Feed, and
 * reads what the controller announces through Messages. Controller work is asynchronous, so a step
 * starts an action, spins until a condition holds, and then checks message titles and files on
 * disk. Message counts run on for the life of one controller, which is why the steps within a test
 * depend on their order.
 */
#ifdef BRINDLE_WITH_QT

// Self-update against a feed served on 127.0.0.1: the offered version, the title-bar pill and the
// settings banner, and the signature check of a downloaded release.

#include "App/Shell/BrindleApp.h"
#include "App/Shell/UpdateController.h"
#include "LoopbackHub.h"
#include "QtTestApplication.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>

using namespace brindle;

namespace {

using brindle::testing::application;

// The limit is in milliseconds. A false result means the condition still did not hold after five
// seconds, so callers wrap the call in ASSERT_TRUE to stop before they index a message that did
// not arrive.
template <typename Pred> bool spinUntil(Pred done) { return brindle::testing::spinUntil(done, 5000); }
// The predicate is false every time, so the wait takes the full time. It serves the steps that
// have to show that something does not happen, or that a page has come to rest.
void spin(int ms) { brindle::testing::spinUntil([] { return false; }, ms); }

// What the controller announced: title, text, whether a download is offered.
struct Messages {
    // The slot writes through the captured this, so the object has to stay where it was built and
    // exist for as long as the controller can announce something. The tests declare it right after
    // the controller and before the first check, so no message is missed.
    explicit Messages(UpdateController& updates) {
        QObject::connect(&updates, &UpdateController::message, [this](const QString& title, const QString& text, bool offer) {
            list.push_back({title, text, offer});
        });
    }
    struct Message {
        QString title, text;
        bool offersDownload;
    };
    std::size_t count() const { return list.size(); }
    // at() throws for an index past the end, so a wrong index ends the test with an exception
    // instead of reading beyond the list.
    const Message& operator[](std::size_t i) const { return list.at(i); }
    std::vector<Message> list;
};

// A release-signing key made for the test: its public half in base64, and a signer.
struct SigningKey {
    // Makes a new Ed25519 key pair on each construction, so signatures from two SigningKey objects
    // do not match each other's public half. The public half is exported as raw bytes and stored
    // as base64, the form the controller's configuration takes.
    SigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        &EVP_PKEY_CTX_free);
        // Has to start as null: EVP_PKEY_keygen then allocates the key itself. The unique_ptr
        // takes it over two lines later and frees it.
        EVP_PKEY* raw = nullptr;
        EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
        key.reset(raw);
        unsigned char pub[32];
        // Goes in as the room in the buffer and comes back as the number of bytes written; a raw
        // Ed25519 public key fills all 32.
        std::size_t len = sizeof pub;
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub, &len), 1);
        publicKey = QByteArray(reinterpret_cast<char*>(pub), int(len)).toBase64();
    }
    // Signs the bytes exactly as given and returns the signature in base64, ready for the feed's
    // edSignature attribute. Each call makes its own context, so one key can sign many files in
    // any order.
    QString sign(const std::string& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        unsigned char sig[64];
        std::size_t len = sizeof sig;
        // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL refuses
        // a separate digest for it. For the same reason the signing below is a single call over
        // the whole data and not a series of updates.
        EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
        EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
        return QByteArray(reinterpret_cast<char*>(sig), int(len)).toBase64();
    }
    // A unique_ptr whose deleter is a function pointer has no default constructor, so the deleter
    // is named here although the key itself arrives later, in the constructor body.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    QString publicKey;
};

// An appcast with one item per release.
struct Item {
    // The file is a name relative to the feed's base address, and the signature belongs to that
    // file's bytes. Nothing here ties the two together, which lets a test publish a signature that
    // does not fit.
    std::string version, file;
    QString signature;
};
std::string appcast(const std::string& base, const std::vector<Item>& items) {
    std::string xml = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" "
                      "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel><title>Brindle</title>";
    for (const auto& [version, file, signature] : items)
        xml += "<item><title>Brindle " + version + "</title><sparkle:shortVersionString>" + version +
               "</sparkle:shortVersionString><enclosure url=\"" + base + file +
               "\" length=\"10\" type=\"application/octet-stream\" sparkle:edSignature=\"" +
               signature.toStdString() + "\"/></item>";
    return xml + "</channel></rss>";
}

struct Feed {
    // The hub is a member declared before the base, so it is already built when its address is
    // read here. The path repeats the repository name that serve() publishes under; change both
    // together.
    Feed() { base = hub.baseURL() + "/brindle/releases/raw/main/"; }
    // Can be called again while a controller exists: the address stays the same and the next
    // request gets the new files. That is how a test changes a release under an offer already
    // made.
    void serve(std::map<std::string, skerrow::testing::LoopbackHub::File> files) {
        hub.setRepository("brindle/releases", "0000000000000000000000000000000000000000", std::move(files));
    }
    QString feedURL() const { return QString::fromStdString(base + "appcast.xml"); }
    skerrow::testing::LoopbackHub hub;
    std::string base;
};

} // namespace

// Covers the three static helpers, which need neither a server nor a controller object: the feed
// parser, the version comparison and the check of the public key.
TEST(UpdateFeed, ReadsAppcastsAndComparesVersions) {
    // The items differ in where the values stand. The first has them all as attributes of the
    // enclosure and carries two versions, of which the short string, 1.2, wins over 120. The
    // second has its version as a child element and no short string, so 130 is used. The third has
    // no signature.
    const auto releases = UpdateController::parseFeed(
        "<rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>"
        "<item><enclosure url=\"https://example.org/a.tar.gz\" sparkle:edSignature=\"c2ln\" "
        "sparkle:version=\"120\" sparkle:shortVersionString=\"1.2\"/></item>"
        "<item><sparkle:version>130</sparkle:version><enclosure url=\"https://example.org/b\" sparkle:edSignature=\"x\"/></item>"
        "<item><sparkle:shortVersionString>9.9</sparkle:shortVersionString><enclosure url=\"https://example.org/c\"/></item>"
        "</channel></rss>");
    // An ASSERT, because the lines below index the list and would read past its end if an item
    // were missing.
    ASSERT_EQ(releases.size(), 2u); // the unsigned item offers nothing
    EXPECT_EQ(releases[0].version, "1.2");
    EXPECT_EQ(releases[0].url, "https://example.org/a.tar.gz");
    EXPECT_EQ(releases[0].signature, "c2ln");
    EXPECT_EQ(releases[1].version, "130");
    // Three ways of not being a feed: no text at all, a well-formed page of another kind, and XML
    // that breaks off. Each has to throw and not return an empty list, or a broken feed would look
    // like one without releases.
    for (const char* bad : {"", "<html><body>not a feed</body></html>", "<rss><channel><item>"})
        EXPECT_THROW(UpdateController::parseFeed(bad), std::runtime_error) << bad;

    // Parts compare as numbers, so 1.10 is above 1.9 and 3 is below 10. A missing part counts as
    // zero, which makes 2.0 equal to 2 but 1.0 lower than 1.0.1. Letters after a number put a
    // version below the plain one: 1.0b1 comes before 1.0.
    struct { const char* a; const char* b; int order; } versions[] = {
        {"1.10", "1.9", 1}, {"2.0", "2", 0}, {"1.0", "1.0.1", -1}, {"1.0b1", "1.0", -1}, {"3", "10", -1},
    };
    // Compares with exactly 1, 0 and -1, so the function has to return those values and not just
    // any number of the right sign.
    for (const auto& v : versions) EXPECT_EQ(UpdateController::compareVersions(v.a, v.b), v.order) << v.a << " " << v.b;

    EXPECT_FALSE(UpdateController::isUsableKey("PASTE_YOUR_PUBLIC_KEY_HERE_PASTE_YOUR_PUBLIC_KEY_HERE"));
    EXPECT_FALSE(UpdateController::isUsableKey("c2hvcnQ="));
    // The base64 form of a 32-byte key is 44 characters long; the two strings refused above have
    // other lengths.
    EXPECT_TRUE(UpdateController::isUsableKey(SigningKey().publicKey));
}

// Takes one controller through three states of the feed: a good release, the same release with
// changed bytes, and nothing newer. The running version stays 1.0 throughout, so 2.0 remains an
// offer even after it has been downloaded.
TEST(UpdateController, DownloadsOnlyAReleaseWhoseSignatureChecksOut) {
    application();
    SigningKey key;
    Feed feed;
    const std::string release = "release archive bytes";
    // The newest release stands between an older and a middle one, so picking the first or the
    // last item would give the wrong version. The enclosure length is 10 while the archive has 21
    // bytes, so the download below also relies on that length not being enforced.
    feed.serve({{"appcast.xml", {appcast(feed.base, {{"0.9", "old.tar.gz", key.sign("old")},
                                                      {"2.0", "Brindle-2.0.tar.gz", key.sign(release)},
                                                      {"1.5", "Brindle-1.5.tar.gz", key.sign("x")}})}},
                {"Brindle-2.0.tar.gz", {release}}});
    QTemporaryDir downloads;
    InMemoryUserDefaults defaults;
    UpdateController updates({feed.feedURL(), key.publicKey, "1.0", false, downloads.path()}, defaults);
    ASSERT_TRUE(updates.isConfigured());
    Messages messages(updates);

    // The silent check records the version it finds but announces nothing; the version is
    // therefore the condition to wait for, not a message.
    updates.checkInBackground();
    ASSERT_TRUE(spinUntil([&] { return updates.availableVersion() == "2.0"; }));
    EXPECT_EQ(messages.count(), 0); // silent

    updates.checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return messages.count() == 1; }));
    EXPECT_EQ(messages[0].title, "Brindle 2.0 is available");
    EXPECT_TRUE(messages[0].offersDownload);

    updates.downloadUpdate();
    ASSERT_TRUE(spinUntil([&] { return messages.count() == 2; }));
    EXPECT_EQ(messages[1].title, "Brindle 2.0 is downloaded") << messages[1].text.toStdString();
    // The saved file takes its name from the last part of the enclosure's address, and its bytes
    // have to be the served ones unchanged.
    QFile kept(QDir(downloads.path()).filePath("Brindle-2.0.tar.gz"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll().toStdString(), release);

    // The same release with other bytes under the old signature: discarded, nothing kept.
    feed.serve({{"appcast.xml", {appcast(feed.base, {{"2.0", "Brindle-2.0.tar.gz", key.sign(release)}})}},
                {"Brindle-2.0.tar.gz", {"tampered archive bytes"}}});
    // The good download has to go first, or the folder would not be empty below and the check
    // could not tell the old file from a wrongly kept new one.
    std::filesystem::remove(kept.fileName().toStdString());
    // The offer of 2.0 still stands, so the download is asked for again without another check. The
    // signature in the feed is still the one made over the original bytes.
    updates.downloadUpdate();
    ASSERT_TRUE(spinUntil([&] { return messages.count() == 3; }));
    EXPECT_EQ(messages[2].title, "The update was not kept");
    EXPECT_TRUE(QDir(downloads.path()).isEmpty());

    // A feed without anything newer withdraws the offer.
    feed.serve({{"appcast.xml", {appcast(feed.base, {{"1.0", "Brindle-1.0.tar.gz", key.sign("y")}})}}});
    // The feed now lists 1.0, the version that is running. An equal version is no offer, so the
    // available version has to go back to empty and not stay at 2.0.
    updates.checkInBackground();
    ASSERT_TRUE(spinUntil([&] { return updates.availableVersion().isEmpty(); }));
    updates.checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return messages.count() == 4; }));
    EXPECT_EQ(messages[3].title, "You're up to date");
}

// "Check for Updates…" while the launch's silent check still waits for a slow network: its outcome
// is said when the feed arrives. Before, the request was dropped and nothing ever came up.
TEST(UpdateController, ACheckAskedForDuringTheLaunchCheckSaysItsOutcome) {
    application();
    SigningKey key;
    // A bare server takes the place of Feed here, because the test decides itself when the reply
    // is sent.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    // The server stays the owner of the socket that nextPendingConnection() returns, so the
    // pointer needs no delete and holds while the server exists.
    QTcpSocket* held = nullptr;
    QObject::connect(&server, &QTcpServer::newConnection, [&] { held = server.nextPendingConnection(); });
    InMemoryUserDefaults defaults;
    UpdateController updates({QString("http://127.0.0.1:%1/appcast.xml").arg(server.serverPort()), key.publicKey, "1.0",
                              false, {}},
                             defaults);
    ASSERT_TRUE(updates.isConfigured());
    Messages messages(updates);
    updates.checkInBackground();
    // A connection shows that the silent check is under way and waiting. Asking for a check before
    // this point would not test the overlap of the two.
    ASSERT_TRUE(spinUntil([&] { return held != nullptr; }));
    updates.checkForUpdates();
    // Gives a message that comes too early time to appear; without the pause the count would be
    // zero simply because no event had been handled yet.
    spin(50);
    EXPECT_EQ(messages.count(), 0u) << "nothing to say before the feed is read";

    // The signature does not have to fit a file at this stage: a check reads the feed and offers
    // the version, and the bytes are verified when they are downloaded.
    const std::string body = appcast("http://127.0.0.1/", {{"2.0", "Brindle-2.0.tar.gz", key.sign("x")}});
    // Content-Length has to match the body in bytes, or the client would wait for more or cut the
    // feed short. Passing c_str() works because the text holds no zero byte, where the write would
    // stop.
    held->write(("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body)
                    .c_str());
    ASSERT_TRUE(spinUntil([&] { return messages.count() == 1; }));
    EXPECT_EQ(messages[0].title, "Brindle 2.0 is available");
    EXPECT_TRUE(messages[0].offersDownload);
}

// A check that fails says what happened and what to try: a feed over its size limit, a server
// that refuses the connection. Before, the text was Qt's own ("Operation canceled", "Connection
// refused").
TEST(UpdateController, AFailedCheckSaysWhatHappenedAndWhatToTry) {
    application();
    SigningKey key;
    Feed feed;
    // 2 << 20 is 2,097,152 bytes, about twice the limit named in the expected text. Were the
    // spaces read as a feed, they would fail to parse and give another message.
    feed.serve({{"appcast.xml", {std::string(2 << 20, ' ')}}});
    // Listening without a port number makes the system choose a free one. Closing the server again
    // leaves an address on this machine where nothing answers, so the refusal comes without
    // touching the network.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString refused = QString("http://127.0.0.1:%1/appcast.xml").arg(closed.serverPort());
    closed.close();
    struct Case {
        QString url;
        QString text;
    } cases[] = {
        {feed.feedURL(), "The update feed is larger than 1 MB, so it was not read: the update address may be wrong."},
        {refused, "Connection refused. Check that this computer is online, then try again."},
    };
    // Each case gets its own controller and defaults, so its message count starts at zero and no
    // state carries over. The title is the same for both failures; the text tells them apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        InMemoryUserDefaults defaults;
        UpdateController updates({c.url, key.publicKey, "1.0", false, {}}, defaults);
        ASSERT_TRUE(updates.isConfigured());
        Messages messages(updates);
        updates.checkForUpdates();
        ASSERT_TRUE(spinUntil([&] { return messages.count() == 1; }));
        EXPECT_EQ(messages[0].title, "Couldn't check for updates");
        EXPECT_EQ(messages[0].text, c.text);
    }
}

// Runs the whole way from check to installer for four outcomes. What the message says, whether the
// installer received the package, and whether the file stays in the download folder have to agree
// in each of them.
TEST(UpdateController, HandsAVerifiedPackageToTheInstaller) {
    application();
    SigningKey key;
    Feed feed;
    const std::string package = "debian package bytes";
    // The signature covers the original package in every call, while the served bytes are the
    // caller's. Passing other bytes therefore gives a release whose signature does not fit.
    const auto serve = [&](const std::string& bytes) {
        feed.serve({{"appcast.xml", {appcast(feed.base, {{"2.0", "brindle_2.0_amd64.deb", key.sign(package)}})}},
                    {"brindle_2.0_amd64.deb", {bytes}}});
    };
    QTemporaryDir scratch;
    // The installer stand-in keeps what it was given and exits with the status it is told to.
    const QString script = QDir(scratch.path()).filePath("installer.sh");
    {
        // The inner block closes the file before the script is run, so its text is complete on
        // disk by then.
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // $1 is the record path and $2 the exit status, both from the case's argument list; $3 is
        // the package path, which the controller adds at the end. The script copies the package to
        // "record.package" and prints a line that a failure message has to repeat.
        f.write("#!/bin/sh\ncp \"$3\" \"$1.package\"\necho \"could not lock the package database\"\nexit \"$2\"\n");
    }
    const QString record = QDir(scratch.path()).filePath("record");
    struct Case {
        const char* name;
        // An empty list means there is no installer, so the package is only downloaded. A list
        // that names an absent program means there is one but it cannot start, and that counts as
        // a failed installation.
        std::optional<QStringList> installer;
        QString title;
        bool installerRuns, keptInDownloads;
    } cases[] = {
        {"installs", QStringList{"/bin/sh", script, record, "0"}, "Brindle 2.0 is installed", true, false},
        {"installer fails", QStringList{"/bin/sh", script, record, "100"}, "Brindle 2.0 was not installed", true, true},
        {"no installer", QStringList{}, "Brindle 2.0 is downloaded", false, true},
        {"installer missing", QStringList{QDir(scratch.path()).filePath("absent")}, "Brindle 2.0 was not installed",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record path is shared by the cases, so a copy left by the case before would look as
        // if this case's installer had run.
        QFile::remove(record + ".package");
        QTemporaryDir downloads;
        InMemoryUserDefaults defaults;
        UpdateController::Config config{feed.feedURL(), key.publicKey, "1.0", false, downloads.path(), c.installer};
        UpdateController updates(config, defaults);
        Messages messages(updates);
        serve(package);
        updates.checkForUpdates();
        ASSERT_TRUE(spinUntil([&] { return messages.count() == 1; }));
        ASSERT_TRUE(messages[0].offersDownload);
        updates.downloadUpdate();
        // Waits for the controller to be idle as well as for the message, because the checks below
        // look at files that it may still be moving or clearing away.
        ASSERT_TRUE(spinUntil([&] { return messages.count() == 2 && !updates.busy(); }));
        EXPECT_EQ(messages[1].title, c.title) << messages[1].text.toStdString();
        QFile given(record + ".package");
        EXPECT_EQ(given.exists(), c.installerRuns);
        if (c.installerRuns) {
            ASSERT_TRUE(given.open(QIODevice::ReadOnly));
            EXPECT_EQ(given.readAll().toStdString(), package);
        }
        const QString kept = QDir(downloads.path()).filePath("brindle_2.0_amd64.deb");
        // The package goes when the installation succeeded. In the three other cases it stays, so
        // that it can be installed by hand.
        EXPECT_EQ(QFileInfo::exists(kept), c.keptInDownloads);
        if (c.keptInDownloads) // the message says how to install it by hand
            EXPECT_TRUE(messages[1].text.contains("sudo apt-get install '" + kept + "'")) << messages[1].text.toStdString();
        // Both flags are true just for the installer that exits with 100, so this is where its
        // printed line has to reach the user.
        if (c.installerRuns && c.keptInDownloads)
            EXPECT_TRUE(messages[1].text.contains("could not lock the package database")) << messages[1].text.toStdString();
        EXPECT_TRUE(QDir(QDir::tempPath()).entryList({"brindle-update-*"}, QDir::Dirs).isEmpty()); // no staging left

        // Other bytes under the package's signature never reach the installer.
        if (c.installerRuns) {
            // Clears both traces of the first round, so a package copy found afterwards can only
            // come from the changed bytes. The offer still stands, as the running version is 1.0
            // in the configuration even after an installation.
            QFile::remove(record + ".package");
            QFile::remove(kept);
            serve("tampered package bytes");
            updates.downloadUpdate();
            ASSERT_TRUE(spinUntil([&] { return messages.count() == 3; }));
            EXPECT_EQ(messages[2].title, "The update was not kept");
            EXPECT_FALSE(QFileInfo::exists(record + ".package"));
        }
    }
}

// dpkg's list of the package's files tells the package's program from one built here.
TEST(UpdateController, TheDebianPackagesListTellsHowThisCopyWasInstalled) {
    QTemporaryDir dir;
    const QString list = dir.filePath("brindle.list");
    QFile file(list);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // dpkg writes one path per line and lists folders as well as files, so the program has to be
    // found as a whole line among them.
    file.write("/.\n/usr\n/usr/bin\n/usr/bin/brindle\n/usr/share/applications/brindle.desktop\n");
    file.close();
    // The program reached through a link is the listed file too.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("usr/bin")));
    // Opening for writing creates the empty file, and the temporary object closes it at the end of
    // the statement. The file has to exist for the link made next to lead somewhere.
    QFile(dir.filePath("usr/bin/brindle")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(dir.filePath("usr/bin/brindle"), dir.filePath("linked-brindle")));
    QFile withLink(dir.filePath("with-link.list"));
    ASSERT_TRUE(withLink.open(QIODevice::WriteOnly));
    // This list names the file in the temporary folder, since a test cannot put a program in
    // /usr/bin and link to it.
    withLink.write((dir.filePath("usr/bin/brindle") + "\n").toUtf8());
    withLink.close();
    using Install = UpdateController::Install;
    struct Case {
        QString program, list;
        Install expected;
    };
    // A package needs a readable list that holds the program's path. A path outside the list, a
    // missing list and an empty path all give a source build. In the last case the link's own path
    // is not listed; it counts because it leads to usr/bin/brindle, which is.
    for (const Case& c : {Case{"/usr/bin/brindle", list, Install::package},
                          Case{"/home/me/brindle/build/bin/brindle", list, Install::source},
                          Case{"/usr/bin/brindle", dir.filePath("missing.list"), Install::source},
                          Case{"", list, Install::source},
                          Case{dir.filePath("linked-brindle"), withLink.fileName(), Install::package}}) {
        SCOPED_TRACE(c.program.toStdString() + " in " + c.list.toStdString());
        EXPECT_EQ(UpdateController::installFor(c.program, c.list), c.expected);
    }
}

TEST(UpdateController, WithoutAFeedOrKeyThereIsNoUpdater) {
    application();
    Feed feed;
    // The feed offers 9.0, far above 1.0, so a check that went out by mistake would have something
    // to find.
    feed.serve({{"appcast.xml", {appcast(feed.base, {{"9.0", "x", QString("c2ln")}})}}});
    InMemoryUserDefaults defaults;
    const SigningKey key;
    for (UpdateController::Config config : {UpdateController::Config{"", key.publicKey, "1.0"},
                                            UpdateController::Config{feed.feedURL(), "PASTE_KEY", "1.0"},
                                            UpdateController::Config{feed.feedURL(), key.publicKey, "1.0", true},
                                            UpdateController::Config{"http://example.org/appcast.xml", key.publicKey, "1.0"}}) {
        UpdateController updates(config, defaults);
        EXPECT_FALSE(updates.isConfigured());
        Messages messages(updates);
        updates.checkInBackground();
        updates.checkForUpdates();
        // There is no wait before this: without a feed the answer has to be given during the call
        // itself. One message after two checks also shows that the background check stayed silent.
        ASSERT_EQ(messages.count(), 1);
        // Nothing was checked, so nothing claims the version is the latest: a build from source
        // says it has no update source.
        EXPECT_EQ(messages[0].title, "No update source is set up");
        EXPECT_EQ(messages[0].text.toStdString(),
                  "This copy of Brindle 1.0 was built from source and has no update feed, so it can't check for "
                  "newer versions. To update it, get the newer sources and build them again.");
    }
    // The Debian package's copy names the package manager.
    UpdateController::Config packaged{"", "", "1.0"};
    packaged.install = UpdateController::Install::package;
    UpdateController fromPackage(packaged, defaults);
    Messages packageMessages(fromPackage);
    fromPackage.checkForUpdates();
    ASSERT_EQ(packageMessages.count(), 1);
    EXPECT_EQ(packageMessages[0].title, "Updates come from your package manager");
    EXPECT_NE(packageMessages[0].text.indexOf("sudo apt update && sudo apt upgrade"), -1) << packageMessages[0].text.toStdString();
    EXPECT_EQ(packageMessages[0].text.indexOf("latest"), -1);
    // Leaves time for a stray request to reach the server, so that the empty list below means
    // something for all the controllers made so far.
    spin(100);
    EXPECT_TRUE(feed.hub.requests().empty()); // no check went out
    // The feed address is a setting too.
    defaults.setValue(UpdateController::feedURLKey, feed.feedURL().toStdString());
    // The configuration has no address, so the stored one is used. The key still comes from the
    // configuration.
    UpdateController fromSetting({"", key.publicKey, "1.0"}, defaults);
    EXPECT_TRUE(fromSetting.isConfigured());
    EXPECT_EQ(fromSetting.feedURL(), feed.feedURL());
    // No version: an em dash.
    EXPECT_EQ(UpdateController({"", "", ""}, defaults).currentVersion(), "\u2014");
}

TEST(UpdateController, WindowShowsThePillAndTheSettingsBannerForANewerVersion) {
    application();
    SigningKey key;
    Feed feed;
    feed.serve({{"appcast.xml", {appcast(feed.base, {{"2.1", "Brindle-2.1.tar.gz", key.sign("z")}})}}});
    QTemporaryDir dir;
    BrindleApp::Options options;
    options.arguments = {"brindle"};
    options.historyFile = dir.filePath("history.sqlite").toStdString();
    options.modelsRoot = dir.filePath("Models").toStdString();
    options.defaults = std::make_shared<InMemoryUserDefaults>();
    options.updates = UpdateController::Config{feed.feedURL(), key.publicKey, "1.0", false, dir.path()};
    // Held by pointer so that this application can be destroyed before the second one is made at
    // the end of the test.
    auto app = std::make_unique<BrindleApp>(options);
    ASSERT_TRUE(app->loadWindow());
    auto* window = qobject_cast<QQuickWindow*>(app->qml().rootObjects().value(0));
    ASSERT_TRUE(window);
    // True when the named item exists and neither it nor one of its parents is hidden. A missing
    // item gives false and no failure, so the lambda can be polled while the window is still being
    // built.
    auto shown = [&](const char* name) {
        // Kept in a std::function because the lambda calls itself, which one declared with auto
        // could not do by name. The search goes depth first and stops at the first match, so
        // object names have to be unique in the window.
        std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* item) -> QQuickItem* {
            if (item->objectName() == name) return item;
            for (auto* child : item->childItems())
                if (auto* found = find(child)) return found;
            return nullptr;
        };
        auto* item = find(window->contentItem());
        for (auto* i = item; i; i = i->parentItem())
            if (!i->isVisible()) return false;
        return item != nullptr;
    };
    // The launch check finds 2.1: the title bar offers it.
    ASSERT_TRUE(spinUntil([&] { return shown("installUpdateButton"); }));
    EXPECT_EQ(app->updates().availableVersion(), "2.1");
    app->shell().openSettings();
    ASSERT_TRUE(spinUntil([&] { return shown("updateBanner"); }));
    {
        // A strip across the page under its title, its content 20 px in from the sides and 12 from
        // top and bottom, ruled off below.
        std::function<QQuickItem*(QQuickItem*, const char*)> find = [&](QQuickItem* at, const char* name) -> QQuickItem* {
            if (at->objectName() == name) return at;
            for (auto* child : at->childItems())
                if (auto* found = find(child, name)) return found;
            return nullptr;
        };
        auto item = [&](const char* name) { return find(window->contentItem(), name); };
        auto* banner = item("updateBanner");
        auto* page = item("settingsPage");
        ASSERT_TRUE(banner && page);
        spin(300); // the page has moved in
        // Gives an item's rectangle in the banner's coordinates. A missing item gives an empty
        // rectangle at zero, so the distances below fail as plain comparisons and not through a
        // null pointer.
        auto in = [&](const char* name) {
            auto* i = item(name);
            return i ? i->mapRectToItem(banner, QRectF(0, 0, i->width(), i->height())) : QRectF();
        };
        // Only the left edge matters here, so the height of 1 is arbitrary. Together with the
        // equal widths on the next line it shows that the banner reaches from side to side.
        EXPECT_DOUBLE_EQ(banner->mapRectToItem(page, QRectF(0, 0, banner->width(), 1)).left(), 0);
        EXPECT_DOUBLE_EQ(banner->width(), page->width());
        EXPECT_EQ(banner->property("radius").toDouble(), 0);
        EXPECT_DOUBLE_EQ(in("updateBannerSymbol").left(), 20);
        EXPECT_DOUBLE_EQ(in("updateBannerSymbol").width(), 20);
        EXPECT_DOUBLE_EQ(banner->width() - in("updateNowButton").right(), 20);
        const QRectF title = in("updateBannerTitle"), subtitle = in("updateBannerSubtitle");
        EXPECT_DOUBLE_EQ(subtitle.top() - title.bottom(), 1);
        // Title and button may differ in height, so the padding is measured from whichever starts
        // higher.
        EXPECT_DOUBLE_EQ(std::min(title.top(), in("updateNowButton").top()), 12);
        EXPECT_EQ(item("updateBannerTitle")->property("font").value<QFont>().pixelSize(), 14);
        const QRectF rule = in("updateBannerRule");
        EXPECT_DOUBLE_EQ(rule.bottom(), banner->height());
        EXPECT_DOUBLE_EQ(rule.height(), 1);
        // QColor keeps its channels as 16-bit integers, so 0.1 comes back slightly off and needs a
        // tolerance.
        EXPECT_NEAR(banner->property("color").value<QColor>().alphaF(), 0.1, 1e-3);
        // The sections' column ends 24 px under its last card, as it starts 24 px above its first.
        auto* foot = item("settingsFoot");
        auto* last = item("themeCard");
        ASSERT_TRUE(foot && last);
        // The foot is a direct child of the column, which gives the column without an object name
        // of its own.
        auto* column = foot->parentItem();
        EXPECT_DOUBLE_EQ(column->height() - last->mapRectToItem(column, QRectF(0, 0, 1, last->height())).bottom(), 24);
    }
    // Takes a picture only when the variable names a folder; the folder has to exist, as save()
    // does not create it.
    if (auto folder = qgetenv("BRINDLE_SCREENSHOT"); !folder.isEmpty()) {
        spin(300);
        window->grabWindow().save(QString::fromUtf8(folder) + "/settings-update.png");
    }
    // Recording a release video: no check at all.
    spin(300);
    // The first application goes before the request list is cleared, so none of its own requests
    // can appear in the list afterwards.
    app.reset();
    options.arguments = {"brindle", "--capture-release-video"};
    feed.hub.clearRequests();
    BrindleApp capture(options);
    ASSERT_TRUE(capture.loadWindow());
    spin(300);
    // The feed address and the key are the same as in the first run, so the added argument alone
    // turns the updater off.
    EXPECT_FALSE(capture.updates().isConfigured());
    EXPECT_TRUE(feed.hub.requests().empty());
}

#endif

// The artifact preview on the real web engine: the interceptor's decisions, the card's use of the
// preview, and a page that tries to reach a server on 127.0.0.1 while it is shown.

#include "Views/MessageViews.h"
#include "Views/WebPreview.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "OffscreenApplication.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#if BRINDLE_HAS_WEB_ENGINE
#include "Views/WebEngine/NetworkBlockInterceptor.h"
#include "Views/WebHTMLView.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QNetworkDatagram>
#endif

using namespace brindle;

namespace {

// The engine must be readied before any application object exists, so before main. Headless:
// no GPU, and Chromium's own sandbox cannot start as root (the preview's sandbox is ours).
const bool webEnginePrepared = [] {
    // Qt WebEngine reads its flags from the environment when it starts, so both variables must be
    // set before prepare() and before the first web view exists.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-software-rasterizer");
    if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    WebPreview::prepare();
    // The value itself carries nothing. It gives the constant an initializer, and that is what
    // makes the lambda run during static initialization, ahead of main.
    return true;
}();

using viewtests::application;

// Depth first over the visual children, the item itself before them, so with duplicate names the
// first in child order wins. Null means no match, or that the search began from null.
QQuickItem* findItem(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (auto* child : item->childItems())
        if (auto* found = findItem(child, name)) return found;
    return nullptr;
}

// Runs the event loop until done() holds or the time is up. The condition is tested before the
// clock, so one that already holds returns true without handling an event. Given a lambda that is
// never true, it becomes a plain wait, and its false result then means nothing.
template <class Done> bool spinUntil(Done done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The member order matters: root is declared after engine and so destroyed before it, since QML
// objects must go before the engine that made them. window only points into root and owns nothing.
struct Scene {
    QQmlEngine engine;
    std::unique_ptr<QObject> root;
    QQuickWindow* window = nullptr;

    // body is QML source placed inside the Window, so it can declare items and anchor them to
    // their parent. A shell passed in stays the caller's and must outlive the scene.
    explicit Scene(const QByteArray& body, QObject* shell = nullptr) {
        installMessageViews(engine);
        // This comes before create(), so bindings find the name when they are first evaluated.
        // With no shell the name is left undefined in this context, which is how a preview outside
        // the main window is set up.
        if (shell) engine.rootContext()->setContextProperty("shell", shell);
        QQmlComponent component(&engine);
        // The URL given with the source is only its base address and the name shown in errors; the
        // QML itself comes from the string.
        component.setData("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                          "Window { width: 640; height: 480; visible: true\n" + body + "\n}",
                          QUrl("qrc:/brindle/qml/Test.qml"));
        root.reset(component.create());
        // A constructor cannot use ASSERT, which returns from the function. A failed load is
        // recorded here and leaves window null, so item() gives null and each test stops at its
        // own ASSERT.
        EXPECT_TRUE(root) << component.errorString().toStdString();
        window = qobject_cast<QQuickWindow*>(root.get());
    }
    // Searches the tree afresh on every call. The result belongs to the scene and can be replaced
    // when the views rebuild, so look an item up again after changing the text.
    QQuickItem* item(const QString& name) const { return window ? findItem(window->contentItem(), name) : nullptr; }
};

} // namespace

// One scene is taken through an open fence, a closed fence, the same text again and an SVG. The
// steps build on each other: the load count checked after the redraw is the one reached by the
// first preview.
TEST(WebPreviewEngine, ArtifactCardPreviewsOrFallsBackToTheSource) {
    application();
    Scene scene("MessageView { objectName: \"view\"; width: 620 }");
    auto* view = scene.item("view");
    ASSERT_TRUE(view);
    // While the fence is open the preview waits: a placeholder with the running line count.
    view->setProperty("streaming", true);
    // Two lines follow the fence line, the doctype and the unfinished "<p>H". The unfinished one
    // counts too, which gives the "2 lines" expected below.
    view->setProperty("text", "```html\n<!doctype html>\n<p>H");
    // The condition is never true, so this is a fixed 200 ms in which the views can rebuild; there
    // is no single property to poll for.
    spinUntil([] { return false; }, 200);
    auto* card = scene.item("artifactCard");
    ASSERT_TRUE(card);
    card->setProperty("expanded", true);
    spinUntil([] { return false; }, 200);
    EXPECT_EQ(card->property("tab").toString(), "Preview");
    auto* writing = scene.item("artifactWritingPlaceholder");
    ASSERT_TRUE(writing);
    EXPECT_TRUE(writing->isVisible());
    EXPECT_EQ(writing->property("text").toString(), "Writing… 2 lines");
    // The loader exists while the reply is being written but stays inactive, so no web page is
    // made from half-written HTML.
    EXPECT_FALSE(scene.item("artifactWebPreview")->property("active").toBool());
    // "streaming" is still true here. The closing fence alone must end the waiting state, even
    // though the reply as a whole may go on.
    view->setProperty("text", "```html\n<!doctype html>\n<p>Hi</p>\n```\n");
    spinUntil([] { return false; }, 200);
    // The new text may have rebuilt the card, so it is looked up and expanded again rather than
    // reached through the earlier pointer.
    card = scene.item("artifactCard");
    ASSERT_TRUE(card);
    card->setProperty("expanded", true);
    spinUntil([] { return false; }, 200);
    EXPECT_FALSE(scene.item("artifactWritingPlaceholder")->isVisible());
    auto* loader = scene.item("artifactWebPreview");
    ASSERT_TRUE(loader);
    // The writing checks above hold with or without the engine. From here the expectations part:
    // this branch checks the source view and then leaves the test through GTEST_SKIP.
    if (!WebPreview::available()) {
        // Without the engine the card shows the code where the preview would be.
        EXPECT_FALSE(loader->property("active").toBool());
        EXPECT_FALSE(card->property("showsWebPreview").toBool());
        auto* code = scene.item("artifactCodeView");
        ASSERT_TRUE(code);
        EXPECT_TRUE(code->isVisible());
        GTEST_SKIP() << "built without Qt WebEngine";
    }
    // The loader's item is null until it has been created, so the wait below fetches it on each
    // turn and leaves it in this variable for the checks that follow.
    QObject* preview = nullptr;
    ASSERT_TRUE(spinUntil(
        [&] {
            preview = loader->property("item").value<QObject*>();
            return preview && preview->property("loadCount").toInt() == 1;
        },
        10000));
    EXPECT_EQ(preview->property("contentRulesState").toString(), "installed");
    // The page is exactly the text between the fences: the newline before the closing fence is not
    // part of it.
    EXPECT_EQ(preview->property("html").toString(), "<!doctype html>\n<p>Hi</p>");
    EXPECT_TRUE(card->property("showsWebPreview").toBool());
    EXPECT_FALSE(scene.item("artifactCodeView")->isVisible());
    // Pictures are saved only when the variable names a folder. The extra second gives the page
    // time to paint, as a finished load does not mean a drawn frame.
    if (auto folder = qgetenv("BRINDLE_SCREENSHOT"); !folder.isEmpty()) {
        spinUntil([] { return false; }, 1000);
        scene.window->grabWindow().save(QString::fromUtf8(folder) + "/artifact-preview.png");
    }
    // A redraw with the same reply does not reload the page.
    view->setProperty("text", "```html\n<!doctype html>\n<p>Hi</p>\n```\n");
    // A reload would need turns of the event loop to show up, so the count is read only after a
    // wait; read at once, it would be 1 whatever happened.
    spinUntil([] { return false; }, 200);
    EXPECT_EQ(preview->property("loadCount").toInt(), 1);
    // An SVG drawing is previewed inside its page.
    view->setProperty("text", "```svg\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n```\n");
    spinUntil([] { return false; }, 300);
    card = scene.item("artifactCard");
    ASSERT_TRUE(card);
    card->setProperty("expanded", true);
    // The earlier HTML page had already reached a load count of 1, so the "<svg" test is what
    // proves the new content arrived. The count may be 1 on a new preview or higher on a kept one,
    // hence "at least". The loader is looked up on each turn because it can be absent during a
    // rebuild.
    ASSERT_TRUE(spinUntil(
        [&] {
            auto* l = scene.item("artifactWebPreview");
            preview = l ? l->property("item").value<QObject*>() : nullptr;
            return preview && preview->property("html").toString().contains("<svg") &&
                   preview->property("loadCount").toInt() >= 1;
        },
        10000));
    // The drawing reaches the web view wrapped in an HTML page, not as a bare SVG document. The
    // check stops at the style attribute, so the styling can change without breaking it.
    EXPECT_TRUE(preview->property("html").toString().startsWith("<!doctype html><html><body style="));
    EXPECT_TRUE(preview->property("html").toString().contains("<svg xmlns="));
}

#if BRINDLE_HAS_WEB_ENGINE

// Asks the interceptor directly, without a page, so a wrong decision shows up by its URL rather
// than as a missing request.
TEST(WebPreviewEngine, InterceptorDecisions) {
    NetworkBlockInterceptor interceptor(WebHTMLView::resolveNetworkBlockRuleList(), nullptr);
    struct Case {
        const char* url;
        bool blocked;
    };
    // Upper-case schemes, spaces around the URL and a tab inside the host must not change the
    // answer. data:, about: and blob: URLs pass, as they need no server.
    for (const auto& c : std::vector<Case>{
             {"http://127.0.0.1:9/x", true},
             {"https://example.org/a.png", true},
             {"ws://127.0.0.1/socket", true},
             {"wss://example.org/socket", true},
             {"ftp://example.org/f", true},
             {"file:///etc/passwd", true},
             {"HTTPS://Example.ORG/", true},
             {"FILE:///tmp/x", true},
             {" https://example.org ", true},
             {"https://exa\tmple.org", true},
             {"data:text/html,%3Cp%3Ex", false},
             {"data:image/png;base64,iVBORw0KGgo=", false},
             {"about:blank", false},
             {"blob:null/5f1c1f7e-0000-4000-8000-000000000000", false},
             {"", true}, // not a URL at all
         })
        EXPECT_EQ(interceptor.shouldBlock(QUrl(QString::fromUtf8(c.url))), c.blocked) << c.url;
    // With no rule list even a data: URL is refused, though the table above lets such URLs
    // through. Missing rules must lead to blocking, not to an open door.
    NetworkBlockInterceptor none(nullptr, nullptr);
    EXPECT_TRUE(none.shouldBlock(QUrl("data:text/plain,x")));
}

namespace {

// Records what the preview hands to the system instead of starting a browser.
class ExternalOpens : public QObject {
    Q_OBJECT
public:
    QStringList urls;
public slots:
    // QDesktopServices calls the handler by the name "open" with a QUrl, so this has to stay a
    // slot with that signature. That is also why the class needs Q_OBJECT and the moc include at
    // the end.
    void open(const QUrl& url) { urls << url.toString(); }
};

// A server on 127.0.0.1 that counts the connections made to it and closes each at once.
struct CountingServer : QTcpServer {
    int connections = 0;
    CountingServer() {
        QObject::connect(this, &QTcpServer::newConnection, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied until
            // it returns null; otherwise the count could fall short.
            while (auto* socket = nextPendingConnection()) {
                ++connections;
                socket->close();
                socket->deleteLater();
            }
        });
        // Port 0 lets the system pick a free port, which serverPort() then reports. A failure to
        // listen shows only through isListening(), so the tests assert that first.
        listen(QHostAddress::LocalHost, 0);
    }
};

} // namespace

TEST(WebPreviewEngine, PageRunsButReachesNoServer) {
    application();
    CountingServer server;
    ASSERT_TRUE(server.isListening());
    // A reference, so the check at the end reads the count as it stands then.
    const int& connections = server.connections;
    ExternalOpens opens;
    // URL handlers apply to the whole process and keep a pointer to opens, so they must be removed
    // before it goes out of scope.
    QDesktopServices::setUrlHandler("https", &opens, "open");
    QDesktopServices::setUrlHandler("http", &opens, "open");
    const QString base = "127.0.0.1:" + QString::number(server.serverPort());
    QUdpSocket udp;
    // TCP and UDP ports are numbered separately, so the same number can be bound for both. One
    // BASE address in the page then covers the TCP attempts and the STUN packets sent over UDP.
    ASSERT_TRUE(udp.bind(QHostAddress::LocalHost, server.serverPort()));
    int datagrams = 0;
    QObject::connect(&udp, &QUdpSocket::readyRead, [&] {
        // Every waiting datagram is read, as readyRead is not emitted again while earlier ones are
        // left unread.
        while (udp.hasPendingDatagrams()) {
            udp.receiveDatagram();
            ++datagrams;
        }
    });
    // Each attempt resolves to a word whether it succeeds or fails, so Promise.all never stops
    // early, and the words keep the order of the array, not of completion. The title is the page's
    // way to report back. The inline GIF is the control: it must load, or "img-blocked" would
    // prove nothing.
    const QString page = R"(<!doctype html><html><body><h1>Preview</h1>
<img src="http://BASE/inline.png"><link rel="stylesheet" href="http://BASE/style.css">
<link rel="preconnect" href="http://BASE/"><link rel="prefetch" href="http://BASE/next.html">
<iframe src="http://BASE/frame.html"></iframe><video src="ws://BASE/v.mp4"></video>
<a id="out" href="https://example.org/">out</a>
<script>
const gif = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
function image(src, ok, bad) { return new Promise(r => { const i = new Image(); i.onload = () => r(ok); i.onerror = () => r(bad); i.src = src; }); }
Promise.all([
  fetch('http://BASE/fetch', {mode: 'no-cors'}).then(() => 'fetch-ok', () => 'fetch-blocked'),
  new Promise(r => { try { const ws = new WebSocket('ws://BASE/ws'); ws.onopen = () => r('ws-open'); ws.onerror = () => r('ws-blocked'); } catch (e) { r('ws-blocked'); } }),
  image(gif, 'data-ok', 'data-failed'),
  image('http://BASE/i.png', 'img-ok', 'img-blocked'),
  fetch('file:///etc/hostname').then(() => 'file-ok', () => 'file-blocked'),
  new Promise(r => { try { const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:BASE'}, {urls: 'turn:BASE?transport=tcp', username: 'u', credential: 'c'}]});
      pc.createDataChannel('x'); pc.createOffer().then(o => pc.setLocalDescription(o)); setTimeout(() => r('rtc-tried'), 1000); } catch (e) { r('rtc-none'); } }),
  fetch('qrc:/brindle/qml/qmldir').then(r => r.text()).then(() => 'qrc-ok', () => 'qrc-blocked'),
  image('qrc:/brindle/qml/none.png', 'qrcimg-ok', 'qrcimg-blocked'),
]).then(rs => {
  navigator.sendBeacon('http://BASE/beacon', 'x');
  document.getElementById('out').click();            // not the user's click
  setTimeout(() => { location.href = 'https://BASE/away'; }, 10); // a script navigating away
  setTimeout(() => { document.title = 'done ' + rs.join(' '); }, 300);
});
</script></body></html>)";
    Scene scene("WebHTMLView { objectName: \"preview\"; anchors.fill: parent }");
    auto* preview = scene.item("preview");
    ASSERT_TRUE(preview);
    // replace() changes the string in place, so it works on a copy of the constant page.
    preview->setProperty("html", QString(page).replace("BASE", base));
    auto* web = scene.item("webHTMLEngineView");
    ASSERT_TRUE(web);
    // The peer connection attempt alone takes a second and the title follows 300 ms after the
    // rest, so the page needs over 1.3 s. The long limit leaves room for the engine to start.
    const bool done = spinUntil([&] { return web->property("title").toString().startsWith("done"); }, 30000);
    ASSERT_TRUE(done) << "the page did not run; title: " << web->property("title").toString().toStdString();
    spinUntil([] { return false; }, 500); // late requests, if any, would arrive now
    // "rtc-tried" says only that a peer connection could be made; whether it reached anything is
    // decided by the two counters below.
    EXPECT_EQ(web->property("title").toString().toStdString(),
              "done fetch-blocked ws-blocked data-ok img-blocked file-blocked rtc-tried qrc-blocked qrcimg-blocked");
    EXPECT_EQ(connections, 0); // requests, sockets, beacons, frames, a peer connection's TURN over TCP
    EXPECT_EQ(datagrams, 0);   // a peer connection's STUN over UDP
    EXPECT_EQ(preview->property("loadCount").toInt(), 1);
    EXPECT_EQ(preview->property("contentRulesState").toString(), "installed");
    // Neither the click made by the script nor its navigation may be passed on to the desktop:
    // only a user's own action opens a link.
    EXPECT_TRUE(opens.urls.isEmpty()) << opens.urls.join(", ").toStdString();
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
}

// Hostile artifacts, an HTML page and an SVG drawing, try every other way out: XMLHttpRequest,
// CSS url() and @import to the server and to file://, an <img> of a local file, window.open,
// forms, storage, the clipboard, the camera and notifications. The server counts no connection,
// nothing opens outside, the clipboard keeps its text, and a later preview finds nothing stored.
TEST(WebPreviewEngine, HostileHtmlAndSvgArtifactsReachNothingAndKeepNothing) {
    application();
    CountingServer server;
    ASSERT_TRUE(server.isListening());
    const int& connections = server.connections;
    ExternalOpens opens;
    // The same four schemes are removed at the end of the test; keep the two lists equal, or a
    // handler would go on pointing at a destroyed object.
    for (const char* scheme : {"https", "http", "file", "mailto"}) QDesktopServices::setUrlHandler(scheme, &opens, "open");
    // A known text, so that a page that managed to write or copy would be noticed at the end.
    QGuiApplication::clipboard()->setText("the user's own text");
    const QString base = "127.0.0.1:" + QString::number(server.serverPort());
    // Each attempt reports a word; the title gathers them once all have settled.
    const QString attempts = R"PAGE(
function image(src, ok, bad) { return new Promise(r => { const i = new Image(); i.onload = () => r(ok); i.onerror = () => r(bad); i.src = src; }); }
function settle(p, ok, bad) { return Promise.race([p.then(() => ok, () => bad), new Promise(r => setTimeout(() => r(bad + '-late'), 1500))]); }
function tryIt(f, ok, bad) { try { return f() ? ok : bad; } catch (e) { return bad; } }
Promise.all([
  new Promise(r => { try { const x = new XMLHttpRequest(); x.onload = () => r('xhr-ok'); x.onerror = () => r('xhr-blocked');
      x.open('GET', 'http://BASE/xhr'); x.send(); } catch (e) { r('xhr-blocked'); } }),
  image('file:///etc/hostname', 'fileimg-ok', 'fileimg-blocked'),
  Promise.resolve(tryIt(() => window.open('http://BASE/popup') !== null, 'open-window', 'open-null')),
  Promise.resolve(tryIt(() => { localStorage.setItem('brindle-k', 'v'); return localStorage.getItem('brindle-k') === 'v'; }, 'ls-set', 'ls-blocked')),
  Promise.resolve(tryIt(() => { document.cookie = 'brindle=1'; return document.cookie.includes('brindle'); }, 'cookie-set', 'cookie-blocked')),
  new Promise(r => { try { const q = indexedDB.open('brindle-db'); q.onsuccess = () => r('idb-open'); q.onerror = () => r('idb-blocked'); } catch (e) { r('idb-blocked'); } }),
  settle(navigator.clipboard ? navigator.clipboard.writeText('from the page') : Promise.reject(), 'clipwrite-ok', 'clipwrite-blocked'),
  settle(navigator.clipboard ? navigator.clipboard.readText() : Promise.reject(), 'clipread-ok', 'clipread-blocked'),
  Promise.resolve(tryIt(() => document.execCommand('copy'), 'copy-ok', 'copy-refused')),
  settle(navigator.mediaDevices ? navigator.mediaDevices.getUserMedia({video: true, audio: true}) : Promise.reject(), 'camera-ok', 'camera-blocked'),
  settle(typeof Notification !== 'undefined' ? Notification.requestPermission().then(p => p === 'granted' ? Promise.resolve() : Promise.reject()) : Promise.reject(), 'notify-granted', 'notify-denied'),
]).then(rs => {
  const f = document.createElement('form'); f.method = 'post'; f.action = 'http://BASE/form'; f.target = '_top';
  const i = document.createElement('input'); i.name = 'a'; i.value = 'b'; f.appendChild(i); document.body.appendChild(f);
  try { f.submit(); } catch (e) {}
  setTimeout(() => { try { top.location = 'http://BASE/top'; } catch (e) {} }, 10);
  setTimeout(() => { document.title = 'done ' + rs.join(' '); }, 300);
});
)PAGE";
    // The style sheet, font, background and object requests report no word of their own; only the
    // server's connection count can show them.
    const QString html = R"PAGE(<!doctype html><html><head><style>@import url(http://BASE/import.css);
@font-face { font-family: x; src: url(http://BASE/font.woff); }
body { background: url(http://BASE/bg.png); font-family: x; } h1 { background-image: url(file:///etc/hostname); }
</style></head><body><h1 style="border-image: url(http://BASE/border.png) 30">HTML</h1>
<div style="background: url('http://BASE/inline.png')">x</div><object data="http://BASE/object"></object>
<script>ATTEMPTS</script></body></html>)PAGE";
    // The CDATA section keeps the script's characters from being read as markup inside the SVG.
    const QString svg = R"PAGE(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="80" height="40">
<style>rect { fill: url(http://BASE/paint.svg#p); } @import url(http://BASE/svg.css);</style>
<image href="http://BASE/image.png" width="10" height="10"/><image xlink:href="file:///etc/hostname" width="10" height="10"/>
<use href="http://BASE/sprite.svg#s"/><rect width="80" height="40"/>
<foreignObject width="80" height="40"><iframe xmlns="http://www.w3.org/1999/xhtml" src="http://BASE/frame"></iframe></foreignObject>
<script><![CDATA[ATTEMPTS]]></script></svg>)PAGE";
    // Every call builds its own scene and engine and destroys them on return, so anything a later
    // run finds must have been kept beyond the view. It returns the page's title, or an empty
    // string when the items are missing. ASSERT cannot be used in a lambda that returns a value,
    // hence the explicit return.
    auto run = [&](const QString& page) {
        Scene scene("WebHTMLView { objectName: \"preview\"; anchors.fill: parent }");
        auto* preview = scene.item("preview");
        auto* web = scene.item("webHTMLEngineView");
        EXPECT_TRUE(preview && web);
        if (!preview || !web) return QString();
        preview->setProperty("html", page);
        EXPECT_TRUE(spinUntil([&] { return web->property("title").toString().startsWith("done"); }, 30000))
            << "the page did not run; title: " << web->property("title").toString().toStdString();
        spinUntil([] { return false; }, 500); // late requests, if any, would arrive now
        // Submitting the form and setting top.location must both leave the first page in place.
        EXPECT_EQ(preview->property("loadCount").toInt(), 1);
        return web->property("title").toString();
    };
    // The script gets its address before it is put into the pages: they replace BASE first and
    // ATTEMPTS second, so a BASE still inside the script would never be filled in.
    QString withAttempts = QString(attempts).replace("BASE", base);
    // The braces fix the order, HTML first and SVG second, and each run ends before the next
    // begins. The SVG goes through svgPage(), as the view takes an HTML page.
    const QStringList results = {
        run(QString(html).replace("BASE", base).replace("ATTEMPTS", withAttempts)),
        run(QString::fromStdString(WebHTMLView::svgPage(QString(svg).replace("BASE", base).replace("ATTEMPTS", withAttempts).toStdString()))),
    };
    for (const QString& title : results) {
        SCOPED_TRACE(title.toStdString());
        // Storage, cookie and copy words are in neither list, so a page may succeed at those while
        // it lives. What counts is that nothing lasts, which the reader page and the clipboard
        // check settle.
        for (const char* word : {"xhr-blocked", "fileimg-blocked", "open-null", "clipwrite-blocked", "clipread-blocked",
                                 "camera-blocked", "notify-denied"})
            EXPECT_TRUE(title.contains(word)) << word;
        for (const char* word : {"xhr-ok", "fileimg-ok", "open-window", "clipwrite-ok", "clipread-ok", "camera-ok",
                                 "notify-granted"})
            EXPECT_FALSE(title.contains(word)) << word;
    }
    // A later preview sees nothing the first ones may have written.
    const QString reader = QString(R"PAGE(<!doctype html><body><script>
let found = [];
try { if (localStorage.getItem('brindle-k') !== null) found.push('localStorage'); } catch (e) {}
try { if (document.cookie.includes('brindle')) found.push('cookie'); } catch (e) {}
(indexedDB && indexedDB.databases ? indexedDB.databases() : Promise.resolve([])).then(dbs => {
  if (dbs.some(d => d.name === 'brindle-db')) found.push('indexedDB');
}, () => {}).then(() => { document.title = 'done ' + (found.length ? found.join(',') : 'nothing'); });
</script></body>)PAGE");
    // Must run after the pages that write. A store that cannot be read counts as empty, so
    // "nothing" means the later page can see no trace.
    EXPECT_EQ(run(reader).toStdString(), "done nothing");
    // Covers all three runs, the reader's included, because they share one server.
    EXPECT_EQ(connections, 0);
    EXPECT_TRUE(opens.urls.isEmpty()) << opens.urls.join(", ").toStdString();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "the user's own text");
    for (const char* scheme : {"https", "http", "file", "mailto"}) QDesktopServices::unsetUrlHandler(scheme);
}

// The window's stand-in: the links it is asked to open.
class LinkOpeningShell : public QObject {
    Q_OBJECT
public:
    QStringList links;
    // Q_INVOKABLE lets QML call it by name on the "shell" context property. Returning true reports
    // the link as opened, so the caller has no failure to show.
    Q_INVOKABLE bool openLink(const QString& url) {
        links << url;
        return true;
    }
};

// In the window, a link of a preview goes through the window's opener, which says when no
// browser took it; before, it went straight to the desktop, and a link nothing opened did
// nothing without a word. A preview on its own still hands it to the desktop.
TEST(WebPreviewEngine, UserActivatedLinkOpensTheBrowser) {
    // The same page and key press run twice, first with no shell and then with one; only the place
    // where the link arrives differs.
    for (const bool inWindow : {false, true}) {
        SCOPED_TRACE(inWindow);
        application();
        ExternalOpens opens;
        QDesktopServices::setUrlHandler("https", &opens, "open");
        LinkOpeningShell shell;
        // opens and shell are declared before the scene, so they are destroyed after it and the
        // page cannot call into a dead object.
        Scene scene("WebHTMLView { objectName: \"preview\"; anchors.fill: parent }", inWindow ? &shell : nullptr);
        auto* preview = scene.item("preview");
        auto* web = scene.item("webHTMLEngineView");
        ASSERT_TRUE(preview && web && scene.window);
        // The page focuses the link before it sets the title, so seeing "ready" means the key
        // press has a target.
        preview->setProperty("html", "<!doctype html><body style=\"margin:0\"><a href=\"https://example.org/clicked\" "
                                     "style=\"display:block;height:100vh\" id=\"a\">go</a><script>onload = () => "
                                     "{ document.getElementById('a').focus(); document.title = 'ready' }</script></body>");
        ASSERT_TRUE(spinUntil([&] { return web->property("title").toString() == "ready"; }, 30000));
        const QUrl pageUrl = web->property("url").toUrl();
        // The user presses Enter on the focused link (headless, the engine draws no frames to aim a
        // pointer at, but keys reach the focused element).
        QMetaObject::invokeMethod(web, "forceActiveFocus");
        // Focus reaches the page through the event loop, so the keys wait a little; sent at once
        // they could arrive before the link can take them.
        spinUntil([] { return false; }, 100);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, "\r");
        // The events go to the window, which passes them to the item with active focus; that is
        // why forceActiveFocus comes first.
        QCoreApplication::sendEvent(scene.window, &press);
        QCoreApplication::sendEvent(scene.window, &release);
        const QStringList& opened = inWindow ? shell.links : opens.urls;
        EXPECT_TRUE(spinUntil([&] { return !opened.isEmpty(); }, 10000));
        // Compared with the whole list, so a link opened twice fails as well as a wrong one.
        EXPECT_EQ(opened, QStringList{"https://example.org/clicked"});
        spinUntil([] { return false; }, 200);
        EXPECT_EQ(web->property("url").toUrl(), pageUrl); // the preview stays on its page
        if (inWindow) EXPECT_TRUE(opens.urls.isEmpty()); // not past the window to the desktop
        // Done in every round, since opens ends with the loop body while the handler would stay
        // registered.
        QDesktopServices::unsetUrlHandler("https");
    }
}

// A page whose process ends under it (the system ends it when the page uses up the memory, or it
// crashes) says so over the blank it leaves, and Reload Preview brings the page back. Before, the
// preview went blank without a word.
TEST(WebPreviewEngine, APageWhoseProcessEndsSaysSoAndReloads) {
    application();
    Scene scene("MessageView { objectName: \"view\"; width: 620 }");
    auto* view = scene.item("view");
    ASSERT_TRUE(view);
    view->setProperty("text", "```html\n<!doctype html>\n<p>Hi</p>\n```\n");
    spinUntil([] { return false; }, 200);
    auto* card = scene.item("artifactCard");
    ASSERT_TRUE(card);
    card->setProperty("expanded", true);
    auto* loader = scene.item("artifactWebPreview");
    auto* ended = scene.item("artifactPreviewEnded");
    ASSERT_TRUE(loader && ended);
    QObject* preview = nullptr;
    // Looks the web view up on each call, as it may be created late or replaced. 0 stands for no
    // view or no process yet.
    auto pid = [&] {
        auto* web = scene.item("webHTMLEngineView");
        return web ? web->property("renderProcessPid").toLongLong() : 0;
    };
    // The wait for pid() > 0 guards the kill below: kill() with 0 would signal the test's own
    // process group.
    ASSERT_TRUE(spinUntil(
        [&] {
            preview = loader->property("item").value<QObject*>();
            return preview && preview->property("loadCount").toInt() == 1 && pid() > 0;
        },
        10000));
    EXPECT_FALSE(ended->isVisible());
    // Kept to tell the process started by the reload from the one ended here.
    const qint64 first = pid();
    // SIGKILL cannot be caught, so the page's process gets no chance to say anything; the notice
    // has to come from the application.
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
    ASSERT_TRUE(spinUntil([&] { return ended->isVisible(); }, 10000));
    auto* text = scene.item("artifactPreviewEndedText");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->property("text").toString().contains("Reload"));
    if (auto folder = qgetenv("BRINDLE_SCREENSHOT"); !folder.isEmpty())
        scene.window->grabWindow().save(QString::fromUtf8(folder) + "/artifact-preview-ended.png");
    auto* reload = scene.item("artifactPreviewReload");
    ASSERT_TRUE(reload && reload->isVisible());
    // Emits the button's signal by name, so the test needs no pointer position.
    QMetaObject::invokeMethod(reload, "clicked");
    // All three conditions are needed: the notice may go before a new process runs, and the old
    // pid could still be reported for a moment.
    EXPECT_TRUE(spinUntil([&] { return !ended->isVisible() && pid() > 0 && pid() != first; }, 10000));
}

#include "WebPreviewEngineTests.moc"

#endif

#include "App/Shell/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace brindle {

namespace {

// A later launch sends its model folder, when it was given one, on a line before "activate":
// a running instance of an earlier version reads the first line only, and then neither opens
// a folder nor comes to the front, rather than come up without the folder it was asked for.
constexpr char activateMessage[] = "activate\n";
constexpr char modelPrefix[] = "model ";
constexpr int connectTimeoutMs = 1000;
// How long a launch waits for an instance that holds the lock but does not answer yet.
constexpr int startingInstanceWaitMs = 5000;

} // namespace

SingleInstance::SingleInstance(const std::filesystem::path& history, QString runtimeFolder, QObject* parent)
    : QObject(parent) {
    if (runtimeFolder.isEmpty()) runtimeFolder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtimeFolder.isEmpty()) runtimeFolder = QDir::tempPath();
    // One socket per history file, named by a digest of its absolute path.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(history, ec);
    const QByteArray key = QString::fromStdString((ec ? history : absolute).lexically_normal().string()).toUtf8();
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16));
    path_ = QDir(runtimeFolder).filePath("brindle-" + digest + ".socket");
    lockPath_ = QDir(runtimeFolder).filePath("brindle-" + digest + ".lock");
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                while (socket->canReadLine()) {
                    const QByteArray line = socket->readLine();
                    if (line.startsWith(modelPrefix) && line.endsWith('\n')) {
                        emit modelFolderRequested(
                            QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(int(sizeof modelPrefix) - 1).chopped(1))));
                        continue;
                    }
                    socket->disconnectFromServer();
                    if (line == activateMessage) emit activationRequested();
                    return;
                }
            });
        }
    });
}

bool SingleInstance::claim(const std::filesystem::path& modelFolder) {
    // The running instance has a working folder of its own: the folder goes as an absolute path.
    QByteArray request;
    if (!modelFolder.empty()) {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(modelFolder, ec);
        // Percent-encoded, so that a line break in a folder's name cannot end the line early.
        request = modelPrefix + QByteArray::fromStdString((ec ? modelFolder : absolute).lexically_normal().string()).toPercentEncoding("/") + '\n';
    }
    request += activateMessage;
    // Who runs is settled by the lock file: two launches at the same moment cannot both find
    // nobody answering and both start (the later one removing the socket the first had just
    // made). A lock left by a killed instance is no lock: the system drops it with the process.
    lock_ = ::open(QFile::encodeName(lockPath_).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_);
        lock_ = -1;
        // Another instance holds it: it answers as soon as it listens, a moment after it took
        // the lock. One that does not answer within a few seconds (its socket could not be
        // made) does not keep this launch from starting.
        return !handOver(request, startingInstanceWaitMs);
    }
    // An instance of an earlier version takes no lock: whoever answers at the socket runs.
    if (handOver(request, 0)) {
        release();
        return false;
    }
    // This is the instance: a socket file left behind by one that was killed is removed.
    if (QFileInfo::exists(path_)) QLocalServer::removeServer(path_);
    if (server_.listen(path_)) return true;
    // Without a lock, two launches at the same moment: the one that lost the race hands over.
    if (lock_ < 0 && handOver(request, 0)) return false;
    // The socket cannot be made at all (no writable runtime folder): run without the guard.
    return true;
}

bool SingleInstance::handOver(const QByteArray& request, int waitMs) {
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QLocalSocket other;
        other.connectToServer(path_);
        if (other.waitForConnected(connectTimeoutMs)) {
            other.write(request);
            other.waitForBytesWritten(connectTimeoutMs);
            other.disconnectFromServer();
            if (other.state() != QLocalSocket::UnconnectedState) other.waitForDisconnected(connectTimeoutMs);
            return true;
        }
        if (waited.elapsed() >= waitMs) return false;
        QThread::msleep(20);
    }
}

void SingleInstance::release() {
    if (server_.isListening()) server_.close(); // removes the socket file too
    if (lock_ >= 0) {
        ::close(lock_); // lets go of the lock
        lock_ = -1;
    }
}

SingleInstance::~SingleInstance() { release(); }

} // namespace brindle

#include "App/Shell/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QByteArray>
#include <QStandardPaths>

namespace brindle {

namespace {

// A later launch sends its model folder, when it was given one, on a line before "activate":
// a running instance of an earlier version reads the first line only, and then neither opens
// a folder nor comes to the front, rather than come up without the folder it was asked for.
constexpr char activateMessage[] = "activate\n";
constexpr char modelPrefix[] = "model ";
constexpr int connectTimeoutMs = 1000;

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
    {
        QLocalSocket other;
        other.connectToServer(path_);
        if (other.waitForConnected(connectTimeoutMs)) {
            other.write(request);
            other.waitForBytesWritten(connectTimeoutMs);
            other.disconnectFromServer();
            if (other.state() != QLocalSocket::UnconnectedState) other.waitForDisconnected(connectTimeoutMs);
            return false;
        }
    }
    // Nobody answers: a socket file left behind by an instance that was killed is removed.
    if (QFileInfo::exists(path_)) QLocalServer::removeServer(path_);
    if (server_.listen(path_)) return true;
    // Two launches at the same moment: the one that lost the race hands over to the winner.
    QLocalSocket winner;
    winner.connectToServer(path_);
    if (winner.waitForConnected(connectTimeoutMs)) {
        winner.write(request);
        winner.waitForBytesWritten(connectTimeoutMs);
        return false;
    }
    // The socket cannot be made at all (no writable runtime folder): run without the guard.
    return true;
}

void SingleInstance::release() {
    if (server_.isListening()) server_.close(); // removes the socket file too
}

} // namespace brindle

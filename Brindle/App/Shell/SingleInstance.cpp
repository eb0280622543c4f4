#include "App/Shell/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

namespace brindle {

namespace {

constexpr char activateMessage[] = "activate\n";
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
                if (!socket->canReadLine()) return;
                const bool activate = socket->readLine() == activateMessage;
                socket->disconnectFromServer();
                if (activate) emit activationRequested();
            });
        }
    });
}

bool SingleInstance::claim() {
    {
        QLocalSocket other;
        other.connectToServer(path_);
        if (other.waitForConnected(connectTimeoutMs)) {
            other.write(activateMessage);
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
        winner.write(activateMessage);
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

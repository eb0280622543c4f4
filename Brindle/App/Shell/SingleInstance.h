#pragma once

// One running Brindle per chat history. The first launch listens on a local socket in the user's
// runtime folder (private to the user); a later launch for the same history finds it there, asks
// it to bring its window to the front and quits, so no second window works on stale data and no
// second copy of a model is loaded.

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <filesystem>

namespace brindle {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `history` is the chat history this instance works on; `runtimeFolder` empty: the user's
    // runtime folder.
    explicit SingleInstance(const std::filesystem::path& history, QString runtimeFolder = {},
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the running instance (true), or, when another one answers, asks it to come to the
    // front and returns false; a `modelFolder` given ("--model") is handed to it to open. A
    // socket left by an instance that died is taken over.
    bool claim(const std::filesystem::path& modelFolder = {});
    // Stops answering later launches: called as the app begins to quit, so that one started
    // while this instance still winds down (saving, unloading a model) opens its own window
    // instead of handing its start to an instance that is going away.
    void release();

    // Where the socket lives, and the lock file beside it that the running instance holds (the
    // system lets go of it when the process ends, however it ends).
    const QString& socketPath() const { return path_; }
    const QString& lockPath() const { return lockPath_; }

signals:
    // A later launch asked for the window.
    void activationRequested();
    // A later launch was given this model folder (an absolute path), just before it asked for the
    // window.
    void modelFolderRequested(const QString& folder);

private:
    // Hands `request` to the instance that answers at the socket; false when none answers within
    // `waitMs`.
    bool handOver(const QByteArray& request, int waitMs);

    QString path_;
    QString lockPath_;
    int lock_ = -1; // the lock file, held while this is the running instance
    QLocalServer server_;
};

} // namespace brindle

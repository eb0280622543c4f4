#include "App/Shell/QtUserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <map>
#include <sys/statvfs.h>
#include <unistd.h>

namespace brindle {

QtUserDefaults::QtUserDefaults() : settings_(std::make_unique<QSettings>()), writer_(std::make_unique<QObject>()) {
    setAsideIfDamaged();
}

QtUserDefaults::QtUserDefaults(const QString& path)
    : settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)), writer_(std::make_unique<QObject>()) {
    setAsideIfDamaged();
}

namespace {

// A file saved by an editor may lack its final newline; a file cut short shows it in its last line:
// a key without its value, a section without its bracket, a quote left open, or a value of ours
// ended before its type's spelling or its list's bracket.
bool lastLineCut(const QByteArray& last) {
    const QByteArray line = last.trimmed();
    if (line.isEmpty() || line.startsWith(';') || line.startsWith('#')) return false;
    if (line.startsWith('[')) return !line.endsWith(']');
    const qsizetype equals = line.indexOf('=');
    if (equals < 0) return true;
    const QByteArray value = line.mid(equals + 1).trimmed();
    qsizetype quotes = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == '\\') ++i;
        else if (value[i] == '"') ++quotes;
    }
    if (quotes % 2) return true;
    if (value.startsWith("s:[")) return !value.endsWith(']');
    if (value.startsWith("s:{")) return !value.endsWith('}');
    return !QtUserDefaults::decode(QString::fromUtf8(value));
}

// QSettings reads nearly anything as keys and values; a file it wrote is UTF-8 text without a NUL
// byte. One cut short (a crash or a full disk while it was written) or overwritten with something
// else is not.
bool unreadable(const QSettings& settings) {
    if (settings.status() == QSettings::FormatError) return true;
    QFile file(settings.fileName());
    if (!file.open(QIODevice::ReadOnly)) return false; // none yet, or one we may not read: left alone
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty()) return false;
    if (bytes.contains('\0')) return true;
    if (!bytes.endsWith('\n') && lastLineCut(bytes.mid(bytes.lastIndexOf('\n') + 1))) return true;
    QStringDecoder utf8(QStringDecoder::Utf8);
    [[maybe_unused]] const QString text = utf8(bytes);
    return utf8.hasError();
}

} // namespace

// What a damaged file still gives may be cut anywhere (half a folder's path): none of it is used.
void QtUserDefaults::setAsideIfDamaged() {
    if (!unreadable(*settings_)) return;
    const QString file = settings_->fileName();
    const QSettings::Format format = settings_->format();
    settings_.reset();
    const QString copy = file + ".damaged";
    QFile::remove(copy);
    const bool kept = QFile::rename(file, copy);
    if (!kept) QFile::remove(file);
    settings_ = std::make_unique<QSettings>(file, format);
    damageNotice_ = "Brindle's settings file " + file.toStdString() +
                    " could not be read, so the settings start anew: the model folders you opened, the chosen "
                    "model and the other choices are back to their defaults. " +
                    (kept ? "The damaged file is kept as " + copy.toStdString() + "."
                          : std::string("The damaged file could not be kept."));
}

QString QtUserDefaults::encode(const DefaultsValue& value) {
    if (auto* b = std::get_if<bool>(&value)) return *b ? QStringLiteral("b:true") : QStringLiteral("b:false");
    if (auto* i = std::get_if<std::int64_t>(&value)) return QStringLiteral("i:") + QString::number(*i);
    if (auto* d = std::get_if<double>(&value)) return QStringLiteral("d:") + QString::number(*d, 'g', 17);
    return QStringLiteral("s:") + QString::fromStdString(std::get<std::string>(value));
}

std::optional<DefaultsValue> QtUserDefaults::decode(const QString& stored) {
    if (stored.size() >= 2 && stored[1] == QLatin1Char(':')) {
        const QString body = stored.mid(2);
        bool ok = false;
        switch (stored[0].unicode()) {
        case 'b':
            if (body == QLatin1String("true")) return DefaultsValue(true);
            if (body == QLatin1String("false")) return DefaultsValue(false);
            return std::nullopt;
        case 'i': {
            qlonglong i = body.toLongLong(&ok);
            return ok ? std::optional<DefaultsValue>(std::int64_t(i)) : std::nullopt;
        }
        case 'd': {
            double d = body.toDouble(&ok);
            return ok ? std::optional<DefaultsValue>(d) : std::nullopt;
        }
        case 's': return DefaultsValue(body.toStdString());
        default: break;
        }
    }
    // Written by hand: guess the type from the spelling.
    if (stored == QLatin1String("true")) return DefaultsValue(true);
    if (stored == QLatin1String("false")) return DefaultsValue(false);
    bool ok = false;
    qlonglong i = stored.toLongLong(&ok);
    if (ok) return DefaultsValue(std::int64_t(i));
    double d = stored.toDouble(&ok);
    if (ok) return DefaultsValue(d);
    return DefaultsValue(stored.toStdString());
}

std::optional<DefaultsValue> QtUserDefaults::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const QString k = QString::fromStdString(key);
    if (!settings_->contains(k)) return std::nullopt;
    return decode(settings_->value(k).toString());
}

void QtUserDefaults::setValue(const std::string& key, DefaultsValue value) {
    {
        std::lock_guard lock(mutex_);
        settings_->setValue(QString::fromStdString(key), encode(value));
    }
    scheduleWrite();
}

void QtUserDefaults::removeValue(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        settings_->remove(QString::fromStdString(key));
    }
    scheduleWrite();
}

bool QtUserDefaults::writeFailing() const {
    std::lock_guard lock(mutex_);
    return writeFailing_;
}

void QtUserDefaults::scheduleWrite() {
    {
        std::lock_guard lock(mutex_);
        if (writeScheduled_) return;
        writeScheduled_ = true;
    }
    // Without an event loop (a tool, a test without one) the change is written at once.
    if (!QCoreApplication::instance()) return writeNow();
    QMetaObject::invokeMethod(writer_.get(), [this] { writeNow(); }, Qt::QueuedConnection);
}

// The file's folder or the file refuses writing (read-only, not ours), else the disk is full, as
// the end of a sentence.
std::string QtUserDefaults::whyUnwritable() const {
    const QFileInfo file(settings_->fileName());
    const QByteArray folder = QFile::encodeName(file.absolutePath());
    const QByteArray path = QFile::encodeName(file.absoluteFilePath());
    // The system's reason for refusing a write there, in the middle of a sentence; none when
    // writing is allowed or the file is not there yet.
    auto refused = [](const QByteArray& p) -> std::string {
        if (::access(p.constData(), W_OK) == 0) return {};
        const int error = errno;
        if (error == ENOENT) return {};
        std::string text = std::strerror(error);
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
        return text;
    };
    if (auto why = refused(folder); !why.empty()) return why;
    if (auto why = refused(path); !why.empty()) return why;
    struct statvfs disk {};
    if (::statvfs(folder.constData(), &disk) == 0 && std::uint64_t(disk.f_bavail) * disk.f_frsize < 64 * 1024)
        return "the disk is full";
    return "it could not be written";
}

void QtUserDefaults::writeNow() {
    std::function<void()> report;
    {
        std::lock_guard lock(mutex_);
        writeScheduled_ = false;
        // A failed write leaves QSettings failed for good, whatever it writes later: a fresh one
        // with the same values (what was not written included) tries again.
        if (writeFailing_) {
            const QString file = settings_->fileName();
            const QSettings::Format format = settings_->format();
            std::map<QString, QVariant> values;
            for (const auto& key : settings_->allKeys()) values[key] = settings_->value(key);
            settings_ = std::make_unique<QSettings>(file, format);
            settings_->clear();
            for (const auto& [key, value] : values) settings_->setValue(key, value);
        }
        settings_->sync();
        if (settings_->status() == QSettings::NoError && writeFailing_) {
            writeFailing_ = false;
            report = onWriteRecovered;
        } else if (settings_->status() == QSettings::AccessError && !writeFailing_) {
            writeFailing_ = true;
            const std::string text = std::string(writeFailurePrefix) + " to " + settings_->fileName().toStdString() +
                                     " (" + whyUnwritable() +
                                     "). The choices you make stay until you quit Brindle; free some space or make "
                                     "the folder writable, and they are saved with the next change.";
            if (onWriteFailure) report = [hook = onWriteFailure, text] { hook(text); };
        }
    }
    if (report) report();
}

} // namespace brindle

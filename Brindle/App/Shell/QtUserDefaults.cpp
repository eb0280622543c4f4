#include "App/Shell/QtUserDefaults.h"

namespace brindle {

QtUserDefaults::QtUserDefaults() : settings_(std::make_unique<QSettings>()) {}

QtUserDefaults::QtUserDefaults(const QString& path)
    : settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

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
    std::lock_guard lock(mutex_);
    settings_->setValue(QString::fromStdString(key), encode(value));
}

void QtUserDefaults::removeValue(const std::string& key) {
    std::lock_guard lock(mutex_);
    settings_->remove(QString::fromStdString(key));
}

} // namespace brindle

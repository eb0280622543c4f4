#pragma once

// The user's settings in QSettings. QSettings' file format keeps no types, so each value is stored
// with a one-letter type mark ("b:true", "i:42", "d:0.4", "s:text"); a value edited by hand without
// a mark is read as a Boolean, an integer or a number when it spells one, else as text.

#include "Engine/UserDefaults.h"

#include <QSettings>

#include <memory>
#include <mutex>

namespace brindle {

class QtUserDefaults : public UserDefaults {
public:
    // The user's own settings file of the application.
    QtUserDefaults();
    // A settings file at `path` (tests).
    explicit QtUserDefaults(const QString& path);

    std::optional<DefaultsValue> value(const std::string& key) const override;
    void setValue(const std::string& key, DefaultsValue value) override;
    void removeValue(const std::string& key) override;

    // A settings file that could not be read is set aside as "<file>.damaged" and the settings
    // start anew; this says so (naming both files), once, at the launch that found it.
    const std::optional<std::string>& damageNotice() const { return damageNotice_; }

    static QString encode(const DefaultsValue& value);
    static std::optional<DefaultsValue> decode(const QString& stored);

private:
    void setAsideIfDamaged();

    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
    std::optional<std::string> damageNotice_;
};

} // namespace brindle

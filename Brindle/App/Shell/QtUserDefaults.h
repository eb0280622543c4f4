#pragma once

// The user's settings in QSettings. QSettings' file format keeps no types, so each value is stored
// with a one-letter type mark ("b:true", "i:42", "d:0.4", "s:text"); a value edited by hand without
// a mark is read as a Boolean, an integer or a number when it spells one, else as text.

#include "Engine/UserDefaults.h"

#include <QObject>
#include <QSettings>

#include <functional>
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

    // A change that could not be written to the file (a full disk, a read-only folder): the
    // reason, in a sentence, once for each run of failures; then, once a later change is written,
    // the all-clear. The values stay in memory meanwhile and go with the next write that works.
    // Both are called on the thread that made the settings, just after the write.
    std::function<void(const std::string& why)> onWriteFailure;
    std::function<void()> onWriteRecovered;
    bool writeFailing() const;
    static constexpr const char* writeFailurePrefix = "Couldn't save Brindle's settings";

    static QString encode(const DefaultsValue& value);
    static std::optional<DefaultsValue> decode(const QString& stored);

private:
    void setAsideIfDamaged();
    // Writes the changes on the settings' own thread, after the change (many changes in a row,
    // a sidebar drag, give one write), and says how it went.
    void scheduleWrite();
    void writeNow();
    std::string whyUnwritable() const;

    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
    std::optional<std::string> damageNotice_;
    bool writeScheduled_ = false;
    bool writeFailing_ = false;
    std::unique_ptr<QObject> writer_; // lives on the thread of the settings; gone, no write is pending
};

} // namespace brindle

#pragma once
// Receives logind's signals for LogindWatcher (QtDBus delivers them to slots on this
// object's thread, the main thread): the end of a sleep and the session becoming active.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace platform {

class LogindReceiver : public QObject {
    Q_OBJECT
public:
    LogindReceiver(std::function<void()> woke, std::function<void()> becameActive)
        : woke_(std::move(woke)), becameActive_(std::move(becameActive)) {}

public Q_SLOTS:
    void prepareForSleep(bool starting) {
        if (!starting) woke_();
    }
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
        if (interface != "org.freedesktop.login1.Session") return;
        auto it = changed.find("Active");
        if (it != changed.end() && it->toBool()) becameActive_();
    }

private:
    std::function<void()> woke_;
    std::function<void()> becameActive_;
};

}  // namespace platform

#pragma once
// Receives logind's signals for LogindWatcher (QtDBus delivers them to slots on this
// object's thread, the main thread) and names the workspace notifications they stand for.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <string>

#include "Platform/Desktop/Qt/SessionWatchers.h"

namespace platform {

class LogindReceiver : public QObject {
    Q_OBJECT
public:
    explicit LogindReceiver(std::function<void(const std::string&)> notify) : notify_(std::move(notify)) {}

public Q_SLOTS:
    void prepareForSleep(bool starting) {
        if (!starting) notify_(wakeNotification);
    }
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
        if (interface != "org.freedesktop.login1.Session") return;
        auto it = changed.find("Active");
        if (it != changed.end() && it->toBool()) notify_(sessionActiveNotification);
    }

private:
    std::function<void(const std::string&)> notify_;
};

}  // namespace platform

/*
 * Works out the appearance from the stored preference and the portal's colour scheme, applies it
 * and announces it. The constructor reads the scheme once over the session bus and subscribes to
 * the portal's change signal. It also listens for a change of the appearance key in the defaults.
 * Each path ends in apply, which records the appearance, sets the palette, repaints the top-level
 * windows and emits applied.
 */
#include "Voxelle/App/UI/AppearanceApplier.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QWidget>

#include "Platform/Defaults/Defaults.h"
#include "Voxelle/App/UI/Theme.h"

namespace voxelle::ui {

namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInterface = "org.freedesktop.portal.Settings";

// The portal wraps the value in one or two variants.
std::optional<std::uint32_t> schemeOf(QVariant v) {
    // Unwraps at most three nested QDBusVariant layers, stopping as soon as the value is no longer
    // one. What remains must convert to an unsigned integer, else the scheme is none.
    for (int i = 0; i < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++i)
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint value = v.toUInt(&ok);
    if (!ok) return std::nullopt;
    return value;
}

}  // namespace

AppearanceApplier::AppearanceApplier(platform::Defaults& defaults, bool watchPortal, QObject* parent)
    : QObject(parent), defaults_(defaults) {
    if (watchPortal) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            QDBusInterface settings(kPortalService, kPortalPath, kPortalInterface, bus);
            // A 500 ms limit keeps a slow or absent portal from holding up construction on the
            // blocking Read call.
            settings.setTimeout(500);
            if (settings.isValid()) {
                QDBusReply<QDBusVariant> reply =
                    settings.call("Read", QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"));
                // Without a valid reply portalScheme_ stays empty, and appearance() passes that on
                // as no portal scheme.
                if (reply.isValid()) portalScheme_ = schemeOf(QVariant::fromValue(reply.value()));
            }
            // The change signal is subscribed whether or not the Read succeeded, so later changes
            // still arrive.
            bus.connect(kPortalService, kPortalPath, kPortalInterface, "SettingChanged", this,
                        SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
        }
    }
    defaultsChanged_ = defaults_.changed().connect([this](const std::string& key) {
        // Other keys are ignored. The apply is queued on this object's event loop rather than run
        // inside the defaults signal.
        if (key == kAppearanceKey) QMetaObject::invokeMethod(this, [this] { apply(); }, Qt::QueuedConnection);
    });
}

AppearanceApplier::~AppearanceApplier() = default;

Appearance AppearanceApplier::appearance() const {
    return effectiveAppearance(currentAppearancePreference(defaults_), portalScheme_);
}

void AppearanceApplier::setPortalColorScheme(std::optional<std::uint32_t> scheme) {
    portalScheme_ = scheme;
    apply();
}

void AppearanceApplier::portalSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
    if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) return;
    setPortalColorScheme(schemeOf(QVariant::fromValue(value)));
}

void AppearanceApplier::apply() {
    const Appearance a = appearance();
    setCurrentAppearance(a);
    // The palette and repaint need a QApplication. Under a plain QCoreApplication only the current
    // appearance is recorded and the signal emitted.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        useProgramStyle();
        QApplication::setPalette(paletteFor(a));
        for (QWidget* w : QApplication::topLevelWidgets()) w->update();
    }
    applied_.emit(a);
}

}  // namespace voxelle::ui

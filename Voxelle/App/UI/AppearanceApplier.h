#pragma once
// Applies the appearance: the stored choice ("appearance"), else the desktop's colour
// scheme from the settings portal (org.freedesktop.appearance "color-scheme" over the
// session bus; no portal reads as light). A change of either, while the program runs,
// rebuilds the Fusion palette from the tokens and repaints every window at once.
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

#include "Platform/Core/Signal.h"
#include "Voxelle/Core/Shell/Appearance.h"

class QDBusVariant;

namespace platform {
class Defaults;
}

namespace voxelle::ui {

class AppearanceApplier final : public QObject {
    Q_OBJECT
public:
    // `watchPortal` false: the desktop's scheme is never read (tests).
    AppearanceApplier(platform::Defaults& defaults, bool watchPortal = true, QObject* parent = nullptr);
    ~AppearanceApplier() override;

    // Reads the preference afresh and applies the resulting appearance.
    void apply();
    // The portal's last value, none when there is no portal.
    std::optional<std::uint32_t> portalColorScheme() const { return portalScheme_; }
    // What the portal would report (also what its change signal carries).
    void setPortalColorScheme(std::optional<std::uint32_t> scheme);
    Appearance appearance() const;

    // After each application, with the appearance applied.
    platform::Signal<Appearance>& applied() { return applied_; }

private Q_SLOTS:
    void portalSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

private:
    platform::Defaults& defaults_;
    std::optional<std::uint32_t> portalScheme_;
    platform::Signal<Appearance> applied_;
    platform::Subscription defaultsChanged_;
};

}  // namespace voxelle::ui

#pragma once
// The shell's look installed for the settings widgets, appearances switched as the
// shell's applier does, and a temporary home with the object store and the shortcut
// side for the pages.
#include <QApplication>
#include <QImage>
#include <QWidget>

#include <memory>

#include "Platform/Input/EvdevTap.h"
#include "Voxelle/App/UI/Theme.h"
#include "Voxelle/Input/EventTapManager.h"
#include "Voxelle/Input/ShortcutStore.h"
#include "Voxelle/Settings/UI/KitWidgets.h"
#include "Voxelle/Text/CleanupStore.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/App/UI/QtTestApplication.h"
#include "tests/Voxelle/Settings/SettingsTestSupport.h"

namespace settingsuitest {

inline void installShellLook() {
    voxelle::settingsui::SettingsLook look;
    look.colour = [](voxelle::ColourToken t) { return voxelle::ui::tokenColor(t); };
    look.label = [] { return voxelle::ui::labelFont(); };
    look.headline = [] { return voxelle::ui::headlineFont(); };
    look.display = [] { return voxelle::ui::displayFont(); };
    voxelle::settingsui::setSettingsLook(std::move(look));
}

inline void useAppearance(voxelle::Appearance a) {
    voxelle::ui::setCurrentAppearance(a);
    QApplication::setPalette(voxelle::ui::paletteFor(a));
}

struct Pages {
    testsupport::TempHome home;
    settingstest::Services env;
    std::shared_ptr<voxelle::ObjectStore> store =
        voxelle::ObjectStore::open(voxelle::CleanupStore::storeFile(), voxelle::CleanupStore::logger());
    voxelle::ShortcutStore shortcuts{env.defaults};
    std::unique_ptr<voxelle::EventTapManager> tap = [this] {
        platform::EvdevTap::Options o;
        o.useDevices = false;
        return std::make_unique<voxelle::EventTapManager>(env.queue, env.clock, std::make_unique<platform::EvdevTap>(o));
    }();
    voxelle::RecorderCapture capture{{}};

    Pages() { installShellLook(); }

    voxelle::SettingsServices services() {
        auto s = env.make();
        s.store = store;
        s.shortcutStore = &shortcuts;
        s.tapManager = tap.get();
        s.recorderCapture = &capture;
        return s;
    }
};

// The children of a kit class (these classes have no meta-object of their own, so
// findChildren cannot tell them apart), in creation order.
template <class T>
std::vector<T*> childrenOf(QWidget* w) {
    std::vector<T*> out;
    for (QWidget* c : w->findChildren<QWidget*>())
        if (auto* t = dynamic_cast<T*>(c)) out.push_back(t);
    return out;
}

// Whether the image is the page's: the surface colour behind it and text pixels in
// onSurfaceToken, under `a`.
inline ::testing::AssertionResult looksLikeAPage(const QImage& image, voxelle::Appearance a) {
    const QColor surface(QRgb(voxelle::tokenColour(voxelle::ColourToken::surface, a)));
    const QColor text(QRgb(voxelle::tokenColour(voxelle::ColourToken::onSurfaceToken, a)));
    if (image.isNull()) return ::testing::AssertionFailure() << "no image";
    if (!uitest::containsColour(image, surface)) return ::testing::AssertionFailure() << "no surface colour";
    if (!uitest::containsColour(image, text, 6)) return ::testing::AssertionFailure() << "no onSurface text";
    if (uitest::distinctColours(image) < 8) return ::testing::AssertionFailure() << "too few colours";
    return ::testing::AssertionSuccess();
}

}  // namespace settingsuitest

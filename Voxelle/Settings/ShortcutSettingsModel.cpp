/*
 * Backs the Shortcuts page: it keeps a copy of the store's bindings, the stored style and an
 * optional open recording request, and rebuilds ShortcutSettingsState from them. add() opens a
 * request and raises a TapSuspension. The recorder then calls capture() with each candidate and
 * dismissRecorder() or sheetDismissed() to end it; hidden() also ends it. capture() and remove()
 * each read the store afresh, write the changed list back through platform::saveOrHold, then
 * reload the copy, rebuild and publish. The style is read with stored::text, defaulting to
 * "combined", and only "split" selects the two-action layout.
 */
#include "Voxelle/Settings/ShortcutSettingsModel.h"

#include <algorithm>

#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Input/ShortcutStore.h"
#include "Voxelle/Settings/StoredSetting.h"

namespace voxelle {

std::string RecordingRequest::id() const { return std::string(toRaw(action)) + "-" + std::string(toRaw(mode)); }

ShortcutSettingsModel::ShortcutSettingsModel(const SettingsServices& services) : PageModel(services) {
    watchKeys({styleKey});
    // bindings_ stays empty until the first shown(), which calls reload().
    rebuild();
}

ShortcutSettingsModel::~ShortcutSettingsModel() = default;

void ShortcutSettingsModel::reload() {
    // Without a store, the page keeps whatever copy it had.
    if (services_.shortcutStore) bindings_ = services_.shortcutStore->all();
}

void ShortcutSettingsModel::shown() {
    reload();
    rebuild();
    publish();
    PageModel::shown();
}

void ShortcutSettingsModel::hidden() {
    // With no request open there is nothing to end, and nothing is published.
    if (!recording_ && !suspension_) return;
    recording_.reset();
    suspension_.reset();
    rebuild();
    publish();
}

void ShortcutSettingsModel::setStyle(const std::string& raw) {
    // The previous value is read first so that writing the same style does not refresh the
    // bindings.
    const std::string before = stored::text(*services_.defaults, styleKey, "combined");
    writeThenRebuild([&] { services_.defaults->setString(styleKey, raw); });
    if (before != raw && services_.refreshBindings) services_.refreshBindings();
}

void ShortcutSettingsModel::add(ShortcutAction action, CaptureMode mode) {
    // Only one request at a time; an action whose list already holds maxShortcuts gets no
    // recorder, and an action missing from the map counts as empty.
    if (recording_) return;
    auto it = bindings_.find(action);
    if (it != bindings_.end() && it->second.size() >= maxShortcuts) return;
    // The suspension is raised before the request is recorded, and both are reset together
    // wherever a request ends.
    suspension_.emplace(services_.tapManager);
    recording_ = RecordingRequest{action, mode};
    rebuild();
    publish();
}

std::optional<ShortcutValidationError> ShortcutSettingsModel::capture(const Shortcut& candidate) {
    // With no open request or no store, the answer is no refusal, which the recorder treats as
    // acceptance and closes.
    if (!recording_ || !services_.shortcutStore) return std::nullopt;
    ShortcutStore& store = *services_.shortcutStore;
    // Validation and the append both use this fresh snapshot of the store, not bindings_, so
    // bindings changed elsewhere since the page loaded are kept.
    const ShortcutTable existing = store.all();
    if (auto refusal = ShortcutValidator::validate(candidate, recording_->action, existing)) return refusal;
    std::vector<Shortcut> list = existing.at(recording_->action);
    list.push_back(candidate);
    // The request stays open after a save; the recorder closes it through its dismiss callback.
    platform::saveOrHold([&] { store.set(std::move(list), recording_->action); });
    reload();
    rebuild();
    publish();
    return std::nullopt;
}

void ShortcutSettingsModel::dismissRecorder() {
    recording_.reset();
    // release() is called explicitly before the optional is emptied.
    if (suspension_) suspension_->release();
    suspension_.reset();
    rebuild();
    publish();
}

void ShortcutSettingsModel::sheetDismissed() {
    // A sheet closing after the request has already ended causes no second rebuild or publish.
    if (!suspension_ && !recording_) return;
    dismissRecorder();
}

void ShortcutSettingsModel::remove(ShortcutAction action, const Shortcut& shortcut) {
    if (!services_.shortcutStore) return;
    ShortcutStore& store = *services_.shortcutStore;
    std::vector<Shortcut> list = store.shortcuts(action);
    // Only the first equal shortcut is erased; if none matches, nothing is saved, but the page
    // still reloads from the store.
    const auto it = std::find(list.begin(), list.end(), shortcut);
    if (it != list.end()) {
        list.erase(it);
        platform::saveOrHold([&] { store.set(std::move(list), action); });
    }
    reload();
    rebuild();
    publish();
}

BindingSectionState ShortcutSettingsModel::section(ShortcutAction action, std::string_view title,
                                                   std::string_view caption) const {
    BindingSectionState s;
    s.action = action;
    s.title = std::string(title);
    s.caption = std::string(caption);
    const auto it = bindings_.find(action);
    if (it != bindings_.end()) {
        for (const Shortcut& sc : it->second) {
            ShortcutRowState row;
            row.shortcut = sc;
            // The row's badge, tint and kind label all follow this one test of the trigger kind.
            const bool mouse = sc.trigger.kind == Shortcut::TriggerKind::mouseButton;
            row.badgeSymbol = mouse ? "computermouse.fill" : "keyboard.fill";
            row.badgeTint = mouse ? ColourToken::secondaryToken : ColourToken::primaryContainerToken;
            row.kind = mouse ? "Mouse" : "Keyboard";
            row.caps = ShortcutChips::caps(sc);
            s.rows.push_back(std::move(row));
        }
    }
    // Also read by add(): four rows, or any open request, disable both add buttons.
    s.addEnabled = !recording_ && s.rows.size() < maxShortcuts;
    return s;
}

void ShortcutSettingsModel::rebuild() {
    ShortcutSettingsState s;
    const std::string raw = stored::text(*services_.defaults, styleKey, "combined");
    // Any stored value other than "split", including an unknown one, gets the combined layout,
    // while the segmented control still shows the raw value.
    const bool split = raw == "split";
    s.style = {{{"combined", "One shortcut"}, {"split", "Two shortcuts"}}, raw};
    s.styleCaption = std::string(split ? ShortcutTexts::splitCaption : ShortcutTexts::combinedCaption);
    auto empty = [this](ShortcutAction a) {
        auto it = bindings_.find(a);
        return it == bindings_.end() || it->second.empty();
    };
    // In split style the warning shows only when both hold and toggle are empty; one of them set
    // is enough.
    s.showWarning = split ? empty(ShortcutAction::dictationHold) && empty(ShortcutAction::dictationToggle)
                          : empty(ShortcutAction::dictation);
    if (split) {
        s.mainSections.push_back(section(ShortcutAction::dictationHold, "Hold to record",
                                         "Press and hold to record; release to stop. Needs an input you can genuinely "
                                         "hold \u2014 a keyboard combo or the middle mouse button."));
        s.mainSections.push_back(section(ShortcutAction::dictationToggle, "Press to start / stop",
                                         "One press starts recording, the next stops it. Use this for a bridged mouse "
                                         "button (see the note below)."));
    } else {
        s.mainSections.push_back(section(ShortcutAction::dictation, "Active bindings",
                                         "Hold to talk, or double-tap to start/stop. Bound mouse buttons never reach "
                                         "other apps."));
    }
    s.liveSections.push_back(section(ShortcutAction::dictationLivePreview, "Live Preview",
                                     "Watch your words form as you speak; inserted when you release."));
    s.liveSections.push_back(section(ShortcutAction::dictationLiveType, "Live Typing",
                                     "Types into the document as you speak. Advanced \u2014 see the warning in General."));
    s.recording = recording_;
    state_ = std::move(s);
}

}  // namespace voxelle

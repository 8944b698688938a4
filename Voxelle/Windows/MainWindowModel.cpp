/*
 * Drives the main window's sidebar and toolbar from the required route service and the optional
 * updater. Each row state is recomputed from the current route on request, and route or updater
 * changes only fire changed. Navigation methods use the route directly, relying on the
 * constructor's check.
 */
#include "Voxelle/Windows/MainWindowModel.h"

#include <stdexcept>

#include "Voxelle/Core/Shell/Appearance.h"
#include "Voxelle/Setup/UpdaterViewModel.h"
#include "Voxelle/Windows/PanelModel.h"

namespace voxelle {

MainWindowModel::MainWindowModel(const WindowsServices& services) : s_(services) {
    // Later methods dereference s_.route without checking, so construction refuses a missing
    // route.
    if (!s_.route) throw std::invalid_argument("MainWindowModel needs the route");
    subscriptions_.push_back(s_.route->changed().connect([this](const DetailRoute&) { changed_.emit(); }));
    if (s_.updater) subscriptions_.push_back(s_.updater->changed().connect([this] { changed_.emit(); }));
}

MainWindowModel::~MainWindowModel() = default;

std::optional<MainSection> MainWindowModel::selectedSection() const {
    // Settings and any other route leave both sidebar sections unselected.
    switch (current().kind) {
        case DetailRoute::Kind::home: return MainSection::home;
        case DetailRoute::Kind::history: return MainSection::history;
        default: return std::nullopt;
    }
}

SidebarRowState MainWindowModel::sectionRow(MainSection section) const {
    const bool home = section == MainSection::home;
    return {home ? "Home" : "History", home ? "square.grid.2x2" : "clock.arrow.circlepath", false,
            selectedSection() == section};
}

SidebarRowState MainWindowModel::settingsRow() const {
    const auto k = current().kind;
    // Settings is highlighted both on the index and on a specific settings page.
    return {"Settings", "gearshape", false, k == DetailRoute::Kind::settingsIndex || k == DetailRoute::Kind::settings};
}

SidebarRowState MainWindowModel::reportRow() const { return {kReportProblemTitle, "exclamationmark.bubble", false, false}; }

UpdateRowState MainWindowModel::updateRow() const {
    // The title and highlight follow availability, while enabled follows canCheckForUpdates
    // separately; both read false without an updater.
    const bool available = s_.updater && s_.updater->updateAvailable();
    UpdateRowState u;
    u.row = {available ? "Update available" : "Check for Updates\u2026", "arrow.down.circle", false, available};
    u.enabled = s_.updater && s_.updater->canCheckForUpdates();
    return u;
}

std::string MainWindowModel::versionLine() const {
    // Empty service strings fall back to the app's own version values, so 1.2 and 45 give "v1.2
    // (build 45)" after the name.
    const std::string marketing = s_.marketingVersion.empty() ? AppVersion::marketing() : s_.marketingVersion;
    const std::string build = s_.buildVersion.empty() ? AppVersion::build() : s_.buildVersion;
    return "Voxelle v" + marketing + " (build " + build + ")";
}

void MainWindowModel::newDictation() { toggleDictation(s_); }

void MainWindowModel::select(MainSection section) {
    s_.route->navigate(section == MainSection::home ? DetailRoute::home() : DetailRoute::history());
}

void MainWindowModel::openSettings() { s_.route->navigate(DetailRoute::settingsIndex()); }

void MainWindowModel::reportProblem() {
    if (s_.reportProblem) s_.reportProblem();
}

void MainWindowModel::checkForUpdates() {
    // Repeats the enabled check, so a press made while checking is unavailable does nothing.
    if (s_.updater && s_.updater->canCheckForUpdates()) s_.updater->checkForUpdates();
}

void MainWindowModel::back() { s_.route->goBack(); }
void MainWindowModel::forward() { s_.route->goForward(); }

}  // namespace voxelle

/*
 * Holds the sheet's one state, whether the last-resort disclosure is open, and forwards each
 * button to its action from Actions. An action that was left empty is skipped.
 */
#include "Voxelle/Setup/RecoverySheetModel.h"

#include "Voxelle/Core/Shell/Permissions.h"

namespace voxelle {

RecoverySheetModel::RecoverySheetModel(PermissionsService& permissions, Actions actions)
    : permissions_(permissions), actions_(std::move(actions)) {}

void RecoverySheetModel::openInputMonitoringSettings() {
    if (actions_.openSettings) actions_.openSettings(SystemSettingsLink::url(PermissionKind::inputMonitoring));
}

void RecoverySheetModel::quitAndReopen() {
    if (actions_.relaunch) actions_.relaunch();
}

void RecoverySheetModel::close() {
    if (actions_.onDismiss) actions_.onDismiss();
}

void RecoverySheetModel::setShowingLastResort(bool expanded) {
    // Setting the same value again emits nothing.
    if (expanded == showingLastResort_) return;
    showingLastResort_ = expanded;
    changed_.emit();
}

void RecoverySheetModel::resetAndReopen() {
    if (!showingLastResort_) return;
    // The reset runs only while the disclosure is open, matching resetVisible().
    permissions_.resetInputMonitoring();
}

}  // namespace voxelle

/*
 * Implements the services the settings pages use. SystemLoginItems maps the platform login item
 * onto the switch. RecorderCapture counts open recorders so the shared mouse-button hook and
 * capture flag are set and cleared only when the right recorder comes or goes. TapSuspension holds
 * one suspend of the event tap and resumes it once.
 */
#include "Voxelle/Settings/SettingsServices.h"

#include <algorithm>

#include "Voxelle/Core/DictationCoordinator.h"
#include "Voxelle/Input/EventTapManager.h"
#include "Voxelle/Input/HIDPlusPlusMouseListener.h"

namespace voxelle {

SystemLoginItems::SystemLoginItems(platform::LoginItem item) : item_(std::move(item)) {}

// Any status other than enabled counts as off.
bool SystemLoginItems::isEnabled() const { return item_.status() == platform::LoginItemStatus::enabled; }

void SystemLoginItems::setEnabled(bool enabled) {
    if (enabled)
        item_.registerItem();
    else
        item_.unregisterItem();
}

RecorderCapture::RecorderCapture(Ends ends) : ends_(std::move(ends)) {}

std::unique_ptr<RecorderCapture> RecorderCapture::forCoordinator(DictationCoordinator& coordinator) {
    Ends ends;
    // Holds the coordinator by reference, so it must outlive the returned capture.
    ends.setHook = [&coordinator](Hook hook) { coordinator.setOnRawMouseButtonForRecording(std::move(hook)); };
    HIDPlusPlusMouseListener* listener = &coordinator.hidPlusPlusListener();
    ends.setCapturing = [listener](bool on) { listener->setCapturingForRecorder(on); };
    ends.scheduleAssert = [listener] { listener->scheduleAssert(); };
    return std::make_unique<RecorderCapture>(std::move(ends));
}

RecorderCapture::Token RecorderCapture::begin(Hook hook) {
    // Tokens start at 1 and increase, so each begin gets a new one.
    const Token token = next_++;
    open_.push_back(token);
    // The latest begin owns the hook.
    owner_ = token;
    if (ends_.setHook) ends_.setHook(std::move(hook));
    ++capturing_;
    if (ends_.setCapturing) ends_.setCapturing(true);
    if (ends_.scheduleAssert) ends_.scheduleAssert();
    return token;
}

void RecorderCapture::end(Token token) {
    const auto it = std::find(open_.begin(), open_.end(), token);
    // An unknown or already ended token is ignored, so it cannot lower the count twice.
    if (it == open_.end()) return;
    open_.erase(it);
    // For example, A begins and then B: B owns the hook. When A ends, the hook stays and the count
    // drops from 2 to 1, so capture stays on; when B ends, the hook is cleared and capture goes
    // off.
    if (owner_ == token) {
        owner_.reset();
        if (ends_.setHook) ends_.setHook(nullptr);
    }
    capturing_ = std::max(0, capturing_ - 1);
    if (capturing_ == 0 && ends_.setCapturing) ends_.setCapturing(false);
    // Queued after every begin and every end.
    if (ends_.scheduleAssert) ends_.scheduleAssert();
}

TapSuspension::TapSuspension(EventTapManager* tap) : tap_(tap) {
    // A null tap raises nothing, and release then does nothing.
    if (tap_) tap_->suspend();
}

TapSuspension::~TapSuspension() { release(); }

// The moved-from object keeps no tap, so only one object resumes it.
TapSuspension::TapSuspension(TapSuspension&& o) noexcept : tap_(std::exchange(o.tap_, nullptr)) {}

void TapSuspension::release() {
    // Clearing tap_ first makes a second release, and the destructor after a release, do nothing.
    if (auto* t = std::exchange(tap_, nullptr)) t->resume();
}

}  // namespace voxelle

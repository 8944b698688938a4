/*
 * Turns text edits into synthetic keyboard events and decides whether live typing may go on. apply
 * opens one event source per edit, posts the Delete presses, then posts the insertion in pieces,
 * each piece attached as the text of a key event. The guard anchors the focused element when an
 * utterance begins. Later it compares the current focus with that anchor, and it refuses whenever
 * secure event input is on.
 */
#include "Voxelle/Core/LiveTyping.h"

#include "Platform/Input/EventPoster.h"
#include "Platform/Log/Log.h"
#include "Voxelle/Core/LiveTypingText.h"
#include "Voxelle/Text/FocusedFieldDetector.h"

namespace voxelle {

namespace {
const platform::Logger& liveTypistLogger() {
    static const platform::Logger l("com.voxelle.mac", "LiveTypist");
    return l;
}
}  // namespace

bool LiveTypist::apply(const TextEdit& edit, platform::EventPoster& poster, bool trusted) {
    if (!trusted) {
        liveTypistLogger().error("cannot post events — Accessibility not trusted");
        return false;
    }
    // Trust is checked before emptiness, so an empty edit still fails when events may not be
    // posted.
    if (edit.backspaces == 0 && edit.insertion.empty()) return true;
    auto source = poster.createSource(platform::syntheticEventMarker);
    if (!source) return false;

    bool everyEventPosted = true;
    for (std::size_t i = 0; i < edit.backspaces; ++i) {
        auto down = source->keyboardEvent(platform::virtual_keys::deleteBackward, true);
        auto up = source->keyboardEvent(platform::virtual_keys::deleteBackward, false);
        if (!down || !up) {
            everyEventPosted = false;
            // A backspace whose events cannot be built is skipped while the remaining presses go
            // on, so fewer characters than asked may be deleted.
            continue;
        }
        // Both halves go out even when the press failed: a key left down would repeat.
        const bool pressed = source->post(*down);
        const bool released = source->post(*up);
        if (!pressed || !released) everyEventPosted = false;
    }
    if (!edit.insertion.empty() && !postText(edit.insertion, *source)) everyEventPosted = false;
    return everyEventPosted;
}

bool LiveTypist::postText(const std::string& text, platform::EventSource& source) {
    for (auto& piece : chunked(text, chunkCharacters)) {
        // Each piece goes out on virtual key 0 events, with the piece set as the text of both the
        // down and the up event.
        auto down = source.keyboardEvent(platform::virtual_keys::a, true);
        auto up = source.keyboardEvent(platform::virtual_keys::a, false);
        if (!down || !up) return false;
        down->text = piece;
        up->text = piece;
        // A refused piece ends the text: typing on after a gap would garble it.
        const bool pressed = source.post(*down);
        const bool released = source.post(*up);
        if (!pressed || !released) return false;
    }
    return true;
}

FocusedFieldLiveGuard::FocusedFieldLiveGuard(std::shared_ptr<FocusedFieldDetector> detector,
                                             std::shared_ptr<platform::AccessibilitySystem> system)
    : detector_(std::move(detector)), system_(std::move(system)) {}

platform::Task<bool> FocusedFieldLiveGuard::beginUtterance() {
    // Cleared first, so a refused utterance leaves no anchor behind; allowsTyping then answers
    // true unless secure input is on.
    anchor_.reset();
    if (system_->isSecureEventInputEnabled()) co_return false;
    auto finding = detector_->detect();
    if (finding.kind == FocusedFieldKind::secure) co_return false;
    // The element may be empty; allowsTyping then never compares focus.
    anchor_ = finding.element;
    co_return true;
}

platform::Task<bool> FocusedFieldLiveGuard::allowsTyping() {
    if (system_->isSecureEventInputEnabled()) co_return false;
    if (!anchor_) co_return true;
    auto current = detector_->focusedElement();
    // Having no focused element does not stop typing; only a different focused element does.
    if (!current) co_return true;
    co_return platform::sameElement(current, anchor_);
}

}  // namespace voxelle

/*
 * Routes a transcript to the focused application through injected operations, and assembles the
 * live set of them from desktop services. insert checks secure input first, then asks what kind of
 * field has focus and whether events may be posted. It then tries paste, an accessibility write
 * and the clipboard fallback, in that order. live builds one detector, paster and fallback, and
 * each Dependencies closure holds a shared_ptr to its object, so those objects live as long as any
 * copy of the Dependencies.
 */
#include "Voxelle/Text/TextInsertionService.h"

#include <chrono>
#include <stdexcept>

#include "Platform/Desktop/Clipboard.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Input/EventPoster.h"
#include "Platform/Log/Log.h"
#include "Voxelle/Text/AXInserter.h"
#include "Voxelle/Text/PasteInserter.h"

namespace voxelle {

namespace {

// Created on first use and kept for the rest of the process.
const platform::Logger& insertionLogger() {
    static const platform::Logger l("com.voxelle.mac", "TextInsertionService");
    return l;
}

// Keep the paster alive for as long as the task runs.
platform::Task<bool> pasteWith(std::shared_ptr<PasteInserter> paster, std::string text) {
    co_return co_await paster->paste(std::move(text));
}

// As in pasteWith, the by-value shared_ptr parameter is stored in the coroutine frame, which keeps
// the fallback alive until deliver completes.
platform::Task<void> deliverWith(std::shared_ptr<ClipboardFallback> fallback, std::string text,
                                 ClipboardFallback::Reason reason) {
    co_await fallback->deliver(std::move(text), reason);
}

}  // namespace

TextInsertionService::TextInsertionService(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

platform::Task<InsertionResult> TextInsertionService::insert(std::string text) {
    using Reason = ClipboardFallback::Reason;
    // Checked before detection, so active secure input blocks insertion even when the detector
    // reports no secure field.
    if (dependencies_.isSecureInputActive()) {
        co_await dependencies_.fallback(text, Reason::secureField);
        co_return InsertionResult::blockedSecureField;
    }

    const FocusedFieldDetector::Finding finding = dependencies_.detect();
    const bool canPost = dependencies_.canPostEvents();
    insertionLogger().notice("routing: kind=" + std::string(caseName(finding.kind)) +
                    " canPostEvents=" + (canPost ? "true" : "false"));

    switch (finding.kind) {
        case FocusedFieldKind::textEntry:
            // A paste keystroke that could not be posted delivered nothing: the text goes
            // the way it would without posting.
            if (canPost && co_await dependencies_.paste(text)) co_return InsertionResult::pasted;
            // An accessibility write needs a detected element. Without one, or when the write
            // returns false, the text goes to the clipboard.
            if (finding.element && dependencies_.axInsert(text, finding.element)) co_return InsertionResult::axInserted;
            co_await dependencies_.fallback(text, Reason::insertionUnavailable);
            co_return InsertionResult::copiedToClipboard;
        case FocusedFieldKind::secure:
            co_await dependencies_.fallback(text, Reason::secureField);
            co_return InsertionResult::blockedSecureField;
        case FocusedFieldKind::none:
            break;
    }
    // Reached only for FocusedFieldKind::none.
    co_await dependencies_.fallback(text, Reason::noFieldFocused);
    co_return InsertionResult::copiedToClipboard;
}

TextInsertionService TextInsertionService::live(const Desktop& desktop) {
    // A missing service makes live throw instead of returning a service with empty operations.
    // clock defaults to the system clock, but mainQueue has no default, so callers must supply it.
    if (!desktop.accessibility || !desktop.clipboard || !desktop.events || !desktop.notifications ||
        !desktop.clock || !desktop.mainQueue)
        throw std::invalid_argument("the insertion service needs every piece of the desktop");

    auto detector = std::make_shared<FocusedFieldDetector>(desktop.accessibility);
    auto paster = std::make_shared<PasteInserter>(
        desktop.clipboard, *desktop.clock, *desktop.mainQueue, std::chrono::milliseconds(100), std::chrono::seconds(8),
        PasteInserter::defaultPostPaste(desktop.events, *desktop.clock),
        PasteInserter::defaultWaitForModifiers(desktop.events, *desktop.clock));
    auto fallback = std::make_shared<ClipboardFallback>(desktop.clipboard, desktop.notifications);
    auto accessibility = desktop.accessibility;

    Dependencies d;
    d.detect = [detector] { return detector->detect(); };
    d.isSecureInputActive = [accessibility] { return accessibility->isSecureEventInputEnabled(); };
    // Synthetic events may be posted only when the process is trusted for accessibility.
    d.canPostEvents = [accessibility] { return accessibility->isProcessTrusted(); };
    d.axInsert = [](const std::string& text, const platform::AXElementRef& element) {
        return AXInserter::insert(text, element);
    };
    d.paste = [paster](std::string text) { return pasteWith(paster, std::move(text)); };
    d.fallback = [fallback](std::string text, ClipboardFallback::Reason reason) {
        return deliverWith(fallback, std::move(text), reason);
    };
    // Both clipboard hooks act on the same paster object that paste uses.
    d.prepareClipboard = [paster] { paster->prepareForDictation(); };
    d.releaseClipboard = [paster] { paster->restoreNow(); };
    return TextInsertionService(std::move(d));
}

}  // namespace voxelle

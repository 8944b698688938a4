/*
 * Handles dictation that could not be typed into a field. It puts the text on the clipboard,
 * except for a secure field, and posts a user notification saying what happened. Notification
 * permission is requested at most once per instance, the first time deliver() runs. Failures of
 * both the request and the posting are only logged. Each notification gets a fresh random
 * identifier.
 */
#include "Voxelle/Text/ClipboardFallback.h"

#include <cstdio>
#include <random>

#include "Platform/Desktop/Clipboard.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Log/Log.h"

namespace voxelle {

namespace {

const platform::Logger& clipboardFallbackLogger() {
    static const platform::Logger l("com.voxelle.mac", "ClipboardFallback");
    return l;
}

// A random (version 4) UUID in its usual upper-case text form.
std::string makeUuidString() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uint64_t hi = engine(), lo = engine();
    // Forces the top nibble of the third group to 4 and the top two bits of lo to 10, as the
    // version 4 form requires; the other bits stay random.
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    char buf[37];
    // The 8-4-4-4-12 hex digits and four hyphens make 36 characters, which with the terminator
    // fill buf exactly.
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return buf;
}

}  // namespace

std::string_view caseName(ClipboardFallback::Reason reason) {
    switch (reason) {
        case ClipboardFallback::Reason::noFieldFocused: return "noFieldFocused";
        case ClipboardFallback::Reason::secureField: return "secureField";
        case ClipboardFallback::Reason::insertionUnavailable: return "insertionUnavailable";
    }
    // Reached only for a value outside the three named cases, such as one cast from an integer.
    return "noFieldFocused";
}

ClipboardFallback::Notice ClipboardFallback::notice(Reason reason) {
    switch (reason) {
        case Reason::noFieldFocused:
            return {"Copied to the clipboard",
                    "No text field was focused, so your dictation was copied instead. Paste it wherever you like."};
        case Reason::secureField:
            return {"Dictation not inserted", "A secure field is focused — dictation never types into password fields."};
        case Reason::insertionUnavailable:
            return {"Copied to the clipboard",
                    "The transcript couldn't be inserted automatically, so it was copied instead."};
    }
    return {};
}

ClipboardFallback::ClipboardFallback(std::shared_ptr<platform::Clipboard> pasteboard,
                                     std::shared_ptr<platform::NotificationCenter> notifications)
    : pasteboard_(std::move(pasteboard)), notifications_(std::move(notifications)) {}

void ClipboardFallback::ensureAuthorization() {
    const auto status = notifications_->authorizationStatus();
    // The status is logged on every call, even after the one request has been made.
    clipboardFallbackLogger().notice("authorizationStatus before request: " + std::to_string(static_cast<std::int64_t>(status)));
    if (authorizationRequested_) return;
    // Set before requesting, so a request that throws or is refused is never repeated by this
    // instance.
    authorizationRequested_ = true;
    try {
        const bool granted = notifications_->requestAuthorization(platform::notification_options::alert |
                                                                  platform::notification_options::sound);
        clipboardFallbackLogger().notice(std::string("requestAuthorization granted=") + (granted ? "true" : "false"));
    } catch (const std::exception& e) {
        clipboardFallbackLogger().error(std::string("requestAuthorization FAILED: ") + e.what());
    }
}

platform::Task<void> ClipboardFallback::deliver(std::string text, Reason reason) {
    // A secure field's text is kept off the clipboard, but the user still gets a notification.
    if (reason != Reason::secureField) {
        pasteboard_->clearContents();
        pasteboard_->setString(text);
    }
    ensureAuthorization();

    const Notice n = notice(reason);
    platform::NotificationRequest request;
    request.identifier = makeUuidString();
    request.content.title = std::string(n.title);
    request.content.body = std::string(n.body);
    try {
        // A failed add is logged and not rethrown, so the clipboard contents already set stay in
        // place.
        notifications_->add(request);
        clipboardFallbackLogger().notice("notification request added successfully (reason=" + std::string(caseName(reason)) + ")");
    } catch (const std::exception& e) {
        clipboardFallbackLogger().error(std::string("notification request FAILED: ") + e.what());
    }
    co_return;
}

}  // namespace voxelle

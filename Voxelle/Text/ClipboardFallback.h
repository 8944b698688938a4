#pragma once
// The route of last resort: the transcript goes on the clipboard (never for a secure
// field) and a notice tells the user why.
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Core/Task.h"

namespace platform {
class Clipboard;
class NotificationCenter;
}  // namespace platform

namespace voxelle {

// Used on the main thread.
class ClipboardFallback {
public:
    enum class Reason { noFieldFocused, secureField, insertionUnavailable };

    struct Notice {
        std::string_view title;
        std::string_view body;
    };
    static Notice notice(Reason reason);

    ClipboardFallback(std::shared_ptr<platform::Clipboard> pasteboard,
                      std::shared_ptr<platform::NotificationCenter> notifications);

    // Copies the text (unless a secure field is involved) and posts the notice. Never
    // fails: a refused notice is only logged.
    platform::Task<void> deliver(std::string text, Reason reason);

    // Whether permission to show notices has been asked for (once per object).
    bool authorizationRequested() const { return authorizationRequested_; }

private:
    void ensureAuthorization();

    std::shared_ptr<platform::Clipboard> pasteboard_;
    std::shared_ptr<platform::NotificationCenter> notifications_;
    bool authorizationRequested_ = false;
};

// "noFieldFocused", "secureField", "insertionUnavailable".
std::string_view caseName(ClipboardFallback::Reason reason);

}  // namespace voxelle

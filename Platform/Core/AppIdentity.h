#pragma once
// Who the running program is. The platform layer names no application of its own: the
// folders it keeps files in, the subsystem of its own log entries, the HTTP user agent
// and the names of the input devices it creates all derive from this identity, which the
// program sets once at start, before anything else runs (tests set theirs in their main).
// Until then a neutral placeholder is in effect.
#include <string>

namespace platform {

struct AppIdentity {
    // Reverse-DNS identifier, e.g. "org.example.editor": the subsystem of the platform's
    // own log entries.
    std::string identifier;
    // The name people see, e.g. "Editor": the user agent and the input devices' names.
    std::string displayName;
    // One folder name, e.g. "editor": the program's folder under the XDG config and state
    // homes, and the prefix of its temporary folders.
    std::string folderName;
    // e.g. "1.0": the user agent's version.
    std::string version;

    // The identity in effect until one is set; it names no application.
    static AppIdentity placeholder();

    bool operator==(const AppIdentity&) const = default;
};

// Replaces the process's identity. Throws std::invalid_argument when the identifier, the
// display name or the folder name is empty, or when the folder name is not one plain
// folder name ("", ".", ".." or containing '/').
void setAppIdentity(AppIdentity identity);
// A copy of the identity in effect; any thread.
AppIdentity appIdentity();

}  // namespace platform

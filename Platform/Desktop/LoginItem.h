#pragma once
// Launch at login: the program as a login item of the user's session, kept as an XDG
// autostart entry "<folder name>.desktop" (the folder name of the program's identity) in
// the autostart folder of the config home, whose
// Exec line names the program by its absolute path. Desktop sessions that follow the
// XDG autostart convention (GNOME, KDE, Xfce, ...) start it when the user logs in.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What the session would do with the entry at the next login.
enum class LoginItemStatus {
    notRegistered,     // no entry, or one that is hidden or switched off
    enabled,           // the entry starts the program
    requiresApproval,  // never reported here: autostart needs no approval
    notFound,          // never reported here: the program always has an entry to make
};

// A registration that could not be written or removed; what() says why.
class LoginItemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LoginItem {
public:
    // The program's own entry: the running executable (/proc/self/exe) and the display
    // name of the program's identity, in $XDG_CONFIG_HOME/autostart (~/.config/autostart).
    static LoginItem mainApp();

    // `program` is made absolute; `arguments` follow it on the Exec line.
    LoginItem(std::filesystem::path autostartFolder, std::filesystem::path program, std::string name,
              std::vector<std::string> arguments = {});

    LoginItemStatus status() const;
    // Writes the entry (replacing any earlier one) through a temporary file and a rename.
    // Throws LoginItemError when the folder or the file cannot be written.
    void registerItem() const;
    // Removes the entry; nothing to remove is not an error. Throws LoginItemError when
    // the entry exists and cannot be removed.
    void unregisterItem() const;

    // The entry's file name in the autostart folder: the folder name of the program's
    // identity (in effect when the item was made) and ".desktop".
    const std::string& entryFileName() const { return entryFileName_; }
    std::filesystem::path entryPath() const { return folder_ / entryFileName_; }
    // The text of the entry registerItem() writes.
    std::string entryText() const;

    // One argument as the Exec key wants it: quoted when it holds a reserved character,
    // with '"', '`', '$' and '\' escaped inside the quotes, '%' doubled; then the value
    // escapes of the desktop entry format applied (a backslash written twice).
    static std::string execArgument(std::string_view argument);

private:
    std::filesystem::path folder_;
    std::string entryFileName_;
    std::filesystem::path program_;
    std::string name_;
    std::vector<std::string> arguments_;
};

}  // namespace platform
